// Tests of the walk solver: stopping rule, restart step, Frobenius measure, the dense and
// banded walks against plain loops, and the collection of non-zero entries.
#include "walk/walk.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace rwr {
namespace {

using test::bits_equal;
using test::same_bits;
using test::values_equal;

using test::kInf;
using test::kNaN;

using test::flat;

// The 2 x 2 swap [[0, 1], [1, 0]]: with rp = 0.5 every iterate is [[x, y], [y, x]] with
// x' = 0.5 y and y' = 0.5 x + 0.5, which gives its iterates in closed form.
CsrMatrix swap_matrix() {
  const std::uint32_t rows[] = {0, 1}, cols[] = {1, 0};
  const float vals[] = {1.0f, 1.0f};
  return triplets_to_csr(rows, cols, vals, 2);
}

std::vector<float> swap_iterate(std::uint64_t k) {
  float x = 0.0f, y = 1.0f;
  for (std::uint64_t i = 0; i < k; ++i) {
    const float nx = 0.5f * y + 0.5f * 0.0f;
    const float ny = 0.5f * x + 0.5f * 1.0f;
    x = nx;
    y = ny;
  }
  return {x, y, y, x};
}

TEST(RandomWalk, WorkedExample) {
  const CsrMatrix a = swap_matrix();
  std::vector<DenseMatrix> iterates;
  for (std::uint64_t k = 0; k <= 8; ++k) iterates.push_back(random_walk_cpu(a, 0.5f, 0.01f, k));
  float expected_delta = 1.0f;
  for (std::size_t k = 1; k <= 8; ++k, expected_delta /= 2) {
    SCOPED_TRACE("iteration " + std::to_string(k));
    EXPECT_TRUE(same_bits(frobenius_diff_dense(iterates[k - 1], iterates[k]), expected_delta));
  }
  const std::vector<float> converged = {0.33203125f, 0.66796875f, 0.66796875f, 0.33203125f};
  EXPECT_TRUE(bits_equal(flat(random_walk_cpu(a, 0.5f, 0.01f, 30)), converged));
  EXPECT_TRUE(bits_equal(flat(iterates[8]), converged));
  EXPECT_TRUE(bits_equal(flat(iterates[3]), std::vector<float>{0.375f, 0.625f, 0.625f, 0.375f}));
}

struct StopCase {
  std::string name;
  CsrMatrix a;
  float tol;
  std::uint64_t last;  // the iterate the loop stops on, 0 when it never stops early
};

// The result for n_iter = k is iterate min(k, last): the loop stops on the first delta
// strictly below tol, and never on a NaN delta or a NaN or non-positive tol.
TEST(RandomWalk, StopsOnFirstDeltaStrictlyBelowTol) {
  const std::uint32_t rows[] = {0, 1, 2}, cols[] = {1, 0, 2};
  const float vals[] = {1.0f, 1.0f, kNaN};
  std::vector<StopCase> cases;
  cases.push_back({"tol 0.01", swap_matrix(), 0.01f, 8});
  cases.push_back({"tol 0.02", swap_matrix(), 0.02f, 7});
  cases.push_back({"tol equal to delta 7", swap_matrix(), 0.015625f, 8});
  cases.push_back({"tol 0", swap_matrix(), 0.0f, 0});
  cases.push_back({"tol -0", swap_matrix(), -0.0f, 0});
  cases.push_back({"tol -1", swap_matrix(), -1.0f, 0});
  cases.push_back({"tol NaN", swap_matrix(), kNaN, 0});
  // A NaN elsewhere in the matrix makes every delta NaN; the swap block still evolves.
  cases.push_back({"NaN in the input", triplets_to_csr(rows, cols, vals, 3), 0.01f, 0});
  for (const StopCase& c : cases) {
    for (std::uint64_t k = 1; k <= 30; ++k) {
      SCOPED_TRACE(c.name + ", n_iter " + std::to_string(k));
      const DenseMatrix w = random_walk_cpu(c.a, 0.5f, c.tol, k);
      const std::vector<float> block = {w.at(0, 0), w.at(0, 1), w.at(1, 0), w.at(1, 1)};
      ASSERT_TRUE(bits_equal(block, swap_iterate(c.last != 0 && k > c.last ? c.last : k)));
      if (c.a.nrows == 3) {
        ASSERT_TRUE(std::isnan(w.at(2, 2)));
      }
    }
  }
}

CsrMatrix random_matrix(std::uint32_t n, unsigned seed, bool specials) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<std::uint32_t> index(0, n - 1);
  std::uniform_real_distribution<float> value(0.0f, 1.0f / 8);
  const float special[] = {kNaN, kInf, -0.0f, 0.0f};
  std::vector<std::uint32_t> rows, cols;
  std::vector<float> vals;
  for (std::uint32_t e = 0; e < 6 * n; ++e) {
    rows.push_back(index(gen));
    cols.push_back(index(gen));
    vals.push_back(specials && e % 97 == 0 ? special[(e / 97) % 4] : value(gen));
  }
  return triplets_to_csr(rows, cols, vals, n);
}

