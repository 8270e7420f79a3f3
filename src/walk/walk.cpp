// The random walk with restart: the fused iteration step shared with the banded walk, the
// element-wise restart step and Frobenius measure, and the collection of a dense result's
// non-zero entries.
#include "walk/walk.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "base/memory.hpp"
#include "pool/pool.hpp"

namespace rwr {
namespace {

// Output columns per tile of the walk steps, one register block of the product kernels: the
// tile of q's rows that a group of output rows reads (a few hundred distinct rows of a
// smoothed contact map) stays in the second-level cache while the rows of the group are
// computed, instead of every output row streaming its own copy of q's rows from memory.
// Tiling keeps each element's sum unchanged.
constexpr std::size_t kTileColumns = 128;
// Matrices narrower than this take the product row by row.
constexpr std::size_t kMinGroupedColumns = 64;
// Floats to which the dense walk's iterates round their rows: each row then starts on a cache
// line, and a block of q's row that the product reads spans whole lines only (a fifth fewer
// than a 64-column block across line boundaries); with the 128-column passes of pairs, the
// product of a 100 kb map alone, run on every CPU side by side, took a sixth less time.
// Elements past column n - 1 are never read or written.
constexpr std::size_t kRowAlign = 16;
// Columns per tile of the fused (banded) step: a band row's product searches its row of P
// once per tile, so wider tiles than one register block pay for it better; the rows of q
// that neighbouring band rows read overlap in all but a few of theirs.
constexpr std::size_t kBandTileColumns = 256;
// Work items per pool thread at least, so that uneven items still even out.
constexpr std::size_t kItemsPerThread = 4;

// Elements whose squared differences are staged at a time by the measure.
constexpr std::size_t kStage = 256;

// The walk's element-wise loops are compiled once for each instruction set the product kernels
// may use, and run on the one they use now: with contraction off and nothing reassociated,
// each element gets the same operations in the same order at every vector width. Body::run
// is inlined into each copy, whose target widens its vectors.
template <class Body, class... Args>
[[gnu::target("avx512f")]] void run_avx512(Args... args) {
  Body::run(args...);
}

template <class Body, class... Args>
[[gnu::target("avx2")]] void run_avx2(Args... args) {
  Body::run(args...);
}

template <class Body, class... Args>
void run_widest(Args... args) {
  switch (kernel_isa()) {
    case KernelIsa::kAvx512:
      return run_avx512<Body, Args...>(args...);
    case KernelIsa::kAvx2:
      return run_avx2<Body, Args...>(args...);
    case KernelIsa::kBaseline:
      break;
  }
  Body::run(args...);
}

// r and p are distinct matrices; restrict lets the block vectorise, and with contraction
// off each element is still omr * r, rp * p, then their sum, each rounded to 32 bits.
struct RestartBlock {
  [[gnu::always_inline]] static void run(float* __restrict r, const float* __restrict p,
                                         std::size_t count, float omr, float rp) {
    for (std::size_t e = 0; e < count; ++e) r[e] = omr * r[e] + rp * p[e];
  }
};

void restart_block(float* r, const float* p, std::size_t count, float omr, float rp) {
  run_widest<RestartBlock>(r, p, count, omr, rp);
}

// The restart step from a product: r[e] = omr * product[e] + rp * p[e].
struct RestartProduct {
  [[gnu::always_inline]] static void run(float* __restrict r, const float* __restrict product,
                                         const float* __restrict p, std::size_t count, float omr,
                                         float rp) {
    for (std::size_t e = 0; e < count; ++e) r[e] = omr * product[e] + rp * p[e];
  }
};

void restart_product(float* r, const float* product, const float* p, std::size_t count, float omr,
                     float rp) {
  run_widest<RestartProduct>(r, product, p, count, omr, rp);
}

// The restart step of the elements whose P value is not stored, so +0.0: r[e] = omr *
// product[e] + zero_term, where zero_term = rp * +0.0 is the same for every one of them.
struct RestartUnstored {
  [[gnu::always_inline]] static void run(float* __restrict r, const float* __restrict product,
                                         std::size_t count, float omr, float zero_term) {
    for (std::size_t e = 0; e < count; ++e) r[e] = omr * product[e] + zero_term;
  }
};

void restart_unstored(float* r, const float* product, std::size_t count, float omr,
                      float zero_term) {
  run_widest<RestartUnstored>(r, product, count, omr, zero_term);
}

// The stored entries of row i of P whose slots fall in [lo, hi), and the slot of entry e.
struct StoredRange {
  std::size_t begin;
  std::size_t end;
  std::int64_t slot_shift;  // slot = column + slot_shift
};

StoredRange stored_in(const StoredRestart& restart, std::size_t i, std::size_t lo, std::size_t hi) {
  const CsrMatrix& p = restart.p;
  // Slot k of row i is column k, or column i - h + k in band storage.
  const std::int64_t shift =
      restart.banded ? static_cast<std::int64_t>(restart.half_width) - static_cast<std::int64_t>(i)
                     : 0;
  const std::int64_t col_lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(lo) - shift);
  const std::int64_t col_hi = static_cast<std::int64_t>(hi) - shift;
  const auto cols = p.indices.begin();
  const auto first = cols + static_cast<std::ptrdiff_t>(p.indptr[i]);
  const auto last = cols + static_cast<std::ptrdiff_t>(p.indptr[i + 1]);
  if (col_hi <= col_lo) return {0, 0, shift};
  const auto b = std::lower_bound(first, last, static_cast<std::uint64_t>(col_lo));
  const auto e = std::lower_bound(b, last, static_cast<std::uint64_t>(col_hi));
  return {static_cast<std::size_t>(b - cols), static_cast<std::size_t>(e - cols), shift};
}

// Two matrices of rows of row_len elements, `stride` floats apart, seen as their row_len-wide
// elements in row order: the measure's elements. One row of `count` elements is an array.
struct Elements {
  const float* a;
  const float* b;
  std::size_t row_len;
  std::size_t stride;
};

// The squares of the differences of elements [start, start + valid), widened to double, into
// sq; a run that spans rows is taken row piece by row piece.
[[gnu::always_inline]] inline void stage_squares(const Elements& v, std::size_t start,
                                                 std::size_t valid, double* sq) {
  if (valid == 0) return;
  std::size_t row = start / v.row_len;
  std::size_t col = start % v.row_len;
  for (std::size_t t = 0; t < valid; ++row, col = 0) {
    const std::size_t len = std::min(valid - t, v.row_len - col);
    const float* x = v.a + row * v.stride + col;
    const float* y = v.b + row * v.stride + col;
    for (std::size_t u = 0; u < len; ++u) {
      const double d = static_cast<double>(x[u]) - static_cast<double>(y[u]);
      sq[t + u] = d * d;
    }
    t += len;
  }
}

// The partial sums of K consecutive blocks of a - b from element `first` on, count elements
// in all: the first K - 1 blocks full, the last one of the rest. Each block's sum is still one
// chain of additions in element order; the K chains are independent, so the processor overlaps
// their additions instead of waiting out each one's latency (a single chain is bound by it, which
// made the measure a tenth of a walk iteration). The squares are computed vectorised into a staging
// buffer first. The last block's chain runs past its elements on squares of +0.0, which
// leave a sum of squares (+0.0, positive, infinite or NaN) as it is.
template <std::size_t K>
struct SquaredDiffChains {
  [[gnu::always_inline]] static void run(const Elements& v, std::size_t first, std::size_t count,
                                         double* partial) {
    double s[K] = {};
    double sq[K][kStage];
    const std::size_t length = std::min(count, kBlockElements);
    for (std::size_t o = 0; o < length; o += kStage) {
      for (std::size_t c = 0; c < K; ++c) {
        const std::size_t start = c * kBlockElements + o;
        const std::size_t valid = start < count ? std::min(kStage, count - start) : 0;
        stage_squares(v, first + start, valid, sq[c]);
        for (std::size_t t = valid; t < kStage; ++t) sq[c][t] = 0.0;
      }
      for (std::size_t t = 0; t < kStage; ++t) {
        for (std::size_t c = 0; c < K; ++c) s[c] += sq[c][t];
      }
    }
    for (std::size_t c = 0; c < K; ++c) partial[c] = s[c];
  }
};

template <std::size_t K>
void squared_diff_chains(const Elements& v, std::size_t first, std::size_t count, double* partial) {
  run_widest<SquaredDiffChains<K>, const Elements&, std::size_t, std::size_t, double*>(
      v, first, count, partial);
}

// Blocks whose chains run side by side: enough to keep both of a core's adders busy.
constexpr std::size_t kChains = 8;

// squared_diff_chains<K> by its number of blocks, K = 1 ... kChains.
using ChainsFunction = void (*)(const Elements&, std::size_t, std::size_t, double*);
constexpr ChainsFunction kChainsOf[kChains] = {
    squared_diff_chains<1>, squared_diff_chains<2>, squared_diff_chains<3>, squared_diff_chains<4>,
    squared_diff_chains<5>, squared_diff_chains<6>, squared_diff_chains<7>, squared_diff_chains<8>};

// The partials are added in block order, so the grouping of the 64-bit additions, and with
// it the walk's stopping step, is fixed by the size alone and not by how the pool split the
// blocks among its threads.
double total_sum(const std::vector<double>& partial) {
  double total = 0.0;
  for (const double s : partial) total += s;
  return total;
}

float total_norm(const std::vector<double>& partial) {
  return static_cast<float>(std::sqrt(total_sum(partial)));
}

// The partial sums of the blocks of elements [begin, end) of a - b; begin is a block start,
// end a block end or the end of the run.
void block_partials(const Elements& v, std::size_t begin, std::size_t end, double* partial) {
  const std::size_t span = kChains * kBlockElements;
  for (std::size_t e = begin; e < end; e += span) {
    const std::size_t count = std::min(span, end - e);
    kChainsOf[ceil_div(count, kBlockElements) - 1](v, e, count, partial + e / kBlockElements);
  }
}

// The sum of the squared differences of v's first count elements.
double squared_diff_elements(const Elements& v, std::size_t count) {
  // Each block's partial sum is stored by the one item that computes it.
  std::vector<double> partial(ceil_div(count, kBlockElements));
  parallel_chunks(
      count, kChains * kBlockElements,
      [&](std::size_t, std::size_t begin, std::size_t end) {
        block_partials(v, begin, end, partial.data());
      },
      count);
  return total_sum(partial);
}

}  // namespace

