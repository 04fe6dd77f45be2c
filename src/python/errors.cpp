/*
 * Creates the fatal-error exception class on first use and keeps it, sets it with a message, and
 * turns an exception object into text, clearing any error that conversion raises.
 */
#include "python/errors.hpp"

#include "python/ref.hpp"

namespace py {

PyObject* fatal_error_type() noexcept {
  static PyObject* type = nullptr;
  // When creation fails, type stays nullptr, so the next call tries again.
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "quorin._quorin.FatalError",
        "An internal consistency check failed; the operation was abandoned.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void set_fatal_error(const char* message) noexcept {
  PyObject* type = fatal_error_type();
  if (type == nullptr) return;  // the failure to create it is the error set
  Ref text = Ref::steal(PyUnicode_FromString(message));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

std::string exception_text(PyObject* exc) {
  Ref text = Ref::steal(PyObject_Str(exc));
  if (!text) {
    // Clearing keeps the fixed text from being returned while the failed str() leaves an error
    // set.
    PyErr_Clear();
    return "<exception str() failed>";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

}  // namespace py