TEST(RandomWalk, WithoutIterationReturnsTheDenseInput) {
  const CsrMatrix a = random_matrix(6, 3, /*specials=*/true);
  const std::vector<float> dense = flat(csr_to_dense(a));
  for (const float tol : {0.01f, 0.0f, kNaN})
    for (const std::uint64_t n_iter : {0, 1, 30}) {
      SCOPED_TRACE("tol " + std::to_string(tol) + ", n_iter " + std::to_string(n_iter));
      EXPECT_TRUE(bits_equal(flat(random_walk_cpu(a, 1.0f, tol, n_iter)), dense));
    }
  for (const float rp : {0.5f, 0.0f, kNaN})
    EXPECT_TRUE(bits_equal(flat(random_walk_cpu(a, rp, 0.01f, 0)), dense)) << rp;
}

TEST(RandomWalk, FixedPointsAndEmptyMatrices) {
  const std::uint32_t diag[] = {0, 1, 2, 3};
  const float ones[] = {1.0f, 1.0f, 1.0f, 1.0f};
  const CsrMatrix identity = triplets_to_csr(diag, diag, ones, 4);
  EXPECT_TRUE(
      bits_equal(flat(random_walk_cpu(identity, 0.5f, 0.01f, 30)), flat(csr_to_dense(identity))));

  const DenseMatrix zeros = random_walk_cpu(triplets_to_csr({}, {}, {}, 3), 0.5f, 0.01f, 30);
  EXPECT_TRUE(bits_equal(flat(zeros), std::vector<float>(9, 0.0f)));

  const CsrMatrix none = triplets_to_csr({}, {}, {}, 0);
  EXPECT_THROW_MSG(random_walk_cpu(none, 0.5f, 0.01f, 30), "chunk_size must not be zero");
  EXPECT_THROW_MSG(random_walk_cpu(none, kNaN, 0.01f, 1), "chunk_size must not be zero");
  for (const DenseMatrix& w :
       {random_walk_cpu(none, 1.0f, 0.01f, 30), random_walk_cpu(none, 0.5f, 0.01f, 0)}) {
    EXPECT_EQ(w.nrows, 0u);
    EXPECT_EQ(w.ncols, 0u);
    EXPECT_EQ(w.size(), 0u);
  }
}

// Each block's partial sum from +0.0 in element order, the partials added in block order.
double reference_squared_diff(const std::vector<float>& a, const std::vector<float>& b,
                              std::size_t count) {
  double total = 0.0;
  for (std::size_t begin = 0; begin < count; begin += kBlockElements) {
    double partial = 0.0;
    for (std::size_t e = begin; e < count && e < begin + kBlockElements; ++e) {
      const double d = static_cast<double>(a[e]) - static_cast<double>(b[e]);
      partial += d * d;
    }
    total += partial;
  }
  return total;
}

float reference_frobenius(const std::vector<float>& a, const std::vector<float>& b,
                          std::size_t count) {
  return static_cast<float>(std::sqrt(reference_squared_diff(a, b, count)));
}

