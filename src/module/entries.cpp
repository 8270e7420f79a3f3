// Bodies of the module's three functions: argument conversion in signature order, the
// contiguity checks (with the copy of an array not aligned for its type), the native work with
// the interpreter lock released, the result tuple.
#include <optional>

#include "base/failure.hpp"
#include "impute/impute.hpp"
#include "module/module.hpp"
#include "pool/pool.hpp"
#include "walk/walk.hpp"

namespace rwr::py {
namespace {

constexpr const char* kWalkParams[] = {"rows", "cols", "vals", "n", "rp", "tol", "n_iter"};
constexpr Signature kWalkSignature{"py_random_walk_cpu_csr", kWalkParams, 4};

constexpr const char* kImputeParams[] = {
    "rows", "cols", "vals", "n", "pad", "std", "rp", "tol", "output_dist_bins", "band_factor"};
constexpr Signature kImputeSignature{"py_impute_chromosome_inner", kImputeParams, 4};

constexpr const char* kThreadsParams[] = {"n"};
constexpr Signature kThreadsSignature{"set_num_threads", kThreadsParams, 1};

// The three triplet arrays, converted and later checked for contiguity in this order.
struct TripletArgs {
  ArrayView rows, cols, vals;

  explicit TripletArgs(const std::vector<PyObject*>& slots)
      : rows(to_array(slots[0], "rows", ElementKind::uint32)),
        cols(to_array(slots[1], "cols", ElementKind::uint32)),
        vals(to_array(slots[2], "vals", ElementKind::float32)) {}
};

// Both entries hold n x n dense matrices on every path. An n whose matrix byte count does not
// even fit in 64 bits fails at once (MemoryError) instead of after the assembly has spent
// time and memory on n + 1 row offsets.
void check_square_size(std::uint64_t n) {
  (void)checked_mul(checked_mul(to_size(n), to_size(n)), sizeof(float));
}

template <class T, class Convert>
T optional_arg(PyObject* slot, const char* name, T fallback, Convert convert) {
  return slot ? convert(slot, name) : fallback;
}

}  // namespace

PyRef random_walk_cpu_csr_body(PyObject* args, PyObject* kwargs) {
  const std::vector<PyObject*> slots = match_arguments(kWalkSignature, args, kwargs);
  TripletArgs in(slots);
  const std::uint64_t n = to_u64(slots[3], "n");
  const float rp = optional_arg(slots[4], "rp", 0.5f, to_f32);
  const float tol = optional_arg(slots[5], "tol", 0.01f, to_f32);
  const std::uint64_t n_iter = optional_arg<std::uint64_t>(slots[6], "n_iter", 30, to_u64);
  const auto rows = contiguous<std::uint32_t>(in.rows);
  const auto cols = contiguous<std::uint32_t>(in.cols);
  const auto vals = contiguous<float>(in.vals);

  check_square_size(n);
  const CsrMatrix a = triplets_to_csr(rows.span(), cols.span(), vals.span(), n);
  Triplets out;
  {
    // A walk that does not iterate runs no parallel loop, and nothing else may build the pool.
    std::optional<SerialLoops> serial;
    if (!walk_runs_parallel_loop(n, rp, n_iter)) serial.emplace();
    DenseMatrix w;
    {
      GilRelease nogil;
      w = random_walk_cpu(a, rp, tol, n_iter);
    }
    out = collect_nonzero(w);
  }
  return result_tuple(std::move(out));
}

PyRef impute_chromosome_inner_body(PyObject* args, PyObject* kwargs) {
  const std::vector<PyObject*> slots = match_arguments(kImputeSignature, args, kwargs);
  TripletArgs in(slots);
  const std::uint64_t n = to_u64(slots[3], "n");
  ImputeOptions options;
  options.pad = optional_arg(slots[4], "pad", options.pad, to_i32);
  options.std = optional_arg(slots[5], "std", options.std, to_f32);
  options.rp = optional_arg(slots[6], "rp", options.rp, to_f32);
  options.tol = optional_arg(slots[7], "tol", options.tol, to_f32);
  options.output_dist_bins =
      optional_arg(slots[8], "output_dist_bins", options.output_dist_bins, to_i32);
  options.band_factor = optional_arg(slots[9], "band_factor", options.band_factor, to_i32);
  const auto rows = contiguous<std::uint32_t>(in.rows);
  const auto cols = contiguous<std::uint32_t>(in.cols);
  const auto vals = contiguous<float>(in.vals);

  check_square_size(n);
  Triplets out;
  {
    GilRelease nogil;
    out = impute_chromosome(rows.span(), cols.span(), vals.span(), n, options);
  }
  return result_tuple(std::move(out));
}

PyRef set_num_threads_body(PyObject* args, PyObject* kwargs) {
  const std::vector<PyObject*> slots = match_arguments(kThreadsSignature, args, kwargs);
  const std::uint64_t n = to_u64(slots[0], "n");
  return PyRef::steal(PyBool_FromLong(build_global_pool(n) ? 1 : 0));
}

}  // namespace rwr::py
