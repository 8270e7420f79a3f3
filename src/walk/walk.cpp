// The random walk with restart: the fused iteration step shared with the banded walk, the
// element-wise restart step and Frobenius measure, and the collection of a dense result's
// non-zero entries.
#include "walk/walk.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "base/memory.hpp"
#include "pool/pool.hpp"

namespace rwr {
namespace {

// Output columns per tile of the fused step: the tile of q's rows that a group of output
// rows reads (a few hundred distinct rows of a smoothed contact map) stays in the
// second-level cache while the rows of the group are computed, instead of every output row
// streaming its own copy of q's rows from memory. Tiling keeps each element's sum unchanged.
constexpr std::size_t kTileColumns = 256;
// Output rows per work item of the fused step, as many as the pool's size allows: the rows
// of one item share its tiles of q.
constexpr std::size_t kRowsPerItem = 32;
// Work items per pool thread at least, so that uneven items still even out.
constexpr std::size_t kItemsPerThread = 4;
// Elements whose squared differences are staged at a time by the four-block measure.
constexpr std::size_t kStage = 256;

// r and p are distinct matrices; restrict lets the block vectorise, and with contraction
// off each element is still omr * r, rp * p, then their sum, each rounded to 32 bits.
void restart_block(float* __restrict r, const float* __restrict p, std::size_t count, float omr,
                   float rp) {
  for (std::size_t e = 0; e < count; ++e) r[e] = omr * r[e] + rp * p[e];
}

// The restart step from a separate product: r[e] = omr * product[e] + rp * p[e].
void restart_into(float* __restrict r, const float* __restrict product, const float* __restrict p,
                  std::size_t count, float omr, float rp) {
  for (std::size_t e = 0; e < count; ++e) r[e] = omr * product[e] + rp * p[e];
}

double squared_diff_block(const float* a, const float* b, std::size_t count) {
  double sum = 0.0;
  for (std::size_t e = 0; e < count; ++e) {
    const double d = static_cast<double>(a[e]) - static_cast<double>(b[e]);
    sum += d * d;
  }
  return sum;
}

// squared_diff_block of four consecutive full blocks at once. Each block's sum is still one
// chain of additions in element order; the four chains are independent, so the processor
// overlaps their additions instead of waiting out each one's latency (a single chain is
// bound by it, which made the measure a tenth of a walk iteration). The squares themselves
// are computed vectorised into a small staging buffer first.
void squared_diff_4_blocks(const float* a, const float* b, double* partial) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  double sq[4][kStage];
  for (std::size_t o = 0; o < kBlockElements; o += kStage) {
    for (std::size_t c = 0; c < 4; ++c) {
      const float* x = a + c * kBlockElements + o;
      const float* y = b + c * kBlockElements + o;
      for (std::size_t t = 0; t < kStage; ++t) {
        const double d = static_cast<double>(x[t]) - static_cast<double>(y[t]);
        sq[c][t] = d * d;
      }
    }
    for (std::size_t t = 0; t < kStage; ++t) {
      s0 += sq[0][t];
      s1 += sq[1][t];
      s2 += sq[2][t];
      s3 += sq[3][t];
    }
  }
  partial[0] = s0;
  partial[1] = s1;
  partial[2] = s2;
  partial[3] = s3;
}

// The partial sums of the blocks of elements [begin, end) of a - b; begin is a block start,
// end a block end or the end of the run.
void block_partials(const float* a, const float* b, std::size_t begin, std::size_t end,
                    double* partial) {
  std::size_t block = begin / kBlockElements;
  std::size_t e = begin;
  for (; end - e >= 4 * kBlockElements; e += 4 * kBlockElements, block += 4) {
    squared_diff_4_blocks(a + e, b + e, partial + block);
  }
  for (; e < end; e += kBlockElements, ++block) {
    partial[block] = squared_diff_block(a + e, b + e, std::min(kBlockElements, end - e));
  }
}

// The partials are added in block order, so the grouping of the 64-bit additions, and with
// it the walk's stopping step, is fixed by the size alone and not by how the pool split the
// blocks among its threads.
float total_norm(const std::vector<double>& partial) {
  double total = 0.0;
  for (const double s : partial) total += s;
  return static_cast<float>(std::sqrt(total));
}

}  // namespace

