// The collection of a dense walk result's non-zero entries.
#include "walk/walk.hpp"

#include <cstddef>
#include <cstdint>

#include "base/memory.hpp"

namespace rwr {

// The non-zero elements are counted first, so that the three vectors are sized once,
// exactly, and then written by index: appending to vectors that grow on demand copied each
// of them about twice over and faulted in every regrown block, which took longer than a
// dense walk on 16 threads.
Triplets collect_nonzero(const DenseMatrix& w) {
  const float* values = w.data();
  std::size_t count = 0;
  for (std::size_t e = 0; e < w.size(); ++e) count += values[e] != 0.0f ? 1 : 0;
  Triplets out;
  out.rows.reserve(count);
  out.cols.reserve(count);
  out.vals.reserve(count);
  advise_huge_pages(out.rows.data(), count * sizeof(std::uint32_t));
  advise_huge_pages(out.cols.data(), count * sizeof(std::uint32_t));
  advise_huge_pages(out.vals.data(), count * sizeof(float));
  out.rows.resize(count);
  out.cols.resize(count);
  out.vals.resize(count);
  std::uint32_t* rows = out.rows.data();
  std::uint32_t* cols = out.cols.data();
  float* vals = out.vals.data();
  std::size_t k = 0;
  for (std::size_t i = 0; i < w.nrows; ++i) {
    const float* row = w.row(i);
    for (std::size_t j = 0; j < w.ncols; ++j) {
      // -0.0 compares equal to 0.0 and is skipped; NaN compares unequal and is kept.
      if (row[j] != 0.0f) {
        rows[k] = static_cast<std::uint32_t>(i);
        cols[k] = static_cast<std::uint32_t>(j);
        vals[k] = row[j];
        ++k;
      }
    }
  }
  return out;
}

}  // namespace rwr
