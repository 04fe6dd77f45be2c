// Whether an answer is converged: decided from quantities measured at that
// answer, never from the rule that ended the iteration. The same judge
// tells the iteration whether a tolerance claim may stand, and scores the
// iterates it measures, so that the iterate returned is the best by the
// measure the verdict reads.
//
// The verdict holds, for the x returned, when all of these do:
//  - the tolerance test in true values: the reported residual ‖Aᵀr‖/‖Aᵀb‖
//    at most tol, or ‖r‖ at most tol·‖b‖, or ‖Ãᵀr‖ at most tol·‖Ã‖·‖r‖,
//    each within kTrueSlack, or within kFloorSlack of its rounding floor;
//  - with a pre-built preconditioner, the coverage test: the
//    level-normalised normal residual ‖diag(d)^-½ Aᵀr‖ (d the level weight
//    sums), a measure that does not go through M, within 10 tol of the
//    larger of √F‖r‖ and ‖diag(d)^-½ Aᵀb‖, so that an exact fit passes;
//  - where rows are light, their estimated error within row_target(tol);
//  - x, the demeaned response and the residual are finite.
//
// The rows' error. With weights far apart, the weighted residual barely
// sees the rows of light levels: an error of 1 there moves ‖W^½ r‖ by √w.
// At x, the error of the coefficients is e = (AᵀA)⁺ Aᵀr, which the
// preconditioner approximates: e ≈ M Aᵀr (diag(d)⁻¹ Aᵀr without one), and
// the rows of positive weight are off by about |D e|. Where level weight
// sums lie more than kRowChangeLevelRatio apart, groups of light levels can
// stall between claims with e still small; there the change of the rows
// between two claims, max|D (x' − x)|, is taken as well, which costs one
// more claim. An answer returned past the last claim (at the floor or the
// limit) is measured against that claim: how far its rows moved from there,
// unless the estimate at the claim foresaw a move that large. That move
// decides no verdict: both estimates called their x right, and whether the
// one at the claim or the one at x missed, nothing measured at x tells (over
// the generated panel family, right and wrong answers alike followed such
// moves). It joins the bound the warning reads instead.
// M Aᵀr weighs every direction as if ÃᵀÃ were the identity;
// on chains and near-disconnected panels, where ÃᵀÃ has directions of
// eigenvalue 1e-9 and the error lies in them, it misses by as much, so the
// estimate divided by the iteration's smallest Ritz value bounds what the
// rows may reach (it decides no verdict, only the warning on a converged
// answer).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "quorin/domain.hpp"
#include "quorin/observation.hpp"
#include "quorin/operator/design.hpp"
#include "quorin/solver/iteration.hpp"
#include "quorin/solver/measure.hpp"
#include "schwarz_precond/error.hpp"

