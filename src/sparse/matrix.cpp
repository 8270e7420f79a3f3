// Storage of the matrix types: zero-filled float blocks, triplet accumulation, the
// counting-sort conversion to compressed rows, and densifying.
#include "matrix.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "../pool/failure.hpp"

namespace rwr {
namespace {

// std::vector throws std::length_error past max_size(); a size derived from the input that
// large is an overflow of the same kind as one that does not fit in size_t.
template <class T>
void check_vector_size(const std::vector<T>& v, std::size_t count) {
  if (count > v.max_size()) throw SizeOverflow();
}

template <class T>
void reserve_checked(std::vector<T>& v, std::size_t count) {
  check_vector_size(v, count);
  v.reserve(count);
}

// Blocks from this size on get an anonymous mapping of their own, advised to use huge pages.
// The walks allocate a fresh n x n (or band) buffer every iteration; with small pages the
// first touch of each one costs a page fault per 4 KiB, which dominated whole walks on
// virtual machines, whereas a fresh mapping is zero-filled by the kernel 2 MiB at a time.
constexpr std::size_t kMappedBytes = std::size_t{4} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A count of 0 still gets one element, so that data() is never null.
std::unique_ptr<float[], BlockDeleter> allocate_floats(std::size_t count, bool zeroed) {
  const std::size_t elements = std::max<std::size_t>(count, 1);
  const std::size_t bytes = checked_mul(elements, sizeof(float));
  if (bytes >= kMappedBytes) {
    // Map one huge page more than needed and keep a 2 MiB-aligned run of it, so that huge
    // pages can back the whole block rather than only its aligned middle.
    const std::size_t mapped = checked_add(bytes, kHugePage);
    void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::size_t head = aligned - start;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t tail = aligned + ((bytes + page - 1) & ~(page - 1));
    if (head != 0) ::munmap(raw, head);
    if (tail < start + mapped) ::munmap(reinterpret_cast<void*>(tail), start + mapped - tail);
    void* p = reinterpret_cast<void*>(aligned);
    ::madvise(p, bytes, MADV_HUGEPAGE);  // advisory only: failure leaves small pages
    return {static_cast<float*>(p), BlockDeleter{bytes}};
  }
  void* p = zeroed ? std::calloc(elements, sizeof(float)) : std::malloc(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return {static_cast<float*>(p), BlockDeleter{}};
}

}  // namespace

void BlockDeleter::operator()(float* p) const noexcept {
  if (mapped_bytes != 0) {
    ::munmap(p, mapped_bytes);
  } else {
    std::free(p);
  }
}

FloatBuffer::FloatBuffer(std::size_t count)
    : ptr(allocate_floats(count, /*zeroed=*/true)), size(count) {}

FloatBuffer clone(const FloatBuffer& b) {
  // Every element is overwritten by the copy, so the block need not be zero-filled first.
  FloatBuffer out;
  out.ptr = allocate_floats(b.size, /*zeroed=*/false);
  out.size = b.size;
  if (b.size != 0) std::memcpy(out.data(), b.data(), b.size * sizeof(float));
  return out;
}

DenseMatrix::DenseMatrix(std::uint64_t nrows, std::uint64_t ncols)
    : values(checked_mul(to_size(nrows), to_size(ncols))), nrows(nrows), ncols(ncols) {}

DenseMatrix clone(const DenseMatrix& m) {
  DenseMatrix out;
  out.values = clone(m.values);
  out.nrows = m.nrows;
  out.ncols = m.ncols;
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
    const std::size_t grown = std::max<std::size_t>(checked_mul(std::max<std::size_t>(size, 4), 2),
                                                    checked_add(size, 1));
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
  std::vector<std::uint64_t>& ptr = out.indptr;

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

DenseMatrix csr_to_dense(const CsrMatrix& a) {
  DenseMatrix d(a.nrows, a.ncols);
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

}  // namespace rwr
