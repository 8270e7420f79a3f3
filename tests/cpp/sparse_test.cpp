// Tests of the matrix core: triplet assembly, densifying, buffers, size limits and spmm.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sparse/matrix.hpp"
#include "test_util.hpp"

namespace rwr {
namespace {

using test::bits_equal;
using test::same_bits;
using test::values_equal;

using test::kInf;
using test::kNaN;

struct Triples {
  std::vector<std::uint32_t> rows;
  std::vector<std::uint32_t> cols;
  std::vector<float> vals;
};

// ---------------------------------------------------------------------------------------
// Assembly

struct AssemblyCase {
  std::string name;
  Triples in;
  std::uint64_t n;
  std::vector<std::uint64_t> indptr;
  std::vector<std::uint64_t> indices;
  std::vector<float> data;
};

TEST(TripletsToCsr, AssemblyCases) {
  const float big = 16777216.0f;  // 2^24: adding 1 to it is lost, so the order shows
  const std::vector<AssemblyCase> cases = {
      {"repeated position", {{0, 0}, {1, 1}, {2.0f, 3.0f}}, 2, {0, 1, 1}, {1}, {5.0f}},
      {"unsorted rows",
       {{2, 0, 1}, {0, 1, 1}, {7.0f, 8.0f, 9.0f}},
       3,
       {0, 1, 2, 3},
       {1, 1, 0},
       {8.0f, 9.0f, 7.0f}},
      {"empty rows", {{2}, {2}, {1.0f}}, 3, {0, 0, 0, 1}, {2}, {1.0f}},
      {"stored zeros",
       {{1, 0, 0}, {0, 0, 0}, {0.0f, 1.5f, -1.5f}},
       2,
       {0, 1, 2},
       {0, 0},
       {0.0f, 0.0f}},
      {"unsorted columns with interleaved repeats",
       {{1, 1, 1, 1, 1}, {3, 0, 3, 0, 2}, {1.0f, 2.0f, 4.0f, 8.0f, 16.0f}},
       4,
       {0, 0, 3, 3, 3},
       {0, 2, 3},
       {10.0f, 16.0f, 5.0f}},
      // In input order 2^24 + 1 + 1 - 2^24 is 0; reversed or by value it would be 2.
      {"repeats added in input order",
       {{0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {big, 5.0f, 3.0f, 1.0f, 1.0f, -big}},
       2,
       {0, 2, 3},
       {0, 1, 0},
       {0.0f, 3.0f, 5.0f}},
      {"shortest length rule",
       {{1, 0, 99}, {1, 0}, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}},
       2,
       {0, 1, 2},
       {0, 1},
       {2.0f, 1.0f}},
      {"n = 0 without triplets", {}, 0, {0}, {}, {}},
  };
  for (const AssemblyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CsrMatrix a = triplets_to_csr(c.in.rows, c.in.cols, c.in.vals, c.n);
    EXPECT_EQ(a.nrows, c.n);
    EXPECT_EQ(a.ncols, c.n);
    EXPECT_EQ(a.indptr, c.indptr);
    EXPECT_EQ(a.indices, c.indices);
    EXPECT_TRUE(bits_equal(a.data, c.data));

    const DenseMatrix d = csr_to_dense(a);
    ASSERT_EQ(d.nrows, c.n);
    ASSERT_EQ(d.ncols, c.n);
    ASSERT_EQ(d.size(), c.n * c.n);
    std::vector<float> expected(c.n * c.n, 0.0f);
    for (std::size_t r = 0; r < c.n; ++r)
      for (std::size_t k = c.indptr[r]; k < c.indptr[r + 1]; ++k)
        expected[r * c.n + c.indices[k]] = c.data[k];
    EXPECT_TRUE(bits_equal({d.data(), d.size()}, expected));

    // Widened by three columns: the same rows, each followed by three +0.0.
    const DenseMatrix wide = csr_to_dense(a, c.n + 3);
    ASSERT_EQ(wide.ncols, c.n + 3);
    std::vector<float> widened;
    for (std::size_t r = 0; r < c.n; ++r) {
      widened.insert(widened.end(), expected.begin() + r * c.n, expected.begin() + (r + 1) * c.n);
      widened.insert(widened.end(), 3, 0.0f);
    }
    EXPECT_TRUE(bits_equal({wide.data(), wide.size()}, widened));
    if (c.n > 0) {
      EXPECT_THROW(csr_to_dense(a, c.n - 1), InternalError);
    }
  }
}

// Random triplets against a position map filled in input order: the compressed form must
// hold every position once, sorted, with its input-order sum, and densify to the same map.
TEST(TripletsToCsr, MatchesPositionMapOnRandomInput) {
  std::mt19937 gen(7);
  const float specials[] = {0.0f, -0.0f, kNaN, kInf, -kInf, 1e-40f, 3.0f, -3.0f};
  for (const std::uint32_t n : {1u, 2u, 5u, 31u, 100u}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    Triples t;
    const std::size_t m = 4 * n;
    std::uniform_int_distribution<std::uint32_t> index(0, n - 1), pick(0, 15);
    std::normal_distribution<float> normal(0.0f, 10.0f);
    std::map<std::pair<std::uint32_t, std::uint32_t>, float> sums;
    for (std::size_t i = 0; i < m; ++i) {
      // Rows from half the range only, so that many rows stay empty.
      const std::uint32_t r = index(gen) / 2, c = index(gen);
      const std::uint32_t p = pick(gen);
      const float v = p < 8 ? specials[p] : normal(gen);
      t.rows.push_back(r);
      t.cols.push_back(c);
      t.vals.push_back(v);
      auto [it, fresh] = sums.try_emplace({r, c}, v);
      if (!fresh) it->second = it->second + v;
    }
    const CsrMatrix a = triplets_to_csr(t.rows, t.cols, t.vals, n);
    ASSERT_EQ(a.indptr.size(), n + 1u);
    ASSERT_EQ(a.indptr.front(), 0u);
    ASSERT_EQ(a.indptr.back(), sums.size());
    ASSERT_EQ(a.indices.size(), sums.size());
    ASSERT_EQ(a.data.size(), sums.size());
    auto it = sums.begin();
    for (std::uint32_t r = 0; r < n; ++r) {
      ASSERT_LE(a.indptr[r], a.indptr[r + 1]);
      for (std::size_t k = a.indptr[r]; k < a.indptr[r + 1]; ++k, ++it) {
        ASSERT_EQ(it->first.first, r);
        ASSERT_EQ(it->first.second, a.indices[k]);
        EXPECT_TRUE(test::same_value(it->second, a.data[k])) << r << "," << a.indices[k];
      }
    }
    const DenseMatrix d = csr_to_dense(a);
    std::vector<float> expected(std::size_t{n} * n, 0.0f);
    for (const auto& [pos, v] : sums) expected[std::size_t{pos.first} * n + pos.second] = v;
    EXPECT_TRUE(values_equal({d.data(), d.size()}, expected));
  }
}

struct RejectCase {
  std::string name;
  Triples in;
  std::uint64_t n;
  const char* message;
};

TEST(TripletsToCsr, RejectsIndicesOutOfRangeInInputOrder) {
  const char* row_msg = "assertion failed: row < self.rows";
  const char* col_msg = "assertion failed: col < self.cols";
  const std::vector<RejectCase> cases = {
      {"n = 0 with a triplet", {{0}, {0}, {1.0f}}, 0, row_msg},
      {"row and column equal to n", {{2}, {2}, {1.0f}}, 2, row_msg},
      {"column equal to n", {{1}, {2}, {1.0f}}, 2, col_msg},
      {"bad column after good triplets, before a bad row",
       {{0, 1, 1, 5}, {0, 1, 3, 0}, {1.0f, 2.0f, 3.0f, 4.0f}},
       3,
       col_msg},
      {"bad row after good triplets", {{0, 1, 3}, {0, 1, 0}, {1.0f, 2.0f, 3.0f}}, 3, row_msg},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_MSG(triplets_to_csr(c.in.rows, c.in.cols, c.in.vals, c.n), c.message);
  }
}

TEST(TripletMatrix, PushChecksRowThenColumnAndKeepsArraysAligned) {
  TripletMatrix t(2, 5, 0);
  t.push_triplet(1, 4, 1.0f);
  EXPECT_THROW_MSG(t.push_triplet(2, 0, 1.0f), "assertion failed: row < self.rows");
  EXPECT_THROW_MSG(t.push_triplet(0, 5, 1.0f), "assertion failed: col < self.cols");
  EXPECT_THROW_MSG(t.push_triplet(9, 9, 1.0f), "assertion failed: row < self.rows");
  for (std::uint64_t i = 0; i < 100; ++i) t.push_triplet(i % 2, i % 5, 1.0f);
  EXPECT_EQ(t.rows.size(), 101u);
  EXPECT_EQ(t.cols.size(), 101u);
  EXPECT_EQ(t.vals.size(), 101u);
  const CsrMatrix a = std::move(t).build_csr();
  EXPECT_EQ(a.nrows, 2u);
  EXPECT_EQ(a.ncols, 5u);
  // i runs through every (i mod 2, i mod 5) pair ten times, so both rows fill up.
  EXPECT_EQ(a.indptr, (std::vector<std::uint64_t>{0, 5, 10}));
  EXPECT_EQ(a.data[a.indptr[1] + 4], 11.0f);
}

// ---------------------------------------------------------------------------------------
// Buffers and size limits

TEST(FloatBuffer, ZeroFilledAndClonedBitForBit) {
  FloatBuffer b(10000);
  ASSERT_EQ(b.size, 10000u);
  ASSERT_NE(b.data(), nullptr);
  for (std::size_t i = 0; i < b.size; ++i) ASSERT_TRUE(same_bits(b[i], 0.0f)) << i;

  const float pattern[] = {-0.0f, kNaN, -kInf, 1e-45f, 42.0f};
  for (std::size_t i = 0; i < b.size; ++i) b[i] = pattern[i % 5];
  FloatBuffer c = clone(b);
  EXPECT_NE(c.data(), b.data());
  EXPECT_TRUE(bits_equal({c.data(), c.size}, {b.data(), b.size}));
  b[3] = 7.0f;
  EXPECT_TRUE(same_bits(c[3], pattern[3]));

  const FloatBuffer empty(0);
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(clone(empty).size, 0u);
  EXPECT_EQ(clone(FloatBuffer()).size, 0u);
}

// A block freed by a thread serves its next request of about the same size, and comes back
// zero-filled when asked for so: a heap block, and a mapping of its own (6 MB).
TEST(FloatBuffer, FreedBlocksServeTheThreadsNextCalls) {
  for (const std::size_t count : {std::size_t{100000}, std::size_t{1500000}}) {
    SCOPED_TRACE(count);
    const float* first = nullptr;
    {
      FloatBuffer b = uninitialized_floats(count);
      for (std::size_t i = 0; i < count; ++i) b[i] = kNaN;
      first = b.data();
    }
    {
      // The same block as it was left, not a fresh (zero-filled) one at the same address.
      FloatBuffer b = uninitialized_floats(count);
      EXPECT_EQ(b.data(), first);
      EXPECT_TRUE(std::isnan(b[count - 1]));
    }
    {
      FloatBuffer b(count - 1000);
      EXPECT_EQ(b.data(), first);
      for (std::size_t i = 0; i < b.size; ++i) ASSERT_TRUE(same_bits(b[i], 0.0f)) << i;
    }
    {
      // Too small a request for the kept block: a block of its own.
      FloatBuffer small(count / 4);
      EXPECT_NE(small.data(), first);
    }
    // A thread that stops keeping blocks lets the kept ones go.
    keep_freed_blocks(false);
    {
      FloatBuffer b(count);
      for (std::size_t i = 0; i < b.size; ++i) ASSERT_TRUE(same_bits(b[i], 0.0f)) << i;
    }
    keep_freed_blocks(true);
  }
}

TEST(DenseMatrix, ZeroFilledShapeAndClone) {
  DenseMatrix m(3, 4);
  EXPECT_EQ(m.size(), 12u);
  for (std::size_t i = 0; i < m.size(); ++i) ASSERT_TRUE(same_bits(m.data()[i], 0.0f));
  m.at(2, 1) = kNaN;
  EXPECT_EQ(m.row(2) + 1, &m.data()[9]);
  const DenseMatrix c = clone(m);
  EXPECT_EQ(c.nrows, 3u);
  EXPECT_EQ(c.ncols, 4u);
  EXPECT_TRUE(bits_equal({c.data(), c.size()}, {m.data(), m.size()}));

  const DenseMatrix none(0, 0);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(clone(none).size(), 0u);
}

// Sizes that overflow 64 bits must fail as SizeOverflow; sizes that fit but cannot be
// allocated as std::bad_alloc (not std::length_error, not a crash). Apart from the 160 GB
// matrix, which relies on the kernel refusing a block larger than memory and swap, every
// failing size exceeds the 128 TiB address space, so overcommit settings do not matter.
TEST(SizeLimits, OverflowAndExhaustionThrowBadAlloc) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_THROW(DenseMatrix(std::uint64_t{1} << 33, std::uint64_t{1} << 33), SizeOverflow);
  EXPECT_THROW(DenseMatrix(200000, 200000), std::bad_alloc);
  EXPECT_THROW(FloatBuffer(max / 2), SizeOverflow);
  EXPECT_THROW(FloatBuffer(max / 8), std::bad_alloc);

