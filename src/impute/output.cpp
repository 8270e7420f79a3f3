// Post-processing of the walk result: symmetrisation, degree normalisation and the
// collection of the upper-triangle entries near the diagonal, dense and banded.
//
// Every stage runs in parallel over rows or columns, and every element still gets the
// operations of the sequential definition in the same order: a symmetrised pair is a + b and
// b + a of the two old values, a column sum adds its rows from the top down, a scaled element
// is (dinv[i] * dinv[j]) * v, and the triplets come out row-major.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/failure.hpp"
#include "impute/impute.hpp"
#include "pool/pool.hpp"
#include "walk/collect.hpp"

namespace rwr {
namespace {

// Tile edge of the in-place transpose-add: two 64 x 64 tiles of floats stay in cache. It is
// also the row group of one work item.
constexpr std::size_t kTile = 64;

// Columns per work item of the column sums: each item keeps its 64 running sums in
// registers and reads a 256-byte run of every row.
constexpr std::size_t kSumColumns = 64;

// Band rows written per block of the consuming collection, after which their whole pages
// are given back: large enough that a block's one system call is cheap next to its rows,
// small enough for a few hundred blocks at the finest resolutions.
constexpr std::size_t kReleaseBlockBytes = std::size_t{1} << 20;

// Gives the whole pages inside [p, p + bytes) of a private anonymous mapping back to the
// system; they would read as zeros afterwards. Advisory: a failure keeps them.
void release_pages(float* p, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void check_square(std::uint64_t nrows, std::uint64_t ncols) {
  RWR_CHECK(nrows == ncols, "matrix must be square");
}

// Columns lo(i) .. hi(i) of row i inside an n x n band of half-width h.
std::size_t band_lo(std::size_t i, std::size_t h) { return i > h ? i - h : 0; }
std::size_t band_hi(std::size_t i, std::size_t h, std::size_t n) { return std::min(i + h, n - 1); }

// Replaces each of the two elements of every unordered pair {i, j} with i in rows [bi, ei)
// and j in [i, end_of(i)) by a + b and b + a of their old values. Tiles of kTile columns keep
// the transposed reads in cache.
template <class At, class End>
void symmetrize_rows(std::size_t bi, std::size_t ei, const At& at, const End& end_of) {
  const std::size_t last_end = end_of(ei - 1);
  for (std::size_t bj = bi; bj < last_end; bj += kTile) {
    for (std::size_t i = bi; i < ei; ++i) {
      const std::size_t stop = std::min(bj + kTile, end_of(i));
      for (std::size_t j = std::max(bj, i); j < stop; ++j) {
        float& upper = at(i, j);
        float& lower = at(j, i);
        const float a = upper;
        const float b = lower;
        upper = a + b;
        lower = b + a;
      }
    }
  }
}

// Row groups of kTile rows symmetrised in parallel: a pair belongs to the group of its
// smaller index, so no element has two writers.
template <class At, class End>
void symmetrize_parallel(std::size_t n, std::size_t work, const At& at, const End& end_of) {
  parallel_rows(
      ceil_div(n, kTile),
      [&](std::size_t t) {
        const std::size_t bi = t * kTile;
        symmetrize_rows(bi, std::min(n, bi + kTile), at, end_of);
      },
      work);
}

// dinv[j] = 1 / sqrt(deg[j]) (a correctly rounded square root, then a division), 1 for a
// zero sum, for the columns [j0, j1); deg[j] adds column j of the rows [i0, i1), from the top
// down, where row i covers the columns [lo(i), hi(i)] and row(i)[j] is its element j. One
// item per block of columns, so every column has one accumulator.
template <class Row, class Lo, class Hi>
void column_block_dinv(std::size_t j0, std::size_t j1, std::size_t i0, std::size_t i1,
                       const Row& row, const Lo& lo, const Hi& hi, float* dinv) {
  float sum[kSumColumns] = {};
  for (std::size_t i = i0; i < i1; ++i) {
    const std::size_t a = std::max(j0, lo(i));
    const std::size_t b = std::min(j1, hi(i) + 1);
    const float* r = row(i);
    for (std::size_t j = a; j < b; ++j) sum[j - j0] += r[j];
  }
  for (std::size_t j = j0; j < j1; ++j) {
    const float d = sum[j - j0];
    dinv[j] = d == 0.0f ? 1.0f : 1.0f / std::sqrt(d);
  }
}

// dinv of the dense matrix q: column sums over all rows.
std::vector<float> dense_dinv(const DenseMatrix& q) {
  const std::size_t n = to_size(q.nrows);
  std::vector<float> dinv(n);
  parallel_chunks(
      n, kSumColumns,
      [&](std::size_t, std::size_t j0, std::size_t j1) {
        column_block_dinv(
            j0, j1, 0, n, [&](std::size_t i) { return q.row(i); },
            [](std::size_t) { return std::size_t{0}; },
            [&](std::size_t) { return n - 1; }, dinv.data());
      },
      q.size());
  return dinv;
}

// dinv of the band s: column j sums the rows lo(j) .. hi(j) inside the band. A band row
// pointer is shifted so that r[j] is element (i, j).
std::vector<float> band_dinv(const BandMatrix& s) {
  const std::size_t n = to_size(s.n);
  const std::size_t h = to_size(s.half_width);
  const std::size_t w = s.width();
  std::vector<float> dinv(n);
  parallel_chunks(
      n, kSumColumns,
      [&](std::size_t, std::size_t j0, std::size_t j1) {
        column_block_dinv(
            j0, j1, band_lo(j0, h), band_hi(j1 - 1, h, n) + 1,
            [&](std::size_t i) { return s.data.data() + i * w + h - i; },
            [&](std::size_t i) { return band_lo(i, h); },
            [&](std::size_t i) { return band_hi(i, h, n); }, dinv.data());
      },
      s.data.size);
  return dinv;
}

// Element reads through pointers held by value: the collection copies them into its loops,
// where stores into the result vectors then cannot make the compiler fetch them again.
struct DenseAt {
  const float* data;
  std::size_t ncols;
  float operator()(std::size_t i, std::size_t j) const { return data[i * ncols + j]; }
};

struct BandAt {
  const float* data;
  std::size_t width;
  std::size_t h;
  float operator()(std::size_t i, std::size_t j) const { return data[i * width + h + j - i]; }
};

// (dinv[i] * dinv[j]) * at(i, j), the scaled element of the degree normalisation.
template <class At>
struct ScaledAt {
  At at;
  const float* dinv;
  float operator()(std::size_t i, std::size_t j) const { return (dinv[i] * dinv[j]) * at(i, j); }
};

// The end of the collected columns of row i: i + dist_bins + 1, capped at n, when
// 0 < dist_bins < n, else n.
struct UpperLimit {
  std::size_t n;
  std::size_t bins;  // 0: no limit
  UpperLimit(std::size_t n_in, std::int32_t dist_bins)
      : n(n_in),
        bins(dist_bins > 0 && static_cast<std::uint64_t>(dist_bins) < n_in
                 ? static_cast<std::size_t>(dist_bins)
                 : 0) {}
  std::size_t operator()(std::size_t i) const { return bins ? std::min(i + bins + 1, n) : n; }
  // Elements of the collected part.
  std::size_t count() const {
    const std::size_t b = bins ? bins : n;
    return n * std::min(b + 1, n);
  }
};

}  // namespace

void symmetrize_dense(DenseMatrix& q) {
  check_square(q.nrows, q.ncols);
  const std::size_t n = to_size(q.nrows);
  symmetrize_parallel(
      n, q.size(), [&](std::size_t i, std::size_t j) -> float& { return q.at(i, j); },
      [&](std::size_t) { return n; });
}

void normalize_degree_dense(DenseMatrix& q) {
  check_square(q.nrows, q.ncols);
  const std::size_t n = to_size(q.nrows);
  const std::vector<float> dinv = dense_dinv(q);
  parallel_rows(
      n,
      [&](std::size_t i) {
        float* row = q.row(i);
        for (std::size_t j = 0; j < n; ++j) row[j] = (dinv[i] * dinv[j]) * row[j];
      },
      q.size());
}

void collect_upper_dense(const DenseMatrix& q, std::int32_t dist_bins, Triplets& out) {
  check_square(q.nrows, q.ncols);
  const std::size_t n = to_size(q.nrows);
  const UpperLimit end(n, dist_bins);
  append_nonzero(
      n, end.count(), [](std::size_t i) { return i; }, end,
      DenseAt{q.data(), n}, out);
}

void collect_normalized_upper_dense(const DenseMatrix& q, std::int32_t dist_bins,
                                    Triplets& out) {
  check_square(q.nrows, q.ncols);
  const std::size_t n = to_size(q.nrows);
  const std::vector<float> dinv = dense_dinv(q);
  const UpperLimit end(n, dist_bins);
  append_nonzero(
      n, end.count(), [](std::size_t i) { return i; }, end,
      ScaledAt<DenseAt>{{q.data(), n}, dinv.data()}, out);
}

// In place: the pairs are those of the dense form restricted to the band, each written from
// its two old values. The slots outside the matrix are cleared, as in a fresh band.
BandMatrix symmetrize_band(BandMatrix&& q) {
  BandMatrix s = std::move(q);
  const std::size_t n = to_size(s.n);
  const std::size_t h = to_size(s.half_width);
  const std::size_t w = s.width();
  symmetrize_parallel(
      n, s.data.size, [&](std::size_t i, std::size_t j) -> float& { return s.at(i, j); },
      [&](std::size_t i) { return band_hi(i, h, n) + 1; });
  for (std::size_t i = 0; i < std::min(h, n); ++i) {
    float* row = s.data.data() + i * w;
    std::fill(row, row + (h - i), 0.0f);  // columns below 0
    const std::size_t last = n - 1 - i;   // row n - 1 - i: columns from n
    std::fill(s.data.data() + last * w + h + i + 1, s.data.data() + (last + 1) * w, 0.0f);
  }
  return s;
}

void normalize_degree_band(BandMatrix& s) {
  const std::size_t n = to_size(s.n);
  const std::size_t h = to_size(s.half_width);
  const std::vector<float> dinv = band_dinv(s);
  parallel_rows(
      n,
      [&](std::size_t i) {
        for (std::size_t j = band_lo(i, h); j <= band_hi(i, h, n); ++j) {
          s.at(i, j) = (dinv[i] * dinv[j]) * s.at(i, j);
        }
      },
      s.data.size);
}

void collect_upper_band(const BandMatrix& s, Triplets& out) {
  const std::size_t n = to_size(s.n);
  const std::size_t h = to_size(s.half_width);
  append_nonzero(
      n, n * (h + 1), [](std::size_t i) { return i; },
      [&](std::size_t i) { return band_hi(i, h, n) + 1; },
      BandAt{s.data.data(), s.width(), h}, out);
}

// Row i's triplets read row i of s only, so once a block of rows is written its memory is
// given back: the result vectors, whose pages are first touched by these writes, then grow
// while s shrinks, instead of both being whole at once.
void collect_normalized_upper_band(BandMatrix&& band, Triplets& out) {
  BandMatrix s = std::move(band);
  const std::size_t n = to_size(s.n);
  const std::size_t h = to_size(s.half_width);
  const std::size_t w = s.width();
  const std::vector<float> dinv = band_dinv(s);
  const bool mapped = s.data.ptr.get_deleter().mapped_bytes != 0;
  float* data = s.data.data();
  append_nonzero(
      n, n * (h + 1), [](std::size_t i) { return i; },
      [&](std::size_t i) { return band_hi(i, h, n) + 1; },
      ScaledAt<BandAt>{{data, w, h}, dinv.data()}, out,
      std::max<std::size_t>(1, kReleaseBlockBytes / (w * sizeof(float))),
      [&](std::size_t begin, std::size_t end) {
        if (mapped) release_pages(data + begin * w, (end - begin) * w * sizeof(float));
      });
}

}  // namespace rwr
