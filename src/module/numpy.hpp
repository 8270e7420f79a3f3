// NumPy's C API reached through the capsule of its core module, without NumPy's headers:
// only the table slots and array fields this module uses.
#pragma once

#include "module/module.hpp"

namespace rwr::py {

inline constexpr int kNpyUint = 6;
inline constexpr int kNpyFloat = 11;
inline constexpr int kNpyArrayCContiguous = 0x0001;
inline constexpr int kNpyArrayFContiguous = 0x0002;
inline constexpr int kNpyArrayWriteable = 0x0400;

/// The process-wide handles into NumPy: API table entries, the array type and the two
/// element-type descriptors.
struct NumpyApi {
  PyTypeObject* array_type = nullptr;
  PyObject* uint32_descr = nullptr;
  PyObject* float32_descr = nullptr;
  unsigned char (*equiv_types)(PyObject*, PyObject*) = nullptr;
  PyObject* (*new_from_descr)(PyTypeObject*, PyObject*, int, const Py_ssize_t*,
                              const Py_ssize_t*, void*, int, PyObject*) = nullptr;
  int (*set_base_object)(PyObject*, PyObject*) = nullptr;
};

/// Loads NumPy's API on first use (importing NumPy if needed). Throws InternalError
/// "Failed to access NumPy array API capsule: ..." when it cannot.
const NumpyApi& numpy_api();

// Fields of NumPy's array object (stable across NumPy 1.x and 2.x on LP64).
inline char* array_data(PyObject* a) { return *reinterpret_cast<char**>(reinterpret_cast<char*>(a) + 16); }
inline int array_ndim(PyObject* a) { return *reinterpret_cast<int*>(reinterpret_cast<char*>(a) + 24); }
inline Py_ssize_t* array_dims(PyObject* a) { return *reinterpret_cast<Py_ssize_t**>(reinterpret_cast<char*>(a) + 32); }
inline PyObject* array_descr(PyObject* a) { return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(a) + 56); }
inline int array_flags(PyObject* a) { return *reinterpret_cast<int*>(reinterpret_cast<char*>(a) + 64); }

}  // namespace rwr::py
