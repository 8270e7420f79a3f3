// Collection of matrix entries into result triplets: each row counted, then written into its
// own slice of the sized result vectors, both passes in parallel over rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pool/pool.hpp"
#include "sparse/matrix.hpp"

namespace rwr {

/// Where one row's entries go: its `count` slots in the three result vectors.
struct TripletSlice {
  std::uint32_t* rows;
  std::uint32_t* cols;
  float* vals;
  std::size_t count;
};

/// Told that the rows [begin, end) are all written, by the thread that wrote them.
using RowsWritten = FunctionRef<void(std::size_t begin, std::size_t end)>;

/// A RowsWritten that does nothing.
inline constexpr auto kIgnoreRowsWritten = [](std::size_t, std::size_t) {};

/// Appends to `out`, in row order, the entries that write_row(i, slice) writes for each row
/// i < nrows, exactly count_row(i) of them, into the slice that starts at row i's offset. The
/// vectors grow once, to their final length (on huge pages when `out` starts empty). `work`
/// (elements examined by one pass over all rows) sizes the loops on the pool. The rows are
/// written in blocks of `block_rows`, each followed by written(begin, end); there are none
/// when no entry is appended.
void append_rows(std::size_t nrows, std::size_t work,
                 FunctionRef<std::size_t(std::size_t row)> count_row,
                 FunctionRef<void(std::size_t row, TripletSlice slice)> write_row, Triplets& out,
                 std::size_t block_rows = 1, RowsWritten written = kIgnoreRowsWritten);

/// Appends (i, j, v) for every row i < nrows and column j in [begin(i), end(i)), ascending,
/// whose v = value(i, j) is not equal to 0.0 (NaN is kept, -0.0 is not); value must give the
/// same bits on every call. Indices are truncated to 32 bits. Blocks and `written` as in
/// append_rows.
template <class Begin, class End, class Value>
void append_nonzero(std::size_t nrows, std::size_t work, const Begin& begin, const End& end,
                    const Value& value, Triplets& out, std::size_t block_rows = 1,
                    RowsWritten written = kIgnoreRowsWritten) {
  append_rows(
      nrows, work,
      [&](std::size_t i) {
        const Value value_of = value;  // a local copy: its captures stay in registers
        std::size_t count = 0;
        for (std::size_t j = begin(i), stop = end(i); j < stop; ++j) {
          count += value_of(i, j) != 0.0f ? 1 : 0;
        }
        return count;
      },
      [&](std::size_t i, TripletSlice slice) {
        // Every element is written to the next free slot and kept by advancing past it only
        // when it is non-zero, which costs no mispredicted branch on scattered zeros; the
        // loop ends once the row's slots are full, so nothing lands in the next row's slice.
        const Value value_of = value;
        std::size_t k = 0;
        for (std::size_t j = begin(i), stop = end(i); j < stop && k < slice.count; ++j) {
          const float v = value_of(i, j);
          slice.rows[k] = static_cast<std::uint32_t>(i);
          slice.cols[k] = static_cast<std::uint32_t>(j);
          slice.vals[k] = v;
          k += v != 0.0f ? 1 : 0;
        }
      },
      out, block_rows, written);
}

}  // namespace rwr
