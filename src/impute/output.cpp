// Post-processing of the walk result: symmetrisation, degree normalisation and the
// collection of the upper-triangle entries near the diagonal, dense and banded.
#include <algorithm>
#include <cmath>

#include "base/failure.hpp"
#include "impute/impute.hpp"

namespace rwr {
namespace {

// Tile edge of the in-place transpose-add: two 64 x 64 tiles of floats stay in cache.
constexpr std::size_t kTile = 64;

// deg becomes dinv: 1 / sqrt(deg) (a correctly rounded square root, then a division), 1 for
// a zero sum.
void invert_degrees(std::vector<float>& deg) {
  for (float& d : deg) d = d == 0.0f ? 1.0f : 1.0f / std::sqrt(d);
}

void check_square(std::uint64_t nrows, std::uint64_t ncols) {
  RWR_CHECK(nrows == ncols, "matrix must be square");
}

// Columns lo(i) .. hi(i) of row i inside an n x n band of half-width h.
std::size_t band_lo(std::size_t i, std::size_t h) { return i > h ? i - h : 0; }
std::size_t band_hi(std::size_t i, std::size_t h, std::size_t n) { return std::min(i + h, n - 1); }

// Appends (i, j, v) for i < n, i <= j <= last(i), v = value(i, j) not equal to 0.0,
// row-major. The entries are counted first, so the result vectors are sized once, exactly,
// instead of regrowing (and briefly holding two copies) on the way.
template <class Last, class Value>
void emit_nonzero(std::size_t n, const Last& last, const Value& value, Triplets& out) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i; j <= last(i); ++j) count += value(i, j) != 0.0f ? 1 : 0;
  const std::size_t total = checked_add(out.vals.size(), count);
  out.rows.reserve(total);
  out.cols.reserve(total);
  out.vals.reserve(total);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j <= last(i); ++j) {
      const float v = value(i, j);
      if (v != 0.0f) out.push(i, j, v);
    }
  }
}

}  // namespace

// Each unordered pair is visited once and both of its elements are written from the two old
// values, a + b and b + a, exactly the sums a separate copy would give, so no copy of the
// matrix is needed. Tiles keep the transposed reads in cache.
void symmetrize_dense(DenseMatrix& q) {
  check_square(q.nrows, q.ncols);
  const std::size_t n = to_size(q.nrows);
  for (std::size_t bi = 0; bi < n; bi += kTile) {
    const std::size_t ei = std::min(n, bi + kTile);
    for (std::size_t bj = bi; bj < n; bj += kTile) {
      const std::size_t ej = std::min(n, bj + kTile);
      for (std::size_t i = bi; i < ei; ++i) {
        for (std::size_t j = std::max(bj, i); j < ej; ++j) {
          const float a = q.at(i, j);
          const float b = q.at(j, i);
          q.at(i, j) = a + b;
          q.at(j, i) = b + a;
        }
      }
    }
  }
}

void normalize_degree_dense(DenseMatrix& q) {
  check_square(q.nrows, q.ncols);
  const std::size_t n = to_size(q.nrows);
  std::vector<float> deg(n);
  // Row by row: every column sum still adds i = 0, 1, 2, ... in order.
  for (std::size_t i = 0; i < n; ++i) {
    const float* row = q.row(i);
    for (std::size_t j = 0; j < n; ++j) deg[j] += row[j];
  }
  invert_degrees(deg);
  const std::vector<float>& dinv = deg;
  for (std::size_t i = 0; i < n; ++i) {
    float* row = q.row(i);
    for (std::size_t j = 0; j < n; ++j) row[j] = (dinv[i] * dinv[j]) * row[j];
  }
}

void collect_upper_dense(const DenseMatrix& q, std::int32_t dist_bins, Triplets& out) {
  check_square(q.nrows, q.ncols);
  const std::size_t n = to_size(q.nrows);
  const bool near = dist_bins > 0 && static_cast<std::uint64_t>(dist_bins) < n;
  const auto limit = [&](std::size_t i) {
    return near ? std::min(i + static_cast<std::size_t>(dist_bins), n - 1) : n - 1;
  };
  emit_nonzero(n, limit, [&](std::size_t i, std::size_t j) { return q.at(i, j); }, out);
}

BandMatrix symmetrize_band(BandMatrix&& q) {
  const BandMatrix walked = std::move(q);
  BandMatrix s(walked.n, walked.half_width);
  const std::size_t n = to_size(walked.n);
  const std::size_t h = to_size(walked.half_width);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = band_lo(i, h); j <= band_hi(i, h, n); ++j) {
      s.at(i, j) = walked.at(i, j) + walked.at(j, i);
    }
  }
  return s;
}

void normalize_degree_band(BandMatrix& s) {
  const std::size_t n = to_size(s.n);
  const std::size_t h = to_size(s.half_width);
  std::vector<float> deg(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = band_lo(i, h); j <= band_hi(i, h, n); ++j) deg[j] += s.at(i, j);
  }
  invert_degrees(deg);
  const std::vector<float>& dinv = deg;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = band_lo(i, h); j <= band_hi(i, h, n); ++j) {
      s.at(i, j) = (dinv[i] * dinv[j]) * s.at(i, j);
    }
  }
}

void collect_upper_band(const BandMatrix& s, Triplets& out) {
  const std::size_t n = to_size(s.n);
  const std::size_t h = to_size(s.half_width);
  emit_nonzero(
      n, [&](std::size_t i) { return band_hi(i, h, n); },
      [&](std::size_t i, std::size_t j) { return s.at(i, j); }, out);
}

}  // namespace rwr
