// The call wrapper's failure conversion: pending Python errors, exhausted memory and internal
// failures, and the internal-error exception class.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "base/failure.hpp"
#include "module/module.hpp"

namespace rwr::py {

PythonError PythonError::fetch() {
  PythonError e;
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  e.type_ = PyRef::steal(type);
  e.value_ = PyRef::steal(value);
  e.traceback_ = PyRef::steal(traceback);
  return e;
}

void PythonError::restore() noexcept {
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

void PythonError::normalize() noexcept {
  PyObject* type = type_.release();
  PyObject* value = value_.release();
  PyObject* traceback = traceback_.release();
  PyErr_NormalizeException(&type, &value, &traceback);
  type_ = PyRef::steal(type);
  value_ = PyRef::steal(value);
  traceback_ = PyRef::steal(traceback);
}

bool PythonError::matches(PyObject* type) const noexcept {
  return PyErr_GivenExceptionMatches(type_.get(), type) != 0;
}

std::string PythonError::text() const {
  PyRef printed = PyRef::steal(PyObject_Str(value_ ? value_.get() : type_.get()));
  PyRef bytes = PyRef::steal(printed ? PyUnicode_AsUTF8String(printed.get()) : nullptr);
  if (!bytes) {
    PyErr_Clear();
    return "<unprintable error>";
  }
  return PyBytes_AsString(bytes.get());
}

PyRef raise_if_null(PyObject* p) {
  if (!p) throw PythonError::fetch();
  return PyRef::steal(p);
}

void raise_if_failed(int status) {
  if (status == -1) throw PythonError::fetch();
}

PyObject* internal_error_type() {
  // Created once, with the interpreter lock held; never released. Creating a class runs
  // Python code that may let another thread in to create one too; the first one made is kept,
  // so that every internal failure is an instance of the same class.
  static PyObject* type = nullptr;
  if (!type) {
    PyRef created = PyRef::steal(PyErr_NewExceptionWithDoc(
        "rwrimpute._native.InternalError",
        "Raised when native code called from Python fails internally.\n\n"
        "Like SystemExit, it derives from BaseException rather than Exception, so that it\n"
        "typically propagates all the way up the stack and may end the interpreter.",
        PyExc_BaseException, nullptr));
    if (!type) type = created.release();
  }
  return type;
}

namespace detail {

namespace {
constexpr const char* kGenericFailure = "native code failed without a message";
}

void raise_internal(const char* message, const char* file, int line, long thread) noexcept {
  if (!message || !*message) message = kGenericFailure;
  std::fprintf(stderr, "rwrimpute: internal failure in thread %ld at %s:%d: %s\n", thread,
               file ? file : "<unknown>", line, message);
  std::fflush(stderr);
  PyErr_Clear();
  PyObject* type = internal_error_type();
  if (!type) return;  // the class could not be created: that error stays pending
  PyRef text = PyRef::steal(PyUnicode_FromString(message));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

// The only place where C++ exceptions become Python exceptions. Every resource of the
// failed call is owned by an RAII type, so it has been released (and the interpreter lock
// taken back) by the time control arrives here.
void convert_current_exception() noexcept {
  try {
    throw;
  } catch (PythonError& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const InternalError& e) {
    raise_internal(e.what(), e.file(), e.line(), e.thread());
  } catch (const std::exception& e) {
    raise_internal(e.what(), nullptr, 0, static_cast<long>(::syscall(SYS_gettid)));
  } catch (...) {
    raise_internal(nullptr, nullptr, 0, static_cast<long>(::syscall(SYS_gettid)));
  }
}

}  // namespace detail
}  // namespace rwr::py
