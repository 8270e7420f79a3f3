// Tests of the stages after the walk (symmetrisation, degree normalisation, collection of the
// triplets, dense and banded) and of the collection of a dense walk result, against serial
// twins of the sequential loops, bit for bit and for several pool sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "impute/impute.hpp"
#include "test_util.hpp"
#include "walk/walk.hpp"

namespace rwr {
namespace {

using test::kInf;
using test::kNaN;
using test::values_equal;

// ---- Serial twins: the sequential definitions, loop for loop ----

void symmetrize_dense_twin(DenseMatrix& q) {
  const DenseMatrix c = clone(q);
  for (std::size_t i = 0; i < q.nrows; ++i)
    for (std::size_t j = 0; j < q.ncols; ++j) q.at(i, j) = c.at(i, j) + c.at(j, i);
}

std::vector<float> dinv_of(const std::vector<float>& deg) {
  std::vector<float> dinv(deg.size());
  for (std::size_t j = 0; j < deg.size(); ++j)
    dinv[j] = deg[j] == 0.0f ? 1.0f : 1.0f / std::sqrt(deg[j]);
  return dinv;
}

void normalize_dense_twin(DenseMatrix& q) {
  std::vector<float> deg(q.ncols, 0.0f);
  for (std::size_t i = 0; i < q.nrows; ++i)
    for (std::size_t j = 0; j < q.ncols; ++j) deg[j] += q.at(i, j);
  const std::vector<float> dinv = dinv_of(deg);
  for (std::size_t i = 0; i < q.nrows; ++i)
    for (std::size_t j = 0; j < q.ncols; ++j) q.at(i, j) = (dinv[i] * dinv[j]) * q.at(i, j);
}

void emit_twin(std::size_t i, std::size_t j, float v, Triplets& out) {
  if (v != 0.0f) out.push(i, j, v);
}

void collect_dense_twin(const DenseMatrix& q, std::int32_t bins, Triplets& out) {
  const std::size_t n = q.nrows;
  const bool near = bins > 0 && static_cast<std::size_t>(bins) < n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t last = near ? std::min(i + static_cast<std::size_t>(bins), n - 1) : n - 1;
    for (std::size_t j = i; j <= last; ++j) emit_twin(i, j, q.at(i, j), out);
  }
}

std::size_t lo_of(std::size_t i, std::size_t h) { return i > h ? i - h : 0; }
std::size_t hi_of(std::size_t i, std::size_t h, std::size_t n) { return std::min(i + h, n - 1); }

BandMatrix symmetrize_band_twin(const BandMatrix& q) {
  BandMatrix s(q.n, q.half_width);
  const std::size_t n = q.n, h = q.half_width;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = lo_of(i, h); j <= hi_of(i, h, n); ++j) s.at(i, j) = q.at(i, j) + q.at(j, i);
  return s;
}

void normalize_band_twin(BandMatrix& s) {
  const std::size_t n = s.n, h = s.half_width;
  std::vector<float> deg(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = lo_of(i, h); j <= hi_of(i, h, n); ++j) deg[j] += s.at(i, j);
  const std::vector<float> dinv = dinv_of(deg);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = lo_of(i, h); j <= hi_of(i, h, n); ++j)
      s.at(i, j) = (dinv[i] * dinv[j]) * s.at(i, j);
}

void collect_band_twin(const BandMatrix& s, Triplets& out) {
  const std::size_t n = s.n, h = s.half_width;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i; j <= hi_of(i, h, n); ++j) emit_twin(i, j, s.at(i, j), out);
}

Triplets collect_nonzero_twin(const DenseMatrix& w) {
  Triplets out;
  for (std::size_t i = 0; i < w.nrows; ++i)
    for (std::size_t j = 0; j < w.ncols; ++j) emit_twin(i, j, w.at(i, j), out);
  return out;
}

// ---- Inputs and flattening ----

// Ordinary values with a good share of both zeros and some negatives, so that column sums
// round differently when added in another order and whole rows may vanish.
float ordinary_value(std::mt19937& gen) {
  std::uniform_real_distribution<float> positive(0.0f, 2.0f);
  switch (std::uniform_int_distribution<int>(0, 9)(gen)) {
    case 0: case 1: return 0.0f;
    case 2: return -0.0f;
    case 3: return -positive(gen);
    default: return positive(gen);
  }
}

