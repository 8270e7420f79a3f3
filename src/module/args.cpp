// Argument matching against a parameter description, and the five argument conversions.
#include <cmath>
#include <string>

#include "module/module.hpp"
#include "module/numpy.hpp"

namespace rwr::py {

namespace {

// Turns a Python call's args tuple and kwargs dict into C++ values in two stages. match_arguments
// first puts each passed object into its parameter's slot as a borrowed pointer, leaving null for
// an omitted optional one. The converters then take one object each with its parameter name, and
// send a pending Python error through throw_argument_error, which adds that name to a TypeError.
// Python failures leave as a thrown PythonError, whose fetch has emptied the interpreter's error
// indicator. All of this needs the interpreter lock held.
[[noreturn]] void throw_type_error(PyObject* message) {
  PyErr_SetObject(PyExc_TypeError, message);
  throw PythonError::fetch();
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's own list of missing names.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// A failed conversion of argument `name`: a TypeError gains the argument's name (keeping its
// cause), any other exception passes unchanged.
[[noreturn]] void throw_argument_error(const char* name) {
  PythonError error = PythonError::fetch();
  if (!error.matches(PyExc_TypeError)) throw error;
  // The fetched value may still be a bare message string; PyException_GetCause below needs a real
  // exception instance. Normalising can itself raise and change the type, so the type is tested
  // again afterwards.
  error.normalize();
  if (error.type() != PyExc_TypeError) throw error;  // a subclass passes unchanged too
  PyObject* value = error.value();
  PyRef text = raise_if_null(PyObject_Str(value));
  PyRef message = raise_if_null(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  PyRef replaced =
      raise_if_null(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  PyObject* cause = PyException_GetCause(value);           // new reference or null
  if (cause) PyException_SetCause(replaced.get(), cause);  // steals cause
  PyErr_SetObject(PyExc_TypeError, replaced.get());
  throw PythonError::fetch();
}

// The qualified name of obj's type, or a placeholder when it cannot be read.
PyRef type_name(PyObject* obj) {
  PyRef name = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  if (name && PyUnicode_Check(name.get())) return name;
  // Reached with an AttributeError pending, or with none when __qualname__ is not a string. The
  // indicator must be empty before the next Python calls.
  PyErr_Clear();
  return raise_if_null(PyUnicode_FromString("<failed to extract type name>"));
}

bool is_int(PyObject* obj) {
  // A flag test on the type cannot raise. It also holds for subclasses of int, so True is accepted
  // and converts to 1.
  return (PyType_GetFlags(Py_TYPE(obj)) & Py_TPFLAGS_LONG_SUBCLASS) != 0;
}

// obj itself when it is an int, else its __index__ result.
PyRef as_int(PyObject* obj, const char* name) {
  // Both paths return an owned reference, so callers treat them alike. A float has no __index__,
  // so 3.0 ends in a TypeError rather than being truncated.
  if (is_int(obj)) return PyRef::borrow(obj);
  PyObject* index = PyNumber_Index(obj);
  if (!index) throw_argument_error(name);
  return PyRef::steal(index);
}

// The display name of the expected kind in the conversion message, one for both element types.
constexpr const char* kExpectedArray = "one-dimensional numpy.ndarray of the required dtype";

}  // namespace

// The returned pointers are valid only while args and kwargs keep their objects alive. The first
// failed check decides the error: too many positionals, then an unknown or repeated keyword, then
// missing names.
std::vector<PyObject*> match_arguments(const Signature& sig, PyObject* args, PyObject* kwargs) {
  const std::size_t total = sig.params.size();
  std::vector<PyObject*> slots(total, nullptr);
  const Py_ssize_t given = PyTuple_Size(args);
  if (given < 0) throw PythonError::fetch();
  if (static_cast<std::size_t>(given) > total) {
    const char* was = given == 1 ? "was" : "were";
    // With 4 of 7 parameters required and 8 values given, the text reads "takes from 4 to 7
    // positional arguments but 8 were given".
    PyRef message = raise_if_null(
        sig.required == total
            ? PyUnicode_FromFormat("%s() takes %zu positional arguments but %zd %s given", sig.name,
                                   total, given, was)
            : PyUnicode_FromFormat("%s() takes from %zu to %zu positional arguments but %zd %s "
                                   "given",
                                   sig.name, sig.required, total, given, was));
    throw_type_error(message.get());
  }
  for (Py_ssize_t i = 0; i < given; ++i) slots[i] = PyTuple_GetItem(args, i);

  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // The value total, one past the last parameter, means that no name matched; a key that is
      // not a string keeps it.
      std::size_t index = total;
      if (PyUnicode_Check(key)) {
        for (std::size_t p = 0; p < total; ++p) {
          if (PyUnicode_CompareWithASCIIString(key, sig.params[p]) == 0) {
            index = p;
            break;
          }
        }
      }
      if (index == total) {
        PyRef message = raise_if_null(
            PyUnicode_FromFormat("%s() got an unexpected keyword argument '%S'", sig.name, key));
        throw_type_error(message.get());
      }
      // A dict cannot repeat a key, so a filled slot here was filled by position, as in a call
      // f(a, rows=b) where rows is the first parameter.
      if (slots[index]) {
        PyRef message = raise_if_null(PyUnicode_FromFormat(
            "%s() got multiple values for argument '%s'", sig.name, sig.params[index]));
        throw_type_error(message.get());
      }
      slots[index] = value;
    }
  }

  std::vector<const char*> missing;
  // Only the leading required slots must be filled. Later ones may stay null, which the caller
  // reads as "use the default"; an explicit None is not null and goes to the converter.
  for (std::size_t p = 0; p < sig.required; ++p) {
    if (!slots[p]) missing.push_back(sig.params[p]);
  }
  if (!missing.empty()) {
    PyRef message = raise_if_null(PyUnicode_FromFormat(
        "%s() missing %zu required positional %s: %s", sig.name, missing.size(),
        missing.size() == 1 ? "argument" : "arguments", quoted_list(missing).c_str()));
    throw_type_error(message.get());
  }
  return slots;
}

ArrayView to_array(PyObject* obj, const char* name, ElementKind kind) {
  const NumpyApi& np = numpy_api();
  // The type check comes first because array_fields reads obj as a NumPy array; each later test
  // runs only if the earlier ones passed.
  bool ok = Py_TYPE(obj) == np.array_type || PyType_IsSubtype(Py_TYPE(obj), np.array_type);
  if (ok) ok = array_fields(obj).nd == 1;
  if (ok) {
    PyObject* wanted = kind == ElementKind::uint32 ? np.uint32_descr : np.float32_descr;
    PyObject* descr = array_fields(obj).descr;
    // Pointer equality is the quick case; equiv_types accepts a different descriptor object for an
    // equivalent type. A float64 array given for float32 is refused, not cast.
    ok = descr == wanted || np.equiv_types(descr, wanted);
  }
  if (!ok) {
    PyRef type = type_name(obj);
    PyRef message = raise_if_null(PyUnicode_FromFormat("'%U' object cannot be converted to '%s'",
                                                       type.get(), kExpectedArray));
    // The error must be pending before the next call, which fetches it to add the argument name.
    PyErr_SetObject(PyExc_TypeError, message.get());
    throw_argument_error(name);
  }
  const NpyArrayFields& fields = array_fields(obj);
  ArrayView view;
  // The strong reference keeps the memory behind data alive while the lock is released. Strides
  // are not examined here; flags are kept so that check_contiguous can judge the layout later.
  view.array = PyRef::borrow(obj);
  view.data = fields.data;
  view.length = static_cast<std::size_t>(fields.dimensions[0]);
  view.flags = fields.flags;
  return view;
}

void check_contiguous(const ArrayView& view) {
  // Either flag is enough because to_array admits one dimension only. A longer array sliced as
  // a[::2] has neither.
  if ((view.flags & (kNpyArrayCContiguous | kNpyArrayFContiguous)) == 0) {
    PyErr_SetString(PyExc_TypeError, "The given array is not contiguous");
    throw PythonError::fetch();
  }
}

std::uint64_t to_u64(PyObject* obj, const char* name) {
  PyRef value = as_int(obj, name);
  const unsigned long long out = PyLong_AsUnsignedLongLong(value.get());
  // All bits set is both the error marker and the valid value 2^64 - 1, so PyErr_Occurred decides.
  // A negative or too large int raises OverflowError, which passes on without the argument name.
  if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_argument_error(name);
  return out;
}

std::int32_t to_i32(PyObject* obj, const char* name) {
  PyRef value = as_int(obj, name);
  const long out = PyLong_AsLong(value.get());
  if (out == -1 && PyErr_Occurred()) throw_argument_error(name);
  // Where long has 64 bits, 2147483648 converts without error and is stopped only here.
  if (out < INT32_MIN || out > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw_argument_error(name);
  }
  return static_cast<std::int32_t>(out);
}

float to_f32(PyObject* obj, const char* name) {
  const double out = PyFloat_AsDouble(obj);
  // -1.0 is also a legitimate input, so the marker alone proves nothing.
  if (out == -1.0 && PyErr_Occurred()) throw_argument_error(name);
  return static_cast<float>(out);
}

}  // namespace rwr::py