float frobenius_diff(const float* a, const float* b, std::size_t count) {
  // Each block's partial sum is stored by the one item that computes it.
  std::vector<double> partial(ceil_div(count, kBlockElements));
  parallel_chunks(count, 4 * kBlockElements,
                  [&](std::size_t, std::size_t begin, std::size_t end) {
                    block_partials(a, b, begin, end, partial.data());
                  });
  return total_norm(partial);
}

float frobenius_diff_dense(const DenseMatrix& a, const DenseMatrix& b) {
  return frobenius_diff(a.data(), b.data(), std::min(a.size(), b.size()));
}

void restart_step(float* r, const float* p, std::size_t count, float omr, float rp) {
  parallel_chunks(count, kBlockElements, [&](std::size_t, std::size_t begin, std::size_t end) {
    restart_block(r + begin, p + begin, end - begin, omr, rp);
  });
}

// One item covers whole 8192-element blocks, so that it can take their measure as soon as
// its own elements are final; its first and last rows may be partial. Within the item the
// rows are computed tile by tile of kTileColumns columns. Each row segment's product goes to
// a zeroed scratch tile first and reaches next only with its restart step: the fresh pages
// of next are then first touched by a write, which costs one page fault, whereas a first
// read maps the shared zero page and the write after it faults a second time (the faults,
// serialised on the page-table lock, dominated the banded walk on many threads).
float walk_step(float* next, const float* prev, const float* restart, std::size_t count,
                std::size_t row_len, float omr, float rp, RowProduct product) {
  RWR_CHECK(row_len != 0, "chunk_size must not be zero");
  const std::size_t blocks = ceil_div(count, kBlockElements);
  const std::size_t threads = std::max<std::size_t>(global_pool_size(), 1);
  std::size_t per_item = std::max<std::size_t>(1, kRowsPerItem * row_len / kBlockElements);
  per_item = std::min(per_item, std::max<std::size_t>(1, blocks / (threads * kItemsPerThread)));
  std::vector<double> partial(blocks);
  parallel_chunks(count, per_item * kBlockElements,
                  [&](std::size_t, std::size_t begin, std::size_t end) {
    const std::size_t first = begin / row_len;
    const std::size_t last = (end - 1) / row_len;
    float scratch[kTileColumns];
    for (std::size_t t0 = 0; t0 < row_len; t0 += kTileColumns) {
      for (std::size_t row = first; row <= last; ++row) {
        const std::size_t base = row * row_len;
        const std::size_t lo = std::max(t0, row == first ? begin - base : 0);
        const std::size_t hi =
            std::min(t0 + kTileColumns, row == last ? end - base : row_len);
        if (lo >= hi) continue;
        std::fill(scratch, scratch + (hi - lo), 0.0f);
        product(row, lo, hi, scratch);
        restart_into(next + base + lo, scratch, restart + base + lo, hi - lo, omr, rp);
      }
    }
    block_partials(prev, next, begin, end, partial.data());
  });
  return total_norm(partial);
}

DenseMatrix random_walk_cpu(const CsrMatrix& a, float rp, float tol, std::uint64_t n_iter) {
  DenseMatrix p = csr_to_dense(a);
  if (rp == 1.0f) return p;
  const float omr = 1.0f - rp;
  DenseMatrix q = clone(p);
  if (n_iter == 0) return q;
  const std::size_t n = to_size(q.ncols);
  check_spmm_structure(a);
  for (std::size_t i = 0; i < a.nrows; ++i) check_spmm_row(a, i, q.nrows);
  for (std::uint64_t it = 0; it < n_iter; ++it) {
    // Each iteration is R = spmm(a, Q), its restart step and the measure of Q - R, in one
    // pass over R; every element of R gets the same operations in the same order.
    DenseMatrix r(a.nrows, q.ncols);
    const float* from = q.data();
    const float delta = walk_step(
        r.data(), q.data(), p.data(), r.size(), n, omr, rp,
        [&](std::size_t row, std::size_t begin, std::size_t end, float* out) {
          spmm_row_segment(a, row, from, n, begin, end, out);
        });
    q = std::move(r);
    // Written as tol > delta so that a NaN on either side keeps iterating.
    if (tol > delta) break;
  }
  return q;
}

}  // namespace rwr
