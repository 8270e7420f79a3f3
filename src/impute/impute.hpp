// Chromosome imputation: diagonal removal, Gaussian smoothing, transition matrix, the choice of
// walk, symmetrisation, degree normalisation and the distance-band output.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/memory.hpp"
#include "sparse/matrix.hpp"

namespace rwr {

/// Arguments of one imputation besides the triplets and n (defaults as exposed to Python).
struct ImputeOptions {
  std::int32_t pad = 1;
  float std = 1.0f;
  float rp = 0.5f;
  float tol = 0.01f;
  std::int32_t output_dist_bins = -1;
  std::int32_t band_factor = 0;
};

/// Walk iterations of the imputation (both paths).
inline constexpr std::uint64_t kImputeIterations = 30;

/// output_dist_bins when >= 0, else n narrowed to 32 bits.
std::int32_t dist_bins(std::int32_t output_dist_bins, std::uint64_t n);

/// Band half-width h = min(n - 1, band_factor * dist_bins) when the banded walk applies
/// (band_factor > 0, dist_bins > 0, n > dist_bins), else 0 (dense walk).
std::uint64_t band_half_width(std::uint64_t n, std::int32_t dist_bins, std::int32_t band_factor);

/// A copy of a without its diagonal entries (stored zeros and both triangles kept).
CsrMatrix drop_diagonal(const CsrMatrix& a);
/// drop_diagonal(triplets_to_csr(rows, cols, vals, n)), the same matrix and the same
/// failures, without the intermediate.
CsrMatrix triplets_to_csr_without_diagonal(std::span<const std::uint32_t> rows,
                                           std::span<const std::uint32_t> cols,
                                           std::span<const float> vals, std::uint64_t n);

/// Mirrors position x onto 0 .. m - 1 without repeating the end elements (m >= 1).
std::int32_t reflect_index(std::int32_t x, std::int32_t m);

/// The normalised window weights w[0 .. 2r] for pad > 0 and std > 0 (or NaN).
/// Throws std::bad_alloc when the window cannot be allocated.
std::vector<float> gaussian_window(std::int32_t pad, float std);

/// d blurred along rows, then along columns, with the mirrored window; an exact copy when
/// std <= 0. Throws InternalError "chunk_size must not be zero" for a matrix without columns.
DenseMatrix gaussian_smooth(const DenseMatrix& d, std::int32_t pad, float std);
/// gaussian_smooth's two passes over d with the window w (at least one weight).
DenseMatrix gaussian_smooth(const DenseMatrix& d, const std::vector<float>& w);

/// A sparse matrix whose rows are runs of consecutive columns: row i holds the runs
/// run_ptr[i] .. run_ptr[i + 1] - 1, sorted, disjoint and not adjacent, and their values one
/// after another from value_ptr[i] on. Every position outside the runs is +0.0.
struct RunMatrix {
  struct Run {
    std::uint64_t begin;  ///< first column
    std::uint64_t end;    ///< one past the last column
  };
  std::vector<std::uint64_t> run_ptr;
  std::vector<std::uint64_t> value_ptr;
  std::vector<Run> runs;
  FloatBuffer values;
  std::uint64_t nrows = 0;
  std::uint64_t ncols = 0;
};

/// True when every weight of w is finite: then the sparse passes below give the dense bits.
bool sparse_smoothing_is_exact(const std::vector<float>& w);
/// The number of values smooth_rows_sparse(a, w) stores, or, once the rows counted reach
/// `limit`, their count so far (at least limit).
std::uint64_t row_pass_values(const CsrMatrix& a, const std::vector<float>& w,
                              std::uint64_t limit = UINT64_MAX);
/// The row pass of gaussian_smooth(csr_to_dense(a), w), bit for bit, computed only where a
/// non-zero entry of the row lies within the window. Requires finite weights and a.ncols > 0.
RunMatrix smooth_rows_sparse(const CsrMatrix& a, const std::vector<float>& w);
/// The column pass of gaussian_smooth over t, bit for bit, computed only where a run of a
/// row within the window lies. Requires finite weights and t.nrows > 0.
RunMatrix smooth_columns_sparse(const RunMatrix& t, const std::vector<float>& w);

/// Row-normalised transition matrix of s. Modifies s in place: its diagonal becomes 0.
/// A row summing to 0.0 becomes the single self-loop (i, i) = 1.0.
CsrMatrix build_transition_matrix(DenseMatrix& s);
/// build_transition_matrix of the dense form of s, bit for bit, without forming it.
CsrMatrix build_transition_matrix(const CsrMatrix& s);
/// build_transition_matrix of the dense form of s, bit for bit, without forming it.
CsrMatrix build_transition_matrix(const RunMatrix& s);

/// The transition matrix of a (without its diagonal) smoothed with pad and std, as the dense
/// stages csr_to_dense, gaussian_smooth (skipped for pad <= 0) and build_transition_matrix
/// compute it, bit for bit. Without forming an n x n matrix when the window's weights are
/// finite, unless the matrix is small (at most 2^26 elements) and the row pass fills a
/// twelfth of it or more; the dense stages otherwise. Fails as they do.
CsrMatrix smoothed_transition_matrix(const CsrMatrix& a, std::int32_t pad, float std);

/// q <- q + q^T. Modifies q in place.
void symmetrize_dense(DenseMatrix& q);
/// q[i][j] <- (dinv[i] * dinv[j]) * q[i][j], dinv = 1 / sqrt(column sums) (1 for a zero sum).
/// Modifies q in place.
void normalize_degree_dense(DenseMatrix& q);
/// Appends the non-zero q[i][j] with i <= j <= limit(i) (within dist_bins of the diagonal
/// when 0 < dist_bins < n, else the whole upper triangle), row-major.
void collect_upper_dense(const DenseMatrix& q, std::int32_t dist_bins, Triplets& out);
/// The triplets collect_upper_dense would append after normalize_degree_dense(q), without
/// writing q: only the collected elements are scaled.
void collect_normalized_upper_dense(const DenseMatrix& q, std::int32_t dist_bins, Triplets& out);

/// band(q + q^T), written over q's buffer (slots outside the matrix cleared); consumes q.
BandMatrix symmetrize_band(BandMatrix&& q);
/// The degree normalisation of normalize_degree_dense over the band. Modifies s in place.
void normalize_degree_band(BandMatrix& s);
/// Appends the non-zero s[i][j] with i <= j <= min(i + h, n - 1), row-major.
void collect_upper_band(const BandMatrix& s, Triplets& out);
/// The triplets collect_upper_band would append after normalize_degree_band(s); consumes s,
/// whose memory is given back block by block as the triplets are written.
void collect_normalized_upper_band(BandMatrix&& s, Triplets& out);

/// True when the imputation of an n x n matrix with `options` runs one of its documented
/// parallel loops: the smoothing passes (pad > 0 and std > 0 or NaN) or the walk iterations.
/// Only then may its other stages use the process-wide pool.
bool imputation_runs_parallel_loop(std::uint64_t n, const ImputeOptions& options) noexcept;

/// The whole pipeline for one chromosome: the first min(len) triplets of an n x n matrix in,
/// the imputed upper-triangle entries near the diagonal out. Touches no Python object, and
/// builds no pool unless imputation_runs_parallel_loop.
Triplets impute_chromosome(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> cols,
                           std::span<const float> vals, std::uint64_t n,
                           const ImputeOptions& options);

}  // namespace rwr
