// Input preparation of the imputation: output distance, path choice and diagonal removal.
#include <algorithm>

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

}  // namespace rwr
