// Row-normalised transition matrix of the smoothed matrix, from its dense, compressed or run
// form.
#include <algorithm>

#include "base/failure.hpp"
#include "impute/impute.hpp"
#include "pool/pool.hpp"

namespace rwr {
namespace {

// The entries arrive in row-then-column order without repeated positions, so the compressed
// rows are written directly: a first pass per row finds the sum and the number of entries,
// the offsets follow, and a second pass fills each row. That sizes P exactly (no sort, no
// regrowth of the arrays) and lets both passes run one row per work item, each row's sum
// still added from column 0 upward.
//
// entries(i, f) calls f(j, v) for the entries of row i other than the diagonal, in
// increasing column order; it may also leave out entries that are +0.0 or -0.0. Leaving
// those out changes nothing: the row sum starts at +0.0, so it never becomes -0.0 and adding
// a zero leaves it as it is, and a zero is neither counted nor stored. For the same reason
// the diagonal, zero in the dense matrix, is passed over rather than added.
//
// `work` is the number of entries the rows pass to f, for the pool.
template <class Entries>
CsrMatrix transition_of_rows(std::uint64_t nrows_in, std::uint64_t ncols_in, std::size_t work,
                             Entries&& entries) {
  const std::size_t nrows = to_size(nrows_in);
  const std::size_t ncols = to_size(ncols_in);
  std::vector<float> sums(nrows);
  std::vector<std::uint64_t> counts(nrows);

  // 1. Sum and count each row, its diagonal as 0.
  parallel_rows(
      nrows,
      [&](std::size_t i) {
        float sum = 0.0f;
        std::uint64_t count = 0;
        entries(i, [&](std::size_t, float v) {
          sum += v;
          count += v != 0.0f ? 1 : 0;
        });
        sums[i] = sum;
        counts[i] = count;
      },
      work);

  // 2. Row offsets; a zero-sum row holds only its self-loop (i, i).
  CsrMatrix p;
  p.nrows = nrows_in;
  p.ncols = ncols_in;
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
  parallel_rows(
      nrows,
      [&](std::size_t i) {
        std::size_t e = p.indptr[i];
        if (sums[i] == 0.0f) {
          p.indices[e] = i;
          p.data[e] = 1.0f;
          return;
        }
        const float inv = 1.0f / sums[i];
        entries(i, [&](std::size_t j, float v) {
          if (v != 0.0f) {
            p.indices[e] = j;
            p.data[e] = v * inv;
            ++e;
          }
        });
      },
      work);
  return p;
}

// f(j, v[j - begin]) for the columns j = begin .. end - 1 other than i.
template <class F>
void off_diagonal(std::uint64_t begin, std::uint64_t end, std::size_t i, const float* v, F& f) {
  const std::uint64_t cut = std::clamp<std::uint64_t>(i, begin, end);
  for (std::uint64_t j = begin; j < cut; ++j) f(j, v[j - begin]);
  for (std::uint64_t j = cut < end && cut == i ? cut + 1 : cut; j < end; ++j) f(j, v[j - begin]);
}

}  // namespace

CsrMatrix build_transition_matrix(DenseMatrix& s) {
  const std::size_t ncols = to_size(s.ncols);
  for (std::size_t i = 0; i < std::min<std::size_t>(to_size(s.nrows), ncols); ++i)
    s.at(i, i) = 0.0f;
  return transition_of_rows(s.nrows, s.ncols, s.size(), [&](std::size_t i, auto&& f) {
    off_diagonal(0, ncols, i, s.row(i), f);
  });
}

CsrMatrix build_transition_matrix(const CsrMatrix& s) {
  return transition_of_rows(s.nrows, s.ncols, s.nnz(), [&](std::size_t i, auto&& f) {
    for (std::size_t e = s.indptr[i]; e < s.indptr[i + 1]; ++e)
      if (s.indices[e] != i) f(s.indices[e], s.data[e]);
  });
}

CsrMatrix build_transition_matrix(const RunMatrix& s) {
  return transition_of_rows(s.nrows, s.ncols, s.values.size, [&](std::size_t i, auto&& f) {
    const float* v = s.values.data() + s.value_ptr[i];
    for (std::size_t q = s.run_ptr[i]; q < s.run_ptr[i + 1]; ++q) {
      off_diagonal(s.runs[q].begin, s.runs[q].end, i, v, f);
      v += s.runs[q].end - s.runs[q].begin;
    }
  });
}

}  // namespace rwr
