// The imputation of one chromosome, from input triplets to the output triplets.
#include <utility>

#include "walk/walk.hpp"
#include "impute/impute.hpp"

namespace rwr {

// Lifetimes: A goes right after the diagonal removal (it feeds nothing else), the matrix
// without diagonal and D right after smoothing, S right after P is built, P at the end.
Triplets impute_chromosome(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> cols,
                           std::span<const float> vals, std::uint64_t n,
                           const ImputeOptions& options) {
  const std::int32_t bins = dist_bins(options.output_dist_bins, n);
  Triplets out;
  CsrMatrix p;
  {
    DenseMatrix s;
    {
      const CsrMatrix off_diagonal = drop_diagonal(triplets_to_csr(rows, cols, vals, n));
      DenseMatrix d = csr_to_dense(off_diagonal);
      if (options.pad <= 0) {
        s = std::move(d);
      } else {
        s = gaussian_smooth(d, options.pad, options.std);
      }
    }
    p = build_transition_matrix(s);
  }

  const std::uint64_t h = band_half_width(n, bins, options.band_factor);
  if (h == 0) {
    DenseMatrix q = random_walk_cpu(p, options.rp, options.tol, kImputeIterations);
    symmetrize_dense(q);
    normalize_degree_dense(q);
    collect_upper_dense(q, bins, out);
  } else {
    BandMatrix s = symmetrize_band(random_walk_banded(p, h, options.rp, options.tol, kImputeIterations));
    normalize_degree_band(s);
    collect_upper_band(s, out);
  }
  return out;
}

}  // namespace rwr
