// Tests of the sparse stages before the walk: the conversion of the input triplets, the row
// and column smoothing passes over runs and the transition matrix from compressed rows, each
// against the dense stages (or the conversion through a TripletMatrix) bit for bit.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "impute/impute.hpp"
#include "test_util.hpp"

namespace rwr {
namespace {

using test::bits_equal;
using test::kInf;
using test::kNaN;
using test::values_equal;

// What a random input holds besides plain positive counts.
enum class Values { kCounts, kSigned, kSpecial };

// Random triplets of an n x n matrix: `count` of them, a tenth repeating an earlier
// position, some on the diagonal. kSigned adds negative values, stored +-0.0 and repeated
// pairs that cancel; kSpecial also infinities, NaN and values near the ends of
// the float range.
CsrMatrix random_input(std::uint32_t n, std::size_t count, Values kind, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<std::uint32_t> bin(0, n - 1);
  std::uniform_real_distribution<float> count_value(0.5f, 9.0f);
  std::uniform_int_distribution<int> pick(0, 19);
  const std::vector<float> special = {kInf, -kInf, kNaN, 0x1p-140f, 0x1p120f, -0x1p120f};
  TripletMatrix t(n, n, count);
  for (std::size_t k = 0; k < count; ++k) {
    std::uint64_t i = bin(gen);
    std::uint64_t j = bin(gen);
    const bool repeat = k > 0 && pick(gen) < 2;
    if (repeat) {
      i = t.rows[k / 2];
      j = t.cols[k / 2];
    }
    float v = count_value(gen);
    const int p = pick(gen);
    if (kind != Values::kCounts && p < 3) v = -v;
    if (kind != Values::kCounts && repeat && p == 5) v = -t.vals[k / 2];
    if (kind != Values::kCounts && p == 3) v = (k % 2) ? -0.0f : 0.0f;
    if (kind == Values::kSpecial && p == 4) v = special[k % special.size()];
    t.push_triplet(i, j, v);
  }
  return std::move(t).build_csr();
}

std::vector<float> dense_of(const RunMatrix& m) {
  std::vector<float> out(m.nrows * m.ncols, 0.0f);
  for (std::size_t i = 0; i < m.nrows; ++i) {
    const float* v = m.values.data() + m.value_ptr[i];
    for (std::size_t q = m.run_ptr[i]; q < m.run_ptr[i + 1]; ++q)
      for (std::uint64_t j = m.runs[q].begin; j < m.runs[q].end; ++j) out[i * m.ncols + j] = *v++;
  }
  return out;
}

// The dense stages, as the pipeline ran them before the sparse ones.
CsrMatrix dense_stages(const CsrMatrix& a, std::int32_t pad, float std) {
  DenseMatrix d = csr_to_dense(a);
  if (pad <= 0) return build_transition_matrix(d);
  DenseMatrix s = gaussian_smooth(d, pad, std);
  return build_transition_matrix(s);
}

// Same structure; values the same bits, any NaN matching any NaN (the sign a NaN takes from
// NaN operands depends on the operand order the compiler picks).
::testing::AssertionResult same_csr(const CsrMatrix& a, const CsrMatrix& b) {
  if (a.nrows != b.nrows || a.ncols != b.ncols) return ::testing::AssertionFailure() << "shape";
  if (a.indptr != b.indptr) return ::testing::AssertionFailure() << "indptr differs";
  if (a.indices != b.indices) return ::testing::AssertionFailure() << "indices differ";
  return values_equal(a.data, b.data);
}

// Every run sorted, disjoint, not adjacent, inside the row, and the value offsets matching.
void expect_well_formed(const RunMatrix& m) {
  ASSERT_EQ(m.run_ptr.size(), m.nrows + 1);
  ASSERT_EQ(m.value_ptr.size(), m.nrows + 1);
  EXPECT_EQ(m.run_ptr.back(), m.runs.size());
  EXPECT_EQ(m.value_ptr.back(), m.values.size);
  for (std::size_t i = 0; i < m.nrows; ++i) {
    std::uint64_t values = 0;
    for (std::size_t q = m.run_ptr[i]; q < m.run_ptr[i + 1]; ++q) {
      EXPECT_LT(m.runs[q].begin, m.runs[q].end);
      EXPECT_LE(m.runs[q].end, m.ncols);
      if (q > m.run_ptr[i]) {
        EXPECT_LT(m.runs[q - 1].end, m.runs[q].begin);
      }
      values += m.runs[q].end - m.runs[q].begin;
    }
    EXPECT_EQ(m.value_ptr[i + 1] - m.value_ptr[i], values) << "row " << i;
  }
}

struct Case {
  std::uint32_t n;
  std::size_t count;
  Values kind;
  std::int32_t pad;
  float std;
};

std::string name_of(const Case& c) {
  return "n=" + std::to_string(c.n) + " count=" + std::to_string(c.count) +
         " kind=" + std::to_string(static_cast<int>(c.kind)) + " pad=" + std::to_string(c.pad) +
         " std=" + std::to_string(c.std);
}

// Sparse and dense maps, the window within the matrix or wider (mirrored back and forth),
// r = 0, a long window (81 taps), far weights that underflow to 0 (times an infinity: NaN).
const std::vector<Case> kCases = {
    {1, 3, Values::kSigned, 1, 1.0f},      {2, 4, Values::kSpecial, 1, 1.0f},
    {2, 3, Values::kSigned, 3, 2.0f},      {3, 6, Values::kSigned, 4, 1.5f},
    {5, 4, Values::kCounts, 1, 0.4f},      {7, 40, Values::kSigned, 2, 1.3f},
    {17, 30, Values::kSpecial, 1, 1.0f},   {17, 400, Values::kSigned, 3, 1.0f},
    {40, 60, Values::kCounts, 5, 4.0f},    {64, 80, Values::kSigned, 40, 1.0f},
    {64, 20, Values::kSpecial, 20, 1.0f},  {64, 5000, Values::kCounts, 1, 1.0f},
    {200, 900, Values::kSigned, 1, 1.0f},  {200, 300, Values::kSpecial, 2, 1.0f},
    {300, 700, Values::kCounts, 3, 50.0f}, {4500, 3000, Values::kSigned, 2, 1.0f},
};

// Raw input arrays as the binding passes them: repeated positions (a fifth of the
// triplets), diagonal ones, no order; the value kinds of random_input. `extra` more columns
// than rows, so that the conversion reads only the shortest array's length.
struct RawTriplets {
  std::vector<std::uint32_t> rows, cols;
  std::vector<float> vals;
};

RawTriplets random_triplets(std::uint32_t n, std::size_t count, Values kind, std::size_t extra,
                            std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<std::uint32_t> bin(0, n - 1);
  std::uniform_int_distribution<int> pick(0, 9);
  const std::vector<float> special = {kInf, -kInf, kNaN, 0x1p-140f, 0x1p120f, -0.0f, 0.0f};
  RawTriplets t;
  for (std::size_t k = 0; k < count + extra; ++k) {
    const int p = pick(gen);
    const bool repeat = k > 0 && p < 2;
    t.rows.push_back(repeat ? t.rows[k / 2] : bin(gen));
    t.cols.push_back(repeat ? t.cols[k / 2] : p == 2 ? t.rows.back() : bin(gen));
    float v = static_cast<float>(1 + gen() % 9) * 0.37f;
    if (kind != Values::kCounts && p >= 7) v = -v;
    if (kind == Values::kSpecial && p == 9) v = special[k % special.size()];
    if (k < count) t.vals.push_back(v);
  }
  return t;
}

TEST(TripletConversion, MatchesTheConversionThroughATripletMatrix) {
  struct Sizes {
    std::uint32_t n;
    std::size_t count, extra;
  };
  std::uint32_t seed = 1;
  for (const Sizes c : {Sizes{1, 0, 0}, Sizes{1, 5, 0}, Sizes{2, 9, 3}, Sizes{7, 60, 1},
                        Sizes{50, 2000, 0}, Sizes{249, 30000, 0}, Sizes{3000, 500, 7}}) {
    for (Values kind : {Values::kCounts, Values::kSigned, Values::kSpecial}) {
      const RawTriplets t = random_triplets(c.n, c.count, kind, c.extra, seed++);
      EXPECT_TRUE(same_csr(triplets_to_csr_without_diagonal(t.rows, t.cols, t.vals, c.n),
                           drop_diagonal(triplets_to_csr(t.rows, t.cols, t.vals, c.n))))
          << "n=" << c.n << " count=" << c.count << " kind=" << static_cast<int>(kind);
    }
  }
  const CsrMatrix empty = triplets_to_csr_without_diagonal({}, {}, {}, 0);
  EXPECT_EQ(empty.indptr, std::vector<std::uint64_t>{0});
}

TEST(TripletConversion, FirstBadTripletFailsAsInTheTripletMatrix) {
  struct Bad {
    std::vector<std::uint32_t> rows, cols;
    const char* message;
  };
  for (const Bad& c : {Bad{{0, 3}, {1, 0}, "assertion failed: row < self.rows"},
                       Bad{{0, 1}, {3, 3}, "assertion failed: col < self.cols"},
                       Bad{{1, 3}, {3, 1}, "assertion failed: col < self.cols"},
                       Bad{{3, 1}, {3, 1}, "assertion failed: row < self.rows"}}) {
    const std::vector<float> vals(c.rows.size(), 1.0f);
    EXPECT_THROW_MSG(triplets_to_csr_without_diagonal(c.rows, c.cols, vals, 3), c.message);
  }
}

TEST(SparseSmoothing, PassesMatchTheDensePassesBitForBit) {
  std::uint32_t seed = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(name_of(c));
    const CsrMatrix a = drop_diagonal(random_input(c.n, c.count, c.kind, seed++));
    const std::vector<float> w = gaussian_window(c.pad, c.std);
    ASSERT_TRUE(sparse_smoothing_is_exact(w));
    const RunMatrix t = smooth_rows_sparse(a, w);
    expect_well_formed(t);
    const RunMatrix s = smooth_columns_sparse(t, w);
    expect_well_formed(s);
    const DenseMatrix expected = gaussian_smooth(csr_to_dense(a), c.pad, c.std);
    if (c.kind == Values::kSpecial) {
      EXPECT_TRUE(values_equal(dense_of(s), test::flat(expected)));
    } else {
      EXPECT_TRUE(bits_equal(dense_of(s), test::flat(expected)));
    }
  }
}

TEST(SparseSmoothing, TransitionMatrixMatchesTheDenseStages) {
  std::uint32_t seed = 100;
  for (const Case& c : kCases) {
    SCOPED_TRACE(name_of(c));
    const CsrMatrix a = drop_diagonal(random_input(c.n, c.count, c.kind, seed++));
    EXPECT_TRUE(
        same_csr(smoothed_transition_matrix(a, c.pad, c.std), dense_stages(a, c.pad, c.std)));
    // Without smoothing, and with the copy that std <= 0 makes.
    EXPECT_TRUE(same_csr(smoothed_transition_matrix(a, 0, c.std), dense_stages(a, 0, c.std)));
    EXPECT_TRUE(
        same_csr(smoothed_transition_matrix(a, c.pad, -c.std), dense_stages(a, c.pad, -c.std)));
  }
}

TEST(SparseSmoothing, WindowsThatSpreadThroughZerosTakeTheDenseStages) {
  // A NaN std gives a NaN weight; a tiny one divides zero by zero (q underflows to 0).
  for (const float std : {kNaN, 1e-30f}) {
    SCOPED_TRACE(std);
    EXPECT_FALSE(sparse_smoothing_is_exact(gaussian_window(2, std)));
    const CsrMatrix a = drop_diagonal(random_input(9, 12, Values::kSigned, 7));
    const CsrMatrix p = smoothed_transition_matrix(a, 2, std);
    EXPECT_TRUE(same_csr(p, dense_stages(a, 2, std)));
    EXPECT_EQ(p.nnz(), 9u * 8u);  // every off-diagonal entry NaN
  }
  // n = 0 fails in the row pass as before, pad 0 goes on to the walk with an empty P.
  EXPECT_THROW_MSG(smoothed_transition_matrix(CsrMatrix{{0}, {}, {}, 0, 0}, 1, 1.0f),
                   "chunk_size must not be zero");
  EXPECT_EQ(smoothed_transition_matrix(CsrMatrix{{0}, {}, {}, 0, 0}, 0, 1.0f).indptr.size(), 1u);
}

TEST(SparseSmoothing, RunsCoverOnlyTheWindowsOfNonZeroValues) {
  // One value at (10, 30) and a stored zero at (50, 70) of a 100 x 100 matrix, r = 2: the
  // row pass holds columns 28 .. 32 of row 10, the column pass those of rows 8 .. 12.
  TripletMatrix in(100, 100, 2);
  in.push_triplet(10, 30, 4.0f);
  in.push_triplet(50, 70, 0.0f);
  const CsrMatrix a = std::move(in).build_csr();
  const std::vector<float> w = gaussian_window(2, 1.0f);
  const RunMatrix t = smooth_rows_sparse(a, w);
  ASSERT_EQ(t.runs.size(), 1u);
  EXPECT_EQ(t.runs[0].begin, 28u);
  EXPECT_EQ(t.runs[0].end, 33u);
  EXPECT_EQ(t.run_ptr[10], 0u);
  EXPECT_EQ(t.run_ptr[11], 1u);
  const RunMatrix s = smooth_columns_sparse(t, w);
  EXPECT_EQ(s.values.size, 25u);
  EXPECT_EQ(s.run_ptr[8], 0u);
  EXPECT_EQ(s.run_ptr[13], 5u);
  // Windows that reach both ends of a row, or wider than it, cover the whole row once.
  const RunMatrix wide = smooth_rows_sparse(a, gaussian_window(3, 100.0f));
  ASSERT_EQ(wide.runs.size(), 1u);
  EXPECT_EQ(wide.runs[0].begin, 0u);
  EXPECT_EQ(wide.runs[0].end, 100u);
}

TEST(SparseSmoothing, SameBitsForAnyPoolSize) {
  test::expect_same_bits_for_pool_sizes([] {
    const CsrMatrix a = drop_diagonal(random_input(300, 2000, Values::kSigned, 3));
    const CsrMatrix p = smoothed_transition_matrix(a, 2, 1.2f);
    return std::vector<float>(p.data.begin(), p.data.end());
  });
}

// Rows of zero-filled matrices no longer stand between the input and the walk: a banded
// imputation of 100,000 bins (a dense stage would take 40 GB) runs in a 1 GiB address space.
TEST(SparseSmoothingSizeLimitsDeathTest, BandedImputationNeedsNoSquareBuffer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    const rlimit cap{rlim_t{1} << 30, rlim_t{1} << 30};
    if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
    try {
      build_global_pool(2);
      const std::uint32_t n = 100000;
      std::vector<std::uint32_t> rows, cols;
      std::vector<float> vals;
      for (std::uint32_t i = 0; i + 3 < n; i += 7) {
        rows.push_back(i);
        cols.push_back(i + 3);
        vals.push_back(1.0f);
      }
      ImputeOptions options;
      options.output_dist_bins = 4;
      options.band_factor = 1;
      const Triplets out = impute_chromosome(rows, cols, vals, n, options);
      std::_Exit(out.vals.empty() ? 4 : 0);
    } catch (const std::bad_alloc&) {
      std::_Exit(1);
    } catch (...) {
      std::_Exit(2);
    }
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rwr