namespace quorin::solver {

/// True values within this factor of a rounding floor pass a test: what
/// rounding lets any x show is known only to within a few units.
inline constexpr double kFloorSlack = 10.0;
/// True values within this factor of the tolerance pass the test: near the
/// floor the iteration's estimates and the true values part by up to 1.5x
/// (floor_gap) before the floor is declared.
inline constexpr double kTrueSlack = 2.0;
/// Rows estimated off by more than this share of max|y| are warned about.
inline constexpr double kRowErrorWarning = 1e-3;
/// Mean row weights of the lightest and the heaviest level further apart
/// than this make solves estimate their rows' error: within it, the
/// weighted residual sees every row well enough.
inline constexpr double kLightLevelRatio = 1e3;
/// Level weight sums further apart than this: the estimate M Aᵀr can miss
/// groups of light levels that stall between claims (over the generated
/// panel family it tracked the error within 10x below this ratio), and the
/// change between claims is taken too.
inline constexpr double kRowChangeLevelRatio = 1e8;
/// An answer past the last claim moved from it by at most this multiple of
/// the rows' estimate at that claim: the estimate saw the error it went on
/// to correct, as it tracks the error within 10x below
/// kRowChangeLevelRatio. A larger move (the estimate had missed it) is
/// reported with the answer.
inline constexpr double kExplainedMove = 10.0;

/// The row accuracy a tolerance asks for: 1e5 tol, at least 1e5 ε (what
/// the rounding floor lets light rows show), at most kRowErrorWarning.
inline double row_target(double tol) noexcept {
  constexpr double floor = 1e5 * std::numeric_limits<double>::epsilon();
  return std::min(kRowErrorWarning, 1e5 * std::max(tol, floor));
}

/// The figures of one solve the tolerance test reads besides the
/// measurement: ‖b‖, ‖Aᵀb‖, the iteration's ‖Ã‖ and ‖L‖ estimates, the
/// bound of ‖A‖ from the level weight sums and ‖x‖.
struct SolveScale {
  double norm_b = 0.0;
  double norm_atb = 0.0;
  double norm_a = 0.0;
  double norm_l = 1.0;
  double norm_a_bound = 0.0;
  double norm_x = 0.0;
  double ritz_min = 0.0;  // the iteration's estimate of λ_min(ÃᵀÃ)
};

/// The reported residual: ‖Aᵀr‖ / max(‖Aᵀb‖, 1e-15).
inline double reported_residual(double norm_h, double norm_atb) noexcept {
  return norm_h / (norm_atb > 1e-15 ? norm_atb : 1e-15);
}

/// The tolerance test in true values at x, with its rounding floors.
inline bool tolerance_met(const TrueResidual& t, const SolveScale& s, double tol) noexcept {
  constexpr double eps = std::numeric_limits<double>::epsilon();
  const double slack_tol = kTrueSlack * tol;
  if (reported_residual(t.norm_h, s.norm_atb) <= slack_tol) return true;
  const double residual_floor = kFloorSlack * eps * (s.norm_b + s.norm_a_bound * s.norm_x);
  if (t.norm_r <= std::max(slack_tol * s.norm_b, residual_floor)) return true;
  const double normal_floor = kFloorSlack * eps * s.norm_a_bound * s.norm_l;
  return t.norm_atr <= std::max(slack_tol * s.norm_a, normal_floor) * t.norm_r;
}

/// The verdict on an answer and the rows' estimated error (absent where
/// rows are not light).
struct Verdict {
  bool converged = false;
  std::optional<double> row_error;
  /// The rows' estimate amplified by 1/λ_min(ÃᵀÃ), the iteration's Ritz
  /// value (when below 1): what the error can grow to if it lies in the
  /// slowest direction the iteration has seen. Where rows are light.
  std::optional<double> row_reach;
  /// Where the change between claims is taken: how far the rows moved
  /// from the claim before (at a claim), or from the last claim where the
  /// estimate there had not foreseen a move that large. Both estimates
  /// called their x right, so one of them missed by at least half of it;
  /// which one, nothing measured at x tells, and it feeds the warning,
  /// not the verdict.
  std::optional<double> row_moved;
};

/// What a solver asks of a claim and of the answer it returns.
template <ObservationStore S>
class Judge {
 public:
  struct Settings {
    double tol = 0.0;
    double y_scale = 1.0;  // max|y| over rows of positive weight
    bool rows = false;      // light rows: estimate their error
    bool row_change = false;  // and the change between claims
    bool coverage = false;    // pre-built preconditioner: the coverage test
    /// The exact power of two by which M Aᵀr is multiplied to estimate the
    /// error: an additive preconditioner is built for the weights scaled to
    /// order one, which weights lifted out of the subnormal range are not.
    double m_scale = 1.0;
  };

  /// sums: the level weight sums d (read only when a test needs them).
  Judge(const Design<S>& design, std::optional<std::span<const double>> weights,
        std::span<const double> sums, Settings settings)
      : design_(design), weights_(weights), sums_(sums), set_(settings) {}

  /// Whether claims are measured at all: without light rows or a pre-built
  /// preconditioner they stand as the tolerance tests make them.
  bool active() const noexcept { return set_.rows || set_.coverage; }
  /// Whether an answer cut short competes with x = 0: where rows are light,
  /// an iterate can lie further from the answer than the response does.
  bool weighs_rows() const noexcept { return set_.rows; }

  /// The claim check and score of an iterate measured as t, whose residuals
  /// hold r, Aᵀr and M Aᵀr.
  template <class Res>
  std::expected<detail::Assessment, SolveError> operator()(std::span<const double> x,
                                                           const TrueResidual& t, Res& res,
                                                           bool claimed) {
    detail::Assessment q{true, t.norm_h};
    if (claimed && set_.coverage) {
      const auto ok = covered(t, res);
      if (!ok) return std::unexpected(ok.error());
      q.accept = *ok;
    }
    if (!set_.rows) return q;
    // Where rows are light the best iterate is the one whose worse relative
    // measure, of the rows' error and of the reported residual, is smaller.
    if (!norm_atb_) {
      const auto atb = res.rhs_normal();
      if (!atb) return std::unexpected(atb.error());
      norm_atb_ = norm2(*atb);
    }
    double row = row_estimate(res);
    const double reported = reported_residual(t.norm_h, *norm_atb_);
    q.score = row > reported || std::isnan(row) ? row : reported;
    if (!claimed) return q;
    if (set_.row_change) {
      const bool first = claim_x_.empty();
      if (!first) change_ = row_change(x);
      claim_x_.assign(x.begin(), x.end());
      claim_estimate_ = row;
      if (first) {
        q.accept = false;
        return q;
      }
      row = std::max(row, change_);
    }
    q.accept = q.accept && row <= row_target(set_.tol);
    return q;
  }

