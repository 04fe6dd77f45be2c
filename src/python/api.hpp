// The solving entry points: the one-shot functions solve and solve_batch, and
// the Solver class (its definition is solver_class() in classes.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace py {

/// The method records of solve and solve_batch, in registration order.
PyMethodDef& solve_function();
PyMethodDef& solve_batch_function();

}  // namespace py
