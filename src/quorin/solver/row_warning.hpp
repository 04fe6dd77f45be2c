// How far the rows of light levels may be off before a result is warned
// about, and what the warning suggests.
#pragma once

#include <algorithm>

namespace quorin::solver {

/// Mean row weights of the lightest and the heaviest level further apart
/// than this make solves check their rows: weights within this factor never
/// do.
inline constexpr double kLightLevelRatio = 1e3;
/// Row errors above this share of the response's scale are warned about.
inline constexpr double kRowErrorWarning = 1e-3;

/// The row accuracy a tolerance asks for: 1e5 tol, at most kRowErrorWarning.
inline double row_target(double tol) noexcept { return std::min(kRowErrorWarning, 1e5 * tol); }

/// What a warning about the rows of light levels suggests: more iterations
/// (the limit came first), or another preconditioner (the iteration reached
/// what this one attains).
enum class RowRemedy { MoreIterations, Diagonal, Additive, Precondition };

struct RowWarning {
  double error;  // relative to max|y|
  RowRemedy remedy;
};

}  // namespace quorin::solver