  /// The verdict on the returned x, measured as t (residuals as above), with
  /// the reported residual already formed and finite_answer telling whether
  /// x and the demeaned response are finite.
  /// M is applied to Aᵀr only when the tolerance test or the rows need it.
  template <class Res>
  std::expected<Verdict, SolveError> verdict(std::span<const double> x, TrueResidual t, Res& res,
                                             const SolveScale& s, double residual,
                                             bool finite_answer) {
    Verdict v;
    t.norm_atr = std::numeric_limits<double>::infinity();  // until M is applied
    bool met = tolerance_met(t, s, set_.tol);
    if (!met || set_.rows) {
      if (auto e = res.complete(t); !e) return std::unexpected(e.error());
      met = met || tolerance_met(t, s, set_.tol);
    }
    bool ok = finite_answer && std::isfinite(residual) && met;
    if (set_.coverage) {
      const auto c = covered(t, res);
      if (!c) return std::unexpected(c.error());
      ok = ok && *c;
    }
    if (set_.rows) {
      const double row = row_estimate(res);
      if (set_.row_change && !claim_x_.empty()) {
        const bool at_claim = std::equal(x.begin(), x.end(), claim_x_.begin(), claim_x_.end());
        if (at_claim) {
          v.row_moved = change_;
        } else {
          const double moved = row_change(x);
          if (!(moved <= kExplainedMove * claim_estimate_)) v.row_moved = moved;
        }
      }
      v.row_error = row;
      v.row_reach = s.ritz_min > 0.0 && s.ritz_min < 1.0 ? row / s.ritz_min : row;
      ok = ok && row <= row_target(set_.tol);
    }
    v.converged = ok;
    return v;
  }

 private:
  // ‖diag(d)^-½ h‖ within 10 max(tol, 64ε) of the larger of √F ‖r‖ and
  // ‖diag(d)^-½ Aᵀb‖, so that an exact fit (r at rounding level) passes.
  template <class Res>
  std::expected<bool, SolveError> covered(const TrueResidual& t, Res& res) {
    if (!coverage_rhs_) {
      const auto atb = res.rhs_normal();
      if (!atb) return std::unexpected(atb.error());
      coverage_rhs_ = level_normalised(*atb);
    }
    constexpr double eps = std::numeric_limits<double>::epsilon();
    constexpr double slack = 10.0;  // as the coverage of a right answer varies
    const double root_f = std::sqrt(static_cast<double>(design_.factors.size()));
    const double scale = std::max(root_f * t.norm_r, *coverage_rhs_);
    return !(level_normalised(res.h()) > slack * std::max(set_.tol, 64.0 * eps) * scale);
  }

  double level_normalised(std::span<const double> h) const {
    double s = 0.0;
    for (std::size_t j = 0; j < h.size(); ++j)
      if (sums_[j] > 0.0) s = s + h[j] * h[j] / sums_[j];
    return std::sqrt(s);
  }

  // The larger of max over rows of positive weight of |D M h| and the
  // largest level-mean residual max_j |h_j| / d_j, over y_scale, h = Aᵀr:
  // a light level whose rows share heavy levels is off by about the mean
  // of its own residuals, also where M cannot resolve it.
  template <class Res>
  double row_estimate(const Res& res) {
    const std::span<const double> h = res.h();
    double level_mean = 0.0;
    for (std::size_t j = 0; j < h.size(); ++j) {
      if (!(sums_[j] > 0.0)) continue;
      const double v = std::abs(h[j]) / sums_[j];
      if (!(v <= level_mean)) level_mean = v;
    }
    level_mean = level_mean / set_.y_scale;
    if constexpr (!Res::preconditioned) {
      e_.resize(h.size());
      for (std::size_t j = 0; j < h.size(); ++j) e_[j] = sums_[j] > 0.0 ? h[j] / sums_[j] : 0.0;
      return std::max(level_mean, largest_row(e_));
    } else {
      const double rows = largest_row(res.mh()) * set_.m_scale;
      return rows > level_mean || std::isnan(rows) ? rows : level_mean;
    }
  }

  // max over rows of positive weight of |D (x − claim_x)| / y_scale.
  double row_change(std::span<const double> x) {
    e_.resize(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) e_[j] = x[j] - claim_x_[j];
    return largest_row(e_);
  }

  double largest_row(std::span<const double> v) {
    rows_.resize(design_.n_obs);
    operators::gather_apply(design_, v, std::span<double>(rows_), std::nullopt);
    double largest = 0.0;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (weights_ && !((*weights_)[i] > 0.0)) continue;
      const double a = std::abs(rows_[i]);
      if (!(a <= largest)) largest = a;  // NaN taken, and kept
      if (std::isnan(largest)) break;
    }
    return largest / set_.y_scale;
  }

  const Design<S>& design_;
  std::optional<std::span<const double>> weights_;
  std::span<const double> sums_;
  Settings set_;
  std::optional<double> coverage_rhs_;
  std::optional<double> norm_atb_;
  std::vector<double> claim_x_;  // the x of the last claim, with row_change
  double change_ = 0.0;          // the change measured at that claim
  double claim_estimate_ = 0.0;  // the rows' estimate at that claim
  std::vector<double> e_, rows_;
};

}  // namespace quorin::solver
