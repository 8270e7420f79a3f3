// The random walk with restart confined to a diagonal band of the transition matrix.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/failure.hpp"
#include "walk/walk.hpp"

namespace rwr {

BandMatrix random_walk_banded(const CsrMatrix& p, std::uint64_t h, float rp, float tol,
                              std::uint64_t n_iter) {
  BandMatrix b0 = csr_to_band(p, h);
  if (rp == 1.0f) return b0;
  const float omr = 1.0f - rp;
  BandMatrix q = clone(b0);

  const std::size_t w = b0.width();
  const std::size_t count = b0.data.size;
  const std::int64_t n = static_cast<std::int64_t>(p.nrows);
  const std::int64_t hw = static_cast<std::int64_t>(h);
  const std::uint64_t reach = 2 * h;

  for (std::uint64_t iter = 0; iter < n_iter; ++iter) {
    BandMatrix next(p.nrows, h);
    const float* from = q.data.data();
    // Product: slots [kb, ke) of row i of next gather Q's row m times P(i, m), the terms of
    // each element in P's storage order, over the columns where the bands of rows i and m
    // overlap. They overlap exactly when |m - i| <= 2h, so the sorted row of P is entered at
    // column i - 2h and left after column i + 2h; the entries outside add nothing. Slot k of
    // row i is column i - h + k, and column j of row m is slot j - m + h.
    const auto product = [&](std::size_t row, std::size_t kb, std::size_t ke, float* out) {
      const std::int64_t i = static_cast<std::int64_t>(row);
      const std::int64_t first = i - hw + static_cast<std::int64_t>(kb);
      const std::int64_t last = i - hw + static_cast<std::int64_t>(ke) - 1;
      const auto cols = p.indices.begin();
      std::size_t e = static_cast<std::size_t>(
          std::lower_bound(cols + static_cast<std::ptrdiff_t>(p.indptr[row]),
                           cols + static_cast<std::ptrdiff_t>(p.indptr[row + 1]),
                           row > reach ? row - reach : 0) -
          cols);
      for (; e < p.indptr[row + 1] && p.indices[e] <= row + reach; ++e) {
        const std::int64_t m = static_cast<std::int64_t>(p.indices[e]);
        const std::int64_t lo = std::max({std::int64_t{0}, i - hw, m - hw, first});
        const std::int64_t hi = std::min({n - 1, i + hw, m + hw, last});
        if (lo > hi) continue;
        const float* src = from + static_cast<std::size_t>(m) * w +
                           static_cast<std::size_t>(lo - m + hw);
        add_scaled(out + (lo - first), src, static_cast<std::size_t>(hi - lo + 1), p.data[e]);
      }
    };
    // Restart and measure follow each item's product at once, their block sums in a fixed
    // order, so the stopping step does not depend on the thread count.
    const float diff =
        walk_step(next.data.data(), from, b0.data.data(), count, w, omr, rp, product);
    q = std::move(next);
    if (tol > diff) break;
  }
  return q;
}

}  // namespace rwr
