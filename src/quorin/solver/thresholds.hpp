// Every threshold that shapes `converged`, the iterate returned or the
// warning, with the measurement that sets it. The rules that read them are
// in verdict.hpp (converged and the warning's figure), floor_watch.hpp (the
// floor and the best iterate) and light_rows.hpp (which rows are light).
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>

namespace quorin::solver {

// The tolerance test in true values.

/// True values within this factor of the tolerance pass the test: near the
/// floor the iteration's estimates and the true values part by up to
/// floor_gap before the floor is declared.
inline constexpr double kTrueSlack = 2.0;
/// True values within this factor of a rounding floor pass a test: what
/// rounding lets any x show is known only to within a few units. The same
/// factor states the rounding floor of light links.
inline constexpr double kFloorSlack = 10.0;
/// The coverage test of a pre-built preconditioner passes within this
/// factor of max(tol, kCoverageEps ε): over the generated panels, the
/// level-normalised residual of right answers varies by up to 3x around
/// tol, and an exact fit leaves it at a few tens of ε.
inline constexpr double kCoverageSlack = 10.0;
inline constexpr double kCoverageEps = 64.0;

// The rows of light levels.

/// A warning is given where the figure it would state (kEstimateCover times
/// an estimate or its reach, or a rounding floor) is beyond this share of
/// max|y|, and no tolerance asks rows for less.
inline constexpr double kRowErrorWarning = 1e-3;
/// Mean row weights of two levels that share a row further apart than this
/// make solves estimate their rows' error: within it the tolerance test
/// holds every row to about 1e3 tol, well inside the row target.
inline constexpr double kLightLevelRatio = 1e3;
/// A row lighter than the mean row of the heaviest of its levels by more
/// than this counts as light where it links groups of levels: the row
/// target is 1e5 tol, so a lighter row's shift is held by the tolerance test
/// to no better than the target.
inline constexpr double kLightLinkRatio = 1e5;
/// Panels on which more than this share of the rows of positive weight are
/// light and crowded into the levels of several factors (light_rows.hpp)
/// are crowded: the rows' error lies there in directions of several factors
/// that the heavy rows leave free and only light rows fix, which neither
/// the estimate at x nor its reach sees. Over 600 generated panels with 10
/// to 90 % of the rows 1e3 to 1e14 lighter, every converged answer of the
/// additive preconditioner off by more than 1e-3 that no figure warned of
/// had 7.8 % of its rows crowded or more, and one whose rounding floor was
/// stated at 1.1e-3 while its rows were off by 0.14 had 3.8 % (rows light
/// only within one light level, as where some workers weigh 1e-6, count for
/// nothing). On panels shaped like users' data (lognormal weights up to
/// sigma 3, survey and population weights) the share is at most 0.9 %, on
/// sparse panels with heavy-tailed weights 0.05 %.
inline constexpr double kCrowdedShare = 0.03;
/// The row accuracy a tolerance asks for: 1e5 tol, at least 1e5 ε (what the
/// rounding floor lets light rows show), at most kRowErrorWarning.
inline double row_target(double tol) noexcept {
  constexpr double floor = 1e5 * std::numeric_limits<double>::epsilon();
  return std::min(kRowErrorWarning, 1e5 * std::max(tol, floor));
}
/// A move of the rows over the decade before a claim beyond this multiple
/// of the rows' estimate where the decade began is one the estimate did not
/// see: an estimate that sees the error foresees a move of about itself.
/// Measured at the claims of the additive preconditioner: on panels shaped
/// like users' data the ratio is 0.9 to 3.2; on sparse panels with
/// heavy-tailed weights up to 14.4, steadily, a decade after another, with
/// answers right to 1e-6 (at 10 they ran to the rounding floor, twice the
/// iterations); 27 on a generated panel whose answer it accepts right to
/// 1e-6. Where the estimate was blind to a slow direction of several
/// factors it was 82 (then off by 1.3) and 156 (off by 0.85).
inline constexpr double kUnexplainedMove = 30.0;

// The warning.

/// A warning states an estimate of the rows' error as this multiple of it:
/// over the generated panel family and panels shaped like users' data, the
/// error of every warned answer was within 6 times the estimate.
inline constexpr double kEstimateCover = 10.0;
/// Ritz values below this share of the largest diagonal entry of BₖᵀBₖ are
/// taken as this: Ã is rank-deficient (each connected set of levels leaves a
/// direction of eigenvalue 0), and in long runs rounding brings those
/// directions into the Krylov space, where they show as Ritz values at
/// rounding level although they move no row. The smallest eigenvalues of
/// chains and near-disconnected panels over the generated family reach
/// down to 5e-14 of the largest at the tightest tolerance; at 2^-32 a chain
/// with rows 1e8 apart, off by 5e-2 along a direction of 7e-12, went
/// unwarned, while at 2^-36 it is warned and no right answer more is.
inline constexpr double kRitzFloor = 0x1p-36;

// The rounding floor of the iteration and the best iterate.

namespace detail {

/// When the estimates count as near the floor: the normal-equation test or
/// |β̈| / ‖b‖ at most 2^-26 (half the digits). Above that no iteration is
/// measured for the floor.
inline constexpr double floor_gate = 1.4901161193847656e-08;  // 2^-26
/// The true ‖Ãᵀr‖ and |ζ̄| further apart than this factor mark the floor:
/// before it they agree to several digits, through long plateaus too.
inline constexpr double floor_gap = 1.5;
/// A gain is a measure better by more than this factor than at the last
/// gain: past the floor the true values drift to new lows by rounding, a
/// percent an iteration, while a Diagonal answer still 8 % better a step at
/// tol 0 had not reached the rounding test.
inline constexpr double floor_gain = 1.1;
/// Measurements without a gain before the floor is declared.
inline constexpr std::size_t floor_patience = 2;
/// A negative ⟨z, p⟩ this small against what its products can carry is
/// rounding noise once the window spans the whole Krylov space, not an
/// indefinite preconditioner.
inline constexpr double reorthogonalization_noise = 1.4901161193847656e-08;  // 2^-26

}  // namespace detail

}  // namespace quorin::solver
