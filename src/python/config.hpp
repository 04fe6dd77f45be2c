// Configuration classes and enumerations: what a caller can tune, as small
// immutable objects, and the resolvers that turn them into core records.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "python/ref.hpp"
#include "quorin/solver.hpp"

namespace py {

struct LsmrOptionsValue {
  double tol;
  std::size_t maxiter;
  std::optional<std::size_t> local_size;
};

struct AdditiveSchwarzValue {
  Ref local_solver;  // any object, unchecked; empty when absent
  std::uint8_t reduction;
};

struct LocalSolverConfigValue {
  Ref approx_chol;   // an ApproxCholConfig, or empty
  Ref approx_schur;  // an ApproxSchurConfig, or empty
  std::size_t dense_threshold;
};

struct ApproxCholConfigValue {
  std::uint64_t seed;
  std::optional<std::uint32_t> split_merge;
};

struct ApproxSchurConfigValue {
  std::uint64_t seed;
  std::uint32_t split;  // at least 1
};

/// A member of ReductionStrategy or PreconditionerConfig.
struct EnumValue {
  std::uint8_t value;
};

/// PreconditionerConfig values.
inline constexpr std::uint8_t kAdditive = 0;
inline constexpr std::uint8_t kOff = 1;
inline constexpr std::uint8_t kDiagonal = 2;

/// `options` (nullptr or None: absent) as the core LSMR settings; anything but
/// an LsmrOptions raises TypeError "options must be LsmrOptions".
quorin::LsmrOptions resolve_lsmr_config(PyObject* options);

/// `preconditioner` (nullptr or None: absent) as what the core solver is given:
/// nothing (the build's default), a pre-built preconditioner sharing the
/// built data of a Preconditioner object, or a configuration; any other kind
/// raises the TypeError that lists the accepted kinds.
quorin::PreconditionerInput resolve_precond_input(PyObject* preconditioner);

}  // namespace py