std::vector<float> wide_values(std::size_t count, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::vector<float> v(count);
  for (float& x : v) x = std::ldexp(mantissa(gen), exponent(gen));
  return v;
}

TEST(FrobeniusDiff, MatchesBlockOrderReference) {
  // Up to eight blocks are summed side by side, the last of them short or not.
  const std::size_t big = 11 * kBlockElements + 123;
  const std::vector<float> a = wide_values(big, 1), b = wide_values(big, 2);
  for (const std::size_t count :
       {std::size_t{0}, std::size_t{1}, std::size_t{1000}, kBlockElements, kBlockElements + 1,
        3 * kBlockElements + 123, 8 * kBlockElements, 8 * kBlockElements + 1, big}) {
    SCOPED_TRACE("count " + std::to_string(count));
    // The 64-bit sum, where a change in the order of the additions shows; the norm rounded
    // to 32 bits hides nearly all of them.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(squared_diff_sum(a.data(), b.data(), count)),
              std::bit_cast<std::uint64_t>(reference_squared_diff(a, b, count)));
    EXPECT_TRUE(
        same_bits(frobenius_diff(a.data(), b.data(), count), reference_frobenius(a, b, count)));
  }
  std::vector<float> c = a;
  c[kBlockElements + 5] = kNaN;
  EXPECT_TRUE(std::isnan(frobenius_diff(a.data(), c.data(), big)));
  c[kBlockElements + 5] = kInf;
  EXPECT_EQ(frobenius_diff(a.data(), c.data(), big), kInf);

  // Matrices of different sizes are compared over the shorter flat run.
  DenseMatrix x(3, 3), y(2, 4);
  for (std::size_t e = 0; e < 9; ++e) x.data()[e] = a[e];
  for (std::size_t e = 0; e < 8; ++e) y.data()[e] = b[e];
  EXPECT_TRUE(same_bits(frobenius_diff_dense(x, y), reference_frobenius(a, b, 8)));
  EXPECT_TRUE(same_bits(frobenius_diff_dense(y, x), reference_frobenius(a, b, 8)));
}

TEST(RestartStep, EachElementRoundsBothProductsThenTheSum) {
  const std::size_t count = 2 * kBlockElements + 5;
  std::vector<float> r = wide_values(count, 3), p = wide_values(count, 4);
  const float specials[] = {kNaN, kInf, -kInf, -0.0f, 0.0f, 1e-45f};
  for (std::size_t i = 0; i < 6; ++i) r[kBlockElements - 3 + i] = specials[i];
  for (std::size_t i = 0; i < 6; ++i) p[count - 1 - i] = specials[i];
  const float omr = 0.7f, rp = 0.3f;
  std::vector<float> expected(count);
  for (std::size_t e = 0; e < count; ++e) {
    const float kept = omr * r[e], restart = rp * p[e];
    expected[e] = kept + restart;
  }
  restart_step(r.data(), p.data(), count, omr, rp);
  EXPECT_TRUE(test::values_equal(r, expected));

  // x * x - 1 for x = 1 + 2^-12 is 2^-11 when the product is rounded first.
  const float x = 1.0f + std::ldexp(1.0f, -12);
  float one_r = x;
  const float one_p = 1.0f;
  restart_step(&one_r, &one_p, 1, x, -1.0f);
  EXPECT_TRUE(same_bits(one_r, std::ldexp(1.0f, -11)));
}

