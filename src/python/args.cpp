/*
 * Parses Python call arguments into a fixed array of borrowed slots, and converts argument objects
 * into C++ integers and doubles. parse_fastcall handles the vectorcall layout and parse_tuple
 * handles a tuple plus a dict. Both first check the positional count, copy the positionals into
 * the leading slots, send each keyword through put_keyword to its named slot, and finally check
 * that the first n_required slots are filled. Conversion failures go through throw_argument_error,
 * which wraps a pending TypeError with the argument's name and chains the original as its cause.
 */
#include "python/args.hpp"

#include <limits>

#include "common/number_format.hpp"
#include "python/errors.hpp"
#include "python/ref.hpp"

namespace py {

namespace {

// Marked noreturn, so every parse failure leaves the caller by throwing with a TypeError set.
[[noreturn]] void parse_error(const std::string& message) { raise(PyExc_TypeError, message); }

std::string callable(const char* function) { return std::string(function) + "()"; }

// Runs before any positional is copied, so out is never indexed past names.size(). For example, 3
// names and 4 positionals give "f() takes at most 3 arguments (4 given)".
void check_positional(const char* function, std::span<const char* const> names,
                      Py_ssize_t nargs) {
  if (static_cast<std::size_t>(nargs) > names.size()) {
    parse_error(common::fill("{} takes at most {} arguments ({} given)", callable(function),
                             common::format_number(names.size()),
                             common::format_number(nargs)));
  }
}

// A key matches only by exact comparison with an ASCII name, and a non-str key never matches. A
// slot that is already filled, by a positional or an earlier keyword, raises "multiple values". An
// unmatched key is reported through its str(); if str() itself fails, that error is thrown
// instead.
void put_keyword(const char* function, std::span<const char* const> names, PyObject* key,
                 PyObject* value, std::span<PyObject*> out) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
      if (out[i] != nullptr) {
        parse_error(common::fill("{} got multiple values for argument '{}'", callable(function),
                                 names[i]));
      }
      out[i] = value;
      return;
    }
  }
  Ref text = Ref::steal(PyObject_Str(key));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) throw_error_already_set();
  parse_error(
      common::fill("{} got an unexpected keyword argument '{}'", callable(function), utf8));
}

// Only the first n_required names are mandatory, so required parameters must come first in names.
// The position in the message is 1-based, so a missing names[0] reports "pos 1".
void check_required(const char* function, std::span<const char* const> names,
                    std::size_t n_required, std::span<PyObject*> out) {
  for (std::size_t i = 0; i < n_required; ++i) {
    if (out[i] == nullptr) {
      parse_error(common::fill("{} missing required argument '{}' (pos {})", callable(function),
                               names[i], common::format_number(i + 1)));
    }
  }
}

}  // namespace

void parse_fastcall(const char* function, std::span<const char* const> names,
                    std::size_t n_required, PyObject* const* args, Py_ssize_t nargsf,
                    PyObject* kwnames, std::span<PyObject*> out) {
  // PyVectorcall_NARGS masks off the PY_VECTORCALL_ARGUMENTS_OFFSET flag that may be set in
  // nargsf.
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  check_positional(function, names, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // In the vectorcall layout, keyword values follow the positionals in args, in kwnames order,
      // so keyword k's value is args[nargs + k].
      put_keyword(function, names, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out);
    }
  }
  check_required(function, names, n_required, out);
}

// out must arrive zero-filled, as Params::parse provides, because any non-null slot counts as
// already given.
void parse_tuple(const char* function, std::span<const char* const> names,
                 std::size_t n_required, PyObject* args, PyObject* kwargs,
                 std::span<PyObject*> out) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  check_positional(function, names, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    out[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  }
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) put_keyword(function, names, key, value, out);
  }
  check_required(function, names, n_required, out);
}

void throw_argument_error(const char* arg) {
  // Precondition: a Python error is set. Errors other than TypeError, such as OverflowError, are
  // thrown unchanged.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error_already_set();
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalising turns value into a real exception instance, which can then carry the traceback and
  // become __cause__.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref cause = Ref::steal(value);
  Py_XDECREF(type);
  if (traceback != nullptr) {
    PyException_SetTraceback(cause.get(), traceback);
    Py_DECREF(traceback);
  }
  // For example, arg "tol" with a cause whose text is "X" gives the message "argument 'tol': X".
  const std::string message =
      common::fill("argument '{}': {}", arg, exception_text(cause.get()));
  Ref text = Ref::steal(check(PyUnicode_FromStringAndSize(
      message.data(), static_cast<Py_ssize_t>(message.size()))));
  Ref error = Ref::steal(check(PyObject_CallOneArg(PyExc_TypeError, text.get())));
  // PyException_SetCause steals its reference, hence release() rather than get().
  PyException_SetCause(error.get(), cause.release());
  PyErr_SetObject(PyExc_TypeError, error.get());
  throw_error_already_set();
}

std::string type_qualname(PyObject* obj) {
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)),
                                               "__qualname__"));
  // Falls back to the type's tp_name when __qualname__ is missing or is not a str, clearing the
  // lookup error first.
  const char* utf8 = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  return utf8;
}

void throw_conversion_error(const char* arg, PyObject* obj, const char* target) {
  const std::string message = common::fill("'{}' object cannot be converted to '{}'",
                                           type_qualname(obj), target);
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw_argument_error(arg);
}

std::uint64_t to_u64(PyObject* obj, const char* arg) {
  // PyNumber_Index accepts ints and objects with __index__. A negative or too-large value makes
  // the next call raise OverflowError, which passes through unwrapped.
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) throw_argument_error(arg);
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // -1 cast to unsigned long long (2^64-1) is also a valid result, so only a set error marks
  // failure.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    throw_argument_error(arg);
  }
  return value;
}

std::uint32_t to_u32(PyObject* obj, const char* arg) {
  const long long value = PyLong_AsLongLong(obj);
  if (value == -1 && PyErr_Occurred()) throw_argument_error(arg);
  // A value outside 0 to 4294967295, for example -1 or 4294967296, raises OverflowError directly,
  // without the argument name.
  if (value < 0 || value > static_cast<long long>(std::numeric_limits<std::uint32_t>::max())) {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<std::uint32_t>(value);
}

double to_f64(PyObject* obj, const char* arg) {
  // Exact floats are read without a call; anything else goes through the interpreter's float
  // conversion, where -1.0 is a legal result unless an error is set.
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  const double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) throw_argument_error(arg);
  return value;
}

}  // namespace py
