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

/// Row weights further apart than this (the largest over the smallest
/// positive one, ρ) can leave the lightest rows off by more than the
/// tolerance suggests: weights within this factor, and no weights, are never
/// warned about.
inline constexpr double kLightRowRatio = 1e3;
/// The lightest rows of a solve that met the normal-equation test at tol
/// are taken to be within kRowErrorScale · tol · √ρ of max|y|: over 1,500
/// generated panels with row weights spanning 10³ to 10¹⁴, in the default and
/// diagonal configurations at the default tolerance, every answer off by
/// more than 1e-3 on a row of positive weight had a bound above 1e-3, and so
/// a warning (bench/light_levels_sweep.py).
inline constexpr double kRowErrorScale = 1e3;

/// What a warning about the rows of light levels suggests: a tighter
/// tolerance (the answer met the one asked for), more iterations (the limit
/// came first), or another preconditioner (the iteration reached what this
/// one attains).
enum class RowRemedy { TighterTol, MoreIterations, Diagonal, Additive, Precondition };

struct RowWarning {
  double error;           // relative to max|y|
  double ratio;           // ρ
  double tol_for_target;  // the tolerance that bounds the rows by kRowErrorWarning
  RowRemedy remedy;
};

}  // namespace quorin::solver
