// Gaussian smoothing of the densified matrix: the mirrored index, the window and the two
// separable passes.
#include <cstdint>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/failure.hpp"
#include "pool/pool.hpp"
#include "impute/impute.hpp"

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

// Pass 1 for one row: out[j] = sum_t w[t] * in[reflect(j - r + t)]. Outputs whose taps all
// lie on the line read it directly; the others (near the ends, or all of them for a window
// wider than the line) go through the mirror tap by tap.
void smooth_row(const float* in, float* out, std::int64_t len, const std::vector<float>& w,
                std::int64_t r) {
  const std::size_t taps = w.size();
  const std::int64_t lo = std::min(r, len);
  const std::int64_t hi = std::max(lo, len - r);
  const auto mirrored = [&](std::int64_t j) {
    float acc = 0.0f;
    for (std::size_t t = 0; t < taps; ++t)
      acc += w[t] * in[reflect_wide(j - r + static_cast<std::int64_t>(t), len)];
    out[j] = acc;
  };
  for (std::int64_t j = 0; j < lo; ++j) mirrored(j);
  if (hi > lo) {
    const float* first = in + (lo - r);
    sum_taps([&](std::size_t t) { return first + t; }, w.data(), taps, out + lo,
             static_cast<std::size_t>(hi - lo));
  }
  for (std::int64_t j = hi; j < len; ++j) mirrored(j);
}

// Pass 2 for output row i: out[j] = sum_t w[t] * t_mat[reflect(i - r + t)][j]. The source
// row of each tap is found once per output row; the sums then run along the rows, so the
// column reads become contiguous row reads.
void smooth_column_row(const DenseMatrix& t_mat, float* out, std::int64_t i,
                       const std::vector<float>& w, std::int64_t r) {
  const std::size_t len = to_size(t_mat.ncols);
  const std::int64_t rows = static_cast<std::int64_t>(t_mat.nrows);
  const auto source = [&](std::size_t t) {
    const std::int64_t x = reflect_wide(i - r + static_cast<std::int64_t>(t), rows);
    return t_mat.row(static_cast<std::size_t>(x));
  };
  if (w.size() <= kMaxBlockedTaps) {
    const float* src[kMaxBlockedTaps];
    for (std::size_t t = 0; t < w.size(); ++t) src[t] = source(t);
    sum_taps([&](std::size_t t) { return src[t]; }, w.data(), w.size(), out, len);
    return;
  }
  // Long windows: tap by tap over blocks of the row, out (zero-filled) as the accumulator.
  for (std::size_t j0 = 0; j0 < len; j0 += kSmoothBlock) {
    const std::size_t count = std::min(len - j0, kSmoothBlock);
    for (std::size_t t = 0; t < w.size(); ++t) add_tap(out + j0, source(t) + j0, count, w[t]);
  }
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
  const std::vector<float> w = gaussian_window(pad, std);
  const std::int64_t r = static_cast<std::int64_t>(w.size() / 2);

  // 1. Along rows, D into T.
  DenseMatrix t_mat(d.nrows, d.ncols);
  const std::int64_t ncols = static_cast<std::int64_t>(d.ncols);
  parallel_chunks(t_mat.size(), to_size(d.ncols),
                  [&](std::size_t row, std::size_t begin, std::size_t) {
                    smooth_row(d.row(row), t_mat.data() + begin, ncols, w, r);
                  });

  // 2. Along columns, T into S, once every row of T is written.
  DenseMatrix s(d.nrows, d.ncols);
  parallel_chunks(s.size(), to_size(d.ncols), [&](std::size_t row, std::size_t begin, std::size_t) {
    smooth_column_row(t_mat, s.data() + begin, static_cast<std::int64_t>(row), w, r);
  });
  return s;
}

}  // namespace rwr
