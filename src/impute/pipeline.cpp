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

// Which stages are faster depends on how full the map is: the sparse passes cost more per
// value (short runs and their merging). Measured at 2490 bins with contacts scattered
// uniformly, the two break even near a fill of 7 % of the row pass and the dense stages win
// by 1.2x at 9 %; maps clustered near the diagonal have longer runs and favour the sparse
// passes further. So a row pass that fills 1 / kDenseShare of the matrix or more takes the
// dense stages, but only while their three n x n buffers are small beside the walk's; larger
// matrices keep the sparse passes, whose memory grows with the fill instead.
constexpr std::uint64_t kDenseShare = 12;
constexpr std::uint64_t kDenseStageElements = std::uint64_t{1} << 26;  // 256 MiB of floats

// True when the dense stages are the better choice for a and w (a matter of time only).
bool prefers_dense_stages(const CsrMatrix& a, const std::vector<float>& w) {
  std::uint64_t elements = 0;
  if (__builtin_mul_overflow(a.nrows, a.ncols, &elements)) return false;
  const std::uint64_t enough = elements / kDenseShare;
  return elements <= kDenseStageElements && row_pass_values(a, w, enough) >= enough;
}

// With finite weights the sparse passes give the dense stages' values (see smooth.cpp), and
// every intermediate holds only the rows' runs. Any other window (a NaN std, or one so small
// that the weights divide zero by zero) takes the dense stages, as does a matrix without
// columns, whose row pass refuses rows of length zero, and a small map so full that the
// dense stages are faster. Lifetimes: each intermediate goes as soon as the next one is built.
CsrMatrix smoothed_transition_matrix(const CsrMatrix& a, std::int32_t pad, float std) {
  if (pad <= 0 || std <= 0.0f) return build_transition_matrix(a);
  const std::vector<float> w = gaussian_window(pad, std);
  if (sparse_smoothing_is_exact(w) && a.nrows > 0 && a.ncols > 0 && !prefers_dense_stages(a, w)) {
    RunMatrix s = smooth_columns_sparse(smooth_rows_sparse(a, w), w);
    return build_transition_matrix(s);
  }
  DenseMatrix s = gaussian_smooth(csr_to_dense(a), w);
  return build_transition_matrix(s);
}

// Lifetimes: the matrix without diagonal goes once P is built, P at the end.
Triplets impute_chromosome(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> cols,
                           std::span<const float> vals, std::uint64_t n,
                           const ImputeOptions& options) {
  const std::int32_t bins = dist_bins(options.output_dist_bins, n);
  std::optional<SerialLoops> serial;
  if (!imputation_runs_parallel_loop(n, options)) serial.emplace();
  Triplets out;
  CsrMatrix p = smoothed_transition_matrix(triplets_to_csr_without_diagonal(rows, cols, vals, n),
                                           options.pad, options.std);

  const std::uint64_t h = band_half_width(n, bins, options.band_factor);
  if (h == 0) {
    DenseMatrix q = random_walk_cpu(p, options.rp, options.tol, kImputeIterations);
    symmetrize_dense(q);
    collect_normalized_upper_dense(q, bins, out);
  } else {
    BandMatrix s =
        symmetrize_band(random_walk_banded(p, h, options.rp, options.tol, kImputeIterations));
    collect_normalized_upper_band(std::move(s), out);
  }
  return out;
}

}  // namespace rwr
