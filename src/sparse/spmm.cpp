// The sparse-dense product: its row-segment kernels, one per vector width the processor may
// have, and the row-parallel spmm built on them.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/failure.hpp"
#include "pool/pool.hpp"
#include "sparse/matrix.hpp"

namespace rwr {
namespace {

// GCC vector types: element-wise IEEE single-precision products and sums, each rounded, so
// every lane computes exactly what the scalar loop computes for its element. Contraction is
// off for the whole core, so no lane ever sees a fused multiply-add.
typedef float F4 __attribute__((vector_size(16)));
typedef float F8 __attribute__((vector_size(32)));
typedef float F16 __attribute__((vector_size(64)));
// Lane masks of the same widths: a comparison gives -1 or 0 per lane.
typedef std::int32_t I4 __attribute__((vector_size(16)));
typedef std::int32_t I8 __attribute__((vector_size(32)));
typedef std::int32_t I16 __attribute__((vector_size(64)));

template <class V>
struct LaneMask;
template <>
struct LaneMask<F4> {
  using type = I4;
};
template <>
struct LaneMask<F8> {
  using type = I8;
};
template <>
struct LaneMask<F16> {
  using type = I16;
};

// The same vectors at any float's address: runs of q and of the output are not aligned to
// the vector size.
template <class V>
struct Unaligned {
  typedef V type __attribute__((aligned(4), may_alias));
};

template <class V>
[[gnu::always_inline]] inline const typename Unaligned<V>::type* vectors(const float* p) {
  return reinterpret_cast<const typename Unaligned<V>::type*>(p);
}

template <class V>
[[gnu::always_inline]] inline typename Unaligned<V>::type* vectors(float* p) {
  return reinterpret_cast<typename Unaligned<V>::type*>(p);
}

// kRamp zero lanes, then kRamp all-ones lanes: the vector read at offset kRamp - a selects
// the lanes t >= a, for 0 <= a <= kRamp.
constexpr std::size_t kRamp = 64;
constexpr auto kRampTable = [] {
  struct Table {
    alignas(64) std::int32_t v[2 * kRamp];
  } t{};
  for (std::size_t k = kRamp; k < 2 * kRamp; ++k) t.v[k] = -1;
  return t;
}();

template <class M>
[[gnu::always_inline]] inline const typename Unaligned<M>::type* masks(std::int64_t offset) {
  return reinterpret_cast<const typename Unaligned<M>::type*>(kRampTable.v + offset);
}

// Output columns per register block of both products: a block's accumulators stay in
// registers across all the stored entries of its row, so that an entry costs one load of q
// per vector and no load or store of the output, and each loaded P value serves the whole
// block. 64 columns are four AVX-512, eight AVX2 or (SSE2, whose sixteen registers must also
// hold the operands) eight vectors of two blocks of 32.
template <class V>
constexpr std::size_t kBlockVectors = sizeof(V) == 16 ? 8 : 64 / (sizeof(V) / sizeof(float));

// Columns [begin, end) of row i of a * q into out[0, end - begin). Each output element is
// accumulated from +0.0 over row i's stored entries in column order, as the plain loop
// does; only the loop order differs.
template <class V>
[[gnu::always_inline]] inline void product_segment(const CsrMatrix& a, std::size_t i,
                                                   const float* q, std::size_t ldq,
                                                   std::size_t begin, std::size_t end, float* out) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(float);
  constexpr std::size_t kVectors = kBlockVectors<V>;
  const std::uint64_t* cols = a.indices.data() + a.indptr[i];
  const float* vals = a.data.data() + a.indptr[i];
  const std::size_t entries = a.indptr[i + 1] - a.indptr[i];
  out -= begin;
  std::size_t j = begin;
  for (; j + kVectors * kLanes <= end; j += kVectors * kLanes) {
    V acc[kVectors] = {};
    for (std::size_t e = 0; e < entries; ++e) {
      const auto* x = vectors<V>(q + cols[e] * ldq + j);
      const V v = vals[e] - V{};  // a broadcast: x - (+0.0) is x for every x
#pragma GCC unroll 16
      for (std::size_t k = 0; k < kVectors; ++k) acc[k] = acc[k] + x[k] * v;
    }
    auto* to = vectors<V>(out + j);
#pragma GCC unroll 16
    for (std::size_t k = 0; k < kVectors; ++k) to[k] = acc[k];
  }
  for (; j + kLanes <= end; j += kLanes) {
    V acc = {};
    for (std::size_t e = 0; e < entries; ++e) {
      acc = acc + vectors<V>(q + cols[e] * ldq + j)[0] * (vals[e] - V{});
    }
    vectors<V>(out + j)[0] = acc;
  }
  if (j < end) {
    float acc[kLanes] = {};
    const std::size_t count = end - j;
    for (std::size_t e = 0; e < entries; ++e) {
      const float* x = q + cols[e] * ldq + j;
      for (std::size_t t = 0; t < count; ++t) acc[t] = acc[t] + x[t] * vals[e];
    }
    std::memcpy(out + j, acc, count * sizeof(float));
  }
}

// One block of columns [first, first + width) of row i of band(p) * band(q) into out, width
// at most kVectors vectors, from the entries of p's row i; see band_segment. An entry's
// columns in the block are one run [lo, hi]: an entry that covers the whole block adds to
// every lane, one that covers it in part adds to the lanes of its run only (the others keep
// their sums: they are selected, not added to). The vector read of q's row m over the whole
// block stays inside q's storage for every row m of the matrix, since -h <= first and the
// block's last column is at most n - 1 + h; the lanes outside the run are read but unused.
// Only a block narrower than one vector, at the very end of the storage, reads element by
// element.
template <class V, std::size_t kVectors>
[[gnu::always_inline]] inline void band_block(const CsrMatrix& p, std::size_t e_begin,
                                              std::size_t e_end, std::int64_t row_lo,
                                              std::int64_t row_hi, std::int64_t hw, const float* q,
                                              std::size_t w, std::int64_t first, std::size_t width,
                                              float* out) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(float);
  using Lanes = typename LaneMask<V>::type;
  static_assert(kVectors * kLanes <= kRamp);
  const std::int64_t last = first + static_cast<std::int64_t>(width) - 1;
  const std::size_t storage = static_cast<std::size_t>(p.nrows) * w;
  const std::uint64_t* cols = p.indices.data();
  const float* vals = p.data.data();
  V reg[kVectors] = {};
  for (std::size_t e = e_begin; e < e_end; ++e) {
    const std::int64_t m = static_cast<std::int64_t>(cols[e]);
    const std::int64_t lo = std::max({row_lo, m - hw, first});
    const std::int64_t hi = std::min({row_hi, m + hw, last});
    if (lo > hi) continue;
    // Column `first` of row m, at slot first - m + h: m * (w - 1) + first + h >= 0.
    const std::size_t start =
        static_cast<std::size_t>(m * static_cast<std::int64_t>(w) + first - m + hw);
    const float* src = q + start;
    const V v = vals[e] - V{};
    if (lo == first && hi == last && width == kVectors * kLanes) {
      const auto* x = vectors<V>(src);
#pragma GCC unroll 16
      for (std::size_t k = 0; k < kVectors; ++k) reg[k] = reg[k] + x[k] * v;
    } else if (start + kVectors * kLanes <= storage) {
      const auto* x = vectors<V>(src);
      // Lane t of vector k is column first + k * kLanes + t: in the run when it is at least
      // lo and not at least hi + 1.
      const std::int64_t from_lo = static_cast<std::int64_t>(kRamp) - (lo - first);
      const std::int64_t from_end = static_cast<std::int64_t>(kRamp) - (hi + 1 - first);
#pragma GCC unroll 16
      for (std::size_t k = 0; k < kVectors; ++k) {
        const std::int64_t lane0 = static_cast<std::int64_t>(k * kLanes);
        const Lanes in = *masks<Lanes>(from_lo + lane0) & ~*masks<Lanes>(from_end + lane0);
        const V sum = reg[k] + x[k] * v;
        reg[k] = reinterpret_cast<V>((reinterpret_cast<Lanes>(sum) & in) |
                                     (reinterpret_cast<Lanes>(reg[k]) & ~in));
      }
    } else {
      alignas(64) float acc[kVectors * kLanes];
      auto* spill = vectors<V>(acc);
#pragma GCC unroll 16
      for (std::size_t k = 0; k < kVectors; ++k) spill[k] = reg[k];
      for (std::int64_t c = lo; c <= hi; ++c) {
        acc[c - first] = acc[c - first] + src[c - first] * vals[e];
      }
#pragma GCC unroll 16
      for (std::size_t k = 0; k < kVectors; ++k) reg[k] = spill[k];
    }
  }
  if (width == kVectors * kLanes) {
    auto* to = vectors<V>(out);
#pragma GCC unroll 16
    for (std::size_t k = 0; k < kVectors; ++k) to[k] = reg[k];
  } else {
    alignas(64) float acc[kVectors * kLanes];
    auto* spill = vectors<V>(acc);
#pragma GCC unroll 16
    for (std::size_t k = 0; k < kVectors; ++k) spill[k] = reg[k];
    std::memcpy(out, acc, width * sizeof(float));
  }
}

