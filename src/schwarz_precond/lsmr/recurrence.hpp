// The scalar recurrence of LSMR (two plane rotations per step, no damping)
// and the update of the solution estimate and its two direction vectors.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "common/fatal.hpp"
#include "common/number_format.hpp"
#include "schwarz_precond/lsmr/bidiag.hpp"

namespace schwarz_precond::lsmr {

/// What one step of the recurrence hands to the solution update.
struct LsmrStep {
  double rho;
  double rhobar;
  double theta_next;
  double thetabar;
  double zeta;
};

/// Rotation state. Started at (α₁, β₁, 1, 0, α₁β₁); |betadd| and |zetabar| are
/// the residual estimates. alphabar and betadd alternate in sign from step to
/// step; only their magnitudes are meaningful.
struct LsmrRecurrenceState {
  double alphabar;
  double betadd;
  double cbar;
  double sbar;
  double zetabar;

  /// Applies the two rotations for the new α, β. A zero or NaN rotation norm
  /// falls back to the identity rotation (c = 1, s = 0).
  LsmrStep step(double alpha, double beta) {
    const double rho = std::hypot(alphabar, beta);
    double c = 1.0;
    double s = 0.0;
    if (rho > 0.0) {
      c = alphabar / rho;
      s = beta / rho;
    }
    const double theta_next = s * alpha;
    alphabar = -(c * alpha);
    betadd = s * betadd;

    const double cbar_rho = cbar * rho;
    const double rhobar = std::hypot(cbar_rho, theta_next);
    double cbar_new = 1.0;
    double sbar_new = 0.0;
    if (rhobar > 0.0) {
      cbar_new = cbar_rho / rhobar;
      sbar_new = theta_next / rhobar;
    }
    const double thetabar = sbar * rho;
    const double zeta = cbar_new * zetabar;
    zetabar = -(sbar_new * zetabar);
    cbar = cbar_new;
    sbar = sbar_new;
    return LsmrStep{rho, rhobar, theta_next, thetabar, zeta};
  }
};

/// The solution estimate x and the direction vectors h, hbar.
struct SolutionState {
  std::vector<double> x;
  std::vector<double> h;
  std::vector<double> hbar;

  /// x = 0, h = v, hbar = 0.
  static SolutionState init(std::span<const double> v) {
    return SolutionState{std::vector<double>(v.size(), 0.0),
                         std::vector<double>(v.begin(), v.end()),
                         std::vector<double>(v.size(), 0.0)};
  }

  /// num / den, or 0 when den is zero or not finite. Only a degenerate
  /// denominator is dropped: rho and rhobar scale with the operator, so any
  /// tolerance on their size would stall x for a small-scaled problem.
  static double ratio_or_zero(double num, double den) {
    return (den != 0.0 && std::isfinite(den)) ? num / den : 0.0;
  }

  /// hbar <- h - f*hbar; x <- x + e*hbar; h <- v_next - g*h, with
  /// e = zeta/(rho*rhobar), f = thetabar*rho/(rho_old*rhobar_old),
  /// g = theta_next/rho.
  void update(std::span<const double> v_next, const LsmrStep& step, double rho_old,
              double rhobar_old) {
    const std::size_t n = x.size();
    if (v_next.size() != n) {
      common::fatal(common::fill("solution update: v_next has {} entries, expected {}",
                                 common::format_number(v_next.size()),
                                 common::format_number(n)));
    }
    const double e = ratio_or_zero(step.zeta, step.rho * step.rhobar);
    const double f = ratio_or_zero(step.thetabar * step.rho, rho_old * rhobar_old);
    const double g = ratio_or_zero(step.theta_next, step.rho);
    double* xp = x.data();
    double* hp = h.data();
    double* hbp = hbar.data();
    const double* vp = v_next.data();
    pool::for_vector(n, [=](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) {
        const double t = hp[i] - hbp[i] * f;
        hbp[i] = t;
        xp[i] = t * e + xp[i];
        hp[i] = vp[i] - g * hp[i];
      }
    });
  }

  /// Hands over x; h and hbar are released with the state.
  std::vector<double> into_x() && { return std::move(x); }
};

}  // namespace schwarz_precond::lsmr