  EXPECT_THROW(triplets_to_csr({}, {}, {}, max), SizeOverflow);
  EXPECT_THROW(TripletMatrix(max, max, 0).build_csr(), SizeOverflow);
  EXPECT_THROW(TripletMatrix(std::uint64_t{1} << 62, 1, 0).build_csr(), SizeOverflow);
  EXPECT_THROW(TripletMatrix(std::uint64_t{1} << 50, 1, 0).build_csr(), std::bad_alloc);
  EXPECT_THROW(TripletMatrix(1, 1, max / 2), SizeOverflow);
  EXPECT_THROW(TripletMatrix(1, 1, std::size_t{1} << 56), std::bad_alloc);

  // The compressed form of a 2^23 x 2^23 matrix is small; its dense form needs 256 TiB.
  const std::uint32_t r[] = {0};
  const float v[] = {1.0f};
  const CsrMatrix a = triplets_to_csr(r, r, v, std::uint64_t{1} << 23);
  EXPECT_THROW(csr_to_dense(a), std::bad_alloc);

  // spmm sizes its result before it reads either operand, so shapes that are only declared
  // (no storage behind them) show the checks.
  CsrMatrix tall;
  tall.indptr = {0};
  tall.nrows = std::uint64_t{1} << 34;
  DenseMatrix wide;
  wide.nrows = 1;
  wide.ncols = std::uint64_t{1} << 30;
  EXPECT_THROW(spmm(tall, wide), SizeOverflow);
  tall.nrows = std::uint64_t{1} << 20;
  EXPECT_THROW(spmm(tall, wide), std::bad_alloc);
}

// ---------------------------------------------------------------------------------------
// spmm

// a as a dense twin: stored[i * k + c] marks a stored position, value its input-order sum.
struct DenseTwin {
  std::size_t nrows, ncols;
  std::vector<bool> stored;
  std::vector<float> value;
};

// r(i, j) over the stored positions of row i in column order, from +0.0, in 32-bit floats.
std::vector<float> reference_product(const DenseTwin& a, const std::vector<float>& q,
                                     std::size_t m) {
  std::vector<float> r(a.nrows * m, 0.0f);
  for (std::size_t i = 0; i < a.nrows; ++i)
    for (std::size_t k = 0; k < a.ncols; ++k) {
      if (!a.stored[i * a.ncols + k]) continue;
      const float v = a.value[i * a.ncols + k];
      for (std::size_t j = 0; j < m; ++j) {
        const float product = q[k * m + j] * v;
        r[i * m + j] = r[i * m + j] + product;
      }
    }
  return r;
}

float random_value(std::mt19937& gen) {
  static const float specials[] = {0.0f, -0.0f, kNaN, kInf, -kInf, 1e-42f, 3e38f, -1.0f};
  std::uniform_int_distribution<int> pick(0, 63);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const int p = pick(gen);
  return p < 8 ? specials[p] : normal(gen);
}

struct ProductInput {
  CsrMatrix a;
  DenseTwin twin;
  DenseMatrix q;
};

ProductInput random_product_input(std::size_t nrows, std::size_t inner, std::size_t m,
                                  unsigned seed) {
  std::mt19937 gen(seed);
  TripletMatrix t(nrows, inner, 0);
  DenseTwin twin{nrows, inner, std::vector<bool>(nrows * inner), std::vector<float>(nrows * inner)};
  std::uniform_int_distribution<std::size_t> row(0, nrows - 1), col(0, inner - 1);
  std::uniform_int_distribution<int> empty(0, 3);
  const std::size_t count = nrows * inner / 3 + 1;
  for (std::size_t e = 0; e < count; ++e) {
    const std::size_t i = row(gen), k = col(gen);
    if (empty(gen) == 0 && i % 4 == 0) continue;  // leaves some rows empty
    const float v = random_value(gen);
    t.push_triplet(i, k, v);
    const std::size_t at = i * inner + k;
    twin.value[at] = twin.stored[at] ? twin.value[at] + v : v;
    twin.stored[at] = true;
  }
  DenseMatrix q(inner, m);
  for (std::size_t e = 0; e < q.size(); ++e) q.data()[e] = random_value(gen);
  return {std::move(t).build_csr(), std::move(twin), std::move(q)};
}

struct Shape {
  std::size_t nrows, inner, m;
};
const Shape kProductShapes[] = {{1, 1, 1},    {3, 4, 1},      {5, 7, 3},     {37, 19, 64},
                                {64, 64, 64}, {200, 150, 33}, {129, 300, 17}};

TEST(Spmm, MatchesDenseTwinBitForBit) {
  test::for_each_kernel_isa([] {
    unsigned seed = 1;
    for (const Shape& s : kProductShapes) {
      SCOPED_TRACE(std::to_string(s.nrows) + "x" + std::to_string(s.inner) + " * " +
                   std::to_string(s.inner) + "x" + std::to_string(s.m));
      const ProductInput in = random_product_input(s.nrows, s.inner, s.m, seed++);
      const DenseMatrix r = spmm(in.a, in.q);
      ASSERT_EQ(r.nrows, s.nrows);
      ASSERT_EQ(r.ncols, s.m);
      const std::vector<float> q(in.q.data(), in.q.data() + in.q.size());
      EXPECT_TRUE(values_equal({r.data(), r.size()}, reference_product(in.twin, q, s.m)));
    }
  });
}

// The pool of a process has one size, so other sizes run in forked children.
TEST(Spmm, SameBitsForAnyPoolSize) {
  const auto product = [] {
    std::vector<float> all;
    unsigned seed = 100;
    for (const Shape& s : kProductShapes) {
      const ProductInput in = random_product_input(s.nrows, s.inner, s.m, seed++);
      const DenseMatrix r = spmm(in.a, in.q);
      all.insert(all.end(), r.data(), r.data() + r.size());
    }
    return all;
  };
  test::expect_same_bits_for_pool_sizes(product);
}

TEST(Spmm, SmallCases) {
  // Each product is rounded before the sum: -1 + x * x with x = 1 + 2^-12 is 2^-11, where a
  // fused multiply-add would keep the 2^-24 of the exact square.
  const float x = 1.0f + std::ldexp(1.0f, -12);
  {
    TripletMatrix t(1, 2, 2);
    t.push_triplet(0, 0, -1.0f);
    t.push_triplet(0, 1, x);
    const CsrMatrix a = std::move(t).build_csr();
    DenseMatrix q(2, 1);
    q.at(0, 0) = 1.0f;
    q.at(1, 0) = x;
    EXPECT_TRUE(same_bits(spmm(a, q).at(0, 0), std::ldexp(1.0f, -11)));
  }
  // A stored zero still multiplies: 0 * inf is NaN.
  {
    const std::uint32_t idx[] = {0};
    const float zero[] = {0.0f};
    const CsrMatrix a = triplets_to_csr(idx, idx, zero, 1);
    DenseMatrix q(1, 2);
    q.at(0, 0) = kInf;
    q.at(0, 1) = 2.0f;
    const DenseMatrix r = spmm(a, q);
    EXPECT_TRUE(std::isnan(r.at(0, 0)));
    EXPECT_TRUE(same_bits(r.at(0, 1), 0.0f));
  }
  // 1 x 1 with and without an entry; -0.0 * 3 added to +0.0 is +0.0.
  {
    const std::uint32_t idx[] = {0};
    const float v[] = {-0.5f};
    DenseMatrix q(1, 1);
    q.at(0, 0) = 3.0f;
    EXPECT_TRUE(same_bits(spmm(triplets_to_csr(idx, idx, v, 1), q).at(0, 0), -1.5f));
    const DenseMatrix r = spmm(triplets_to_csr({}, {}, {}, 1), q);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(same_bits(r.at(0, 0), 0.0f));
    const float negzero[] = {-0.0f};
    EXPECT_TRUE(same_bits(spmm(triplets_to_csr(idx, idx, negzero, 1), q).at(0, 0), 0.0f));
  }
  // a with 0 rows: a 0 x 5 result and no work.
  {
    const CsrMatrix a = TripletMatrix(0, 3, 0).build_csr();
    const DenseMatrix r = spmm(a, DenseMatrix(3, 5));
    EXPECT_EQ(r.nrows, 0u);
    EXPECT_EQ(r.ncols, 5u);
    EXPECT_EQ(r.size(), 0u);
  }
}

TEST(Spmm, RefusesRowsOfLengthZero) {
  const std::uint32_t idx[] = {0, 1};
  const float v[] = {1.0f, 2.0f};
  EXPECT_THROW_MSG(spmm(triplets_to_csr(idx, idx, v, 2), DenseMatrix(2, 0)),
                   "chunk_size must not be zero");
  EXPECT_THROW_MSG(spmm(triplets_to_csr({}, {}, {}, 0), DenseMatrix(0, 0)),
                   "chunk_size must not be zero");
  EXPECT_THROW_MSG(spmm(TripletMatrix(0, 4, 0).build_csr(), DenseMatrix(4, 0)),
                   "chunk_size must not be zero");
}

TEST(Spmm, RefusesColumnOutsideQ) {
  TripletMatrix t(2, 3, 1);
  t.push_triplet(1, 2, 1.0f);
  EXPECT_THROW_MSG(spmm(std::move(t).build_csr(), DenseMatrix(2, 2)),
                   "spmm: column index is not a row of q");
}

}  // namespace
}  // namespace rwr