// Slots [kb, ke) of row i of band(p) * band(q), both in band storage of half-width h, into
// out[0, ke - kb). Slot k of row i is column i - h + k, and column c of row m is slot
// c - m + h. Each output element adds q(m, c) * p(i, m) from +0.0 over the entries of row i
// in column order, skipping every m whose band does not hold column c or whose column c lies
// outside the matrix, as the plain loop over entries does. An entry that covers a block of
// columns whole takes the vector path; one that covers it in part (at the ends of the bands
// and of the matrix) takes the plain loop on the same sums.
template <class V>
[[gnu::always_inline]] inline void band_segment(const CsrMatrix& p, std::size_t i, std::uint64_t h,
                                                const float* q, std::size_t kb, std::size_t ke,
                                                float* out) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(float);
  constexpr std::size_t kVectors = kBlockVectors<V>;
  const std::int64_t n = static_cast<std::int64_t>(p.nrows);
  const std::int64_t hw = static_cast<std::int64_t>(h);
  const std::int64_t row = static_cast<std::int64_t>(i);
  const std::size_t w = static_cast<std::size_t>(2 * h + 1);
  // The columns of row i that lie in the matrix and in its band.
  const std::int64_t row_lo = std::max(std::int64_t{0}, row - hw);
  const std::int64_t row_hi = std::min(n - 1, row + hw);
  const std::uint64_t* cols = p.indices.data();
  const auto row_end = cols + p.indptr[i + 1];
  // Only the rows m within h of a block's columns reach it (all of them within 2h of row i):
  // a run of row i's sorted entries, which moves right with the block.
  const auto reach_lo = [&](std::int64_t c) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, c - hw));
  };
  std::size_t e_begin = static_cast<std::size_t>(
      std::lower_bound(cols + p.indptr[i], row_end,
                       reach_lo(row - hw + static_cast<std::int64_t>(kb))) -
      cols);
  std::size_t e_end = e_begin;
  for (std::size_t k = kb; k < ke; k += kVectors * kLanes) {
    const std::size_t width = std::min(kVectors * kLanes, ke - k);
    const std::int64_t first = row - hw + static_cast<std::int64_t>(k);
    const std::int64_t last = first + static_cast<std::int64_t>(width) - 1;
    while (e_begin < p.indptr[i + 1] && cols[e_begin] < reach_lo(first)) ++e_begin;
    e_end = std::max(e_end, e_begin);
    while (e_end < p.indptr[i + 1] && static_cast<std::int64_t>(cols[e_end]) <= last + hw) {
      ++e_end;
    }
    band_block<V, kVectors>(p, e_begin, e_end, row_lo, row_hi, hw, q, w, first, width,
                            out + (k - kb));
  }
}

