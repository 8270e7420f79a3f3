// Random walk with restart over a sparse matrix, dense or confined to a band, and its
// Frobenius convergence measure.
#pragma once

#include <cstdint>
#include <span>

#include "pool/pool.hpp"
#include "sparse/matrix.hpp"

namespace rwr {

/// Elements per block of the element-wise walk loops and of the convergence measure: one
/// partial sum per block, added in block order.
inline constexpr std::size_t kBlockElements = 8192;

/// Iterates Q <- (1 - rp) * (a * Q) + rp * P from Q = P = dense(a), at most n_iter times,
/// stopping after the first iterate with tol > its distance to its predecessor. rp == 1
/// returns P at once. a is read only. Throws InternalError "chunk_size must not be zero"
/// for an empty matrix that must iterate.
DenseMatrix random_walk_cpu(const CsrMatrix& a, float rp, float tol, std::uint64_t n_iter);

/// True when random_walk_cpu over an n x n matrix with these arguments runs a parallel loop
/// (it iterates); the same rule holds for random_walk_banded.
constexpr bool walk_runs_parallel_loop(std::uint64_t n, float rp, std::uint64_t n_iter) noexcept {
  return n > 0 && rp != 1.0f && n_iter > 0;
}

/// True when random_walk_cpu computes its first product, from dense(a), by spmm_self_row: every
/// value of a is finite, its rows have strictly increasing columns, and the scatter-adds are
/// few enough to cost less than the dense product (a smoothed contact map at 50 kb or finer,
/// which stores a few percent of its elements). The result is the same bit for bit either way.
bool sparse_first_product(const CsrMatrix& a);

/// Sum of the squared differences of two equally sized flat runs, in 64 bits: the partial
/// sum of each 8192-element block, one addition after another in element order, then the
/// partials added in block order, so the value does not depend on the number of threads.
double squared_diff_sum(const float* a, const float* b, std::size_t count);

/// Frobenius norm of the difference of two equally sized flat runs, as a 32-bit float: the
/// square root of squared_diff_sum.
float frobenius_diff(const float* a, const float* b, std::size_t count);

/// frobenius_diff over the flat runs of a and b (the shorter length if they differ).
float frobenius_diff_dense(const DenseMatrix& a, const DenseMatrix& b);

/// Restart step over flat runs: r[e] = omr * r[e] + rp * p[e], each product and the sum
/// rounded to 32 bits, in 8192-element blocks on the pool. Modifies r in place.
void restart_step(float* r, const float* p, std::size_t count, float omr, float rp);

/// Writes the product for columns [begin, end) of one row of a walk iterate into every
/// element of out[0, end - begin).
using RowProduct =
    FunctionRef<void(std::size_t row, std::size_t begin, std::size_t end, float* out)>;

/// The restart term's source: the stored entries of p, the matrix P of the walk. Slot s of
/// row i of an iterate is column s, or column i - h + s in band storage of half-width h;
/// every slot without a stored entry holds P = +0.0.
struct StoredRestart {
  const CsrMatrix& p;
  bool banded;
  std::uint64_t half_width;
};

/// One walk iteration over a flat run of `count` elements in rows of `row_len`: for every row
/// segment, next[e] = omr * product[e] + rp * P[e] with product() as above and P as given by
/// restart; returns frobenius_diff(prev, next, count), with the same block partials. Every
/// element of next is written. Throws InternalError "chunk_size must not be zero" for
/// row_len 0.
float walk_step(float* next, const float* prev, std::size_t count, std::size_t row_len, float omr,
                float rp, RowProduct product, const StoredRestart& restart);

/// The random walk with restart confined to the band of half-width h: at most n_iter
/// products, each restricted to band(P) storage, with the stopping rule of random_walk_cpu.
/// p is read only.
BandMatrix random_walk_banded(const CsrMatrix& p, std::uint64_t h, float rp, float tol,
                              std::uint64_t n_iter);

/// Every element of w that is not equal to 0.0, in row-major order.
Triplets collect_nonzero(const DenseMatrix& w);

}  // namespace rwr