// The walk as plain loops over whole buffers: the dense restart matrix kept beside the
// iterates, every product element summed from +0.0 over its row's entries in column order,
// each iterate in a fresh buffer. Slot s of row i is column s, or column i - h + s when
// banded; in the band a term q(m, c) * p(i, m) counts only when column c is in row m's band,
// and a slot outside the matrix has the product +0.0.
std::vector<float> plain_walk(const CsrMatrix& a, bool banded, std::size_t h, float rp, float tol,
                              std::uint64_t n_iter) {
  const std::size_t n = a.nrows;
  const std::size_t w = banded ? 2 * h + 1 : n;
  const auto column = [&](std::size_t i, std::size_t s) {
    return banded ? static_cast<std::int64_t>(i + s) - static_cast<std::int64_t>(h)
                  : static_cast<std::int64_t>(s);
  };
  std::vector<float> p(n * w, 0.0f);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t e = a.indptr[i]; e < a.indptr[i + 1]; ++e)
      for (std::size_t s = 0; s < w; ++s)
        if (column(i, s) == static_cast<std::int64_t>(a.indices[e])) p[i * w + s] = a.data[e];
  std::vector<float> q = p;
  if (rp == 1.0f) return q;
  const float omr = 1.0f - rp;
  for (std::uint64_t it = 0; it < n_iter; ++it) {
    std::vector<float> r(n * w);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t s = 0; s < w; ++s) {
        const std::int64_t c = column(i, s);
        float acc = 0.0f;
        for (std::size_t e = a.indptr[i];
             e < a.indptr[i + 1] && c >= 0 && c < static_cast<std::int64_t>(n); ++e) {
          const std::int64_t m = static_cast<std::int64_t>(a.indices[e]);
          const std::int64_t slot = banded ? c - m + static_cast<std::int64_t>(h) : c;
          if (slot < 0 || slot >= static_cast<std::int64_t>(w)) continue;
          acc =
              acc + q[static_cast<std::size_t>(m) * w + static_cast<std::size_t>(slot)] * a.data[e];
        }
        r[i * w + s] = omr * acc + rp * p[i * w + s];
      }
    const float delta = frobenius_diff(q.data(), r.data(), q.size());
    q = std::move(r);
    if (tol > delta) break;
  }
  return q;
}

std::vector<float> flat(const BandMatrix& b) {
  return {b.data.data(), b.data.data() + b.data.size};
}

void check_dense_and_banded_walks(std::span<const float> rps);

// Restart probabilities whose term rp * +0.0 of an unstored element is +0.0, -0.0 or NaN,
// and matrices with NaN, infinite, negative and zero stored values: every element of every
// iterate, the stopping step included, equals the plain walk's. Row lengths and band widths
// cover whole register blocks of the product, short tails, bands wider than the matrix and
// blocks that only part of an entry's band reaches.
TEST(RandomWalk, DenseAndBandedMatchThePlainWalk) {
  const float rps[] = {0.5f, 0.0f, -0.0f, -0.25f, 1.5f, 3.0f, kInf, -kInf, kNaN};
  test::for_each_kernel_isa([&] { check_dense_and_banded_walks(rps); });
}

void check_dense_and_banded_walks(std::span<const float> rps) {
  // Rows of 64 need no padding in the dense walk's iterates; the others are padded to 16.
  for (const std::uint32_t n : {1u, 2u, 17u, 64u, 150u}) {
    for (const bool specials : {false, true}) {
      CsrMatrix a = random_matrix(n, n + (specials ? 100 : 0), specials);
      // Negative values too: a - 1/16 spreads the entries over both signs.
      for (std::size_t e = 0; e < a.nnz(); e += 3) a.data[e] = a.data[e] - 1.0f / 16;
      for (const float rp : rps) {
        for (const float tol : {0.0f, 1e-3f}) {
          const std::uint64_t n_iter = tol == 0.0f ? 3 : 30;
          SCOPED_TRACE("n " + std::to_string(n) + (specials ? " with specials" : "") + ", rp " +
                       std::to_string(rp) + ", tol " + std::to_string(tol));
          EXPECT_TRUE(values_equal(flat(random_walk_cpu(a, rp, tol, n_iter)),
                                   plain_walk(a, false, 0, rp, tol, n_iter)));
          for (const std::size_t h : {0u, 1u, 9u, 40u, 200u}) {
            SCOPED_TRACE("h " + std::to_string(h));
            EXPECT_TRUE(values_equal(flat(random_walk_banded(a, h, rp, tol, n_iter)),
                                     plain_walk(a, true, h, rp, tol, n_iter)));
          }
        }
      }
    }
  }
}