// The grouped product on AVX-512: the group's R rows x 16 / R vectors of accumulators (16 of
// the 32 registers) stay in registers over the group's union columns, so that each load of a
// row of q serves R output rows instead of one. Pairs take a block of 128 columns in one pass:
// each union column's loop overhead (its index, the address, the weights) then serves twice
// the columns of a 64-column pass, which made the product of a 100 kb map alone, on one
// thread with rows on whole cache lines, a tenth to a sixth faster.
// The fraction of the weights of groups of four rows that must be stored entries.
constexpr double kMinShared = 0.7;
// Union columns ahead whose rows of q are prefetched, when q's block of columns is too tall
// to stay in the second-level cache.
constexpr std::size_t kPrefetchAhead = 4;
constexpr std::size_t kPrefetchRows = 1024;

// The grouped product's steps shared by its kernels. See spmm_group_block: a row's
// accumulators meet its own entries in column order, with a product of +0.0 and a finite q
// value (±0.0) between them where another row of the group has an entry, and adding ±0.0 to
// a sum that is not -0.0 returns the sum.

// Prefetches kBytes of a row of q from `row` on, for a union column some entries ahead.
template <std::size_t kBytes>
[[gnu::always_inline]] inline void prefetch_row(const float* row) {
  const char* ahead = reinterpret_cast<const char*>(row);
#pragma GCC unroll 8
  for (std::size_t b = 0; b < kBytes; b += 64) __builtin_prefetch(ahead + b, 0, 3);
  __builtin_prefetch(ahead + kBytes - 1, 0, 3);
}

