// Loading NumPy's C API from its capsule, and result vectors handed to NumPy arrays without
// copying, each owned through a ResultBuffer, a small Python type that frees the vector.
#include "module/numpy.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "base/failure.hpp"

namespace rwr::py {

namespace {

// Table slots of NumPy's C API (identical in NumPy 1.x and 2.x).
constexpr int kSlotGetNDArrayCVersion = 0;
constexpr int kSlotArrayType = 2;
constexpr int kSlotDescrFromType = 45;
constexpr int kSlotNewFromDescr = 94;
constexpr int kSlotEquivTypes = 182;
constexpr int kSlotSetBaseObject = 282;
// Oldest ABI version whose table has the slots above (NumPy 1.x).
constexpr unsigned kMinAbiVersion = 0x01000009;

// The pending Python error as text (cleared), for the messages of failed loads.
std::string take_error_text() {
  if (!PyErr_Occurred()) return "no Python error was set";
  return PythonError::fetch().text();
}

[[noreturn]] void fail_capsule(const char* step) {
  RWR_FAIL(std::string("Failed to access NumPy array API capsule: ") + step + ": " +
           take_error_text());
}

PyRef import_or_fail(const char* name) {
  PyRef module = PyRef::steal(PyImport_ImportModule(name));
  if (!module) fail_capsule((std::string("import ") + name).c_str());
  return module;
}

PyRef attr_or_fail(PyObject* obj, const char* name) {
  PyRef attr = PyRef::steal(PyObject_GetAttrString(obj, name));
  if (!attr) fail_capsule(name);
  return attr;
}

// NumPy's core module is numpy._core from 2.0 on and numpy.core before.
const char* core_module_name() {
  PyRef numpy = import_or_fail("numpy");
  PyRef version = attr_or_fail(numpy.get(), "__version__");
  PyRef lib = import_or_fail("numpy.lib");
  PyRef parser = attr_or_fail(lib.get(), "NumpyVersion");
  PyRef parsed = PyRef::steal(PyObject_CallFunctionObjArgs(parser.get(), version.get(), nullptr));
  if (!parsed) fail_capsule("NumpyVersion(numpy.__version__)");
  PyRef major = attr_or_fail(parsed.get(), "major");
  const long value = PyLong_AsLong(major.get());
  if (value == -1 && PyErr_Occurred()) fail_capsule("NumPy major version");
  return value >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
}

NumpyApi load_numpy_api() {
  PyRef multiarray = import_or_fail(core_module_name());
  PyRef capsule = attr_or_fail(multiarray.get(), "_ARRAY_API");
  void** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
  if (!table) fail_capsule("_ARRAY_API");
  const unsigned abi = reinterpret_cast<unsigned (*)()>(table[kSlotGetNDArrayCVersion])();
  if (abi < kMinAbiVersion) {
    RWR_FAIL("Failed to access NumPy array API capsule: unsupported NumPy ABI version " +
             std::to_string(abi));
  }
  NumpyApi api;
  api.array_type = static_cast<PyTypeObject*>(table[kSlotArrayType]);
  auto descr_from_type = reinterpret_cast<PyObject* (*)(int)>(table[kSlotDescrFromType]);
  api.uint32_descr = descr_from_type(kNpyUint);    // kept for the process
  api.float32_descr = descr_from_type(kNpyFloat);  // kept for the process
  if (!api.uint32_descr || !api.float32_descr) fail_capsule("PyArray_DescrFromType");
  api.equiv_types = reinterpret_cast<decltype(api.equiv_types)>(table[kSlotEquivTypes]);
  api.new_from_descr = reinterpret_cast<decltype(api.new_from_descr)>(table[kSlotNewFromDescr]);
  api.set_base_object = reinterpret_cast<decltype(api.set_base_object)>(table[kSlotSetBaseObject]);
  return api;
}

// ---- result buffers ------------------------------------------------------------------------

// An instance of rwrimpute._native.ResultBuffer: owns one result vector on behalf of the NumPy
// array whose base it is.
struct ResultBuffer {
  PyObject ob_base;  // the object header (PyObject_HEAD)
  void* vector;
  void (*release)(void*);
};

void result_buffer_dealloc(PyObject* self) {
  auto* buffer = reinterpret_cast<ResultBuffer*>(self);
  // One made by calling the type from Python owns nothing.
  if (buffer->vector && buffer->release) buffer->release(buffer->vector);
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// The ResultBuffer type, created on first use and kept for the process; null with a Python
// error set when it cannot be created.
PyTypeObject* result_buffer_type() {
  static PyTypeObject* type = nullptr;
  if (!type) {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(result_buffer_dealloc)},
        {Py_tp_doc, const_cast<char*>("Owns the buffer of a result array.")},
        {0, nullptr},
    };
    static PyType_Spec spec = {"rwrimpute._native.ResultBuffer",
                               static_cast<int>(sizeof(ResultBuffer)), 0, Py_TPFLAGS_DEFAULT,
                               slots};
    // Creating a type may run the garbage collector, and with it Python code that lets
    // another thread in to create one too; the first one made is kept.
    PyRef created = PyRef::steal(PyType_FromSpec(&spec));
    if (!type) type = reinterpret_cast<PyTypeObject*>(created.release());
  }
  return type;
}

template <class T, class A>
PyRef vector_to_array(std::vector<T, A>&& values) {
  static_assert(std::is_same_v<T, std::uint32_t> || std::is_same_v<T, float>);
  // 1. A result buffer takes the vector over; from here on it frees it. (The message keeps
  // the documented wording, which calls the buffer a slice container.)
  auto owned = std::make_unique<std::vector<T, A>>(std::move(values));
  PyTypeObject* type = result_buffer_type();
  PyObject* raw = nullptr;
  if (type) raw = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc))(type, 0);
  if (!raw) {
    PyErr_Clear();
    RWR_FAIL("Failed to create slice container");
  }
  PyRef buffer = PyRef::steal(raw);
  auto* fields = reinterpret_cast<ResultBuffer*>(raw);
  std::vector<T, A>& vec = *owned;
  fields->vector = owned.release();
  fields->release = [](void* p) { delete static_cast<std::vector<T, A>*>(p); };

  // 2. The array over the vector's elements. An empty vector has no storage, and NumPy would
  // allocate some of its own for a null pointer, so it gets a dummy address instead.
  static T empty_dummy{};
  const NumpyApi& np = numpy_api();
  PyObject* descr = std::is_same_v<T, float> ? np.float32_descr : np.uint32_descr;
  Py_INCREF(descr);  // consumed by PyArray_NewFromDescr
  const Py_ssize_t dims[1] = {static_cast<Py_ssize_t>(vec.size())};
  const Py_ssize_t strides[1] = {vec.empty() ? 0 : static_cast<Py_ssize_t>(sizeof(T))};
  void* data = vec.empty() ? static_cast<void*>(&empty_dummy) : static_cast<void*>(vec.data());
  PyRef array = PyRef::steal(
      np.new_from_descr(np.array_type, descr, 1, dims, strides, data, kNpyArrayWriteable, nullptr));
  if (!array) {
    PyErr_Print();
    RWR_FAIL("Python API call failed");
  }
  // 3. The array owns the result buffer (the reference is consumed, also on failure).
  raise_if_failed(np.set_base_object(array.get(), buffer.release()));
  return array;
}

}  // namespace

const NumpyApi& numpy_api() {
  // Created once under the interpreter lock. Importing NumPy runs Python code, which may let
  // another thread in; whichever finishes first is kept.
  static NumpyApi api;
  static bool loaded = false;
  if (!loaded) {
    NumpyApi fresh = load_numpy_api();
    if (!loaded) {
      api = fresh;
      loaded = true;
    }
  }
  return api;
}

PyRef result_tuple(Triplets&& t) {
  PyRef rows = vector_to_array(std::move(t.rows));
  PyRef cols = vector_to_array(std::move(t.cols));
  PyRef vals = vector_to_array(std::move(t.vals));
  PyRef tuple = raise_if_null(PyTuple_New(3));
  PyTuple_SetItem(tuple.get(), 0, rows.release());
  PyTuple_SetItem(tuple.get(), 1, cols.release());
  PyTuple_SetItem(tuple.get(), 2, vals.release());
  return tuple;
}

}  // namespace rwr::py
