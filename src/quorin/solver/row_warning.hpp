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

/// What a warning suggests: more iterations (the limit came first), the
/// diagonal preconditioner (measured to reach further than the additive one
/// beyond kAdditiveReachRatio, and than none at all), the additive one (for
/// the plain iteration, which barely moves light levels, within
/// kAdditiveReachRatio), or nothing (this is as far as the iteration goes).
/// No configuration is ever named from the one it would name back.
enum class RowRemedy { MoreIterations, Diagonal, Additive, None };

struct RowWarning {
  double error;  // the rows' estimated error, relative to max|y|
  double ratio;  // largest over smallest positive row weight
  RowRemedy remedy;
  std::size_t columns = 1;           // columns solved (a batch's k)
  std::size_t columns_at_limit = 0;  // of them, stopped at the iteration limit
};

}  // namespace quorin::solver