// acc[r] += x * w[r] for each row r of the group, vector by vector.
template <class V, std::size_t R, std::size_t kVectors>
[[gnu::always_inline]] inline void add_row_products(V (&acc)[R][kVectors], const V (&x)[kVectors],
                                                    const float* w) {
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r) {
    const V v = w[r] - V{};  // a broadcast: x - (+0.0) is x for every x
#pragma GCC unroll 8
    for (std::size_t k = 0; k < kVectors; ++k) acc[r][k] = acc[r][k] + x[k] * v;
  }
}

template <class V, std::size_t R, std::size_t kVectors>
[[gnu::always_inline]] inline void store_rows(const V (&acc)[R][kVectors], float* out,
                                              std::size_t ld_out) {
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r) {
    auto* to = vectors<V>(out + r * ld_out);
#pragma GCC unroll 8
    for (std::size_t k = 0; k < kVectors; ++k) to[k] = acc[r][k];
  }
}

// One pass of the grouped product on AVX-512: columns [begin, begin + width) of the group's
// rows, width at most 16 * kVectors, R x kVectors accumulators. Lanes beyond the width are not
// loaded (so no load reaches past q's storage); they compute zeros that are not used.
template <std::size_t R, std::size_t kVectors, bool kPrefetch>
[[gnu::target("avx512f")]] [[gnu::always_inline]] inline void group_pass_avx512(
    const RowGroups& g, std::size_t gi, const float* q, std::size_t ldq, std::size_t begin,
    std::size_t width, float* out, std::size_t ld_out) {
  using V = F16;
  __mmask16 lanes[kVectors];
#pragma GCC unroll 8
  for (std::size_t k = 0; k < kVectors; ++k) {
    const std::size_t valid = std::min<std::size_t>(16, width > 16 * k ? width - 16 * k : 0);
    lanes[k] = static_cast<__mmask16>((1u << valid) - 1u);
  }
  V acc[R][kVectors] = {};
  const std::size_t e_end = g.end[gi];
  const std::uint32_t* cols = g.columns.data();
  for (std::size_t e = g.begin[gi]; e < e_end; ++e) {
    if constexpr (kPrefetch) {
      if (e + kPrefetchAhead < e_end) {
        prefetch_row<sizeof(acc[0])>(q + std::size_t{cols[e + kPrefetchAhead]} * ldq + begin);
      }
    }
    const float* x = q + std::size_t{cols[e]} * ldq + begin;
    V xv[kVectors];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < kVectors; ++k) {
      xv[k] = reinterpret_cast<V>(_mm512_maskz_loadu_ps(lanes[k], x + 16 * k));
    }
    add_row_products(acc, xv, g.weights.data() + e * R);
  }
  store_rows(acc, out, ld_out);
}

// The grouped product on AVX-512: the block's columns in passes of 16 / R vectors (128
// columns for pairs, 64 for groups of four).
template <std::size_t R, bool kPrefetch>
[[gnu::target("avx512f")]] void group_block_avx512(const RowGroups& g, std::size_t gi,
                                                   const float* q, std::size_t ldq,
                                                   std::size_t begin, std::size_t width, float* out,
                                                   std::size_t ld_out) {
  constexpr std::size_t kVectors = 16 / R;
  constexpr std::size_t kColumns = kVectors * 16;
  for (std::size_t j = 0; j < width; j += kColumns) {
    group_pass_avx512<R, kVectors, kPrefetch>(g, gi, q, ldq, begin + j,
                                              std::min(kColumns, width - j), out + j, ld_out);
  }
}

