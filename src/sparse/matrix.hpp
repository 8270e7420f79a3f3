// Matrix types of the numerical core: compressed sparse rows, dense row-major blocks, diagonal
// bands, the triplet accumulator that builds every compressed matrix, and the sparse-dense
// product.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/memory.hpp"

namespace rwr {

/// Compressed-sparse-row matrix of 32-bit floats. Built only by TripletMatrix::build_csr:
/// indptr has nrows + 1 entries, columns strictly increase within a row, stored zeros stay.
struct CsrMatrix {
  BlockVector<std::uint64_t> indptr;
  ScratchVector<std::uint64_t> indices;  // resize() leaves new entries unwritten
  ScratchVector<float> data;
  std::uint64_t nrows = 0;
  std::uint64_t ncols = 0;

  std::size_t nnz() const noexcept { return data.size(); }
};

/// Dense row-major matrix: element (r, c) at r * ncols + c of one zero-filled block.
struct DenseMatrix {
  FloatBuffer values;
  std::uint64_t nrows = 0;
  std::uint64_t ncols = 0;

  DenseMatrix() = default;
  /// Zero-filled nrows x ncols; std::bad_alloc when the element count overflows or the
  /// allocation fails.
  DenseMatrix(std::uint64_t nrows, std::uint64_t ncols);

  std::size_t size() const noexcept { return values.size; }
  float* data() noexcept { return values.data(); }
  const float* data() const noexcept { return values.data(); }
  float* row(std::size_t r) noexcept { return values.data() + r * ncols; }
  const float* row(std::size_t r) const noexcept { return values.data() + r * ncols; }
  float& at(std::size_t r, std::size_t c) noexcept { return values[r * ncols + c]; }
  float at(std::size_t r, std::size_t c) const noexcept { return values[r * ncols + c]; }
};

/// Returns an independent copy of `m`, bit for bit.
DenseMatrix clone(const DenseMatrix& m);

/// Diagonal band |j - i| <= half_width of an n x n matrix; element (i, j) at flat index
/// i * width() + half_width + (j - i). Slots outside the matrix stay zero.
struct BandMatrix {
  FloatBuffer data;
  std::uint64_t n = 0;
  std::uint64_t half_width = 0;

  BandMatrix() = default;
  /// Zero-filled band buffer. Throws InternalError "capacity overflow" when n * (2h + 1)
  /// reaches 2^61 elements, std::bad_alloc when the allocation fails.
  BandMatrix(std::uint64_t n, std::uint64_t half_width);

  std::size_t width() const noexcept { return static_cast<std::size_t>(2 * half_width + 1); }
  float at(std::size_t i, std::size_t j) const noexcept {
    return data[i * width() + half_width + j - i];
  }
  float& at(std::size_t i, std::size_t j) noexcept {
    return data[i * width() + half_width + j - i];
  }
};

/// Returns an independent copy of `b`, bit for bit.
BandMatrix clone(const BandMatrix& b);

/// Accumulator of (row, column, value) triplets for a matrix of fixed shape; unsorted,
/// repeated positions allowed.
struct TripletMatrix {
  std::vector<std::uint64_t> rows;
  std::vector<std::uint64_t> cols;
  std::vector<float> vals;
  std::uint64_t nrows = 0;
  std::uint64_t ncols = 0;

  /// Empty accumulator with room reserved for `capacity` triplets (a hint).
  TripletMatrix(std::uint64_t nrows, std::uint64_t ncols, std::size_t capacity);

  /// Appends a triplet. Throws InternalError "assertion failed: row < self.rows" when
  /// row >= nrows, else "assertion failed: col < self.cols" when col >= ncols.
  void push_triplet(std::uint64_t row, std::uint64_t col, float value);