// Each row stores each of its columns once, in increasing order, with probability `fill`:
// values in [-1/16, 1/8) times `scale`, some of them -0.0.
CsrMatrix sorted_matrix(std::uint32_t n, double fill, unsigned seed, float scale) {
  std::mt19937 gen(seed);
  std::bernoulli_distribution stored(fill);
  std::uniform_real_distribution<float> value(-1.0f / 16, 1.0f / 8);
  std::vector<std::uint32_t> rows, cols;
  std::vector<float> vals;
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j = 0; j < n; ++j)
      if (stored(gen)) {
        rows.push_back(i);
        cols.push_back(j);
        vals.push_back(vals.size() % 41 == 7 ? -0.0f : value(gen) * scale);
      }
  return triplets_to_csr(rows, cols, vals, n);
}

// Rows of the dense walk that share most columns go through the product four at a time,
// sparse ones two at a time, the last rows one by one; zero weights fill the gaps of a
// group's union of columns while every iterate is finite. Every element must still equal the plain
// walk's: over full, dense and sparse rows, -0.0 and negative weights, iterates that overflow to
// infinity after the first step (the next step must not use the groups), and a row that stores a
// column twice (no groups at all).
TEST(RandomWalk, GroupedRowsMatchThePlainWalk) {
  struct Case {
    const char* name;
    CsrMatrix a;
  };
  std::vector<Case> cases;
  cases.push_back({"dense 131", sorted_matrix(131, 0.9, 1, 1.0f)});
  // One block of columns exactly, in rows that need no padding.
  cases.push_back({"dense 128", sorted_matrix(128, 0.9, 8, 1.0f)});
  cases.push_back({"sparse 200", sorted_matrix(200, 0.05, 2, 1.0f)});
  // Full rows share all their columns, the last group of two rows; one entry fewer in row 9
  // leaves one group to the merge of its rows.
  cases.push_back({"full 130", sorted_matrix(130, 1.0, 6, 1.0f)});
  CsrMatrix gap = sorted_matrix(130, 1.0, 7, 1.0f);
  const auto dropped = static_cast<std::ptrdiff_t>(gap.indptr[9] + 3);
  gap.indices.erase(gap.indices.begin() + dropped);
  gap.data.erase(gap.data.begin() + dropped);
  for (std::size_t i = 10; i < gap.indptr.size(); ++i) --gap.indptr[i];
  cases.push_back({"full 130 but one", std::move(gap)});
  // Over 1024 rows: the kernels that prefetch rows of q ahead.
  cases.push_back({"sparse 1100", sorted_matrix(1100, 0.01, 5, 1.0f)});
  // Two entries of 1e30 chained, (r, c) and (c, k), overflow the first iterate at (r, k) only:
  // from the second step on, rows without column r see infinity only through zero weights.
  CsrMatrix overflowing = sorted_matrix(131, 0.9, 3, 1.0f);
  const std::size_t first = overflowing.indptr[10];
  overflowing.data[first] = 1e30f;
  overflowing.data[overflowing.indptr[overflowing.indices[first]]] = 1e30f;
  cases.push_back({"overflowing 131", std::move(overflowing)});
  CsrMatrix repeated = sorted_matrix(130, 0.9, 4, 1.0f);
  repeated.indices[repeated.indptr[5] + 1] = repeated.indices[repeated.indptr[5]];
  cases.push_back({"repeated column", std::move(repeated)});
  // The sparse matrices take their first product from their stored entries alone; the dense
  // ones, and a row that stores a column twice, do not.
  const std::vector<bool> sparse_first = {false, false, true, false, false, true, false, false};
  ASSERT_EQ(sparse_first.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    EXPECT_EQ(sparse_first_product(cases[k].a), sparse_first[k]) << cases[k].name;
  }
  test::for_each_kernel_isa([&] {
    for (const Case& c : cases) {
      for (const float rp : {0.5f, -0.25f, 3.0f, kNaN}) {
        for (const float tol : {0.0f, 1e-3f}) {
          const std::uint64_t n_iter = tol == 0.0f ? 4 : 30;
          SCOPED_TRACE(std::string(c.name) + ", rp " + std::to_string(rp) + ", tol " +
                       std::to_string(tol));
          EXPECT_TRUE(values_equal(flat(random_walk_cpu(c.a, rp, tol, n_iter)),
                                   plain_walk(c.a, false, 0, rp, tol, n_iter)));
        }
      }
    }
  });
  for (const std::size_t k : {0u, 5u}) {
    test::expect_same_bits_for_pool_sizes(
        [&] { return flat(random_walk_cpu(cases[k].a, 0.3f, 0.0f, 5)); });
  }
}