// One pass of the grouped product on AVX2's sixteen registers: columns [begin, begin +
// kVectors vectors) of the group's rows, R x kVectors accumulators. A masked pass is the last
// one of a narrower block: lanes beyond the block's width are not loaded (so no load reaches
// past q's storage); they compute zeros that are not used.
template <std::size_t R, std::size_t kVectors, bool kPrefetch, bool kMasked>
[[gnu::target("avx2")]] [[gnu::always_inline]] inline void group_pass_avx2(
    const RowGroups& g, std::size_t gi, const float* q, std::size_t ldq, std::size_t begin,
    std::size_t width, float* out, std::size_t ld_out) {
  using V = F8;
  __m256i lanes[kVectors];
  if constexpr (kMasked) {
    const __m256i lane_index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
#pragma GCC unroll 8
    for (std::size_t k = 0; k < kVectors; ++k) {
      const int valid =
          static_cast<int>(width > 8 * k ? std::min<std::size_t>(8, width - 8 * k) : 0);
      lanes[k] = _mm256_cmpgt_epi32(_mm256_set1_epi32(valid), lane_index);
    }
  }
  V acc[R][kVectors] = {};
  const std::size_t e_end = g.end[gi];
  const std::uint32_t* cols = g.columns.data();
  for (std::size_t e = g.begin[gi]; e < e_end; ++e) {
    if constexpr (kPrefetch) {
      if (e + kPrefetchAhead < e_end) {
        prefetch_row<sizeof(acc[0])>(q + std::size_t{cols[e + kPrefetchAhead]} * ldq + begin);
      }
    }
    const float* x = q + std::size_t{cols[e]} * ldq + begin;
    V xv[kVectors];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < kVectors; ++k) {
      if constexpr (kMasked) {
        xv[k] = reinterpret_cast<V>(_mm256_maskload_ps(x + 8 * k, lanes[k]));
      } else {
        xv[k] = vectors<V>(x)[k];
      }
    }
    add_row_products(acc, xv, g.weights.data() + e * R);
  }
  store_rows(acc, out, ld_out);
}

// The grouped product on AVX2: the block's columns in passes of kVectors vectors (32 columns
// for pairs, 16 for groups of four).
template <std::size_t R, std::size_t kVectors, bool kPrefetch>
[[gnu::target("avx2")]] void group_block_avx2(const RowGroups& g, std::size_t gi, const float* q,
                                              std::size_t ldq, std::size_t begin, std::size_t width,
                                              float* out, std::size_t ld_out) {
  constexpr std::size_t kColumns = kVectors * 8;
  std::size_t j = 0;
  for (; j + kColumns <= width; j += kColumns) {
    group_pass_avx2<R, kVectors, kPrefetch, false>(g, gi, q, ldq, begin + j, kColumns, out + j,
                                                   ld_out);
  }
  if (j < width) {
    group_pass_avx2<R, kVectors, kPrefetch, true>(g, gi, q, ldq, begin + j, width - j, out + j,
                                                  ld_out);
  }
}

// Walks the union of the columns of rows [i0, i1) of a (at most four) in increasing order,
// calling visit(column, entry of each row at that column or npos) once per union column.
// Returns false, having stopped, when some row's columns are not strictly increasing.
constexpr std::size_t kNoEntry = static_cast<std::size_t>(-1);

template <class Visit>
bool merge_rows(const CsrMatrix& a, std::size_t i0, std::size_t i1, Visit&& visit) {
  const std::uint64_t* cols = a.indices.data();
  std::size_t at[4], end[4];
  const std::size_t rows = i1 - i0;
  for (std::size_t r = 0; r < rows; ++r) {
    at[r] = a.indptr[i0 + r];
    end[r] = a.indptr[i0 + r + 1];
    for (std::size_t e = at[r] + 1; e < end[r]; ++e) {
      if (cols[e - 1] >= cols[e]) return false;
    }
  }
  for (;;) {
    std::uint64_t m = ~std::uint64_t{0};
    for (std::size_t r = 0; r < rows; ++r) {
      if (at[r] < end[r]) m = std::min(m, cols[at[r]]);
    }
    if (m == ~std::uint64_t{0}) return true;
    std::size_t entry[4];
    for (std::size_t r = 0; r < rows; ++r) {
      entry[r] = at[r] < end[r] && cols[at[r]] == m ? at[r]++ : kNoEntry;
    }
    visit(m, entry);
  }
}

