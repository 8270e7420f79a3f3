// Storage of the matrix types: dense and band blocks, triplet accumulation, the counting-sort
// conversion to compressed rows, densifying and banding.
#include "sparse/matrix.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "base/failure.hpp"

namespace rwr {
namespace {

// std::vector throws std::length_error past max_size(); a size derived from the input that
// large is an overflow of the same kind as one that does not fit in size_t.
template <class T, class A>
void check_vector_size(const std::vector<T, A>& v, std::size_t count) {
  if (count > v.max_size()) throw SizeOverflow();
}

template <class T, class A>
void reserve_checked(std::vector<T, A>& v, std::size_t count) {
  check_vector_size(v, count);
  v.reserve(count);
}

// 2^61 floats are 2^63 bytes: the largest band the byte count can describe.
constexpr std::uint64_t kMaxBandElements = std::uint64_t{1} << 61;

}  // namespace

DenseMatrix::DenseMatrix(std::uint64_t nrows, std::uint64_t ncols)
    : values(checked_mul(to_size(nrows), to_size(ncols))), nrows(nrows), ncols(ncols) {}

DenseMatrix clone(const DenseMatrix& m) {
  DenseMatrix out;
  out.values = clone(m.values);
  out.nrows = m.nrows;
  out.ncols = m.ncols;
  return out;
}

BandMatrix::BandMatrix(std::uint64_t rows, std::uint64_t h) : n(rows), half_width(h) {
  std::uint64_t w = 0;
  std::uint64_t count = 0;
  const bool overflow = __builtin_mul_overflow(h, std::uint64_t{2}, &w) ||
                        __builtin_add_overflow(w, std::uint64_t{1}, &w) ||
                        __builtin_mul_overflow(rows, w, &count);
  RWR_CHECK(!overflow && count < kMaxBandElements, "capacity overflow");
  data = FloatBuffer(to_size(count));
}

BandMatrix clone(const BandMatrix& b) {
  BandMatrix out;
  out.data = clone(b.data);
  out.n = b.n;
  out.half_width = b.half_width;
  return out;
}

TripletMatrix::TripletMatrix(std::uint64_t nrows, std::uint64_t ncols, std::size_t capacity)
    : nrows(nrows), ncols(ncols) {
  reserve_checked(rows, capacity);
  reserve_checked(cols, capacity);
  reserve_checked(vals, capacity);
}

void TripletMatrix::push_triplet(std::uint64_t row, std::uint64_t col, float value) {
  RWR_CHECK(row < nrows, "assertion failed: row < self.rows");
  RWR_CHECK(col < ncols, "assertion failed: col < self.cols");
  // Grow all three arrays before appending to any, so that a failed allocation leaves them
  // of equal length.
  const std::size_t size = rows.size();
  if (size == rows.capacity() || size == cols.capacity() || size == vals.capacity()) {
    const std::size_t grown =
        std::max<std::size_t>(checked_mul(std::max<std::size_t>(size, 4), 2), checked_add(size, 1));
    reserve_checked(rows, grown);
    reserve_checked(cols, grown);
    reserve_checked(vals, grown);
  }
  rows.push_back(row);
  cols.push_back(col);
  vals.push_back(value);
}

// Counting sort by row, then an ordering by column within each row, then one merging pass.
// Every step keeps the input order of repeated positions, so their 32-bit sum is added in
// input order and is the same on every run.
CsrMatrix TripletMatrix::build_csr() && {
  RWR_CHECK(rows.size() == cols.size() && rows.size() == vals.size(),
            "triplet arrays differ in length");
  const std::size_t m = rows.size();
  const std::size_t n = to_size(nrows);

  CsrMatrix out;
  out.nrows = nrows;
  out.ncols = ncols;
  const std::size_t slots = checked_add(n, 1);
  check_vector_size(out.indptr, slots);
  out.indptr.assign(slots, 0);
  auto& ptr = out.indptr;

  // 1. Count the triplets of each row into ptr[r + 1]; the fields are public, so the bounds
  //    push_triplet guarantees are checked again before they index anything.
  for (std::size_t i = 0; i < m; ++i) {
    RWR_CHECK(rows[i] < nrows, "assertion failed: row < self.rows");
    RWR_CHECK(cols[i] < ncols, "assertion failed: col < self.cols");
    ++ptr[rows[i] + 1];
  }
  // 2. Prefix sum: ptr[r] is the first slot of row r.
  for (std::size_t r = 0; r < n; ++r) ptr[r + 1] += ptr[r];
  // 3. Scatter the triplet numbers in input order; afterwards ptr[r] is the end of row r.
  std::vector<std::size_t> order(m);
  for (std::size_t i = 0; i < m; ++i) order[ptr[rows[i]]++] = i;
  std::vector<std::uint64_t>().swap(rows);

  reserve_checked(out.indices, m);
  reserve_checked(out.data, m);
  std::size_t begin = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t end = ptr[r];
    ptr[r] = out.data.size();
    // 4. Order the row by column. Within the row the triplet numbers are increasing, so
    //    breaking ties by number is a stable sort without its temporary buffer.
    const auto by_position = [this](std::size_t x, std::size_t y) {
      return cols[x] < cols[y] || (cols[x] == cols[y] && x < y);
    };
    if (!std::is_sorted(order.begin() + begin, order.begin() + end, by_position))
      std::sort(order.begin() + begin, order.begin() + end, by_position);
    // 5. Merge repeated positions into the entry kept last; zeros stay stored.
    for (std::size_t s = begin; s < end; ++s) {
      const std::size_t t = order[s];
      if (s != begin && out.indices.back() == cols[t]) {
        out.data.back() = out.data.back() + vals[t];
      } else {
        out.indices.push_back(cols[t]);
        out.data.push_back(vals[t]);
      }
    }
    begin = end;
  }
  ptr[n] = out.data.size();