// A few NaN, infinities and values that overflow a sum, at random slots: they spoil only
// the rows and columns they sit in.
void scatter_specials(float* values, std::size_t count, std::mt19937& gen) {
  if (count == 0) return;
  std::uniform_int_distribution<std::size_t> slot(0, count - 1);
  for (const float v : {kNaN, kNaN, kInf, -kInf, 3e38f, 3e38f, -1e-45f}) values[slot(gen)] = v;
}

DenseMatrix awkward_dense(std::size_t n, std::uint32_t seed, bool non_finite) {
  std::mt19937 gen(seed);
  DenseMatrix q(n, n);
  for (std::size_t k = 0; k < q.size(); ++k) q.data()[k] = ordinary_value(gen);
  if (non_finite) scatter_specials(q.data(), q.size(), gen);
  // Row and column 1 zero, so its degree is exactly zero (both zeros mixed in).
  for (std::size_t k = 0; n > 2 && k < n; ++k) q.at(1, k) = q.at(k, 1) = k % 2 ? -0.0f : 0.0f;
  return q;
}

// Every slot of the band filled, the ones outside the matrix too: they must not leak.
BandMatrix awkward_band(std::size_t n, std::size_t h, std::uint32_t seed, bool non_finite) {
  std::mt19937 gen(seed);
  BandMatrix b(n, h);
  for (std::size_t k = 0; k < b.data.size; ++k) b.data[k] = ordinary_value(gen);
  if (non_finite) scatter_specials(b.data.data(), b.data.size, gen);
  for (std::size_t j = lo_of(1, h); n > 2 && j <= hi_of(1, h, n); ++j) b.at(1, j) = b.at(j, 1) = 0.0f;
  return b;
}

std::vector<float> flat(const DenseMatrix& m) { return {m.data(), m.data() + m.size()}; }
std::vector<float> flat(const BandMatrix& b) { return {b.data.data(), b.data.data() + b.data.size}; }

// The triplets as one run of floats, indices by their bits.
std::vector<float> flat(const Triplets& t) {
  std::vector<float> out;
  EXPECT_TRUE(t.rows.size() == t.vals.size() && t.cols.size() == t.vals.size());
  for (std::size_t k = 0; k < t.vals.size(); ++k) {
    out.push_back(std::bit_cast<float>(t.rows[k]));
    out.push_back(std::bit_cast<float>(t.cols[k]));
    out.push_back(t.vals[k]);
  }
  return out;
}