// True when the columns of rows [i0, i1) of a are strictly increasing and below a's width.
bool increasing_columns(const CsrMatrix& a, std::size_t i0, std::size_t i1) {
  const std::uint64_t* cols = a.indices.data();
  for (std::size_t i = i0; i < i1; ++i) {
    const std::size_t first = a.indptr[i], last = a.indptr[i + 1];
    for (std::size_t e = first + 1; e < last; ++e) {
      if (cols[e - 1] >= cols[e]) return false;
    }
    if (first < last && cols[last - 1] >= a.ncols) return false;
  }
  return true;
}

// The union of rows [i0, i1) of a (increasing_columns) in slots from u on, as merge_rows
// visits it, found by marking the rows' columns in `slot` (a.ncols entries, all kNoSlot) and
// scanning every column: cheaper than the merge for rows that hold a good part of all
// columns. Returns the end of the group's slots.
constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();

std::size_t scan_group(const CsrMatrix& a, std::size_t i0, std::size_t i1, std::size_t u,
                       RowGroups& g, std::vector<std::uint32_t>& slot) {
  const std::uint64_t* cols = a.indices.data();
  for (std::size_t e = a.indptr[i0]; e < a.indptr[i1]; ++e) slot[cols[e]] = 0;
  const std::size_t first = u;
  for (std::size_t c = 0; c < a.ncols; ++c) {
    if (slot[c] == kNoSlot) continue;
    slot[c] = static_cast<std::uint32_t>(u - first);
    g.columns[u++] = static_cast<std::uint32_t>(c);
  }
  float* w = g.weights.data() + first * g.rows;
  std::fill(w, w + (u - first) * g.rows, 0.0f);
  for (std::size_t r = 0; r < i1 - i0; ++r) {
    for (std::size_t e = a.indptr[i0 + r]; e < a.indptr[i0 + r + 1]; ++e) {
      w[std::size_t{slot[cols[e]]} * g.rows + r] = a.data[e];
    }
  }
  return u;
}

// The groups of `rows` rows of a, each with room for its rows' entries; false when some
// row's columns are not strictly increasing.
bool build_groups(const CsrMatrix& a, std::size_t rows, RowGroups& g) {
  const std::size_t groups = ceil_div(a.nrows, rows);
  g.rows = rows;
  g.begin.resize(groups);
  g.end.resize(groups);
  g.columns.resize(a.nnz());
  g.weights.resize(a.nnz() * rows);
  std::vector<unsigned char> sorted(groups, 1);
  parallel_rows(
      groups,
      [&](std::size_t k) {
        const std::size_t i0 = k * rows;
        const std::size_t i1 = std::min<std::size_t>(a.nrows, i0 + rows);
        std::size_t u = a.indptr[i0];
        g.begin[k] = u;
        // Rows holding a good part of all columns (a coarse map) are scanned column by
        // column; the merge of sparse rows costs less than a scan of all columns.
        if (2 * (a.indptr[i1] - u) >= a.ncols && increasing_columns(a, i0, i1)) {
          std::vector<std::uint32_t> slot(to_size(a.ncols), kNoSlot);
          g.end[k] = scan_group(a, i0, i1, u, g, slot);
          return;
        }
        sorted[k] = merge_rows(a, i0, i1, [&](std::uint64_t m, const std::size_t* entry) {
          g.columns[u] = static_cast<std::uint32_t>(m);
          float* w = g.weights.data() + u * rows;
          for (std::size_t r = 0; r < rows; ++r) {
            w[r] = r < i1 - i0 && entry[r] != kNoEntry ? a.data[entry[r]] : 0.0f;
          }
          ++u;
        });
        g.end[k] = u;
      },
      a.nnz() * rows);
  return std::all_of(sorted.begin(), sorted.end(), [](unsigned char s) { return s != 0; });
}

