// Releasing the interpreter lock around work that touches no Python object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace py {

/// Releases the lock for its lifetime and takes it back on destruction, also
/// when an exception leaves the scope.
class AllowThreads {
 public:
  AllowThreads() noexcept : state_(PyEval_SaveThread()) {}
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;
  ~AllowThreads() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

/// Runs f without the lock. Everything f creates is destroyed before the lock
/// is taken again.
template <class F>
decltype(auto) without_gil(F&& f) {
  AllowThreads released;
  return std::forward<F>(f)();
}

}  // namespace py
