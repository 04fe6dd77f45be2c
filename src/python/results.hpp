// SolveResult and BatchSolveResult: the core's result records seen from Python.
// Their arrays own the core's vectors; nothing is copied.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/number_format.hpp"
#include "python/array.hpp"
#include "python/errors.hpp"
#include "python/ref.hpp"

namespace py {

struct SolveResultValue {
  Ref x;         // float64 (n_dofs,)
  Ref demeaned;  // float64 (n_obs,)
  bool converged;
  std::size_t iterations;
  double residual;
  double time_total;
  double time_setup;
  double time_solve;
};

struct BatchSolveResultValue {
  Ref x;         // float64 (n_dofs, k), column-major
  Ref demeaned;  // float64 (n_obs, k), column-major
  std::vector<bool> converged;
  std::vector<std::size_t> iterations;
  std::vector<double> residual;
  std::vector<double> time_solve;
  double time_total;
};

PyObject* new_solve_result(SolveResultValue&& value);
PyObject* new_batch_solve_result(BatchSolveResultValue&& value);

/// A SolveResult over a core result record; its vectors become the arrays.
template <class CoreResult>
PyObject* into_py_solve_result(CoreResult&& r) {
  return new_solve_result(SolveResultValue{
      Ref::steal(array_from_vector(std::move(r.x))),
      Ref::steal(array_from_vector(std::move(r.demeaned))), r.converged, r.iterations,
      r.residual, r.time_total, r.time_setup, r.time_solve});
}

/// A BatchSolveResult over a core batch record: x as (n_dofs, k) and
/// demeaned as (n_obs, k), column-major over the core vectors. A vector that
/// does not fill its shape raises ValueError "ShapeError/{}: {}".
template <class CoreBatch>
PyObject* into_py_batch_result(CoreBatch&& r) {
  const std::size_t k = r.converged.size();
  auto fits = [k](const auto& v, std::size_t rows) {
    return rows == 0 || k == 0 ? v.empty() : (v.size() / rows == k && v.size() % rows == 0);
  };
  if (!fits(r.x, r.n_dofs) || !fits(r.demeaned, r.n_obs)) {
    raise(PyExc_ValueError, "ShapeError/IncompatibleShape: incompatible shapes");
  }
  Ref x = Ref::steal(array_from_columns(std::move(r.x), r.n_dofs, k));
  Ref demeaned = Ref::steal(array_from_columns(std::move(r.demeaned), r.n_obs, k));
  return new_batch_solve_result(BatchSolveResultValue{
      std::move(x), std::move(demeaned), std::move(r.converged), std::move(r.iterations),
      std::move(r.residual), std::move(r.time_solve), r.time_total});
}

}  // namespace py