// One instance of each kernel per instruction set; each call takes the widest one the
// processor runs (unless a test capped them). Results are the same bits on all of them.
[[gnu::target("avx512f")]] void segment_avx512(const CsrMatrix& a, std::size_t i, const float* q,
                                               std::size_t ldq, std::size_t begin, std::size_t end,
                                               float* out) {
  product_segment<F16>(a, i, q, ldq, begin, end, out);
}
[[gnu::target("avx2")]] void segment_avx2(const CsrMatrix& a, std::size_t i, const float* q,
                                          std::size_t ldq, std::size_t begin, std::size_t end,
                                          float* out) {
  product_segment<F8>(a, i, q, ldq, begin, end, out);
}
void segment_baseline(const CsrMatrix& a, std::size_t i, const float* q, std::size_t ldq,
                      std::size_t begin, std::size_t end, float* out) {
  product_segment<F4>(a, i, q, ldq, begin, end, out);
}

[[gnu::target("avx512f")]] void band_avx512(const CsrMatrix& p, std::size_t i, std::uint64_t h,
                                            const float* q, std::size_t kb, std::size_t ke,
                                            float* out) {
  band_segment<F16>(p, i, h, q, kb, ke, out);
}
[[gnu::target("avx2")]] void band_avx2(const CsrMatrix& p, std::size_t i, std::uint64_t h,
                                       const float* q, std::size_t kb, std::size_t ke, float* out) {
  band_segment<F8>(p, i, h, q, kb, ke, out);
}
void band_baseline(const CsrMatrix& p, std::size_t i, std::uint64_t h, const float* q,
                   std::size_t kb, std::size_t ke, float* out) {
  band_segment<F4>(p, i, h, q, kb, ke, out);
}

KernelIsa detect_isa() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return KernelIsa::kAvx512;
  if (__builtin_cpu_supports("avx2")) return KernelIsa::kAvx2;
  return KernelIsa::kBaseline;
}

const KernelIsa g_widest = detect_isa();
// The kernels in use: the widest the processor runs, unless a test capped them.
std::atomic<KernelIsa> g_isa{g_widest};

KernelIsa isa() { return g_isa.load(std::memory_order_relaxed); }

template <std::size_t R>
void group_block(const RowGroups& g, std::size_t gi, const float* q, std::size_t ldq,
                 std::size_t begin, std::size_t width, float* out, std::size_t ld_out, bool tall) {
  if (isa() == KernelIsa::kAvx512) {
    if (tall) {
      group_block_avx512<R, true>(g, gi, q, ldq, begin, width, out, ld_out);
    } else {
      group_block_avx512<R, false>(g, gi, q, ldq, begin, width, out, ld_out);
    }
  } else {
    constexpr std::size_t kVectors = 8 / R;
    if (tall) {
      group_block_avx2<R, kVectors, true>(g, gi, q, ldq, begin, width, out, ld_out);
    } else {
      group_block_avx2<R, kVectors, false>(g, gi, q, ldq, begin, width, out, ld_out);
    }
  }
}

}  // namespace

void check_spmm_structure(const CsrMatrix& a) {
  RWR_CHECK(!a.indptr.empty() && a.indptr.size() - 1 == a.nrows && a.indices.size() == a.nnz(),
            "malformed compressed-row matrix");
}

void check_spmm_row(const CsrMatrix& a, std::size_t i, std::uint64_t q_rows) {
  const std::size_t end = a.indptr[i + 1];
  RWR_CHECK(a.indptr[i] <= end && end <= a.nnz(), "malformed compressed-row matrix");
  for (std::size_t k = a.indptr[i]; k < end; ++k) {
    RWR_CHECK(a.indices[k] < q_rows, "spmm: column index is not a row of q");
  }
}

KernelIsa kernel_isa() { return isa(); }

KernelIsa cap_kernel_isa(KernelIsa cap) {
  const KernelIsa used = std::min(cap, g_widest);
  g_isa.store(used, std::memory_order_relaxed);
  return used;
}

