// The warning about rows of light levels that a result calls for, and what
// it suggests.
#pragma once

#include <cstddef>

namespace quorin::solver {

/// What a warning suggests: a tighter tolerance (where a bound scales with
/// it), more iterations (the limit came first), the additive Schwarz
/// preconditioner (for the diagonal one or none: they converge slowly along
/// chains of levels, where the additive one resolves every pair of factors
/// and holds levels too light for its local factorizations out by their own
/// diagonal; over the generated panel family beyond level weight ratios of
/// 1e15 it was right where the diagonal one was not in 51 solves, the
/// reverse in 3), or nothing (this is as far as the iteration goes).
enum class RowRemedy { TighterTol, MoreIterations, Additive, None };

/// Where the rows' error cannot be estimated at x (level weight sums more
/// than kRowChangeLevelRatio apart, or light rows that alone link groups of
/// levels), an answer's rows are taken to be within
/// kRowBoundScale · max(tol, ε) · √ρ of max|y|, ρ how far apart the weights
/// lie, and for an answer that did not meet tol, its measured residual in
/// place of tol; where light rows alone link groups of levels, at least 10 ε·ρ,
/// as far as the rounding floor fixes the groups' shift. Over the generated
/// panel family, every converged answer there off by more than 1e-3 had a
/// bound above 1e-3.
inline constexpr double kRowBoundScale = 1e3;

struct RowWarning {
  double error;  // the rows' estimated error, or their bound, relative to max|y|
  bool bound;    // error is the bound, not an estimate
  double ratio;  // largest over smallest positive row weight
  RowRemedy remedy;
  bool converged = false;
  double tol_for_target = 0.0;  // TighterTol: a tolerance whose bound is within 1e-3
  std::size_t columns = 1;           // columns solved (a batch's k)
  std::size_t columns_at_limit = 0;  // of them, stopped at the iteration limit
};

}  // namespace quorin::solver
