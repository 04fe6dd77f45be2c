// The entry guard: every function the interpreter calls into this module runs
// through it. C++ exceptions never cross it; each becomes a Python exception:
//   ErrorAlreadySet      -> the exception already set
//   common::FatalError   -> the module's fatal-error exception (BaseException)
//   memory::MemoryShortfall -> MemoryError naming the code range at fault
//   memory::BatchShortfall  -> MemoryError naming the batch's needs
//   std::bad_alloc       -> MemoryError
//   anything else        -> the fatal-error exception
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <type_traits>

#include "common/fatal.hpp"
#include "python/errors.hpp"
#include "python/memory_error.hpp"

namespace py {

namespace detail {

template <class R>
constexpr R error_value() noexcept {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

inline void translate_current_exception() noexcept {
  try {
    throw;
  } catch (const ErrorAlreadySet&) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
  } catch (const common::FatalError& e) {
    set_fatal_error(e.message().c_str());
  } catch (const quorin::memory::MemoryShortfall& e) {
    set_memory_error(e);
  } catch (const quorin::memory::BatchShortfall& e) {
    set_memory_error(e);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_fatal_error(e.what());
  } catch (...) {
    set_fatal_error("internal error without a message");
  }
}

}  // namespace detail

template <auto Impl>
struct Entry;

/// Entry<&f>::call has f's signature, is noexcept, and returns the
/// interpreter's error value (nullptr or -1) when f throws.
template <class R, class... A, R (*Impl)(A...)>
struct Entry<Impl> {
  static R call(A... args) noexcept {
    try {
      return Impl(args...);
    } catch (...) {
      detail::translate_current_exception();
      return detail::error_value<R>();
    }
  }
};

}  // namespace py
