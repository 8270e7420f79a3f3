// Tests of the imputation stages: preparation, smoothing, transition matrix, banded walk,
// post-processing and the whole pipeline.
#include "impute/impute.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "test_util.hpp"
#include "walk/walk.hpp"

namespace rwr {
namespace {

using test::bits_equal;
using test::same_bits;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Copies the elements into a vector in storage order, so one bits_equal call compares a whole
// matrix. Only the elements are compared, not the dimensions.
std::vector<float> flat(const DenseMatrix& m) { return {m.data(), m.data() + m.size()}; }
// The copy includes the slots that lie outside the matrix at the top and bottom rows, so a
// comparison also checks what those hold.
std::vector<float> flat(const BandMatrix& b) {
  return {b.data.data(), b.data.data() + b.data.size};
}

// values is in row-major order and must not be longer than rows * cols, since the loop writes one
// element per value without a bound check. Elements past a shorter list keep what the constructor
// gave them.
DenseMatrix dense_of(std::uint64_t rows, std::uint64_t cols, const std::vector<float>& values) {
  DenseMatrix m(rows, cols);
  for (std::size_t k = 0; k < values.size(); ++k) m.data()[k] = values[k];
  return m;
}

// Random values in [lo, hi) with a share of exact zeros (and of -0.0 when asked).
DenseMatrix random_dense(std::uint64_t rows, std::uint64_t cols, std::uint32_t seed, float lo,
                         float hi, double zero_share, bool negative_zeros = false) {
  // The generator is local and seeded by the caller, so the same arguments give the same matrix on
  // every call. That lets a computation be repeated under pools of different size on equal input.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> value(lo, hi);
  std::bernoulli_distribution zero(zero_share);
  DenseMatrix m(rows, cols);
  for (std::size_t k = 0; k < m.size(); ++k) {
    // The zero draw comes first and value(gen) is drawn only for non-zero elements, so changing
    // zero_share shifts the whole sequence. With negative_zeros, zeros at odd flat positions
    // become -0.0, which only a bitwise comparison tells from +0.0.
    m.data()[k] = zero(gen) ? (negative_zeros && k % 2 ? -0.0f : 0.0f) : value(gen);
  }
  return m;
}

// The compressed form of a dense matrix, every non-zero value stored.
CsrMatrix csr_of(const DenseMatrix& m) {
  // Pushing in row-major order gives strictly increasing columns in each row. The filter is a
  // float comparison: -0.0 equals 0 and is left out, while a NaN differs from 0 and is stored.
  TripletMatrix t(m.nrows, m.ncols, 0);
  for (std::size_t i = 0; i < m.nrows; ++i)
    for (std::size_t j = 0; j < m.ncols; ++j)
      if (m.at(i, j) != 0.0f) t.push_triplet(i, j, m.at(i, j));
  return std::move(t).build_csr();
}

// Three parallel arrays, one input entry per position; they must have equal length. The order is
// free and a cell may occur more than once, as in the random input of the pool-size test.
struct Input {
  std::vector<std::uint32_t> rows;
  std::vector<std::uint32_t> cols;
  std::vector<float> vals;
};

Triplets run_pipeline(const Input& in, std::uint64_t n, const ImputeOptions& options) {
  return impute_chromosome(in.rows, in.cols, in.vals, n, options);
}

// Interleaves row, column and value, so a single bitwise comparison covers positions, values,
// order and count. The indices survive the conversion to float exactly up to 2^24, far above the
// sizes used here.
std::vector<float> flat(const Triplets& t) {
  std::vector<float> out;
  for (std::size_t k = 0; k < t.vals.size(); ++k) {
    out.push_back(static_cast<float>(t.rows[k]));
    out.push_back(static_cast<float>(t.cols[k]));
    out.push_back(t.vals[k]);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Preparation and path choice

TEST(DistBins, NegativeMeansNNarrowedTo32Bits) {
  EXPECT_EQ(dist_bins(3, 10), 3);
  EXPECT_EQ(dist_bins(0, 10), 0);
  EXPECT_EQ(dist_bins(-1, 10), 10);
  EXPECT_EQ(dist_bins(-7, 10), 10);
  // Only the low 32 bits of n are kept: 2^32 + 5 becomes 5. In the next check all 32 bits are set,
  // which reads as -1 in a signed integer, so a negative result is possible even after the
  // substitution of n.
  EXPECT_EQ(dist_bins(-1, (std::uint64_t{1} << 32) + 5), 5);
  EXPECT_EQ(dist_bins(-1, 0xFFFFFFFFu), -1);
}

// (n, output_dist_bins, band_factor) -> h (0: dense path) and the pairs emitted for an input
// whose imputed matrix has no zero anywhere.
struct PathCase {
  std::uint64_t n;
  std::int32_t output_dist_bins;
  std::int32_t band_factor;
  // Half-width expected from band_factor * dist_bins, capped at n - 1: 2 * 3 = 6 fits for n = 20
  // but becomes 4 for n = 5. It is 0 where the dense path is taken.
  std::uint64_t h;
  std::uint64_t max_distance;  // largest j - i emitted
};

// Checks the path decision twice, directly through band_half_width and then through the pairs the
// whole pipeline emits. On the banded path the output reaches as far as the band, not just
// dist_bins.
TEST(PathChoice, HalfWidthAndEmittedPairs) {
  const std::vector<PathCase> cases = {
      {10, -1, 0, 0, 9},  // defaults: dense, whole upper triangle
      {10, -1, 2, 0, 9},  // dist_bins = n: dense even with a band factor
      {10, 0, 2, 0, 9},   // dist_bins 0: dense, whole upper triangle
      {10, 3, 0, 0, 3},   // dense within dist_bins
      {10, 3, -1, 0, 3},  // negative band factor: dense
      {10, 12, 1, 0, 9},  // dist_bins beyond n: dense, whole triangle
      {10, 10, 1, 0, 9},  // n == dist_bins: dense
      {20, 3, 2, 6, 6},   // banded beyond dist_bins
      {5, 3, 2, 4, 4},    // band capped at n - 1
      {6, 5, 1, 5, 5},    // n = dist_bins + 1: h = n - 1
      {10, 3, 1, 3, 3},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) +
                 " output_dist_bins=" + std::to_string(c.output_dist_bins) +
                 " band_factor=" + std::to_string(c.band_factor));
    const std::int32_t bins = dist_bins(c.output_dist_bins, c.n);
    EXPECT_EQ(band_half_width(c.n, bins, c.band_factor), c.h);

    Input in;
    // Every off-diagonal cell gets a value from 1 to 5. With no zero or negative input there is
    // nothing that could cancel, so the value filter drops no pair and the emitted pairs show the
    // distance limit alone.
    for (std::uint32_t i = 0; i < c.n; ++i)
      for (std::uint32_t j = 0; j < c.n; ++j)
        if (i != j) {
          in.rows.push_back(i);
          in.cols.push_back(j);
          in.vals.push_back(1.0f + static_cast<float>((i * 7 + j) % 5));
        }
    ImputeOptions options;
    options.output_dist_bins = c.output_dist_bins;
    options.band_factor = c.band_factor;
    const Triplets out = run_pipeline(in, c.n, options);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected, got;
    // The expected list is built in row-major order and compared as a vector, so a wrong order or
    // a duplicate pair fails as well as a missing one.
    for (std::uint32_t i = 0; i < c.n; ++i)
      for (std::uint32_t j = i; j < c.n && j - i <= c.max_distance; ++j) expected.push_back({i, j});
    for (std::size_t k = 0; k < out.vals.size(); ++k) got.push_back({out.rows[k], out.cols[k]});
    EXPECT_EQ(got, expected);
  }
  // The product band_factor * dist_bins is taken in 64 bits.
  EXPECT_EQ(band_half_width(std::uint64_t{1} << 62, 1 << 30, 1 << 30), std::uint64_t{1} << 60);
}

// Entries go by position, not by value: the stored zero at (2, 2) is dropped with the rest of the
// diagonal, whereas the one at (0, 2) survives.
TEST(DropDiagonal, RemovesOnlyDiagonalEntries) {
  TripletMatrix t(3, 3, 0);
  t.push_triplet(0, 0, 4.0f);
  t.push_triplet(0, 2, 0.0f);  // a stored zero stays
  t.push_triplet(1, 0, -1.5f);
  t.push_triplet(1, 1, 2.0f);
  t.push_triplet(2, 1, 3.0f);
  t.push_triplet(2, 2, 0.0f);
  const CsrMatrix a = std::move(t).build_csr();
  const CsrMatrix d = drop_diagonal(a);
  EXPECT_EQ(d.nrows, 3u);
  EXPECT_EQ(d.ncols, 3u);
  EXPECT_EQ(d.indptr, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(d.indices, (std::vector<std::uint64_t>{2, 0, 1}));
  EXPECT_TRUE(bits_equal(d.data, std::vector<float>{0.0f, -1.5f, 3.0f}));
  // The input keeps its six entries, three on the diagonal and three off it, so the result is a
  // separate matrix.
  EXPECT_EQ(a.nnz(), 6u);

  // Even with no rows the row pointer array must hold its single leading 0.
  const CsrMatrix empty = drop_diagonal(triplets_to_csr({}, {}, {}, 0));
  EXPECT_EQ(empty.indptr, std::vector<std::uint64_t>{0});
}

// ---------------------------------------------------------------------------------------
// Smoothing

TEST(ReflectIndex, Table) {
  struct Case {
    std::int32_t m;
    std::vector<std::int32_t> x, expected;
  };
  // The extremes check the arithmetic itself: -lowest does not fit in 32 bits, and for m = highest
  // the period 2m - 2 = 2^32 - 4 does not either. There lowest maps to 2^32 - 4 - 2^31 = highest -
  // 3.
  const std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
  const std::int32_t highest = std::numeric_limits<std::int32_t>::max();
  const std::vector<Case> cases = {
      {1, {-5, 0, 1, 7, lowest, highest}, {0, 0, 0, 0, 0, 0}},
      {2, {-1, 0, 1, 2, 3, -4}, {1, 0, 1, 0, 1, 0}},
      {5, {-2, -1, 0, 1, 2, 3, 4, 5, 6, 8, 9, -8}, {2, 1, 0, 1, 2, 3, 4, 3, 2, 0, 1, 0}},
      // Taps of column 0 for n = 3, r = 3: a window wider than the line.
      {3, {-3, -2, -1, 0, 1, 2, 3}, {1, 2, 1, 0, 1, 2, 1}},
      // Far out: period 2m - 2 = 8 and 2^31 = 8 * 2^28.
      {5, {lowest, lowest + 1, highest}, {0, 1, 1}},
      {highest, {-1, highest, lowest}, {1, highest - 2, highest - 3}},
  };
  for (const Case& c : cases)
    for (std::size_t k = 0; k < c.x.size(); ++k)
      EXPECT_EQ(reflect_index(c.x[k], c.m), c.expected[k]) << "x=" << c.x[k] << " m=" << c.m;
}

// The expected lengths follow r = pad * std + 0.5 cut to an integer, with 2r + 1 weights. For
// example 3 * 0.5 + 0.5 = 2.0 gives r = 2 and five weights, while 1.49 + 0.5 = 1.99 gives r = 1
// and three.
TEST(GaussianWindow, ExampleWeightsAndExactProperties) {
  struct Case {
    std::int32_t pad;
    float std;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {1, 1.0f, {0.274069f, 0.451863f, 0.274069f}},
      {2, 1.0f, {0.054489f, 0.244201f, 0.402620f, 0.244201f, 0.054489f}},
      {1, 0.4f, {1.0f}},
      {3, 0.5f, std::vector<float>(5, 0.0f)},   // x = 2.0 exactly: r = 2
      {1, 1.49f, std::vector<float>(3, 0.0f)},  // x = 1.99: r = 1
      {4, 2.0f, std::vector<float>(17, 0.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("pad=" + std::to_string(c.pad) + " std=" + std::to_string(c.std));
    const std::vector<float> w = gaussian_window(c.pad, c.std);
    ASSERT_EQ(w.size(), c.expected.size());
    float sum = 0.0f;
    for (std::size_t t = 0; t < w.size(); ++t) {
      // A 0 in the expected list means that the value is not checked; such cases test only the
      // length, symmetry, growth and sum.
      if (c.expected[t] != 0.0f) {
        EXPECT_NEAR(w[t], c.expected[t], 1e-6);
      }
      // Mirrored weights must agree in every bit, not just closely.
      EXPECT_TRUE(same_bits(w[t], w[w.size() - 1 - t])) << t;
      // Index size / 2 is the centre, so the weights must rise strictly up to and including it.
      // Symmetry then covers the falling half.
      if (t > 0 && t <= w.size() / 2) {
        EXPECT_GT(w[t], w[t - 1]);
      }
      sum += w[t];
    }
    EXPECT_NEAR(sum, 1.0f, 1e-6);
  }
  // r = 0: the single weight is exactly 1.
  EXPECT_TRUE(bits_equal(gaussian_window(1, 0.4f), std::vector<float>{1.0f}));
  // A NaN std yields one NaN weight rather than an exception or a huge window, and gaussian_smooth
  // passes that NaN on to every element.
  const std::vector<float> nan_window = gaussian_window(1, kNaN);
  ASSERT_EQ(nan_window.size(), 1u);
  EXPECT_TRUE(std::isnan(nan_window[0]));
  EXPECT_THROW_MSG(gaussian_window(-2, 1.0f), "window radius must not be negative");
}

// A window of 2^32 - 1 weights (r saturated) fails as std::bad_alloc, not as a crash. Run in
// a child whose address space is capped, so that the allocation fails on any machine.
TEST(GaussianWindowDeathTest, UnallocatableWindowThrowsBadAlloc) {
  // In this style the child runs the test binary anew instead of continuing from a bare fork,
  // which matters when the parent process already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells the outcomes apart: 0 for std::bad_alloc, 1 for no exception, 2 for
  // another exception and 3 when the limit could not be set. _Exit leaves at once, without static
  // destructors or exit handlers running under the tight memory limit.
  const auto attempt = [](auto&& make) {
    // The cap is 2 GiB for both the soft and the hard limit. The window needs (2^32 - 1) * 4
    // bytes, nearly 16 GiB, so its allocation fails however much memory the machine has.
    const rlimit cap{rlim_t{2} << 30, rlim_t{2} << 30};
    if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
    try {
      make();
    } catch (const std::bad_alloc&) {
      std::_Exit(0);
    } catch (...) {
      std::_Exit(2);
    }
    std::_Exit(1);
  };
  EXPECT_EXIT(attempt([] { gaussian_window(1, kInf); }), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(attempt([] { gaussian_window(std::numeric_limits<std::int32_t>::max(), 1.0f); }),
              ::testing::ExitedWithCode(0), "");
  // The same failure must pass through gaussian_smooth unchanged. The matrix is only 4 x 4, so the
  // window is the only large request.
  EXPECT_EXIT(attempt([] {
                DenseMatrix d(4, 4);
                gaussian_smooth(d, 1, kInf);
              }),
              ::testing::ExitedWithCode(0), "");
}

// Serial twin of the two passes, one element at a time.
DenseMatrix smooth_twin(const DenseMatrix& d, std::int32_t pad, float std) {
  // Takes the weights from gaussian_window itself, so the twin checks the two passes and not the
  // weights. An even simpler formula would not do: the comparison is bitwise and depends on the
  // order of the additions.
  const std::vector<float> w = gaussian_window(pad, std);
  const std::int32_t r = static_cast<std::int32_t>(w.size() / 2);
  const std::int32_t rows = static_cast<std::int32_t>(d.nrows);
  const std::int32_t cols = static_cast<std::int32_t>(d.ncols);
  DenseMatrix t(d.nrows, d.ncols), s(d.nrows, d.ncols);
  for (std::int32_t i = 0; i < rows; ++i)
    for (std::int32_t j = 0; j < cols; ++j) {
      // The sum starts at +0.0 and adds the taps from left to right in 32 bits. Starting from the
      // first product instead would keep a -0.0 that this form turns into +0.0.
      float acc = 0.0f;
      for (std::int32_t k = 0; k <= 2 * r; ++k)
        acc += w[k] * d.at(i, reflect_index(j - r + k, cols));
      t.at(i, j) = acc;
    }
  // The column pass reads t, the finished result of the row pass. Swapping the passes would give
  // the same values mathematically but other roundings.
  for (std::int32_t i = 0; i < rows; ++i)
    for (std::int32_t j = 0; j < cols; ++j) {
      float acc = 0.0f;
      for (std::int32_t k = 0; k <= 2 * r; ++k)
        acc += w[k] * t.at(reflect_index(i - r + k, rows), j);
      s.at(i, j) = acc;
    }
  return s;
}

// The shapes cover windows wider than the line, where a tap is reflected more than once (3 x 3
// with r = 6), the single-weight window (std 0.4), very long rows (4500 columns) and non-square
// matrices in both directions.
TEST(GaussianSmooth, MatchesDenseTwinBitForBit) {
  struct Case {
    std::uint64_t rows, cols;
    std::int32_t pad;
    float std;
  };
  const std::vector<Case> cases = {
      {1, 1, 1, 1.0f},   {2, 2, 1, 1.0f},
      {2, 3, 2, 1.0f},   {3, 3, 4, 1.5f},
      {7, 5, 1, 1.0f},   {9, 9, 2, 1.3f},
      {5, 12, 3, 2.0f},  {3, 4500, 2, 1.0f},
      {40, 3, 5, 1.0f},  {33, 47, 1, 0.4f},
      {64, 64, 3, 1.0f}, {50, 120, 40, 1.0f},  // 81 taps: the long-window form of the column pass
  };
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) +
                 " pad=" + std::to_string(c.pad) + " std=" + std::to_string(c.std));
    // Each case has its own seed. Values of both signs mixed with +0.0 and -0.0 make a changed
    // order of additions or a lost zero sign visible in the bits.
    const DenseMatrix d = random_dense(c.rows, c.cols, seed++, -2.0f, 5.0f, 0.3, true);
    EXPECT_TRUE(
        bits_equal(flat(gaussian_smooth(d, c.pad, c.std)), flat(smooth_twin(d, c.pad, c.std))));
  }
}

TEST(GaussianSmooth, SameBitsForAnyPoolSize) {
  const auto compute = [] {
    const DenseMatrix d = random_dense(150, 150, 7, 0.0f, 3.0f, 0.5);
    return flat(gaussian_smooth(d, 2, 1.2f));
  };
  const std::vector<float> one = test::run_with_pool_of(1, compute);
  // Two empty results would compare equal, so the comparison below means something only if the
  // first run produced elements.
  ASSERT_FALSE(one.empty());
  EXPECT_TRUE(bits_equal(one, test::run_with_pool_of(5, compute)));
}

TEST(GaussianSmooth, SpecialWindows) {
  DenseMatrix d = dense_of(2, 3, {-0.0f, 1.5f, kNaN, -3.0f, 0.0f, kInf});
  // std <= 0: an exact copy, -0.0 and NaN included.
  for (const float s : {0.0f, -1.0f, -kInf})
    EXPECT_TRUE(bits_equal(flat(gaussian_smooth(d, 3, s)), flat(d))) << s;
  // r = 0: the weight 1 maps every value to itself, except that -0.0 becomes +0.0.
  std::vector<float> expected = flat(d);
  // With one weight the sum is 0.0 + 1 * -0.0, which is +0.0. The copy made for std <= 0 does no
  // arithmetic and therefore keeps the sign.
  expected[0] = 0.0f;
  EXPECT_TRUE(bits_equal(flat(gaussian_smooth(d, 1, 0.4f)), expected));
  // NaN std: a NaN weight, so every entry is NaN.
  for (const float v : flat(gaussian_smooth(dense_of(3, 3, std::vector<float>(9, 1.0f)), 1, kNaN)))
    EXPECT_TRUE(std::isnan(v));
}

TEST(GaussianSmooth, ConstantMatrixStaysConstant) {
  for (const auto& [n, pad, std] : std::vector<std::tuple<std::uint64_t, int, float>>{
           {1, 1, 1.0f}, {3, 3, 1.0f}, {6, 2, 1.0f}, {20, 4, 1.5f}}) {
    const DenseMatrix s =
        gaussian_smooth(dense_of(n, n, std::vector<float>(n * n, 2.5f)), pad, std);
    // Reflection keeps every tap inside the matrix, so the result is 2.5 times the squared sum of
    // the weights, which is 1 up to rounding. The bound is one millionth of the value.
    for (const float v : flat(s)) EXPECT_NEAR(v, 2.5f, 2.5e-6) << "n=" << n;
  }
}

TEST(GaussianSmooth, RefusesRowsOfLengthZero) {
  // Both shapes have zero columns; the second shows that rows without elements are refused just
  // like a matrix with no rows.
  EXPECT_THROW_MSG(gaussian_smooth(DenseMatrix(0, 0), 1, 1.0f), "chunk_size must not be zero");
  EXPECT_THROW_MSG(gaussian_smooth(DenseMatrix(3, 0), 1, 1.0f), "chunk_size must not be zero");
}

// ---------------------------------------------------------------------------------------
// Transition matrix

// Serial twin of the transition matrix, built through a TripletMatrix.
CsrMatrix transition_twin(DenseMatrix s) {
  // s is passed by value, so clearing the diagonal leaves the caller's matrix alone. The smaller
  // dimension bounds the loop because the diagonal of a non-square matrix ends there.
  for (std::size_t i = 0; i < std::min(s.nrows, s.ncols); ++i) s.at(i, i) = 0.0f;
  TripletMatrix t(s.nrows, s.ncols, 4 * s.nrows);
  for (std::size_t i = 0; i < s.nrows; ++i) {
    // The row sum is accumulated in 32 bits from left to right. A wider type or another order
    // could change the last bit of the sum and so of every stored value in the row.
    float sum = 0.0f;
    for (std::size_t j = 0; j < s.ncols; ++j) sum += s.at(i, j);
    // This catches rows of zeros and also rows whose entries cancel, such as 2 and -2; their
    // values are discarded for a self-loop. A NaN sum is not equal to 0, so such a row takes the
    // path below and all its stored values become NaN.
    if (sum == 0.0f) {
      t.push_triplet(i, i, 1.0f);
      continue;
    }
    // Multiplying by the rounded reciprocal is not the same as dividing by the sum, so the twin
    // has to use it too to match in every bit.
    const float inv = 1.0f / sum;
    for (std::size_t j = 0; j < s.ncols; ++j)
      if (s.at(i, j) != 0.0f) t.push_triplet(i, j, s.at(i, j) * inv);
  }
  return std::move(t).build_csr();
}

// The row pointers and column indices must match as well as the values, so an entry stored as 0
// counts as different from one that is absent.
void expect_same_csr(const CsrMatrix& a, const CsrMatrix& b) {
  EXPECT_EQ(a.nrows, b.nrows);
  EXPECT_EQ(a.ncols, b.ncols);
  EXPECT_EQ(a.indptr, b.indptr);
  EXPECT_EQ(a.indices, b.indices);
  EXPECT_TRUE(bits_equal(a.data, b.data));
}

TEST(BuildTransitionMatrix, RowCases) {
  struct Case {
    std::string name;
    std::uint64_t n;
    std::vector<float> s;
    std::vector<std::uint64_t> indptr, indices;
    std::vector<float> data;
  };
  const std::vector<Case> cases = {
      {"all zero: identity", 3, std::vector<float>(9, 0.0f), {0, 1, 2, 3}, {0, 1, 2}, {1, 1, 1}},
      {"n = 1", 1, {5.0f}, {0, 1}, {0}, {1.0f}},
      {"only the diagonal", 2, {7.0f, 0.0f, 1.0f, 0.0f}, {0, 1, 2}, {0, 0}, {1.0f, 1.0f}},
      {"mixed signs summing to zero",
       3,
       {0, 2, -2, 1, 0, 1, 0, 0, 0},
       {0, 1, 3, 4},
       {0, 0, 2, 2},
       {1.0f, 0.5f, 0.5f, 1.0f}},
      // A negative sum turns the signs around.
      {"negative sum",
       3,
       {0, 1, -3, 0, 0, 0, 0, 0, 0},
       {0, 2, 3, 4},
       {1, 2, 1, 2},
       {-0.5f, 1.5f, 1.0f, 1.0f}},
      {"negative entries",
       3,
       {0, -1, -3, 0, 0, 0, 0, 0, 0},
       {0, 2, 3, 4},
       {1, 2, 1, 2},
       {0.25f, 0.75f, 1.0f, 1.0f}},
      // 3 * (1/7) differs from 3/7 in the last place.
      {"reciprocal",
       3,
       {0, 3, 4, 0, 0, 0, 0, 0, 0},
       {0, 2, 3, 4},
       {1, 2, 1, 2},
       {0x1.b6db7p-2f, 0x1.24924ap-1f, 1.0f, 1.0f}},
      // The test is on v: a product that underflows is still stored, as 0.
      {"product underflows",
       3,
       {0, 0x1p-100f, 0x1p100f, 0, 0, 0, 0, 0, 0},
       {0, 2, 3, 4},
       {1, 2, 1, 2},
       {0.0f, 1.0f, 1.0f, 1.0f}},
  };
  // Guards the reciprocal case: if both forms gave the same float, that case could not tell a
  // multiplication by 1/7 from a division by 7.
  EXPECT_NE(0x1.b6db7p-2f, 3.0f / 7.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DenseMatrix s = dense_of(c.n, c.n, c.s);
    const CsrMatrix p = build_transition_matrix(s);
    EXPECT_EQ(p.indptr, c.indptr);
    EXPECT_EQ(p.indices, c.indices);
    EXPECT_TRUE(bits_equal(p.data, c.data));
    // build_transition_matrix clears the diagonal of its argument in place, so a caller who still
    // needs the original has to clone it first.
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_TRUE(same_bits(s.at(i, i), 0.0f));
  }

  // The sum of row 0 is NaN, and so is its reciprocal, hence the 2 in that row turns into NaN too.
  // Row 1 is unaffected, and its zero diagonal entry is not stored.
  DenseMatrix with_nan = dense_of(2, 3, {0, kNaN, 2, 0, 0, 1});
  const CsrMatrix p = build_transition_matrix(with_nan);
  EXPECT_EQ(p.indptr, (std::vector<std::uint64_t>{0, 2, 3}));
  EXPECT_EQ(p.indices, (std::vector<std::uint64_t>{1, 2, 2}));
  EXPECT_TRUE(std::isnan(p.data[0]) && std::isnan(p.data[1]));
  EXPECT_EQ(p.data[2], 1.0f);
}

TEST(BuildTransitionMatrix, MatchesTripletRouteOnRandomMatrices) {
  std::uint32_t seed = 11;
  for (const auto& [rows, cols] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {1, 1}, {2, 2}, {17, 17}, {64, 64}, {6, 9}, {9, 6}}) {
    DenseMatrix s = random_dense(rows, cols, seed++, -1.0f, 4.0f, 0.4);
    for (std::size_t j = 0; j < cols; ++j) s.at(0, j) = 0.0f;  // one zero row
    // The expected matrix is built from a clone, because the call below modifies s.
    const CsrMatrix expected = transition_twin(clone(s));
    expect_same_csr(build_transition_matrix(s), expected);
  }
  // A zero row below the last column cannot hold its self-loop.
  DenseMatrix tall(3, 2);
  // Rows 0 and 1 have a valid target, so only row 2 is zero. Its self-loop would be at column 2 of
  // a matrix with two columns.
  tall.at(0, 1) = 1.0f;
  tall.at(1, 0) = 1.0f;
  EXPECT_THROW_MSG(build_transition_matrix(tall), "assertion failed: col < self.cols");
}

// ---------------------------------------------------------------------------------------
// Band storage and the banded walk

TEST(BandMatrix, LayoutAndCapacityOverflow) {
  BandMatrix b(4, 1);
  EXPECT_EQ(b.width(), 3u);
  EXPECT_EQ(b.data.size, 12u);
  for (std::size_t k = 0; k < 12; ++k) EXPECT_TRUE(same_bits(b.data[k], 0.0f));
  // Element (i, j) sits at i * (2h + 1) + h + j - i. For (2, 3) with h = 1 that is 6 + 1 + 1 = 8,
  // and for (3, 2) below 9 + 1 - 1 = 9.
  b.at(2, 3) = 5.0f;
  EXPECT_EQ(b.data[2 * 3 + 1 + 1], 5.0f);
  b.at(3, 2) = 6.0f;
  EXPECT_EQ(b.data[3 * 3 + 1 - 1], 6.0f);

  // 2^61 floats take 2^63 bytes, one more than a signed 64-bit size can express. The cases reach
  // this limit through n, through h and through their product, and also by wrapping 64-bit
  // arithmetic, where a check made after the multiplication could see a small number.
  const std::uint64_t top = std::uint64_t{1} << 61;
  for (const auto& size : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {top / 3 + 1, 1},  // 3 * n just reaches 2^61
           {top, 0},
           {1, top / 2},                 // W = 2^61 + 1
           {2, top / 4},                 // n * W = 2^61 + 2
           {std::uint64_t{1} << 63, 1},  // n * W wraps
           {1, std::uint64_t{1} << 63},  // 2h + 1 wraps
           {0, std::numeric_limits<std::uint64_t>::max()}}) {
    const std::uint64_t n = size.first, h = size.second;  // clang 14 cannot capture bindings
    EXPECT_THROW_MSG((void)BandMatrix(n, h), "capacity overflow") << n << " " << h;
  }
  // n = 0 alone is no error and gives empty storage. The last case above has n = 0 too, but throws
  // because its width 2h + 1 overflows.
  EXPECT_EQ(BandMatrix(0, 5).data.size, 0u);
}

TEST(CsrToBand, KeepsEntriesWithinTheBand) {
  const CsrMatrix p =
      csr_of(dense_of(4, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  // Each row of the result holds three slots. The first and the last of all are outside the matrix
  // and stay 0, and entries two or more columns from the diagonal, such as 3, 4 and 13, are
  // dropped.
  const BandMatrix b = csr_to_band(p, 1);
  EXPECT_TRUE(bits_equal(flat(b), std::vector<float>{0, 1, 2, 5, 6, 7, 10, 11, 12, 15, 16, 0}));
}

// Serial twin of the banded iteration on dense storage: Q is zero outside the band, the product
// runs over P's stored entries in order and only in-band results are kept.
std::vector<DenseMatrix> banded_twin(const CsrMatrix& p, std::size_t h, float rp,
                                     std::size_t iterations) {
  // Returns all iterates: element k is the state after k products, and element 0 is band(P)
  // itself. One run of the twin can therefore check several iteration limits.
  const std::size_t n = p.nrows;
  // The larger index comes first in the subtraction because the indices are unsigned and a
  // negative difference would wrap.
  const auto in_band = [&](std::size_t i, std::size_t j) { return (i > j ? i - j : j - i) <= h; };
  DenseMatrix b0(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t e = p.indptr[i]; e < p.indptr[i + 1]; ++e)
      if (in_band(i, p.indices[e])) b0.at(i, p.indices[e]) = p.data[e];
  std::vector<DenseMatrix> states;
  states.push_back(clone(b0));
  const float omr = 1.0f - rp;
  for (std::size_t k = 0; k < iterations; ++k) {
    // The reference is valid only until push_back, which may move the vector's storage. It is
    // bound anew in each round and not used after the push.
    const DenseMatrix& q = states.back();
    DenseMatrix next(n, n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        // Skipped elements keep the 0 from the construction of next, so the following product
        // again starts from a matrix confined to the band.
        if (!in_band(i, j)) continue;
        float acc = 0.0f;
        // The band limits Q, not P: an entry (i, k) of P counts whenever k is within h of j. As i
        // is also within h of j, entries up to distance 2h contribute, which is more than band(P)
        // holds.
        for (std::size_t e = p.indptr[i]; e < p.indptr[i + 1]; ++e)
          if (in_band(p.indices[e], j)) acc += q.at(p.indices[e], j) * p.data[e];
        // The restart term uses b0, so entries of P beyond h play no part in it. Each product is
        // rounded to 32 bits before the sum.
        next.at(i, j) = omr * acc + rp * b0.at(i, j);
      }
    states.push_back(std::move(next));
  }
  return states;
}

void expect_band_equals(const BandMatrix& band, const DenseMatrix& dense) {
  const std::size_t n = dense.nrows, h = band.half_width;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < band.width(); ++k) {
      // The column is computed with signed numbers since it can be negative: row 0, slot 0 with h
      // = 1 is column -1.
      const std::int64_t j = static_cast<std::int64_t>(i + k) - static_cast<std::int64_t>(h);
      const float v = band.data[i * band.width() + k];
      // Slots outside the matrix must hold +0.0 exactly; a value left there would be an invalid
      // write by the band code.
      if (j < 0 || j >= static_cast<std::int64_t>(n)) {
        EXPECT_TRUE(same_bits(v, 0.0f)) << "outside slot " << i << "," << k;
      } else {
        EXPECT_TRUE(same_bits(v, dense.at(i, static_cast<std::size_t>(j))))
            << "(" << i << "," << j << "): " << v << " vs " << dense.at(i, j);
      }
    }
}

TEST(RandomWalkBanded, EachIterateMatchesTheDenseTwin) {
  // A full, unsymmetric transition matrix: entries at every distance, up to 2h and beyond.
  DenseMatrix s = random_dense(9, 9, 3, 0.1f, 2.0f, 0.2);
  const CsrMatrix p = build_transition_matrix(s);
  // For n = 9 the largest distance is 8, so h = 1 and h = 2 leave entries of P beyond 2h unused,
  // while with h = 4 every entry can take part.
  for (const std::size_t h : {1, 2, 4}) {
    const std::vector<DenseMatrix> twin = banded_twin(p, h, 0.3f, 6);
    for (const std::size_t k : {0, 1, 2, 6}) {
      SCOPED_TRACE("h=" + std::to_string(h) + " iterations=" + std::to_string(k));
      // With tol = 0 the strict test tol > distance cannot hold, so exactly k products are run and
      // the result belongs to twin[k].
      expect_band_equals(random_walk_banded(p, h, 0.3f, 0.0f, k), twin[k]);
    }
  }
}

TEST(RandomWalkBanded, FullBandEqualsDenseWalkPerIteration) {
  std::uint32_t seed = 21;
  for (const std::size_t n : {2, 5, 12}) {
    DenseMatrix s = random_dense(n, n, seed++, -0.5f, 3.0f, 0.3);
    const CsrMatrix p = build_transition_matrix(s);
    for (const std::uint64_t k : {0, 1, 3, 10, 30}) {
      for (const float tol : {0.0f, -1.0f}) {
        SCOPED_TRACE("n=" + std::to_string(n) + " iterations=" + std::to_string(k));
        // A half-width of n - 1 covers the whole matrix, so confining the walk changes nothing and
        // both walks must agree in every bit. Neither tolerance can stop them, as a distance is
        // not below 0.
        expect_band_equals(random_walk_banded(p, n - 1, 0.4f, tol, k),
                           random_walk_cpu(p, 0.4f, tol, k));
      }
    }
  }
}

TEST(RandomWalkBanded, StopsOnStrictToleranceAndRestartOne) {
  // The swap matrix: every iterate changes by 2 * 2^-k, diagonal d_{k+1} = (1 - d_k) / 2.
  const CsrMatrix p = csr_of(dense_of(2, 2, {0, 1, 1, 0}));
  // With rp = 0.5 the diagonal runs 0, 0.5, 0.25, 0.375, 0.3125 and on towards 1/3. All values up
  // to the checked iterates are exact in binary, so plain equality is enough.
  const auto diag_off = [&](float tol, std::uint64_t n_iter) {
    const BandMatrix q = random_walk_banded(p, 1, 0.5f, tol, n_iter);
    EXPECT_EQ(q.at(0, 0), q.at(1, 1));
    EXPECT_EQ(q.at(0, 1), q.at(1, 0));
    return std::pair<float, float>{q.at(0, 0), q.at(0, 1)};
  };
  // The distances halve from 1, and the 8th, 2^-7 = 0.0078125, is the first below 0.01. The walk
  // therefore returns the 8th iterate, diagonal 0.33203125.
  EXPECT_EQ(diag_off(0.01f, 30), (std::pair<float, float>{0.33203125f, 0.66796875f}));
  // The iteration limit ends the walk before the tolerance is met: the third distance is still
  // 0.25.
  EXPECT_EQ(diag_off(0.01f, 3), (std::pair<float, float>{0.375f, 0.625f}));
  // tol equal to the 8th delta does not stop there: one more product.
  EXPECT_EQ(diag_off(0.0078125f, 30), (std::pair<float, float>{0.333984375f, 0.666015625f}));
  // Comparisons with NaN are false, so this tolerance does not stop the walk and all four products
  // are run.
  EXPECT_EQ(diag_off(kNaN, 4), (std::pair<float, float>{0.3125f, 0.6875f}));

  // rp = 1: band(P) itself, even with no iteration allowed; entries beyond h are dropped.
  const CsrMatrix wide = csr_of(dense_of(3, 3, {0, 1, 2, 3, 0, 4, 5, 6, 0}));
  EXPECT_TRUE(bits_equal(flat(random_walk_banded(wide, 1, 1.0f, 0.01f, 0)),
                         std::vector<float>{0, 0, 1, 3, 0, 4, 6, 0, 0}));
}

// ---------------------------------------------------------------------------------------
// Symmetrisation, degree normalisation, collection

DenseMatrix symmetrize_twin(const DenseMatrix& q) {
  const DenseMatrix c = clone(q);
  DenseMatrix out(q.nrows, q.ncols);
  // Every sum reads the unchanged input. An in-place version has to read both (i, j) and (j, i)
  // before it overwrites either.
  for (std::size_t i = 0; i < q.nrows; ++i)
    for (std::size_t j = 0; j < q.ncols; ++j) out.at(i, j) = c.at(i, j) + c.at(j, i);
  return out;
}

DenseMatrix normalize_twin(DenseMatrix q) {
  std::vector<float> deg(q.ncols, 0.0f), dinv(q.ncols);
  // Degrees are column sums, with the rows added from top to bottom in 32 bits. That order fixes
  // the rounding the library has to reproduce.
  for (std::size_t i = 0; i < q.nrows; ++i)
    for (std::size_t j = 0; j < q.ncols; ++j) deg[j] += q.at(i, j);
  // A zero degree gets the factor 1, which avoids an infinite factor and NaN products with the
  // zeros of that column. A negative degree gives NaN through the square root.
  for (std::size_t j = 0; j < q.ncols; ++j)
    dinv[j] = deg[j] == 0.0f ? 1.0f : 1.0f / std::sqrt(deg[j]);
  // The two factors are multiplied first and then applied to the element. Scaling by dinv[i] and
  // afterwards by dinv[j] could round differently.
  for (std::size_t i = 0; i < q.nrows; ++i)
    for (std::size_t j = 0; j < q.ncols; ++j) q.at(i, j) = (dinv[i] * dinv[j]) * q.at(i, j);
  return q;
}

TEST(PostProcessDense, MatchesTwinsBitForBit) {
  std::uint32_t seed = 31;
  for (const std::size_t n : {1, 3, 64, 65, 130}) {
    SCOPED_TRACE("n=" + std::to_string(n));
    DenseMatrix q = random_dense(n, n, seed++, 0.0f, 2.0f, 0.3, true);
    if (n > 2) {
      // Symmetrisation copies the NaN to (2, 1), so the degrees of columns 1 and 2 become NaN and
      // normalisation spreads it through those rows and columns.
      q.at(1, 2) = kNaN;
      for (std::size_t i = 0; i < n; ++i) q.at(i, 0) = q.at(0, i) = 0.0f;  // a zero degree
    }
    // Each expected matrix is computed before the call it checks, because both library functions
    // overwrite q.
    const DenseMatrix expected_sym = symmetrize_twin(q);
    symmetrize_dense(q);
    EXPECT_TRUE(bits_equal(flat(q), flat(expected_sym)));
    const DenseMatrix expected_norm = normalize_twin(clone(q));
    normalize_degree_dense(q);
    EXPECT_TRUE(bits_equal(flat(q), flat(expected_norm)));
  }
  // Column sums 0 and 4 (dinv 1 and 0.5), a negative sum gives NaN.
  DenseMatrix small = dense_of(3, 3, {0, 0, 0, 0, 4, 0, 0, 0, -1});
  normalize_degree_dense(small);
  EXPECT_TRUE(same_bits(small.at(0, 0), 0.0f));
  EXPECT_EQ(small.at(1, 1), 1.0f);
  EXPECT_TRUE(std::isnan(small.at(2, 2)));
}

TEST(CollectUpperDense, LimitAndValueFilter) {
  // 4 x 4 with every upper entry non-zero except a -0.0 at (0, 1) and a NaN at (1, 3).
  DenseMatrix q = dense_of(4, 4, {1, -0.0f, 2, 3, 9, 4, 5, kNaN, 9, 9, 6, 7, 9, 9, 9, 8});
  // The entries below the diagonal are non-zero, so a collector that strayed into the lower
  // triangle would add pairs.
  const auto pairs = [&](std::int32_t bins) {
    Triplets out;
    collect_upper_dense(q, bins, out);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    for (std::size_t k = 0; k < out.vals.size(); ++k) got.push_back({out.rows[k], out.cols[k]});
    return got;
  };
  using P = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // (0, 1) is missing because -0.0 equals 0; (1, 3) is present because NaN does not.
  const P all = {{0, 0}, {0, 2}, {0, 3}, {1, 1}, {1, 2}, {1, 3}, {2, 2}, {2, 3}, {3, 3}};
  // A limit of 0, a negative one and one of at least n all mean no limit. The limit 3 is applied,
  // but no pair of a 4 x 4 matrix is further apart.
  EXPECT_EQ(pairs(0), all);
  EXPECT_EQ(pairs(4), all);
  EXPECT_EQ(pairs(-1), all);
  EXPECT_EQ(pairs(3), all);
  EXPECT_EQ(pairs(1), (P{{0, 0}, {1, 1}, {1, 2}, {2, 2}, {2, 3}, {3, 3}}));
  EXPECT_EQ(pairs(2), (P{{0, 0}, {0, 2}, {1, 1}, {1, 2}, {1, 3}, {2, 2}, {2, 3}, {3, 3}}));

  // The collector appends to the list it is given and must leave the earlier entry (7, 7) in
  // place.
  Triplets appended;
  appended.push(7, 7, 1.0f);
  collect_upper_dense(q, 1, appended);
  EXPECT_EQ(appended.rows, (std::vector<std::uint32_t>{7, 0, 1, 1, 2, 2, 3}));
  EXPECT_EQ(appended.cols, (std::vector<std::uint32_t>{7, 0, 1, 2, 2, 3, 3}));
  EXPECT_TRUE(bits_equal(appended.vals, std::vector<float>{1, 1, 4, 5, 6, 7, 8}));
}

TEST(PostProcessBand, MatchesDenseFormsOnTheBand) {
  // Positive values inside the band, zeros outside: the band functions must give what the
  // dense ones give on the same matrix, and emit only the upper half of the band.
  const std::size_t n = 9;
  for (const std::size_t h : {1, 3, 8}) {
    SCOPED_TRACE("h=" + std::to_string(h));
    std::mt19937 gen(static_cast<std::uint32_t>(h));
    std::uniform_real_distribution<float> value(0.1f, 3.0f);
    BandMatrix band(n, h);
    DenseMatrix dense(n, n);
    // The lower bound tests i > h first, since i - h would wrap for the upper rows. Both storages
    // receive the same value at each position.
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = (i > h ? i - h : 0); j <= std::min(i + h, n - 1); ++j)
        dense.at(i, j) = band.at(i, j) = value(gen);
    band.data[0] = kNaN;  // an outside slot of row 0 must not leak into the result

    // symmetrize_band takes over the storage of band, so band must not be read afterwards; dense
    // is changed in place instead.
    BandMatrix s = symmetrize_band(std::move(band));
    EXPECT_TRUE(same_bits(s.data[0], 0.0f));
    symmetrize_dense(dense);
    expect_band_equals(s, dense);
    normalize_degree_band(s);
    normalize_degree_dense(dense);
    expect_band_equals(s, dense);

    Triplets from_band, from_dense;
    collect_upper_band(s, from_band);
    // The limit 0 means the whole upper triangle. Outside the band dense holds zeros, which the
    // value filter drops, so both lists must be equal.
    collect_upper_dense(dense, 0, from_dense);
    EXPECT_TRUE(bits_equal(flat(from_band), flat(from_dense)));
    // Each row has h + 1 upper slots, less those beyond the last column. For n = 9 and h = 3 that
    // is 36 - 6 = 30.
    EXPECT_EQ(from_band.vals.size(), (h + 1) * n - h * (h + 1) / 2);
  }
  BandMatrix zero(3, 1);
  zero.at(1, 1) = -0.0f;
  Triplets none;
  collect_upper_band(zero, none);
  EXPECT_TRUE(none.vals.empty());
}

// ---------------------------------------------------------------------------------------
// The pipeline

TEST(ImputeChromosome, WorkedExamples) {
  struct Case {
    std::string name;
    Input in;
    std::uint64_t n;
    ImputeOptions options;
    std::vector<std::uint32_t> rows, cols;
    std::vector<float> vals;
  };
  // With pad 0 the input values reach the transition matrix unchanged, which keeps the examples
  // small enough to follow by hand. For n = 2, P is {0, 1; 0, 1}, which the walk leaves as it is;
  // Q + Q^T has column sums 1 and 3, giving 1/sqrt 3 and 2/3.
  ImputeOptions no_smoothing;
  no_smoothing.pad = 0;
  ImputeOptions banded = no_smoothing;
  banded.output_dist_bins = 1;
  banded.band_factor = 1;
  // Same input and output limit as the banded case but other values: the dense walk also fills (0,
  // 2), which raises the degrees of columns 0 and 2. That entry is not emitted, being beyond the
  // limit of 1, yet it changes its neighbours.
  ImputeOptions dense_near = banded;
  dense_near.band_factor = 0;
  const float third = 1.0f / std::sqrt(3.0f);
  const std::vector<Case> cases = {
      {"dense, n = 2",
       {{0}, {1}, {1.0f}},
       2,
       no_smoothing,
       {0, 1},
       {1, 1},
       {0.577350259f, 0.666666627f}},
      // Diagonal entries are removed before anything else.
      {"diagonal input ignored",
       {{1, 0, 0}, {1, 1, 0}, {5.0f, 1.0f, 2.0f}},
       2,
       no_smoothing,
       {0, 1},
       {1, 1},
       {third, 2.0f * (third * third)}},
      {"banded, n = 3",
       {{0, 1}, {1, 2}, {1.0f, 1.0f}},
       3,
       banded,
       {0, 1, 2},
       {1, 2, 2},
       {0.577350259f, 0.471404493f, 0.666666627f}},
      {"dense within dist_bins, n = 3",
       {{0, 1}, {1, 2}, {1.0f, 1.0f}},
       3,
       dense_near,
       {0, 1, 2},
       {1, 2, 2},
       {0.408248276f, 0.436435759f, 0.571428537f}},
      // No entries: P = I, Q + Q^T = 2I, every diagonal entry (1/sqrt 2)^2 * 2.
      {"empty input",
       {},
       3,
       ImputeOptions{},
       {0, 1, 2},
       {0, 1, 2},
       std::vector<float>(3, ((1.0f / std::sqrt(2.0f)) * (1.0f / std::sqrt(2.0f))) * 2.0f)},
  };
  EXPECT_EQ(third, 0.577350259f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Triplets out = run_pipeline(c.in, c.n, c.options);
    EXPECT_EQ(out.rows, c.rows);
    EXPECT_EQ(out.cols, c.cols);
    EXPECT_TRUE(bits_equal(out.vals, c.vals));
  }
}

TEST(ImputeChromosome, EmptyMatrixAndInputFailures) {
  ImputeOptions options;
  // With the default options smoothing is the first stage to refuse the empty matrix.
  EXPECT_THROW_MSG(run_pipeline({}, 0, options), "chunk_size must not be zero");
  options.pad = 0;
  EXPECT_THROW_MSG(run_pipeline({}, 0, options), "chunk_size must not be zero");  // the walk
  // With rp = 1 the walk returns P without iterating, so no stage is left that refuses an empty
  // matrix and the result is an empty list.
  options.rp = 1.0f;
  EXPECT_TRUE(run_pipeline({}, 0, options).vals.empty());
  // The second entry has row 2, which is out of range for n = 2. It must raise an exception and
  // not be ignored.
  EXPECT_THROW_MSG(run_pipeline({{0, 2}, {1, 0}, {1, 1}}, 2, ImputeOptions{}),
                   "assertion failed: row < self.rows");
}

TEST(ImputeChromosome, SameBitsForAnyPoolSize) {
  // Returns a closure that builds its own input from a fixed seed, so every run sees the same
  // entries whatever pool it runs under.
  const auto compute = [](std::int32_t band_factor) {
    return [band_factor] {
      Input in;
      std::mt19937 gen(5);
      std::uniform_int_distribution<std::uint32_t> bin(0, 59);
      std::uniform_real_distribution<float> value(0.0f, 10.0f);
      // Rows and columns are drawn independently, so the input can contain diagonal entries and
      // repeated cells, and those steps are covered as well.
      for (int k = 0; k < 900; ++k) {
        in.rows.push_back(bin(gen));
        in.cols.push_back(bin(gen));
        in.vals.push_back(value(gen));
      }
      ImputeOptions options;
      options.output_dist_bins = 6;
      options.band_factor = band_factor;
      // A zero tolerance keeps the walk from stopping early, so any difference between pool sizes
      // has all the iterations in which to show.
      options.tol = 0.0f;
      return flat(run_pipeline(in, 60, options));
    };
  };
  // Factor 0 takes the dense path, and factor 2 the banded one with half-width 2 * 6 = 12.
  for (const std::int32_t band_factor : {0, 2}) {
    const std::vector<float> one = test::run_with_pool_of(1, compute(band_factor));
    ASSERT_FALSE(one.empty());
    EXPECT_TRUE(bits_equal(one, test::run_with_pool_of(6, compute(band_factor))))
        << "band_factor=" << band_factor;
  }
}

}  // namespace
}  // namespace rwr
