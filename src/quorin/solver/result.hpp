// What solves return. The vectors are meant to be moved out (into NumPy
// arrays) without a copy.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace quorin::solver {

struct SolveResult {
  std::vector<double> x;         // n_dofs coefficients
  std::vector<double> demeaned;  // n_obs values: y - D x, unweighted
  std::size_t iterations = 0;
  double residual = 0.0;  // ‖DᵀW(y - Dx)‖ / max(‖DᵀWy‖, 1e-15)
  double time_total = 0.0;
  double time_setup = 0.0;
  double time_solve = 0.0;
  bool converged = false;
  /// Where rows are light, the estimated largest error of a row of positive
  /// weight at x, relative to max|y| (absent when not estimated).
  std::optional<double> row_error;
  /// Where rows are light and the preconditioner is diagonal (or absent),
  /// what their error may reach at x along the slowest direction the
  /// iteration has seen, relative to max|y|.
  std::optional<double> row_reach;
  /// Where no estimate of the rows' error is trusted, their bound for the
  /// tolerance asked for, with the tolerance that brings it to 1e-3.
  std::optional<double> row_bound;
  double row_bound_tol = 0.0;
  /// Where level weight sums lie far apart: how far the rows moved from a
  /// claim whose estimate had called them right (see Verdict::row_moved).
  std::optional<double> row_moved;
  bool at_limit = false;  // the iteration limit ended the iteration
};

/// k solves over one solver; x and demeaned hold the columns one after the
/// other (column j of x is x[j*n_dofs, (j+1)*n_dofs)).
struct BatchSolveResult {
  std::vector<double> x;         // n_dofs * k
  std::vector<double> demeaned;  // n_obs * k
  std::vector<bool> converged;
  std::vector<std::size_t> iterations;
  std::vector<double> residual;
  std::vector<double> time_solve;
  std::vector<std::optional<double>> row_error;
  std::vector<std::optional<double>> row_bound;
  std::vector<std::optional<double>> row_reach;
  std::vector<double> row_bound_tol;
  std::vector<bool> at_limit;
  double time_total = 0.0;
  std::size_t n_dofs = 0;
  std::size_t n_obs = 0;
};

}  // namespace quorin::solver