// A sparse matrix whose values overflow, or are not finite, in its first product: the product
// from the stored entries alone gives the plain walk's infinities and NaNs, and a matrix with
// an infinite or NaN value takes the dense product (its terms with the unstored zeros are NaN).
TEST(RandomWalk, SparseFirstProductWithSpecialValues) {
  CsrMatrix overflowing = sorted_matrix(300, 0.02, 8, 1.0f);
  for (std::size_t e = 0; e < overflowing.nnz(); e += 5) overflowing.data[e] = 3e38f;
  CsrMatrix infinite = sorted_matrix(300, 0.02, 9, 1.0f);
  infinite.data[17] = kInf;
  CsrMatrix nan = sorted_matrix(300, 0.02, 10, 1.0f);
  nan.data[40] = kNaN;
  EXPECT_TRUE(sparse_first_product(overflowing));
  EXPECT_FALSE(sparse_first_product(infinite));
  EXPECT_FALSE(sparse_first_product(nan));
  for (const CsrMatrix* a : {&overflowing, &infinite, &nan}) {
    for (const float rp : {0.5f, -0.0f, kInf}) {
      EXPECT_TRUE(values_equal(flat(random_walk_cpu(*a, rp, 0.0f, 3)),
                               plain_walk(*a, false, 0, rp, 0.0f, 3)));
    }
  }
}

// Every value of the walk, the stopping step included, is the same for any pool size.
TEST(RandomWalk, SameBitsForAnyPoolSize) {
  const auto walks = [] {
    std::vector<float> all;
    for (const bool specials : {false, true}) {
      // 150 x 150 is three blocks of the element-wise loops, the last one short.
      const CsrMatrix a = random_matrix(150, specials ? 11 : 12, specials);
      for (const float tol : {1e-3f, 0.0f}) {
        const DenseMatrix w = random_walk_cpu(a, 0.3f, tol, 30);
        all.insert(all.end(), w.data(), w.data() + w.size());
      }
      const DenseMatrix d = csr_to_dense(a);
      const DenseMatrix w = random_walk_cpu(a, 0.3f, 0.0f, 1);
      all.push_back(frobenius_diff_dense(d, w));
      const BandMatrix b = random_walk_banded(a, 40, 0.3f, 1e-3f, 30);
      all.insert(all.end(), b.data.data(), b.data.data() + b.data.size);
    }
    return all;
  };
  test::expect_same_bits_for_pool_sizes(walks);
}

TEST(CollectNonzero, RowMajorSkippingBothZerosKeepingNaNAndInf) {
  DenseMatrix w(3, 4);
  const float values[12] = {0.0f, 1.5f, -0.0f, kNaN,   0.0f, 0.0f,
                            0.0f, 0.0f, -kInf, 1e-45f, 0.0f, -2.0f};
  for (std::size_t e = 0; e < 12; ++e) w.data()[e] = values[e];
  const Triplets t = collect_nonzero(w);
  EXPECT_EQ(t.rows, (std::vector<std::uint32_t>{0, 0, 2, 2, 2}));
  EXPECT_EQ(t.cols, (std::vector<std::uint32_t>{1, 3, 0, 1, 3}));
  EXPECT_TRUE(bits_equal(t.vals, std::vector<float>{1.5f, kNaN, -kInf, 1e-45f, -2.0f}));

  for (const DenseMatrix& empty : {DenseMatrix(0, 0), DenseMatrix(2, 2), DenseMatrix(0, 5)}) {
    const Triplets none = collect_nonzero(empty);
    EXPECT_TRUE(none.rows.empty() && none.cols.empty() && none.vals.empty());
  }
}

}  // namespace
}  // namespace rwr
