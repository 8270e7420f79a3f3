// The imputation of one chromosome, from input triplets to the output triplets.
#include <optional>
#include <utility>

#include "impute/impute.hpp"
#include "pool/pool.hpp"
#include "walk/walk.hpp"

namespace rwr {

bool imputation_runs_parallel_loop(std::uint64_t n, const ImputeOptions& options) noexcept {
  const bool smooths = options.pad > 0 && !(options.std <= 0.0f);
  return n > 0 && (smooths || walk_runs_parallel_loop(n, options.rp, kImputeIterations));
}

// Lifetimes: A goes right after the diagonal removal (it feeds nothing else), the matrix
// without diagonal and D right after smoothing, S right after P is built, P at the end.
Triplets impute_chromosome(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> cols,
                           std::span<const float> vals, std::uint64_t n,
                           const ImputeOptions& options) {
  const std::int32_t bins = dist_bins(options.output_dist_bins, n);
  std::optional<SerialLoops> serial;
  if (!imputation_runs_parallel_loop(n, options)) serial.emplace();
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
    collect_normalized_upper_dense(q, bins, out);
  } else {
    BandMatrix s = symmetrize_band(random_walk_banded(p, h, options.rp, options.tol, kImputeIterations));
    collect_normalized_upper_band(std::move(s), out);
  }
  return out;
}

}  // namespace rwr
