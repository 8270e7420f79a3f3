// Row-normalised transition matrix of the smoothed matrix.
#include "base/failure.hpp"
#include "pool/pool.hpp"
#include "impute/impute.hpp"

namespace rwr {

// The entries arrive in row-then-column order without repeated positions, so the compressed
// rows are written directly: a first pass per row finds the sum and the number of entries,
// the offsets follow, and a second pass fills each row. That sizes P exactly (no sort, no
// regrowth of the arrays) and lets both passes run one row per work item, each row's sum
// still added from column 0 upward.
CsrMatrix build_transition_matrix(DenseMatrix& s) {
  const std::size_t nrows = to_size(s.nrows);
  const std::size_t ncols = to_size(s.ncols);
  std::vector<float> sums(nrows);
  std::vector<std::uint64_t> counts(nrows);

  // 1. Zero the diagonal, then sum and count each row.
  parallel_rows(nrows, [&](std::size_t i) {
    float* row = s.row(i);
    if (i < ncols) row[i] = 0.0f;
    float sum = 0.0f;
    std::uint64_t count = 0;
    for (std::size_t j = 0; j < ncols; ++j) {
      sum += row[j];
      count += row[j] != 0.0f ? 1 : 0;
    }
    sums[i] = sum;
    counts[i] = count;
  });

  // 2. Row offsets; a zero-sum row holds only its self-loop (i, i).
  CsrMatrix p;
  p.nrows = s.nrows;
  p.ncols = s.ncols;
  p.indptr.resize(checked_add(nrows, 1));
  std::size_t total = 0;
  for (std::size_t i = 0; i < nrows; ++i) {
    if (sums[i] == 0.0f) {
      RWR_CHECK(i < ncols, "assertion failed: col < self.cols");
      counts[i] = 1;
    }
    total = checked_add(total, counts[i]);
    p.indptr[i + 1] = total;
  }
  p.indices.resize(total);
  p.data.resize(total);

  // 3. Entries scaled by the row's reciprocal (v * (1 / sum), not v / sum); the test is on v
  // before scaling, so a product that rounds to zero is still stored.
  parallel_rows(nrows, [&](std::size_t i) {
    std::size_t e = p.indptr[i];
    if (sums[i] == 0.0f) {
      p.indices[e] = i;
      p.data[e] = 1.0f;
      return;
    }
    const float inv = 1.0f / sums[i];
    const float* row = s.row(i);
    for (std::size_t j = 0; j < ncols; ++j) {
      const float v = row[j];
      if (v != 0.0f) {
        p.indices[e] = j;
        p.data[e] = v * inv;
        ++e;
      }
    }
  });
  return p;
}

}  // namespace rwr
