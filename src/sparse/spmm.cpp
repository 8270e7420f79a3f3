// The sparse-dense product, one pool item per output row.
#include <cstddef>

#include "../pool/failure.hpp"
#include "../pool/pool.hpp"
#include "matrix.hpp"

namespace rwr {
namespace {

// out[j] += x[j] * v over one output row. The rows never overlap, and saying so lets the
// compiler vectorise across j; each element still sees the product rounded, then the sum
// rounded, in the same order as the scalar loop (contraction is off for the whole core).
void add_scaled_row(float* __restrict out, const float* __restrict x, float v, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) out[j] = out[j] + x[j] * v;
}

}  // namespace

DenseMatrix spmm(const CsrMatrix& a, const DenseMatrix& q) {
  const std::size_t n = to_size(q.ncols);
  DenseMatrix r(a.nrows, q.ncols);
  const std::size_t nnz = a.nnz();
  RWR_CHECK(!a.indptr.empty() && a.indptr.size() - 1 == a.nrows && a.indices.size() == nnz,
            "malformed compressed-row matrix");
  // Chunks of n elements are exactly the output rows, so chunk i is row i.
  parallel_chunks(r.size(), n, [&](std::size_t i, std::size_t begin, std::size_t) {
    const std::size_t end = a.indptr[i + 1];
    RWR_CHECK(end <= nnz, "malformed compressed-row matrix");
    float* out = r.data() + begin;
    for (std::size_t k = a.indptr[i]; k < end; ++k) {
      const std::uint64_t col = a.indices[k];
      RWR_CHECK(col < q.nrows, "spmm: column index is not a row of q");
      add_scaled_row(out, q.row(col), a.data[k], n);
    }
  });
  return r;
}

}  // namespace rwr
