// The warning about rows of light levels that a result calls for, and what
// it suggests.
#pragma once

#include <cstddef>

namespace quorin::solver {

/// Level weight sums further apart than this: the additive Schwarz
/// preconditioner's local factorizations cannot resolve the lightest levels
/// against their neighbours, while the diagonal one scales every level by
/// its own weight and reaches them.
inline constexpr double kAdditiveReachRatio = 1e15;

/// What a warning suggests: a tighter tolerance (where a bound scales with
/// it), more iterations (the limit came first), the diagonal preconditioner
/// (measured to reach further than the additive one beyond
/// kAdditiveReachRatio, and than none at all), the additive one (for the
/// diagonal preconditioner or none, which converge slowly along chains of
/// levels, within kAdditiveReachRatio), or nothing (this is as far as the
/// iteration goes). No configuration is ever named from the one it would
/// name back.
enum class RowRemedy { TighterTol, MoreIterations, Diagonal, Additive, None };

/// Where the rows' error cannot be estimated at x (level weight sums more
/// than kRowChangeLevelRatio apart, or light rows that alone link groups of
/// levels), a converged answer's rows are taken to be within
/// kRowBoundScale · max(tol, ε) · √ρ of max|y|, ρ how far apart the weights
/// lie: over the generated panel family, every converged answer there off
/// by more than 1e-3 had a bound above 1e-3.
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