  /// Consumes the triplets: sorted by (row, column), repeated positions added in 32-bit
  /// floats in input order, stored zeros kept.
  CsrMatrix build_csr() &&;
};

/// The n x n matrix of the first min(len) triplets; indices are range-checked in input order
/// (InternalError with push_triplet's messages).
CsrMatrix triplets_to_csr(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> cols,
                          std::span<const float> vals, std::uint64_t n);

/// Dense form of `a` (stored values assigned, everything else +0.0).
DenseMatrix csr_to_dense(const CsrMatrix& a);

/// Dense form of `a` widened to `ncols` >= a.ncols columns, the columns past a's +0.0 (rows of
/// a chosen stride); the same checks as csr_to_dense(a).
DenseMatrix csr_to_dense(const CsrMatrix& a, std::uint64_t ncols);

/// band(p): p's entries with |j - i| <= h. Throws InternalError "band matrix must be square"
/// unless p is square.
BandMatrix csr_to_band(const CsrMatrix& p, std::uint64_t h);

/// r = a * q, one pool item per output row; r(i, j) adds q(k, j) * v over row i's stored
/// entries in column order, each product and sum rounded to 32 bits. Throws InternalError
/// "chunk_size must not be zero" when q has no columns.
DenseMatrix spmm(const CsrMatrix& a, const DenseMatrix& q);

/// Throws InternalError "malformed compressed-row matrix" unless a's arrays fit its shape.
void check_spmm_structure(const CsrMatrix& a);

/// Throws InternalError "malformed compressed-row matrix" when row i's range is out of order
/// or out of the arrays, "spmm: column index is not a row of q" when a column >= q_rows.
void check_spmm_row(const CsrMatrix& a, std::size_t i, std::uint64_t q_rows);

/// Columns [begin, end) of row i of a * q into out[0, end - begin), exactly as spmm computes
/// them; q is row-major with row stride ldq. The operands must have passed the checks above.
void spmm_row_segment(const CsrMatrix& a, std::size_t i, const float* q, std::size_t ldq,
                      std::size_t begin, std::size_t end, float* out);

/// Adds row i of a * dense(a) into acc[0, a.ncols), which must hold +0.0 in every element:
/// for each stored entry (k, v) of row i in column order, acc[j] += a(k, j) * v over the
/// stored entries of row k, each product and sum rounded to 32 bits. The elements dense(a)
/// leaves at +0.0 are skipped: their terms are ±0.0 while v is finite, and adding ±0.0 leaves a
/// sum that starts at +0.0 unchanged (it is never -0.0). So when a's rows have strictly
/// increasing columns and every stored value is finite, acc ends equal to row i of
/// spmm(a, csr_to_dense(a)) bit for bit; otherwise the caller must not use it. a must have
/// passed check_spmm_row for row i and the rows it refers to.
void spmm_self_row(const CsrMatrix& a, std::size_t i, float* acc);

/// The scatter-adds of spmm_self_row over every row of a: the sum over the stored entries
/// (k, v) of the stored entries of row k. a must have passed check_spmm_structure.
std::uint64_t self_product_terms(const CsrMatrix& a);

/// True when every row of a has strictly increasing columns, all below a.ncols.
bool strictly_increasing_rows(const CsrMatrix& a);

/// Slots [kb, ke) of row i of band(p) * q into out[0, ke - kb), q an n x n matrix in band
/// storage of half-width h (row m at q + m * (2h + 1)): slot k is column c = i - h + k, and
/// each element adds q(m, c) * p(i, m) from +0.0 over row i's stored entries in column order,
/// for the m whose band holds c, and only for c inside the matrix; each product and sum
/// rounded to 32 bits. p must be square with sorted rows.
void band_row_segment(const CsrMatrix& p, std::size_t i, std::uint64_t h, const float* q,
                      std::size_t kb, std::size_t ke, float* out);

/// The rows of a compressed-row matrix in groups of `rows` consecutive rows (the last group
/// may be shorter), for the grouped product: per group the union of its rows' columns in
/// increasing order, and per union column one weight for each row of the group, the row's
/// stored value there or +0.0 where it stores none. Group g's union columns are the slots
/// [begin(g), end[g]); a group has room for as many as its rows store entries.
struct RowGroups {
  std::size_t rows = 0;
  std::vector<std::size_t> begin;        // per group, its first slot
  std::vector<std::size_t> end;          // per group, one past its last union column
  ScratchVector<std::uint32_t> columns;  // union columns, by slot
  ScratchVector<float> weights;          // `rows` weights per slot

  /// Slots [first, last) of group g whose columns lie in [lo, hi).
  std::pair<std::size_t, std::size_t> slots_in(std::size_t g, std::size_t lo,
                                               std::size_t hi) const {
    const auto* b = columns.data() + begin[g];
    const auto* e = columns.data() + end[g];
    const auto* first = std::lower_bound(b, e, lo);
    const auto* last = std::lower_bound(first, e, hi);
    return {static_cast<std::size_t>(first - columns.data()),
            static_cast<std::size_t>(last - columns.data())};
  }
};

/// The instruction sets the product kernels are built for, narrowest first. Each kernel gives
/// the same bits on all of them.
enum class KernelIsa { kBaseline, kAvx2, kAvx512 };

/// Makes the product kernels use at most `cap` from now on, never more than the processor runs,
/// and returns the set now in use; for tests, which run every kernel this way. No product may
/// be running.
KernelIsa cap_kernel_isa(KernelIsa cap);

/// The instruction set the product kernels use now.
KernelIsa kernel_isa();

/// Columns per block of spmm_group_block.
inline constexpr std::size_t kGroupBlockColumns = 128;

/// The row groups of `a` for spmm_group_block, or an empty optional when the processor has no
/// kernel for them, when a has 2^32 rows or more, or when some row's columns are not strictly
/// increasing (the grouped product must meet each row's entries in its own stored order).
/// Groups are of four rows where they share most of their columns, else of two. The
/// group size follows how much the rows of a group share their columns: the more they share, the
/// more rows each load of q serves.
std::optional<RowGroups> group_rows(const CsrMatrix& a);

/// Columns [begin, begin + width) of the rows of group g of a * q, width at most
/// kGroupBlockColumns, into out (row r of the group at out + r * ld_out, kGroupBlockColumns
/// floats written per row, those past width unspecified), from groups = group_rows(a). Each
/// element adds q(m, j) * w over the union columns m in increasing order from +0.0, where w is
/// the row's weight: a zero weight, where the row stores no entry, adds q(m, j) * +0.0 =
/// ±0.0, which leaves every sum unchanged (an accumulator that starts at +0.0 is never -0.0),
/// provided q(m, j) is finite. So when every element of q is finite, each element equals
/// spmm_row_segment's bit for bit; otherwise the caller must not use it.
void spmm_group_block(const RowGroups& groups, std::size_t g, const float* q, std::size_t ldq,
                      std::size_t begin, std::size_t width, float* out, std::size_t ld_out);

/// std::allocator, except that an element made without a value is left uninitialised: a
/// result vector's resize then writes nothing, and its pages are first touched by the
/// parallel pass that writes every element.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

/// A result vector: resize() leaves the new elements uninitialised.
template <class T>
using ResultVector = std::vector<T, UninitializedAllocator<T>>;

/// Three parallel result vectors (row index, column index, value) handed to Python.
struct Triplets {
  ResultVector<std::uint32_t> rows;
  ResultVector<std::uint32_t> cols;
  ResultVector<float> vals;

  void push(std::uint64_t row, std::uint64_t col, float value) {
    rows.push_back(static_cast<std::uint32_t>(row));
    cols.push_back(static_cast<std::uint32_t>(col));
    vals.push_back(value);
  }
};

}  // namespace rwr
