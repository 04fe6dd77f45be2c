// Python errors inside the module: a C++ exception that says "the Python error
// indicator is set", helpers that set it, and the fatal-error exception class.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace py {

/// Thrown after a Python exception has been set; the entry guard returns the
/// interpreter's error value for it.
struct ErrorAlreadySet {};

[[noreturn]] inline void throw_error_already_set() { throw ErrorAlreadySet{}; }

/// Sets `type` with `message` and throws.
[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw ErrorAlreadySet{};
}

/// A new reference from the C API, or a throw when it reported failure.
inline PyObject* check(PyObject* p) {
  if (p == nullptr) throw_error_already_set();
  return p;
}

inline void check(int status) {
  if (status < 0) throw_error_already_set();
}

/// The class of fatal errors: derived directly from BaseException, so that a
/// handler for Exception does not catch it; its one argument is the message.
/// Created on first use; nullptr (with an exception set) when that fails.
PyObject* fatal_error_type() noexcept;

/// Sets the fatal-error exception with `message`.
void set_fatal_error(const char* message) noexcept;

/// Text of the exception `exc` (str(exc)), or a fixed text when that fails.
std::string exception_text(PyObject* exc);

}  // namespace py