void spmm_row_segment(const CsrMatrix& a, std::size_t i, const float* q, std::size_t ldq,
                      std::size_t begin, std::size_t end, float* out) {
  switch (isa()) {
    case KernelIsa::kAvx512:
      return segment_avx512(a, i, q, ldq, begin, end, out);
    case KernelIsa::kAvx2:
      return segment_avx2(a, i, q, ldq, begin, end, out);
    case KernelIsa::kBaseline:
      break;
  }
  segment_baseline(a, i, q, ldq, begin, end, out);
}

void band_row_segment(const CsrMatrix& p, std::size_t i, std::uint64_t h, const float* q,
                      std::size_t kb, std::size_t ke, float* out) {
  switch (isa()) {
    case KernelIsa::kAvx512:
      return band_avx512(p, i, h, q, kb, ke, out);
    case KernelIsa::kAvx2:
      return band_avx2(p, i, h, q, kb, ke, out);
    case KernelIsa::kBaseline:
      break;
  }
  band_baseline(p, i, h, q, kb, ke, out);
}

std::optional<RowGroups> group_rows(const CsrMatrix& a) {
  if (isa() == KernelIsa::kBaseline || a.nrows > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  // Four rows where they share most of their columns (a dense-ish map), else two: a row of q
  // loaded for a group costs one multiply and add per row of the group, wasted where that row
  // stores nothing. At 100 kb (four rows share 58 % of their weights, two rows 79 %) pairs
  // made the walk 1.3 to 1.9 times as fast with every CPU busy, on 16 threads or in 16
  // processes of one thread, where the rows of q compete for the shared cache; one thread
  // alone on an idle machine ran a few percent slower. With AVX2 on a 15-core AMD EPYC, all
  // cores busy, groups made 1 Mb cells 1.5 times and 100 kb cells 1.1 times as fast as rows
  // one by one.
  RowGroups groups;
  if (!build_groups(a, 4, groups)) return std::nullopt;
  std::size_t slots = 0;
  for (std::size_t k = 0; k < groups.begin.size(); ++k) slots += groups.end[k] - groups.begin[k];
  if (static_cast<double>(a.nnz()) < kMinShared * 4.0 * static_cast<double>(slots)) {
    build_groups(a, 2, groups);
  }
  return groups;
}

void spmm_group_block(const RowGroups& groups, std::size_t g, const float* q, std::size_t ldq,
                      std::size_t begin, std::size_t width, float* out, std::size_t ld_out) {
  const bool tall = groups.begin.size() * groups.rows > kPrefetchRows;
  if (groups.rows == 4) {
    group_block<4>(groups, g, q, ldq, begin, width, out, ld_out, tall);
  } else {
    group_block<2>(groups, g, q, ldq, begin, width, out, ld_out, tall);
  }
}

void spmm_self_row(const CsrMatrix& a, std::size_t i, float* acc) {
  const std::uint64_t* ptr = a.indptr.data();
  const std::uint64_t* cols = a.indices.data();
  const float* vals = a.data.data();
  for (std::size_t e = ptr[i]; e < ptr[i + 1]; ++e) {
    const float v = vals[e];
    const std::size_t k = cols[e];
    for (std::size_t f = ptr[k]; f < ptr[k + 1]; ++f) acc[cols[f]] += vals[f] * v;
  }
}

std::uint64_t self_product_terms(const CsrMatrix& a) {
  const std::uint64_t* ptr = a.indptr.data();
  const std::uint64_t* cols = a.indices.data();
  std::uint64_t terms = 0;
  for (std::size_t e = 0; e < a.nnz(); ++e) terms += ptr[cols[e] + 1] - ptr[cols[e]];
  return terms;
}

bool strictly_increasing_rows(const CsrMatrix& a) { return increasing_columns(a, 0, a.nrows); }

DenseMatrix spmm(const CsrMatrix& a, const DenseMatrix& q) {
  const std::size_t n = to_size(q.ncols);
  DenseMatrix r(a.nrows, q.ncols);
  check_spmm_structure(a);
  // Chunks of n elements are exactly the output rows, so chunk i is row i.
  parallel_chunks(r.size(), n, [&](std::size_t i, std::size_t begin, std::size_t) {
    check_spmm_row(a, i, q.nrows);
    spmm_row_segment(a, i, q.data(), n, 0, n, r.data() + begin);
  });
  return r;
}

}  // namespace rwr
