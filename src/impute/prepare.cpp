// Input preparation of the imputation: output distance, path choice and diagonal removal.
#include <algorithm>
#include <vector>

#include "base/failure.hpp"
#include "impute/impute.hpp"

namespace rwr {

std::int32_t dist_bins(std::int32_t output_dist_bins, std::uint64_t n) {
  // Narrowing is modular, as the binding has always narrowed n.
  return output_dist_bins >= 0 ? output_dist_bins : static_cast<std::int32_t>(n);
}

std::uint64_t band_half_width(std::uint64_t n, std::int32_t dist_bins, std::int32_t band_factor) {
  if (band_factor <= 0 || dist_bins <= 0 || n <= static_cast<std::uint64_t>(dist_bins)) return 0;
  // Two positive 32-bit values: the product stays below 2^62.
  const std::uint64_t h =
      static_cast<std::uint64_t>(band_factor) * static_cast<std::uint64_t>(dist_bins);
  return std::min(n - 1, h);
}

CsrMatrix drop_diagonal(const CsrMatrix& a) {
  // a is sorted and free of repeated positions, so filtering its arrays in place of a
  // rebuild through a TripletMatrix yields the same matrix without a sort.
  CsrMatrix out;
  out.nrows = a.nrows;
  out.ncols = a.ncols;
  out.indptr.resize(checked_add(to_size(a.nrows), 1));
  out.indices.reserve(a.nnz());
  out.data.reserve(a.nnz());
  for (std::size_t i = 0; i < a.nrows; ++i) {
    for (std::size_t e = a.indptr[i]; e < a.indptr[i + 1]; ++e) {
      if (a.indices[e] == i) continue;
      out.indices.push_back(a.indices[e]);
      out.data.push_back(a.data[e]);
    }
    out.indptr[i + 1] = out.data.size();
  }
  return out;
}

namespace {

// A map with at least one triplet per kDenseTriplets positions (a coarse map, where the
// counting sorts below run into the dependency chains of counters that nearly every triplet
// shares) is summed in place instead: one pass over the triplets in input order adds each
// into its position of an n x n accumulator, and one pass over the positions in row-major
// order collects the stored ones. kMaxDenseSide bounds the accumulator (1 MiB of marks).
constexpr std::uint64_t kDenseTriplets = 4;
constexpr std::uint64_t kMaxDenseSide = 1024;

// The off-diagonal triplets of an n x n matrix with n <= kMaxDenseSide, each
// position's first value followed by the others in input order, as the counting sorts add
// them. A position's mark is set by its first triplet, so a stored zero stays.
CsrMatrix sum_in_place(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> cols,
                       std::span<const float> vals, std::size_t m, std::size_t n) {
  // Zeroed, as the collecting pass below reads every position, marked or not.
  BlockVector<float> sum(n * n, 0.0f);
  BlockVector<unsigned char> mark(n * n, 0);
  std::size_t stored = 0;
  for (std::size_t i = 0; i < m; ++i) {
    if (rows[i] == cols[i]) continue;
    const std::size_t at = std::size_t{rows[i]} * n + cols[i];
    if (mark[at] == 0) {
      mark[at] = 1;
      sum[at] = vals[i];
      ++stored;
    } else {
      sum[at] = sum[at] + vals[i];
    }
  }
  CsrMatrix out;
  out.nrows = n;
  out.ncols = n;
  out.indptr.resize(n + 1);
  // Every position is written to the next free entry, which only a marked one keeps; once
  // all are kept, the positions left are unmarked.
  out.indices.resize(stored);
  out.data.resize(stored);
  std::uint64_t* const indices = out.indices.data();
  float* const data = out.data.data();
  std::size_t e = 0;
  for (std::size_t r = 0; r < n; ++r) {
    out.indptr[r] = e;
    const unsigned char* row_mark = mark.data() + r * n;
    const float* row_sum = sum.data() + r * n;
    for (std::size_t c = 0; c < n && e < stored; ++c) {
      indices[e] = c;
      data[e] = row_sum[c];
      e += row_mark[c];
    }
  }
  out.indptr[n] = e;
  return out;
}

}  // namespace

// Two stable counting sorts, by column and then by row, put the off-diagonal triplets in
// row, column and input order at a cost linear in their number, where sorting each row by
// comparisons cost more than the rest of a small imputation. Repeated positions are then
// neighbours in input order, and their sum starts from the first value and adds the others
// in that order, as the conversion through a TripletMatrix adds them. A diagonal triplet
// only ever adds to a diagonal entry, which drop_diagonal removes, so it is passed over here.
// The bounds are checked first, triplet by triplet in input order, row before column, so
// that a bad input fails with the message the conversion gives.
CsrMatrix triplets_to_csr_without_diagonal(std::span<const std::uint32_t> rows,
                                           std::span<const std::uint32_t> cols,
                                           std::span<const float> vals, std::uint64_t n) {
  const std::size_t m = std::min({rows.size(), cols.size(), vals.size()});
  for (std::size_t i = 0; i < m; ++i) {
    RWR_CHECK(rows[i] < n, "assertion failed: row < self.rows");
    RWR_CHECK(cols[i] < n, "assertion failed: col < self.cols");
  }
  if (n <= kMaxDenseSide && n * n <= kDenseTriplets * m) {
    return sum_in_place(rows, cols, vals, m, to_size(n));
  }
  CsrMatrix out;
  out.nrows = n;
  out.ncols = n;
  out.indptr.assign(checked_add(to_size(n), 1), 0);
  auto& row_start = out.indptr;

  // 1. Count per row and per column; row_start[r + 1] and col_start[c + 1] hold the counts.
  BlockVector<std::size_t> col_start(to_size(n) + 1, 0);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < m; ++i) {
    if (rows[i] == cols[i]) continue;
    ++row_start[rows[i] + 1];
    ++col_start[cols[i] + 1];
    ++kept;
  }
  for (std::size_t k = 0; k < n; ++k) {
    row_start[k + 1] += row_start[k];
    col_start[k + 1] += col_start[k];
  }

  // 2. By column, in input order within a column; then by row, keeping that order.
  ScratchVector<std::size_t> by_col(kept);
  for (std::size_t i = 0; i < m; ++i) {
    if (rows[i] != cols[i]) by_col[col_start[cols[i]]++] = i;
  }
  BlockVector<std::size_t>().swap(col_start);
  ScratchVector<std::size_t> order(kept);
  for (const std::size_t i : by_col) order[row_start[rows[i]]++] = i;
  ScratchVector<std::size_t>().swap(by_col);

  // 3. Merge repeated positions row by row; row_start[r] is now the end of row r's triplets.
  // The arrays are sized for every triplet and cut to the merged entries at the end.
  out.indices.resize(kept);
  out.data.resize(kept);
  std::uint64_t* const indices = out.indices.data();
  float* const data = out.data.data();
  std::size_t s = 0;
  std::size_t stored = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t end = row_start[r];
    row_start[r] = stored;
    while (s < end) {
      const std::uint32_t col = cols[order[s]];
      float sum = vals[order[s]];
      for (++s; s < end && cols[order[s]] == col; ++s) sum = sum + vals[order[s]];
      indices[stored] = col;
      data[stored] = sum;
      ++stored;
    }
  }
  row_start[n] = stored;
  out.indices.resize(stored);
  out.data.resize(stored);
  return out;
}

}  // namespace rwr