double squared_diff_sum(const float* a, const float* b, std::size_t count) {
  return squared_diff_elements({a, b, count, count}, count);
}

float frobenius_diff(const float* a, const float* b, std::size_t count) {
  return static_cast<float>(std::sqrt(squared_diff_sum(a, b, count)));
}

float frobenius_diff_dense(const DenseMatrix& a, const DenseMatrix& b) {
  return frobenius_diff(a.data(), b.data(), std::min(a.size(), b.size()));
}

void restart_step(float* r, const float* p, std::size_t count, float omr, float rp) {
  parallel_chunks(
      count, kBlockElements,
      [&](std::size_t, std::size_t begin, std::size_t end) {
        restart_block(r + begin, p + begin, end - begin, omr, rp);
      },
      count);
}

namespace {

// The product of one row segment [lo, hi) of next, through a scratch tile, and its restart
// step: next gets every element with the term of an unstored P value, then the elements of
// P's stored entries again with their own term, both from the product kept in the tile. The
// restart term rp * P(e) of an element whose P value is not stored is rp * +0.0 for every
// such element, whatever rp is (a NaN or an infinite rp gives the same NaN for all of them),
// so it is computed once, as zero_term. next is only written, never read, so each page of
// the first iteration's fresh buffer costs one fault, on that write (a first read would map
// the shared zero page and the write after it fault again); later iterations reuse the
// mapped pages.
struct SegmentStep {
  float* next;
  std::size_t row_len;
  float omr;
  float rp;
  float zero_term;
  RowProduct product;
  const StoredRestart& restart;

