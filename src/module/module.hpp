// The Python boundary of rwrimpute._native: owning references, the one call wrapper that turns
// C++ failures into Python exceptions, argument matching and conversion, borrowed NumPy input
// views and their elements, result arrays and the interpreter-lock release scope.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "sparse/matrix.hpp"

namespace rwr::py {

/// Builds without NDEBUG only: ends the process with the interpreter's fatal error "the
/// function must be called with the GIL held" when no thread holds the interpreter lock
/// (from CPython 3.12 on, when this thread does not hold it). Otherwise does nothing.
inline void check_lock_held() noexcept {
#ifndef NDEBUG
  // The limited API has no PyGILState_Check; PyThreadState_Get aborts without a current
  // thread state, which is what a Python call inside a GilRelease scope leaves.
  (void)PyThreadState_Get();
#endif
}

/// Move-only owning reference to a Python object; the named constructors say what happens
/// to the reference count. Changing a count checks the interpreter lock (check_lock_held).
class PyRef {
 public:
  PyRef() noexcept = default;
  /// Takes over a new reference (may be null).
  static PyRef steal(PyObject* p) noexcept { return PyRef(p); }
  /// Adds a reference to a borrowed object (may be null).
  static PyRef borrow(PyObject* p) noexcept {
    if (p) check_lock_held();
    Py_XINCREF(p);
    return PyRef(p);
  }
  PyRef(PyRef&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    PyRef(std::move(o)).swap(*this);
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() {
    if (ptr_) {
      check_lock_held();
      Py_DECREF(ptr_);
    }
  }

  PyObject* get() const noexcept { return ptr_; }
  /// Gives up ownership; the caller owns the returned reference.
  PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  void swap(PyRef& o) noexcept { std::swap(ptr_, o.ptr_); }

 private:
  explicit PyRef(PyObject* p) noexcept : ptr_(p) {}
  PyObject* ptr_ = nullptr;
};

/// A Python exception taken out of the interpreter's error indicator, carried through C++
/// unwinding and put back by the call wrapper.
class PythonError {
 public:
  /// Takes the pending exception; SystemError "attempted to fetch exception but none was
  /// set" when there is none.
  static PythonError fetch();
  /// Puts the exception back as the pending one; this object is left empty.
  void restore() noexcept;
  /// Makes the value an instance of the type (PyErr_NormalizeException); may replace both by
  /// the error that normalising raised.
  void normalize() noexcept;
  /// True when the exception is `type` or a subclass of it (PyErr_GivenExceptionMatches).
  bool matches(PyObject* type) const noexcept;
  /// Borrowed references to the exception's type and value (the value may be null, or not
  /// yet an instance when the exception is not normalised).
  PyObject* type() const noexcept { return type_.get(); }
  PyObject* value() const noexcept { return value_.get(); }
  /// str() of the value (of the type when there is no value) as UTF-8, or
  /// "<unprintable error>"; leaves no error pending.
  std::string text() const;

 private:
  PyRef type_, value_, traceback_;
};

/// Throws PythonError when p is null; otherwise steals p.
PyRef raise_if_null(PyObject* p);
/// Throws PythonError when status is -1.
void raise_if_failed(int status);

/// The interpreter-lock release scope: the lock is released in the constructor and taken
/// back in the destructor, also while an exception unwinds.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

/// Runs body() and converts every C++ failure into a pending Python exception: PythonError
/// restored, std::bad_alloc as MemoryError, anything else as the internal-error exception
/// (reported once on stderr). Returns the new reference, or null with an exception set.
template <class Body>
PyObject* guarded(Body&& body) noexcept;

/// Parameter description of one function for argument matching.
struct Signature {
  const char* name;  // bare function name
  std::span<const char* const> params;
  std::size_t required;  // leading parameters without default
};

/// One borrowed reference per parameter (null when absent), after matching positional and
/// keyword arguments; TypeError with the interpreter's wording on a mismatch.
std::vector<PyObject*> match_arguments(const Signature& sig, PyObject* args, PyObject* kwargs);

/// A NumPy input array borrowed for one call: a strong reference and where its elements lie.
struct ArrayView {
  PyRef array;
  const void* data = nullptr;
  std::size_t length = 0;
  int flags = 0;
};

/// Element kinds of input arrays.
enum class ElementKind { uint32, float32 };

/// Converts an index (uint32) or value (float32) array argument; TypeError
/// "argument '<name>': '<type>' object cannot be converted to '...'" otherwise.
ArrayView to_array(PyObject* obj, const char* name, ElementKind kind);
/// Converts an unsigned 64-bit integer argument.
std::uint64_t to_u64(PyObject* obj, const char* name);
/// Converts a signed 32-bit integer argument.
std::int32_t to_i32(PyObject* obj, const char* name);
/// Converts a 32-bit float argument (double rounded to nearest float).
float to_f32(PyObject* obj, const char* name);

/// The elements of an input array for one call. Data aligned for T is read in place (the
/// array's memory must outlive this object, as the ArrayView's reference keeps it). Data that
/// is not, which NumPy allows (a contiguous array can start at any byte, as one unpickled from
/// a byte stream does), is copied once into a buffer of this object's own: reading it through
/// a const T* would be a misaligned load. The span is derived on each call, so that it stays
/// valid when the object is moved.
template <class T>
class Elements {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Elements(const void* data, std::size_t length) : data_(data), length_(length) {
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) != 0) {
      copy_.emplace(length);
      if (length > 0) std::memcpy(copy_->data(), data, length * sizeof(T));
    }
  }

  std::span<const T> span() const noexcept {
    if (copy_) return {copy_->data(), copy_->size()};
    return {static_cast<const T*>(data_), length_};
  }

 private:
  const void* data_;
  std::size_t length_;
  std::optional<std::vector<T>> copy_;
};

/// The elements of a contiguous view; TypeError "The given array is not contiguous" otherwise.
/// An array whose data is not aligned for T is copied once (see Elements); nothing else is
/// copied or cast.
template <class T>
Elements<T> contiguous(const ArrayView& view);
/// Throws the TypeError of contiguous() when the view is not contiguous.
void check_contiguous(const ArrayView& view);

/// The tuple (rows, cols, vals) of three new NumPy arrays that take over t's vectors.
PyRef result_tuple(Triplets&& t);

/// The internal-error exception class (created on first use).
PyObject* internal_error_type();

/// Bodies of the module's functions: borrowed args tuple and kwargs dict (or null) in, new
/// reference out; failures are thrown.
PyRef random_walk_cpu_csr_body(PyObject* args, PyObject* kwargs);
PyRef impute_chromosome_inner_body(PyObject* args, PyObject* kwargs);
PyRef set_num_threads_body(PyObject* args, PyObject* kwargs);

namespace detail {
void raise_internal(const char* message, const char* file, int line, long thread) noexcept;
void convert_current_exception() noexcept;
}  // namespace detail

template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body().release();
  } catch (...) {
    detail::convert_current_exception();
    return nullptr;
  }
}

template <class T>
Elements<T> contiguous(const ArrayView& view) {
  check_contiguous(view);
  return Elements<T>(view.data, view.length);
}

}  // namespace rwr::py
