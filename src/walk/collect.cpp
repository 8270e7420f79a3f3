// The collection of result triplets row by row, and of a dense walk result's non-zero
// entries.
#include "walk/collect.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/failure.hpp"
#include "base/memory.hpp"
#include "walk/walk.hpp"

namespace rwr {

// The rows are counted first, so that the three vectors are sized once, exactly, and each
// row then writes its own slice: appending to vectors that grow on demand copied each of them
// about twice over and faulted in every regrown block, which took longer than a dense walk
// on 16 threads. The slices follow each other in row order, so the order of the entries does
// not depend on which thread wrote which row.
void append_rows(std::size_t nrows, std::size_t work,
                 FunctionRef<std::size_t(std::size_t row)> count_row,
                 FunctionRef<void(std::size_t row, TripletSlice slice)> write_row, Triplets& out,
                 std::size_t block_rows, RowsWritten written) {
  // 1. Count each row; offsets[i + 1] holds row i's count.
  std::vector<std::size_t> offsets(checked_add(nrows, 1));
  parallel_rows(nrows, [&](std::size_t i) { offsets[i + 1] = count_row(i); }, work);

  // 2. Offsets of the rows after what `out` already holds.
  offsets[0] = out.vals.size();
  for (std::size_t i = 0; i < nrows; ++i) offsets[i + 1] = checked_add(offsets[i], offsets[i + 1]);
  const std::size_t total = offsets[nrows];
  if (total == offsets[0]) return;

  // 3. Size the vectors once.
  if (out.vals.empty()) {
    out.rows.reserve(total);
    out.cols.reserve(total);
    out.vals.reserve(total);
    advise_huge_pages(out.rows.data(), total * sizeof(std::uint32_t));
    advise_huge_pages(out.cols.data(), total * sizeof(std::uint32_t));
    advise_huge_pages(out.vals.data(), total * sizeof(float));
  }
  out.rows.resize(total);
  out.cols.resize(total);
  out.vals.resize(total);

  // 4. Each row into its slice.
  std::uint32_t* rows = out.rows.data();
  std::uint32_t* cols = out.cols.data();
  float* vals = out.vals.data();
  parallel_chunks(
      nrows, block_rows,
      [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          const std::size_t at = offsets[i];
          write_row(i, TripletSlice{rows + at, cols + at, vals + at, offsets[i + 1] - at});
        }
        written(begin, end);
      },
      work);
}

Triplets collect_nonzero(const DenseMatrix& w) {
  const std::size_t ncols = to_size(w.ncols);
  Triplets out;
  append_nonzero(
      to_size(w.nrows), w.size(), [](std::size_t) { return std::size_t{0}; },
      [&](std::size_t) { return ncols; }, [values = w.data(), ncols](std::size_t i, std::size_t j) { return values[i * ncols + j]; },
      out);
  return out;
}

}  // namespace rwr