  std::vector<std::uint64_t>().swap(cols);
  std::vector<float>().swap(vals);
  return out;
}

CsrMatrix triplets_to_csr(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> cols,
                          std::span<const float> vals, std::uint64_t n) {
  TripletMatrix t(n, n, rows.size());
  const std::size_t m = std::min({rows.size(), cols.size(), vals.size()});
  for (std::size_t i = 0; i < m; ++i) t.push_triplet(rows[i], cols[i], vals[i]);
  return std::move(t).build_csr();
}

DenseMatrix csr_to_dense(const CsrMatrix& a) { return csr_to_dense(a, a.ncols); }

DenseMatrix csr_to_dense(const CsrMatrix& a, std::uint64_t ncols) {
  RWR_CHECK(ncols >= a.ncols, "dense form narrower than its matrix");
  DenseMatrix d(a.nrows, ncols);
  const std::size_t nnz = a.nnz();
  RWR_CHECK(!a.indptr.empty() && a.indptr.size() - 1 == a.nrows && a.indices.size() == nnz,
            "malformed compressed-row matrix");
  for (std::size_t r = 0; r < d.nrows; ++r) {
    const std::size_t end = a.indptr[r + 1];
    RWR_CHECK(end <= nnz, "malformed compressed-row matrix");
    float* row = d.row(r);
    for (std::size_t k = a.indptr[r]; k < end; ++k) {
      RWR_CHECK(a.indices[k] < a.ncols, "malformed compressed-row matrix");
      row[a.indices[k]] = a.data[k];
    }
  }
  return d;
}

BandMatrix csr_to_band(const CsrMatrix& p, std::uint64_t h) {
  RWR_CHECK(p.nrows == p.ncols, "band matrix must be square");
  BandMatrix b(p.nrows, h);
  for (std::size_t i = 0; i < p.nrows; ++i) {
    for (std::size_t e = p.indptr[i]; e < p.indptr[i + 1]; ++e) {
      const std::size_t j = p.indices[e];
      if ((j >= i ? j - i : i - j) <= h) b.at(i, j) = p.data[e];
    }
  }
  return b;
}

}  // namespace rwr