  void operator()(std::size_t row, std::size_t lo, std::size_t hi) const {
    float scratch[kBandTileColumns];
    product(row, lo, hi, scratch);
    float* to = next + row * row_len;
    restart_unstored(to + lo, scratch, hi - lo, omr, zero_term);
    const StoredRange stored = stored_in(restart, row, lo, hi);
    const float* values = restart.p.data.data();
    const std::uint64_t* columns = restart.p.indices.data();
    for (std::size_t e = stored.begin; e < stored.end; ++e) {
      const std::size_t slot =
          static_cast<std::size_t>(static_cast<std::int64_t>(columns[e]) + stored.slot_shift);
      to[slot] = omr * scratch[slot - lo] + rp * values[e];
    }
  }
};

// Work items at least: kItemsPerThread per pool thread.
std::size_t min_items() { return std::max<std::size_t>(global_pool_size(), 1) * kItemsPerThread; }

}  // namespace

// One item covers whole 8192-element blocks, so that it can take their measure as soon as
// its own elements are final; its first and last rows may be partial. Within the item the
// rows are computed tile by tile of kBandTileColumns columns, so the tile of q's rows that
// neighbouring output rows read is shared while it is in the cache.
float walk_step(float* next, const float* prev, std::size_t count, std::size_t row_len, float omr,
                float rp, RowProduct product, const StoredRestart& restart) {
  RWR_CHECK(row_len != 0, "chunk_size must not be zero");
  const std::size_t blocks = ceil_div(count, kBlockElements);
  const std::size_t per_item = std::max<std::size_t>(1, blocks / min_items());
  std::vector<double> partial(blocks);
  const SegmentStep step{next, row_len, omr, rp, rp * 0.0f, product, restart};
  parallel_chunks(
      count, per_item * kBlockElements,
      [&](std::size_t, std::size_t begin, std::size_t end) {
        const std::size_t first = begin / row_len;
        const std::size_t last = (end - 1) / row_len;
        for (std::size_t t0 = 0; t0 < row_len; t0 += kBandTileColumns) {
          for (std::size_t row = first; row <= last; ++row) {
            const std::size_t base = row * row_len;
            const std::size_t lo = std::max(t0, row == first ? begin - base : 0);
            const std::size_t hi =
                std::min(t0 + kBandTileColumns, row == last ? end - base : row_len);
            if (lo < hi) step(row, lo, hi);
          }
        }
        block_partials({prev, next, count, count}, begin, end, partial.data());
      },
      // Each row's product and restart, and the measure.
      loop_work(restart.p.nnz() + count / row_len, row_len));
  return total_norm(partial);
}

