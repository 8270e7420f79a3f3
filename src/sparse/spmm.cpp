// The sparse-dense product: its row-segment kernels, one per vector width the processor may
// have, and the row-parallel spmm built on them.
#include <cstddef>
#include <cstring>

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

// Columns [begin, end) of row i of a * q into out[0, end - begin). Each output element is
// accumulated from +0.0 over row i's stored entries in column order, as the plain loop
// does; only the loop order differs: four vectors of accumulators stay in registers across
// all the stored entries of the row, so that an entry costs one load of q per vector instead
// of a load and a store of the output as well.
template <class V>
[[gnu::always_inline]] inline void product_segment(const CsrMatrix& a, std::size_t i,
                                                   const float* q, std::size_t ldq,
                                                   std::size_t begin, std::size_t end,
                                                   float* out) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(float);
  const std::uint64_t* cols = a.indices.data() + a.indptr[i];
  const float* vals = a.data.data() + a.indptr[i];
  const std::size_t entries = a.indptr[i + 1] - a.indptr[i];
  out -= begin;
  std::size_t j = begin;
  for (; j + 4 * kLanes <= end; j += 4 * kLanes) {
    V acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {};
    for (std::size_t e = 0; e < entries; ++e) {
      const float* x = q + cols[e] * ldq + j;
      const V v = vals[e] - V{};  // a broadcast: x - (+0.0) is x for every x
      acc0 = acc0 + vectors<V>(x)[0] * v;
      acc1 = acc1 + vectors<V>(x)[1] * v;
      acc2 = acc2 + vectors<V>(x)[2] * v;
      acc3 = acc3 + vectors<V>(x)[3] * v;
    }
    auto* to = vectors<V>(out + j);
    to[0] = acc0;
    to[1] = acc1;
    to[2] = acc2;
    to[3] = acc3;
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

// acc[k] = acc[k] + x[k] * v, vectorised across k by the compiler.
[[gnu::always_inline]] inline void add_scaled_loop(float* __restrict acc,
                                                   const float* __restrict x, std::size_t count,
                                                   float v) {
  for (std::size_t k = 0; k < count; ++k) acc[k] = acc[k] + x[k] * v;
}

using SegmentKernel = void (*)(const CsrMatrix&, std::size_t, const float*, std::size_t,
                               std::size_t, std::size_t, float*);
using AddScaledKernel = void (*)(float*, const float*, std::size_t, float);

// One instance of each kernel per instruction set; the widest one the processor runs is
// chosen once. Results are the same bits on all of them.
[[gnu::target("avx512f")]] void segment_avx512(const CsrMatrix& a, std::size_t i, const float* q,
                                               std::size_t ldq, std::size_t begin,
                                               std::size_t end, float* out) {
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

[[gnu::target("avx512f")]] void add_scaled_avx512(float* acc, const float* x, std::size_t count,
                                                  float v) {
  add_scaled_loop(acc, x, count, v);
}
[[gnu::target("avx2")]] void add_scaled_avx2(float* acc, const float* x, std::size_t count,
                                             float v) {
  add_scaled_loop(acc, x, count, v);
}
void add_scaled_baseline(float* acc, const float* x, std::size_t count, float v) {
  add_scaled_loop(acc, x, count, v);
}

enum class Isa { kBaseline, kAvx2, kAvx512 };

Isa detect_isa() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Isa::kAvx512;
  if (__builtin_cpu_supports("avx2")) return Isa::kAvx2;
  return Isa::kBaseline;
}

const Isa g_isa = detect_isa();

const SegmentKernel g_segment = g_isa == Isa::kAvx512 ? segment_avx512
                                : g_isa == Isa::kAvx2 ? segment_avx2
                                                      : segment_baseline;
const AddScaledKernel g_add_scaled = g_isa == Isa::kAvx512 ? add_scaled_avx512
                                     : g_isa == Isa::kAvx2 ? add_scaled_avx2
                                                           : add_scaled_baseline;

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

void spmm_row_segment(const CsrMatrix& a, std::size_t i, const float* q, std::size_t ldq,
                      std::size_t begin, std::size_t end, float* out) {
  g_segment(a, i, q, ldq, begin, end, out);
}

void add_scaled(float* acc, const float* x, std::size_t count, float v) {
  g_add_scaled(acc, x, count, v);
}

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
