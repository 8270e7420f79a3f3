// The random walk with restart, its element-wise restart step and Frobenius measure, and
// the collection of a dense result's non-zero entries.
#include "walk.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "../pool/failure.hpp"
#include "../pool/pool.hpp"

namespace rwr {
namespace {

// r and p are distinct matrices; restrict lets the block vectorise, and with contraction
// off each element is still omr * r, rp * p, then their sum, each rounded to 32 bits.
void restart_block(float* __restrict r, const float* __restrict p, std::size_t count, float omr,
                   float rp) {
  for (std::size_t e = 0; e < count; ++e) r[e] = omr * r[e] + rp * p[e];
}

double squared_diff_block(const float* a, const float* b, std::size_t count) {
  double sum = 0.0;
  for (std::size_t e = 0; e < count; ++e) {
    const double d = static_cast<double>(a[e]) - static_cast<double>(b[e]);
    sum += d * d;
  }
  return sum;
}

}  // namespace

float frobenius_diff(const float* a, const float* b, std::size_t count) {
  // Each block's partial sum is stored by the one item that computes it and the partials
  // are added here in block order, so the grouping of the 64-bit additions, and with it the
  // walk's stopping step, is fixed by the size alone and not by how the pool split the
  // blocks among its threads.
  const std::size_t blocks = count / kBlockElements + (count % kBlockElements != 0);
  std::vector<double> partial(blocks);
  parallel_chunks(count, kBlockElements, [&](std::size_t i, std::size_t begin, std::size_t end) {
    partial[i] = squared_diff_block(a + begin, b + begin, end - begin);
  });
  double total = 0.0;
  for (const double s : partial) total += s;
  return static_cast<float>(std::sqrt(total));
}

float frobenius_diff_dense(const DenseMatrix& a, const DenseMatrix& b) {
  return frobenius_diff(a.data(), b.data(), std::min(a.size(), b.size()));
}

void restart_step(float* r, const float* p, std::size_t count, float omr, float rp) {
  parallel_chunks(count, kBlockElements, [&](std::size_t, std::size_t begin, std::size_t end) {
    restart_block(r + begin, p + begin, end - begin, omr, rp);
  });
}

DenseMatrix random_walk_cpu(const CsrMatrix& a, float rp, float tol, std::uint64_t n_iter) {
  DenseMatrix p = csr_to_dense(a);
  if (rp == 1.0f) return p;
  const float omr = 1.0f - rp;
  DenseMatrix q = clone(p);
  for (std::uint64_t it = 0; it < n_iter; ++it) {
    DenseMatrix r = spmm(a, q);
    restart_step(r.data(), p.data(), r.size(), omr, rp);
    const float delta = frobenius_diff_dense(q, r);
    q = std::move(r);
    // Written as tol > delta so that a NaN on either side keeps iterating.
    if (tol > delta) break;
  }
  return q;
}

Triplets collect_nonzero(const DenseMatrix& w) {
  Triplets out;
  for (std::size_t i = 0; i < w.nrows; ++i) {
    const float* row = w.row(i);
    for (std::size_t j = 0; j < w.ncols; ++j) {
      // -0.0 compares equal to 0.0 and is skipped; NaN compares unequal and is kept.
      if (row[j] != 0.0f) out.push(i, j, row[j]);
    }
  }
  return out;
}

}  // namespace rwr