namespace {

// The sum of the squared differences of two n x n iterates whose rows are ld floats apart,
// with squared_diff_sum's blocks of their n * n elements in row order.
double iterate_diff(const float* prev, const float* next, std::size_t n, std::size_t ld) {
  return squared_diff_elements({prev, next, n, ld}, n * n);
}

// The restart step of group g's R rows over tile [t0, t1) from their product: the rows of P
// over the tile are laid out in p from the group's weights, every unstored element +0.0, so
// that it gets rp * +0.0 as the walk's other steps give it; out is the group's first row. R is
// a constant, so that the layout's inner loop unrolls into R stores per union column.
template <std::size_t R>
void group_restart(const RowGroups& groups, std::size_t g, std::size_t t0, std::size_t t1,
                   const float (&product)[4][kGroupBlockColumns], float (&p)[4][kGroupBlockColumns],
                   float* out, std::size_t ld, float omr, float rp) {
  std::fill(&p[0][0], &p[0][0] + R * kGroupBlockColumns, 0.0f);
  const auto [first, last] = groups.slots_in(g, t0, t1);
  const float* weights = groups.weights.data();
  const std::uint32_t* columns = groups.columns.data();
  for (std::size_t u = first; u < last; ++u) {
    for (std::size_t r = 0; r < R; ++r) p[r][columns[u] - t0] = weights[u * R + r];
  }
  for (std::size_t r = 0; r < R; ++r) {
    restart_product(out + r * ld + t0, product[r], p[r], t1 - t0, omr, rp);
  }
}

// One iteration of the dense walk, as walk_step computes it, over iterates whose rows are ld
// floats apart, returning the sum of the squared differences (the measure is its square
// root). The work items are tiles of columns over ranges of rows, so that each tile of q's
// rows is read from memory about once per item; the measure is a separate pass. With groups
// (q all finite), the product runs group by group.
double dense_step(float* next, const float* prev, std::size_t ld, const CsrMatrix& a,
                  const RowGroups* groups, float omr, float rp, const StoredRestart& restart) {
  const std::size_t n = to_size(a.nrows);
  const std::size_t tiles = ceil_div(n, kTileColumns);
  const std::size_t parts =
      std::clamp<std::size_t>(ceil_div(min_items(), tiles), 1, std::max<std::size_t>(n, 1));
  // Row ranges start on a group's first row.
  const std::size_t group_rows = groups != nullptr ? groups->rows : 1;
  const std::size_t rows_per_part = ceil_div(ceil_div(n, parts), group_rows) * group_rows;
  const auto row_product = [&](std::size_t row, std::size_t begin, std::size_t end, float* out) {
    spmm_row_segment(a, row, prev, ld, begin, end, out);
  };
  const SegmentStep step{next, ld, omr, rp, rp * 0.0f, row_product, restart};
  static_assert(kTileColumns == kGroupBlockColumns);
  parallel_rows(
      tiles * parts,
      [&](std::size_t item) {
        const std::size_t t0 = (item % tiles) * kTileColumns;
        const std::size_t t1 = std::min(t0 + kTileColumns, n);
        const std::size_t r0 = (item / tiles) * rows_per_part;
        const std::size_t r1 = std::min(r0 + rows_per_part, n);
        std::size_t row = r0;
        if (groups != nullptr) {
          float product[4][kGroupBlockColumns];
          float p[4][kGroupBlockColumns];
          for (; row + group_rows <= r1; row += group_rows) {
            const std::size_t g = row / group_rows;
            spmm_group_block(*groups, g, prev, ld, t0, t1 - t0, product[0], kGroupBlockColumns);
            if (group_rows == 4) {
              group_restart<4>(*groups, g, t0, t1, product, p, next + row * ld, ld, omr, rp);
            } else {
              group_restart<2>(*groups, g, t0, t1, product, p, next + row * ld, ld, omr, rp);
            }
          }
        }
        for (; row < r1; ++row) step(row, t0, t1);
      },
      loop_work(a.nnz() + n, n));
  return iterate_diff(prev, next, n, ld);
}

// Scatter-adds of the first product per multiply-add of the dense product that cost about as
// much: the dense kernels run 8 to 16 lanes wide over tiles of q held in the second-level
// cache, the scatter one element at a time, reading rows of a all over the matrix. On one
// Skylake-SP core the two took the same time at 12.8 (100 kb: 9.3e7 against 1.19e9); at
// 50 kb (6.4e7 against 2.8e9) the scatter took a quarter to a fifth of the time.
constexpr std::uint64_t kScatterCost = 16;

// The first iteration of the dense walk, as dense_step computes it, from prev = dense(a)
// (sparse_first_product(a)): each row's product by spmm_self_row into a row of +0.0, then its
// restart step by SegmentStep, segment by segment.
double self_step(float* next, const float* prev, std::size_t ld, const CsrMatrix& a, float omr,
                 float rp, const StoredRestart& restart) {
  const std::size_t n = to_size(a.nrows);
  const std::size_t rows = std::max<std::size_t>(1, n / min_items());
  parallel_chunks(
      n, rows,
      [&](std::size_t, std::size_t r0, std::size_t r1) {
        std::vector<float> acc(n, 0.0f);
        const auto from_acc = [&](std::size_t, std::size_t lo, std::size_t hi, float* out) {
          std::copy(acc.begin() + static_cast<std::ptrdiff_t>(lo),
                    acc.begin() + static_cast<std::ptrdiff_t>(hi), out);
        };
        const SegmentStep step{next, ld, omr, rp, rp * 0.0f, from_acc, restart};
        for (std::size_t i = r0; i < r1; ++i) {
          spmm_self_row(a, i, acc.data());
          for (std::size_t lo = 0; lo < n; lo += kBandTileColumns) {
            step(i, lo, std::min(lo + kBandTileColumns, n));
          }
          std::fill(acc.begin(), acc.end(), 0.0f);
        }
      },
      // Each row's restart step writes n elements; the scatter-adds are fewer.
      loop_work(n, n));
  return iterate_diff(prev, next, n, ld);
}

// Row stride of the dense walk's iterates for n columns: n rounded up to kRowAlign floats,
// or n itself where that would overflow (the allocation fails then anyway).
std::size_t iterate_stride(std::size_t n) {
  const std::size_t tail = n % kRowAlign;
  return tail == 0 || n > std::numeric_limits<std::size_t>::max() - kRowAlign
             ? n
             : n + (kRowAlign - tail);
}

// The n x n matrix of iterate q (rows ld floats apart), in spare's block, which holds at least
// n * n floats; q itself when its rows are packed already.
DenseMatrix packed(DenseMatrix&& q, DenseMatrix&& spare, std::size_t n, std::size_t ld) {
  if (ld == n) return std::move(q);
  float* to = spare.data();
  const float* from = q.data();
  parallel_rows(
      n, [&](std::size_t row) { std::copy_n(from + row * ld, n, to + row * n); }, loop_work(n, n));
  spare.values.size = n * n;
  spare.nrows = n;
  spare.ncols = n;
  return std::move(spare);
}

// sparse_first_product(a), with `finite` telling whether every value of a is finite.
bool sparse_first_pays(const CsrMatrix& a, bool finite) {
  // Rows that store a sixteenth of their columns on average refer to rows as full: the scatter
  // would not pay, and a coarse map (1 Mb: 99 % full) is not scanned for it.
  if (!finite || a.nrows == 0 || a.nnz() / a.nrows >= a.ncols / kScatterCost) return false;
  std::uint64_t dense_terms = 0;
  if (__builtin_mul_overflow(std::uint64_t{a.nnz()}, a.ncols, &dense_terms)) return false;
  return self_product_terms(a) < dense_terms / kScatterCost && strictly_increasing_rows(a);
}

bool all_finite(const CsrMatrix& a) {
  return std::all_of(a.data.begin(), a.data.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

bool sparse_first_product(const CsrMatrix& a) { return sparse_first_pays(a, all_finite(a)); }

DenseMatrix random_walk_cpu(const CsrMatrix& a, float rp, float tol, std::uint64_t n_iter) {
  if (rp == 1.0f || n_iter == 0) return csr_to_dense(a);
  const std::size_t n = to_size(a.ncols);
  const std::size_t ld = iterate_stride(n);
  DenseMatrix q = csr_to_dense(a, ld);
  const float omr = 1.0f - rp;
  check_spmm_structure(a);
  for (std::size_t i = 0; i < a.nrows; ++i) check_spmm_row(a, i, q.nrows);
  RWR_CHECK(n != 0, "chunk_size must not be zero");
  // The grouped product needs an iterate whose every element is finite. The first one is
  // dense(a); the sum of squared differences of two iterates is finite exactly when both are
  // (a float squared is below 2^256 and there are fewer than 2^64 elements), so each
  // iteration's measure says whether the next iterate may use it.
  const std::optional<RowGroups> groups =
      n >= kMinGroupedColumns ? group_rows(a) : std::optional<RowGroups>{};
  bool finite = all_finite(a);
  const bool self_first = sparse_first_pays(a, finite);
  // The two iterates take turns in two buffers: each iteration writes every element of the
  // next one over its predecessor's predecessor, so the second buffer starts unwritten.
  DenseMatrix r;
  r.values = uninitialized_floats(q.size());
  r.nrows = q.nrows;
  r.ncols = q.ncols;
  const StoredRestart restart{a, false, 0};
  for (std::uint64_t it = 0; it < n_iter; ++it) {
    // Each iteration is R = spmm(a, Q), its restart step and the measure of Q - R; every
    // element of R gets the same operations in the same order.
    const double total = it == 0 && self_first
                             ? self_step(r.data(), q.data(), ld, a, omr, rp, restart)
                             : dense_step(r.data(), q.data(), ld, a,
                                          groups && finite ? &*groups : nullptr, omr, rp, restart);
    const float delta = static_cast<float>(std::sqrt(total));
    finite = std::isfinite(total);
    std::swap(q, r);
    // Written as tol > delta so that a NaN on either side keeps iterating.
    if (tol > delta) break;
  }
  return packed(std::move(q), std::move(r), n, ld);
}

}  // namespace rwr
