// NumPy's C API reached through the capsule of its core module, without NumPy's headers:
// only the table slots, constants and array fields this module uses.
#pragma once

#include <cstddef>

#include "module/module.hpp"

namespace rwr::py {

// Type numbers and array flags, as NumPy defines them (the same in NumPy 1.x and 2.x).
inline constexpr int kNpyUint = 6;
inline constexpr int kNpyFloat = 11;
inline constexpr int kNpyArrayCContiguous = 0x0001;
inline constexpr int kNpyArrayFContiguous = 0x0002;
inline constexpr int kNpyArrayWriteable = 0x0400;

/// The leading fields of NumPy's array object, laid out as NumPy 1.x and 2.x lay them out.
/// The whole object is longer, and its size differs between NumPy releases, so this is only
/// ever read through a pointer to an array that NumPy made; never allocated or copied.
struct NpyArrayFields {
  PyObject ob_base;  // the object header (PyObject_HEAD)
  char* data;
  int nd;
  Py_ssize_t* dimensions;  // nd extents
  Py_ssize_t* strides;     // nd byte strides
  PyObject* base;          // null when the array owns its data
  PyObject* descr;         // the element-type descriptor, the object `.dtype` returns
  int flags;
};

// The offsets NumPy's headers give on 64-bit Linux; a mismatch here means the mirror above no
// longer describes NumPy's object.
static_assert(sizeof(void*) == 8 && sizeof(Py_ssize_t) == 8,
              "the array field offsets checked here are those of 64-bit platforms");
static_assert(offsetof(NpyArrayFields, data) == 16);
static_assert(offsetof(NpyArrayFields, nd) == 24);
static_assert(offsetof(NpyArrayFields, dimensions) == 32);
static_assert(offsetof(NpyArrayFields, strides) == 40);
static_assert(offsetof(NpyArrayFields, base) == 48);
static_assert(offsetof(NpyArrayFields, descr) == 56);
static_assert(offsetof(NpyArrayFields, flags) == 64);

/// The fields of `array`, which must be an instance of NumPy's array type (or a subtype).
inline const NpyArrayFields& array_fields(PyObject* array) {
  return *reinterpret_cast<const NpyArrayFields*>(array);
}

/// The process-wide handles into NumPy: API table entries, the array type and the two
/// element-type descriptors.
struct NumpyApi {
  PyTypeObject* array_type = nullptr;
  PyObject* uint32_descr = nullptr;
  PyObject* float32_descr = nullptr;
  unsigned char (*equiv_types)(PyObject*, PyObject*) = nullptr;
  PyObject* (*new_from_descr)(PyTypeObject*, PyObject*, int, const Py_ssize_t*, const Py_ssize_t*,
                              void*, int, PyObject*) = nullptr;
  int (*set_base_object)(PyObject*, PyObject*) = nullptr;
};

/// Loads NumPy's API on first use (importing NumPy if needed). Throws InternalError
/// "Failed to access NumPy array API capsule: ..." when it cannot.
const NumpyApi& numpy_api();

}  // namespace rwr::py
