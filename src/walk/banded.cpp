// The random walk with restart confined to a diagonal band of the transition matrix.
#include <cstdint>
#include <utility>

#include "walk/walk.hpp"

namespace rwr {

BandMatrix random_walk_banded(const CsrMatrix& p, std::uint64_t h, float rp, float tol,
                              std::uint64_t n_iter) {
  BandMatrix q = csr_to_band(p, h);
  if (rp == 1.0f) return q;
  const float omr = 1.0f - rp;
  const std::size_t w = q.width();
  const std::size_t count = q.data.size;
  // The iterates take turns in two band buffers; each iteration writes every slot of the
  // next one, the slots outside the matrix included.
  BandMatrix next;
  if (n_iter > 0) next = BandMatrix(p.nrows, h);
  const StoredRestart restart{p, true, h};
  for (std::uint64_t iter = 0; iter < n_iter; ++iter) {
    const float* from = q.data.data();
    // Product: slots [kb, ke) of row i of next gather Q's row m times P(i, m), the terms of
    // each element in P's storage order, over the columns where the bands of rows i and m
    // overlap. Restart and measure follow each item's product at once, their block sums in
    // a fixed order, so the stopping step does not depend on the thread count.
    const float diff = walk_step(
        next.data.data(), from, count, w, omr, rp,
        [&](std::size_t row, std::size_t kb, std::size_t ke, float* out) {
          band_row_segment(p, row, h, from, kb, ke, out);
        },
        restart);
    std::swap(q, next);
    if (tol > diff) break;
  }
  return q;
}

}  // namespace rwr
