// Gaussian smoothing of the densified matrix: the mirrored index, the window and the two
// separable passes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "impute/impute.hpp"
#include "pool/pool.hpp"

namespace rwr {
namespace {

// Columns per block of the row-vector form: the accumulated output block and the rows
// read for it stay in the first-level cache.
constexpr std::size_t kSmoothBlock = 2048;
// Largest window whose source rows the blocked column pass lists on the stack; longer
// windows take the row-vector form.
constexpr std::size_t kMaxBlockedTaps = 64;

// The mirror of reflect_index over 64-bit positions. The passes form j - r + t here: with r
// near INT32_MAX that position does not fit in 32 bits, while its image (period 2m - 2) is
// the same.
std::int64_t reflect_wide(std::int64_t x, std::int64_t m) {
  if (x >= 0 && x < m) return x;
  if (m == 1) return 0;
  const std::int64_t p = 2 * m - 2;
  std::int64_t y = x % p;
  if (y < 0) y += p;
  return y < m ? y : p - y;
}

// floor(x) as a 32-bit integer, saturating at both ends; NaN gives 0.
std::int32_t saturating_floor(float x) {
  if (std::isnan(x)) return 0;
  const float f = std::floor(x);
  if (f > 2147483520.0f) return std::numeric_limits<std::int32_t>::max();
  if (f < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(f);
}

// Four lanes of IEEE single precision: element-wise products and sums, each rounded, so a
// lane computes exactly what the scalar code computes for its element.
typedef float Lanes4 __attribute__((vector_size(16)));

Lanes4 load4(const float* p) {
  Lanes4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store4(float* p, Lanes4 v) { std::memcpy(p, &v, sizeof v); }

// out[k] = sum over t of w[t] * src(t)[k] for k < count, each sum from +0.0 in increasing t.
// Blocks of 16 outputs stay in registers across all taps.
template <class Source>
void sum_taps(const Source& src, const float* w, std::size_t taps, float* out, std::size_t count) {
  std::size_t k0 = 0;
  for (; k0 + 16 <= count; k0 += 16) {
    Lanes4 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (std::size_t t = 0; t < taps; ++t) {
      const Lanes4 wt = {w[t], w[t], w[t], w[t]};
      const float* s = src(t) + k0;
      a0 += wt * load4(s);
      a1 += wt * load4(s + 4);
      a2 += wt * load4(s + 8);
      a3 += wt * load4(s + 12);
    }
    store4(out + k0, a0);
    store4(out + k0 + 4, a1);
    store4(out + k0 + 8, a2);
    store4(out + k0 + 12, a3);
  }
  for (std::size_t k = k0; k < count; ++k) {
    float acc = 0.0f;
    for (std::size_t t = 0; t < taps; ++t) acc += w[t] * src(t)[k];
    out[k] = acc;
  }
}

// acc[k] += w * src[k]: one tap over a run of outputs, product rounded before the sum.
void add_tap(float* __restrict acc, const float* __restrict src, std::size_t count, float w) {
  for (std::size_t k = 0; k < count; ++k) acc[k] += w * src[k];
}

// Pass 1 for the outputs begin .. end - 1 of one row: out[j - begin] = sum_t w[t] *
// in[reflect(j - r + t)]. Outputs whose taps all lie on the line read it directly; the others
// (near the ends, or all of them for a window wider than the line) go through the mirror tap
// by tap.
void smooth_row(const float* in, float* out, std::int64_t len, const std::vector<float>& w,
                std::int64_t r, std::int64_t begin, std::int64_t end) {
  const std::size_t taps = w.size();
  const std::int64_t lo = std::clamp(std::min(r, len), begin, end);
  const std::int64_t hi = std::clamp(len - r, lo, end);
  const auto mirrored = [&](std::int64_t j) {
    float acc = 0.0f;
    for (std::size_t t = 0; t < taps; ++t)
      acc += w[t] * in[reflect_wide(j - r + static_cast<std::int64_t>(t), len)];
    out[j - begin] = acc;
  };
  for (std::int64_t j = begin; j < lo; ++j) mirrored(j);
  if (hi > lo) {
    const float* first = in + (lo - r);
    sum_taps([&](std::size_t t) { return first + t; }, w.data(), taps, out + (lo - begin),
             static_cast<std::size_t>(hi - lo));
  }
  for (std::int64_t j = hi; j < end; ++j) mirrored(j);
}

// Pass 2 for one output row: out[j] = sum_t w[t] * source(t)[j] for j < len, where
// source(t) is the row tap t reads. The source row of each tap is found once per output row;
// the sums then run along the rows, so the column reads become contiguous row reads. out
// must be zero-filled for windows longer than kMaxBlockedTaps.
template <class Source>
void smooth_column_row(const Source& source, float* out, std::size_t len,
                       const std::vector<float>& w) {
  if (w.size() <= kMaxBlockedTaps) {
    const float* src[kMaxBlockedTaps];
    for (std::size_t t = 0; t < w.size(); ++t) src[t] = source(t);
    sum_taps([&](std::size_t t) { return src[t]; }, w.data(), w.size(), out, len);
    return;
  }
  // Long windows: tap by tap over blocks of the row, out as the accumulator.
  for (std::size_t j0 = 0; j0 < len; j0 += kSmoothBlock) {
    const std::size_t count = std::min(len - j0, kSmoothBlock);
    for (std::size_t t = 0; t < w.size(); ++t) add_tap(out + j0, source(t) + j0, count, w[t]);
  }
}

// The row read by tap t of output row i in the column pass over `rows` rows.
std::size_t column_source(std::size_t i, std::int64_t r, std::size_t t, std::int64_t rows) {
  return static_cast<std::size_t>(
      reflect_wide(static_cast<std::int64_t>(i) - r + static_cast<std::int64_t>(t), rows));
}

}  // namespace

std::int32_t reflect_index(std::int32_t x, std::int32_t m) {
  RWR_CHECK(m >= 1, "reflect_index needs a line of at least one element");
  return static_cast<std::int32_t>(reflect_wide(x, m));
}

std::vector<float> gaussian_window(std::int32_t pad, float std) {
  const float x = static_cast<float>(pad) * std + 0.5f;
  const std::int32_t r = saturating_floor(x);
  RWR_CHECK(r >= 0, "window radius must not be negative");
  // The window's length is a 32-bit quantity of the passes, like the tap positions j - r + t.
  // A radius whose window of 2r + 1 weights does not fit in a signed 32-bit length (an
  // infinite std, or pad * std saturating the radius) is a size that cannot be had: it fails
  // as exhausted memory rather than allocating up to 16 GiB of weights for a walk through
  // 2^32 taps per element. Shorter windows that cannot be allocated fail in the vector.
  if (r > (INT32_MAX - 1) / 2) throw SizeOverflow();
  const std::size_t len = 2 * static_cast<std::size_t>(r) + 1;
  std::vector<float> w(len);
  const float q = (std + std) * std;
  for (std::int64_t k = -static_cast<std::int64_t>(r); k <= r; ++k) {
    const float kf = static_cast<float>(k);
    w[static_cast<std::size_t>(k + r)] = std::exp((-kf * kf) / q);
  }
  float sum = 0.0f;
  for (const float v : w) sum += v;
  for (float& v : w) v = v / sum;
  return w;
}

DenseMatrix gaussian_smooth(const DenseMatrix& d, std::int32_t pad, float std) {
  if (std <= 0.0f) return clone(d);
  return gaussian_smooth(d, gaussian_window(pad, std));
}

DenseMatrix gaussian_smooth(const DenseMatrix& d, const std::vector<float>& w) {
  const std::int64_t r = static_cast<std::int64_t>(w.size() / 2);

  // 1. Along rows, D into T.
  DenseMatrix t_mat(d.nrows, d.ncols);
  const std::int64_t ncols = static_cast<std::int64_t>(d.ncols);
  // Each pass costs one multiply-add per weight and element.
  const std::size_t work = loop_work(t_mat.size(), w.size());
  parallel_chunks(
      t_mat.size(), to_size(d.ncols),
      [&](std::size_t row, std::size_t begin, std::size_t) {
        smooth_row(d.row(row), t_mat.data() + begin, ncols, w, r, 0, ncols);
      },
      work);

  // 2. Along columns, T into S, once every row of T is written.
  DenseMatrix s(d.nrows, d.ncols);
  const std::int64_t nrows = static_cast<std::int64_t>(d.nrows);
  parallel_chunks(
      s.size(), to_size(d.ncols),
      [&](std::size_t row, std::size_t begin, std::size_t) {
        const auto source = [&](std::size_t t) {
          return t_mat.row(column_source(row, r, t, nrows));
        };
        smooth_column_row(source, s.data() + begin, to_size(d.ncols), w);
      },
      work);
  return s;
}

// The sparse passes
//
// They compute the dense passes' values wherever those can differ from +0.0, and store
// nothing elsewhere. Why that is exact, for finite weights:
// - Every sum starts at +0.0 and adds its terms in increasing t, rounding to nearest. Such a
//   sum is never -0.0 (a rounded sum is -0.0 only when both operands are), and x + (+-0.0)
//   is x for every x other than -0.0, so leaving out a term that is +-0.0 changes no sum.
// - A finite weight times a +-0.0 value is +-0.0. With r <= len - 1 every tap of output j
//   that reads position k (mirrored or not) has |j - k| <= r, so an output further than r
//   from every non-zero value of its line adds only such terms and is +0.0; with r > len - 1
//   the window [k - r, k + r] covers the whole line, so the clipped windows below hold every
//   output in both cases.
// - The row pass scatters the row into a zeroed line (the dense row exactly) and computes
//   every tap of the outputs within the windows of its non-zero values; so infinities and
//   NaNs of the input, and a zero weight times an infinity, give the dense bits.
// - The column pass adds, per tap in increasing t, only the runs of the source row. A column
//   outside the source row's runs is +0.0 in the dense row pass, so its term is a finite
//   weight times +0.0 and may be left out; the runs themselves, values of any kind, are added
//   as the dense pass adds them. The sources of row i lie within rows [i - r, i + r], clipped,
//   by the same mirror argument, so the union of their runs holds every output that can be
//   other than +0.0.
// A non-finite weight (a NaN or tiny std) spreads through the zeros; those windows take the
// dense passes. Each pass sizes its result in a first parallel loop (runs and values per
// row), then fills it in a second; each item takes a block of rows and a zeroed line of its
// own, which it leaves zeroed after every row.
namespace {

// Items of the sparse passes: blocks of at least 16 rows, at most 256 blocks. Each item
// allocates a zeroed line, so their number bounds the zeroing (256 lines of n floats) while
// leaving every worker several items.
constexpr std::size_t kSparseMinRows = 16;
constexpr std::size_t kSparseItems = 256;

std::size_t sparse_rows_per_item(std::uint64_t nrows) {
  return std::max(kSparseMinRows, ceil_div(to_size(nrows), kSparseItems));
}

using Run = RunMatrix::Run;

// Calls f(begin, end) for the merged runs of the clipped windows [k - r, k + r] around the
// non-zero values k of row i of a, in increasing order.
template <class F>
void for_each_window_run(const CsrMatrix& a, std::size_t i, std::uint64_t r, F&& f) {
  const std::uint64_t last = a.ncols - 1;
  bool open = false;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  for (std::size_t e = a.indptr[i]; e < a.indptr[i + 1]; ++e) {
    if (a.data[e] == 0.0f) continue;
    const std::uint64_t k = a.indices[e];
    const std::uint64_t lo = k > r ? k - r : 0;
    const std::uint64_t hi = (last - k > r ? k + r : last) + 1;
    if (open && lo <= end) {
      end = hi;  // the columns increase, so hi never decreases
      continue;
    }
    if (open) f(begin, end);
    begin = lo;
    end = hi;
    open = true;
  }
  if (open) f(begin, end);
}

// The rows [i - r, i + r] of a matrix of `rows` rows, clipped: first and last.
std::pair<std::size_t, std::size_t> window_rows(std::size_t i, std::uint64_t r,
                                                std::uint64_t rows) {
  return {i > r ? i - r : 0, rows - 1 - i > r ? i + r : rows - 1};
}

// Calls f(begin, end) for the merged runs of the rows [i - r, i + r] of t, clipped, in
// increasing order; `pool` is scratch space.
template <class F>
void for_each_source_run(const RunMatrix& t, std::size_t i, std::uint64_t r, std::vector<Run>& pool,
                         F&& f) {
  const auto [first, last] = window_rows(i, r, t.nrows);
  pool.assign(t.runs.begin() + static_cast<std::ptrdiff_t>(t.run_ptr[first]),
              t.runs.begin() + static_cast<std::ptrdiff_t>(t.run_ptr[last + 1]));
  if (last > first)
    std::sort(pool.begin(), pool.end(),
              [](const Run& x, const Run& y) { return x.begin < y.begin; });
  bool open = false;
  Run cur{0, 0};
  for (const Run& x : pool) {
    if (open && x.begin <= cur.end) {
      cur.end = std::max(cur.end, x.end);
      continue;
    }
    if (open) f(cur.begin, cur.end);
    cur = x;
    open = true;
  }
  if (open) f(cur.begin, cur.end);
}

// True when each of the rows [i - r, i + r] of t, clipped, is one run over the whole row.
bool sources_are_full(const RunMatrix& t, std::size_t i, std::uint64_t r) {
  const auto [first, last] = window_rows(i, r, t.nrows);
  for (std::size_t s = first; s <= last; ++s) {
    if (t.run_ptr[s + 1] - t.run_ptr[s] != 1) return false;
    const Run& run = t.runs[t.run_ptr[s]];
    if (run.end - run.begin != t.ncols) return false;
  }
  return true;
}

// Lays out a nrows x ncols RunMatrix: runs_of(i, scratch, f) calls f(begin, end) for row i's
// runs. Counts them per row (one pool item per block of rows, each with its own scratch),
// then sizes the arrays; the runs and values are left for the caller to write. `work` is the
// counting loop's, for the pool.
template <class RunsOf>
RunMatrix lay_out_runs(std::uint64_t nrows, std::uint64_t ncols, std::size_t work,
                       RunsOf&& runs_of) {
  RunMatrix m;
  m.nrows = nrows;
  m.ncols = ncols;
  const std::size_t rows = to_size(nrows);
  m.run_ptr.assign(checked_add(rows, 1), 0);
  m.value_ptr.assign(rows + 1, 0);
  parallel_chunks(
      rows, sparse_rows_per_item(nrows),
      [&](std::size_t, std::size_t begin, std::size_t end) {
        std::vector<Run> scratch;
        for (std::size_t i = begin; i < end; ++i) {
          std::uint64_t runs = 0;
          std::uint64_t values = 0;
          runs_of(i, scratch, [&](std::uint64_t b, std::uint64_t e) {
            ++runs;
            values += e - b;
          });
          m.run_ptr[i + 1] = runs;
          m.value_ptr[i + 1] = values;
        }
      },
      work);
  for (std::size_t i = 0; i < rows; ++i) {
    m.run_ptr[i + 1] = checked_add(m.run_ptr[i + 1], m.run_ptr[i]);
    m.value_ptr[i + 1] = checked_add(m.value_ptr[i + 1], m.value_ptr[i]);
  }
  m.runs.resize(to_size(m.run_ptr[rows]));
  m.values = uninitialized_floats(to_size(m.value_ptr[rows]));
  return m;
}

}  // namespace

std::uint64_t row_pass_values(const CsrMatrix& a, const std::vector<float>& w,
                              std::uint64_t limit) {
  if (a.ncols == 0) return 0;
  std::uint64_t values = 0;
  for (std::size_t i = 0; i < a.nrows && values < limit; ++i)
    for_each_window_run(a, i, w.size() / 2,
                        [&](std::uint64_t b, std::uint64_t e) { values += e - b; });
  return values;
}

bool sparse_smoothing_is_exact(const std::vector<float>& w) {
  return std::all_of(w.begin(), w.end(), [](float v) { return std::isfinite(v); });
}

RunMatrix smooth_rows_sparse(const CsrMatrix& a, const std::vector<float>& w) {
  RWR_CHECK(a.ncols > 0 && !w.empty() && sparse_smoothing_is_exact(w),
            "sparse smoothing needs finite weights");
  const std::uint64_t r = w.size() / 2;
  const std::int64_t len = static_cast<std::int64_t>(a.ncols);
  // The counting visits every stored entry; the fill adds every tap of every value it
  // writes.
  RunMatrix t = lay_out_runs(
      a.nrows, a.ncols, checked_add(a.nnz(), to_size(a.nrows)),
      [&](std::size_t i, std::vector<Run>&, auto&& f) { for_each_window_run(a, i, r, f); });
  parallel_chunks(
      to_size(a.nrows), sparse_rows_per_item(a.nrows),
      [&](std::size_t, std::size_t begin, std::size_t end) {
        FloatBuffer line(to_size(a.ncols));
        for (std::size_t i = begin; i < end; ++i) {
          const std::size_t e0 = a.indptr[i];
          const std::size_t e1 = a.indptr[i + 1];
          for (std::size_t e = e0; e < e1; ++e) line[a.indices[e]] = a.data[e];
          Run* run = t.runs.data() + t.run_ptr[i];
          float* out = t.values.data() + t.value_ptr[i];
          for_each_window_run(a, i, r, [&](std::uint64_t b, std::uint64_t e) {
            *run++ = Run{b, e};
            smooth_row(line.data(), out, len, w, static_cast<std::int64_t>(r),
                       static_cast<std::int64_t>(b), static_cast<std::int64_t>(e));
            out += e - b;
          });
          for (std::size_t e = e0; e < e1; ++e) line[a.indices[e]] = 0.0f;
        }
      },
      loop_work(t.values.size, w.size()));
  return t;
}

RunMatrix smooth_columns_sparse(const RunMatrix& t, const std::vector<float>& w) {
  RWR_CHECK(t.nrows > 0 && !w.empty() && sparse_smoothing_is_exact(w),
            "sparse smoothing needs finite weights");
  const std::uint64_t r = w.size() / 2;
  const std::int64_t hw = static_cast<std::int64_t>(r);
  const std::int64_t rows = static_cast<std::int64_t>(t.nrows);
  // Each output row merges the runs of its window's source rows, and each tap adds a
  // source row's values.
  RunMatrix s = lay_out_runs(t.nrows, t.ncols, loop_work(t.runs.size(), w.size()),
                             [&](std::size_t i, std::vector<Run>& pool, auto&& f) {
                               for_each_source_run(t, i, r, pool, f);
                             });
  parallel_chunks(
      to_size(t.nrows), sparse_rows_per_item(t.nrows),
      [&](std::size_t, std::size_t begin, std::size_t end) {
        FloatBuffer line(to_size(t.ncols));
        std::vector<Run> pool;
        float* acc = line.data();
        for (std::size_t i = begin; i < end; ++i) {
          Run* run = s.runs.data() + s.run_ptr[i];
          float* out = s.values.data() + s.value_ptr[i];
          if (s.value_ptr[i + 1] - s.value_ptr[i] == s.ncols && sources_are_full(t, i, r)) {
            // Every source row is whole: the dense form of the pass, reading T's values.
            *run = Run{0, s.ncols};
            if (w.size() > kMaxBlockedTaps) std::memset(out, 0, s.ncols * sizeof(float));
            const auto source = [&](std::size_t k) {
              return t.values.data() + t.value_ptr[column_source(i, hw, k, rows)];
            };
            smooth_column_row(source, out, to_size(s.ncols), w);
            continue;
          }
          // Taps in increasing t; each adds the runs of its source row.
          for (std::size_t k = 0; k < w.size(); ++k) {
            const std::size_t src = column_source(i, hw, k, rows);
            const float* v = t.values.data() + t.value_ptr[src];
            for (std::size_t q = t.run_ptr[src]; q < t.run_ptr[src + 1]; ++q) {
              const std::size_t count = t.runs[q].end - t.runs[q].begin;
              add_tap(acc + t.runs[q].begin, v, count, w[k]);
              v += count;
            }
          }
          for_each_source_run(t, i, r, pool, [&](std::uint64_t b, std::uint64_t e) {
            *run++ = Run{b, e};
            std::memcpy(out, acc + b, (e - b) * sizeof(float));
            std::memset(acc + b, 0, (e - b) * sizeof(float));
            out += e - b;
          });
        }
      },
      loop_work(checked_add(t.values.size, s.values.size), w.size()));
  return s;
}

}  // namespace rwr
