// What solves return. The vectors are meant to be moved out (into NumPy
// arrays) without a copy.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "common/values.hpp"
#include "quorin/solver/row_warning.hpp"

namespace quorin::solver {

struct SolveResult {
  std::vector<double> x;         // n_dofs coefficients
  common::Values demeaned;  // n_obs values: y - D x, unweighted
  std::size_t iterations = 0;
  double residual = 0.0;  // ‖DᵀW(y - Dx)‖ / max(‖DᵀWy‖, 1e-15)
  double time_total = 0.0;
  double time_setup = 0.0;
  double time_solve = 0.0;
  bool converged = false;
  /// The warning the answer calls for, where its rows may be off by more
  /// than 1e-3 of max|y|.
  std::optional<RowWarning> warning;
  bool at_limit = false;  // the iteration limit ended the iteration
};

/// k solves over one solver; x and demeaned hold the columns one after the
/// other (column j of x is x[j*n_dofs, (j+1)*n_dofs)).
struct BatchSolveResult {
  common::Values x;         // n_dofs * k
  common::Values demeaned;  // n_obs * k
  std::vector<bool> converged;
  std::vector<std::size_t> iterations;
  std::vector<double> residual;
  std::vector<double> time_solve;
  std::vector<std::optional<RowWarning>> warning;
  std::vector<bool> at_limit;
  double time_total = 0.0;
  std::size_t n_dofs = 0;
  std::size_t n_obs = 0;
};

}  // namespace quorin::solver