void append(std::vector<float>& to, const std::vector<float>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// Sizes around the tile and column-block edges, and large enough for every pool thread.
constexpr std::size_t kDenseSizes[] = {0, 1, 2, 3, 63, 64, 65, 129, 700};
constexpr std::int32_t kBins[] = {-1, 0, 1, 5, 64, 699, 700};

// ---- Dense ----

// The twin's symmetrised and normalised matrix and each collection, for one input.
std::vector<float> dense_twin(DenseMatrix q) {
  std::vector<float> out;
  symmetrize_dense_twin(q);
  append(out, flat(q));
  normalize_dense_twin(q);
  append(out, flat(q));
  for (const std::int32_t bins : kBins) {
    Triplets t;
    collect_dense_twin(q, bins, t);
    append(out, flat(t));
  }
  return out;
}

// The same from the stages, and the fused collection of the symmetrised matrix must give
// the triplets of normalisation followed by collection.
std::vector<float> dense_stages(DenseMatrix q) {
  std::vector<float> out;
  symmetrize_dense(q);
  append(out, flat(q));
  const DenseMatrix symmetric = clone(q);
  normalize_degree_dense(q);
  append(out, flat(q));
  for (const std::int32_t bins : kBins) {
    Triplets t, fused;
    collect_upper_dense(q, bins, t);
    collect_normalized_upper_dense(symmetric, bins, fused);
    EXPECT_TRUE(values_equal(flat(fused), flat(t))) << "bins=" << bins;
    append(out, flat(t));
  }
  return out;
}

TEST(OutputDense, MatchesTheSerialTwinsForEveryPoolSize) {
  std::uint32_t seed = 5;
  for (const std::size_t n : kDenseSizes) {
    for (const bool non_finite : {false, true}) {
      SCOPED_TRACE("n=" + std::to_string(n) + " non_finite=" + std::to_string(non_finite));
      const DenseMatrix q = awkward_dense(n, seed++, non_finite);
      EXPECT_TRUE(values_equal(dense_stages(clone(q)), dense_twin(clone(q))));
      if (n == 700) {
        test::expect_same_bits_for_pool_sizes([&] { return dense_stages(clone(q)); });
      }
    }
  }
}

TEST(OutputDense, CollectionAppendsAfterWhatIsThere) {
  DenseMatrix q = awkward_dense(300, 77, true);
  Triplets got, expected;
  got.push(7, 8, 9.0f);
  expected.push(7, 8, 9.0f);
  collect_upper_dense(q, 10, got);
  collect_dense_twin(q, 10, expected);
  collect_normalized_upper_dense(q, 0, got);
  normalize_dense_twin(q);
  collect_dense_twin(q, 0, expected);
  EXPECT_TRUE(values_equal(flat(got), flat(expected)));
}

// ---- Banded ----

std::vector<float> band_twin(const BandMatrix& q) {
  std::vector<float> out;
  BandMatrix s = symmetrize_band_twin(q);
  append(out, flat(s));
  normalize_band_twin(s);
  append(out, flat(s));
  Triplets t;
  collect_band_twin(s, t);
  append(out, flat(t));
  return out;
}

std::vector<float> band_stages(const BandMatrix& q) {
  std::vector<float> out;
  BandMatrix s = symmetrize_band(clone(q));
  append(out, flat(s));
  Triplets fused;
  collect_normalized_upper_band(clone(s), fused);
  normalize_degree_band(s);
  append(out, flat(s));
  Triplets t;
  collect_upper_band(s, t);
  EXPECT_TRUE(values_equal(flat(fused), flat(t)));
  append(out, flat(t));
  return out;
}

TEST(OutputBand, MatchesTheSerialTwinsForEveryPoolSize) {
  struct Case {
    std::size_t n, h;
  };
  std::uint32_t seed = 11;
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{1, 3}, Case{2, 1}, Case{5, 4}, Case{5, 9},
                       Case{70, 1}, Case{130, 64}, Case{200, 63}, Case{3000, 20},
                       Case{3000, 400}}) {
    for (const bool non_finite : {false, true}) {
      SCOPED_TRACE("n=" + std::to_string(c.n) + " h=" + std::to_string(c.h) +
                   " non_finite=" + std::to_string(non_finite));
      const BandMatrix q = awkward_band(c.n, c.h, seed++, non_finite);
      EXPECT_TRUE(values_equal(band_stages(q), band_twin(q)));
      // The second is a mapped block (over 4 MiB), which the consuming collection gives
      // back row block by row block.
      if (c.n == 3000) test::expect_same_bits_for_pool_sizes([&] { return band_stages(q); });
    }
  }
}

// ---- The dense walk result's entries ----

TEST(CollectNonzero, MatchesTheSerialTwinForEveryShapeAndPoolSize) {
  std::uint32_t seed = 3;
  for (const auto& [rows, cols] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 0}, {0, 4}, {4, 0}, {1, 1}, {3, 7}, {7, 3}, {600, 600}}) {
    SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
    std::mt19937 gen(seed++);
    DenseMatrix w(rows, cols);
    for (std::size_t k = 0; k < w.size(); ++k) w.data()[k] = ordinary_value(gen);
    scatter_specials(w.data(), w.size(), gen);
    const auto compute = [&] { return flat(collect_nonzero(w)); };
    EXPECT_TRUE(values_equal(compute(), flat(collect_nonzero_twin(w))));
    if (rows == 600) test::expect_same_bits_for_pool_sizes(compute);
  }
}

}  // namespace
}  // namespace rwr
