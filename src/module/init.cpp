// Module initialisation: the function table, __all__, and the refusal of sub-interpreters.
#include <atomic>
#include <cstdint>

#include "base/failure.hpp"
#include "module/module.hpp"

namespace rwr::py {
namespace {

// Builds the extension module and gives each native body an entry point that Python can call. wrap
// runs a body through guarded, so a C++ exception becomes a pending Python error and a null return
// instead of unwinding into the interpreter's C code. An import enters at PyInit__native and runs
// init_module, which first ties the process to one interpreter, then creates and fills the module
// once and hands out that same object afterwards.
template <PyRef (*Body)(PyObject*, PyObject*)>
PyObject* wrap(PyObject* /*module*/, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] { return Body(args, kwargs); });
}

// The doc text of a function is its text signature, "\n--\n\n", then the docstring body.
#define RWR_SET_NUM_THREADS_DOC                                                               \
  "set_num_threads(n)\n--\n\n"                                                                \
  "Configure the size of the global worker pool for this process.\n\n"                        \
  "Under Python multiprocessing every forked worker process inherits the parent's pool\n"     \
  "setting, which defaults to one thread per logical CPU. With\n"                             \
  "ProcessPoolExecutor(max_workers=8) on a 16-core node that gives 8 x 16 = 128 contending\n" \
  "threads, much slower than a balanced 8 workers x 2 threads = 16. Call\n"                   \
  "set_num_threads(2) from each worker's initializer to fix this.\n\n"                        \
  "Returns True on the first call (the pool had not been built before) and False if the\n"    \
  "global pool was already initialized, in which case the call does nothing."

// Static storage: the function objects refer to these records for the life of the process.
PyMethodDef kMethods[] = {
    {"py_random_walk_cpu_csr",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrap<random_walk_cpu_csr_body>)),
     METH_VARARGS | METH_KEYWORDS,
     "py_random_walk_cpu_csr(rows, cols, vals, n, rp=0.5, tol=0.01, n_iter=30)\n--\n\n"},
    {"py_impute_chromosome_inner",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)()>(wrap<impute_chromosome_inner_body>)),
     METH_VARARGS | METH_KEYWORDS,
     "py_impute_chromosome_inner(rows, cols, vals, n, pad=1, std=1.0, rp=0.5, tol=0.01, "
     "output_dist_bins=..., band_factor=0)\n--\n\n"},
    {"set_num_threads",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrap<set_num_threads_body>)),
     METH_VARARGS | METH_KEYWORDS, RWR_SET_NUM_THREADS_DOC},
};

// The method table is null because add_functions attaches the functions itself. With no slots
// either, this is single-phase initialisation: the init function returns the finished module.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The interpreter that first initialised the module, and the module object it got.
std::atomic<std::int64_t> g_interpreter{-1};
// Stays null until a module has been completely filled, so an import that failed halfway can be
// tried again. Read and written under the interpreter lock.
PyObject* g_module = nullptr;

// Adds the table's functions to `module` and lists their names in __all__.
void add_functions(PyObject* module) {
  PyRef module_name = raise_if_null(PyModule_GetNameObject(module));
  for (PyMethodDef& def : kMethods) {
    PyRef function = raise_if_null(PyCMethod_New(&def, module, module_name.get(), nullptr));
    PyRef name = raise_if_null(PyObject_GetAttrString(function.get(), "__name__"));
    // The first function finds no __all__ and creates the list; later ones get the same list back
    // and append to it. An error other than AttributeError is passed on.
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError::fetch();
      PyErr_Clear();
      all = raise_if_null(PyList_New(0));
      raise_if_failed(PyObject_SetAttrString(module, "__all__", all.get()));
    }
    if (PyList_Append(all.get(), name.get()) == -1) {
      PyErr_Clear();
      RWR_FAIL("could not append __name__ to __all__");
    }
    raise_if_failed(PyObject_SetAttr(module, name.get(), function.get()));
  }
}

PyRef init_module() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) throw PythonError::fetch();
  std::int64_t expected = -1;
  // A failed exchange writes the stored id into expected, so the second test asks whether the
  // owner is this interpreter. With ids 0, 0, 1 arriving in turn: the first claims the process,
  // the second fails the exchange but matches, the third gets the ImportError.
  if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "rwrimpute._native does not support sub-interpreters: it was already "
                    "initialised in another interpreter of this process");
    throw PythonError::fetch();
  }
  // Must follow the interpreter check, or another interpreter would receive this one's module
  // object.
  if (g_module) return PyRef::borrow(g_module);
  PyRef module = raise_if_null(PyModule_Create2(&kModuleDef, PYTHON_ABI_VERSION));
  add_functions(module.get());
  // Adds a second reference for the global; the local one goes to the caller. Done last, so that a
  // module with missing functions is never kept.
  g_module = PyRef::borrow(module.get()).release();  // kept for the process
  return module;
}

}  // namespace
}  // namespace rwr::py

// The name must be PyInit_ followed by the module's last name component, or the import does not
// find it.
PyMODINIT_FUNC PyInit__native(void) { return rwr::py::guarded(rwr::py::init_module); }
