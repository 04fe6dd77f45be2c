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
//  - with a pre-built preconditioner, where only the test through M (the
//    third) passes, the coverage test: the level-normalised normal residual
//    ‖diag(d)^-½ Aᵀr‖ (d the level weight sums), a measure that does not go
//    through M, within 10 tol of the larger of √F‖r‖ and ‖diag(d)^-½ Aᵀb‖,
//    so that an exact fit passes;
//  - where rows are light, their estimated error within row_target(tol);
//  - x, the demeaned response and the residual are finite.
//
// The rows' error. With weights far apart, the weighted residual barely
// sees the rows of light levels: an error of 1 there moves ‖W^½ r‖ by √w.
// At x, the error of the coefficients is e = (AᵀA)⁺ Aᵀr, which the
// preconditioner approximates: e ≈ M Aᵀr (diag(d)⁻¹ Aᵀr without one), and
// the rows of positive weight are off by about |D e|; a light level whose
// rows share heavy levels is off by about the mean of its own residuals,
// and a group of levels that only light rows link to the rest by the mean
// residual of those rows (light_rows.hpp). The estimate is the largest of
// the three. M Aᵀr weighs every direction as if ÃᵀÃ were the identity; on
// chains and near-disconnected panels, where ÃᵀÃ has directions of
// eigenvalue 1e-9 and the error lies in them, it misses by as much, so the
// estimate through M divided by the iteration's smallest Ritz value is what
// the rows may reach (it decides no verdict, only the warning).
//
// Claims. A tolerance test's claim stands where the verdict's tests pass at
// the claimed x and, where rows are light, their move over the last decade
// of the tolerance test agrees with the estimate (see operator()); else the
// iteration goes on with both tests tightened tenfold.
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
#include "quorin/solver/light_rows.hpp"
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
/// A move of the rows over the decade before a claim beyond this multiple
/// of the rows' estimate where the decade began is one the estimate did not
/// see: an estimate that sees the error foresees a move of about itself.
inline constexpr double kUnexplainedMove = 10.0;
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
};

/// What a solver asks of a claim and of the answer it returns.
template <ObservationStore S>
class Judge {
 public:
  struct Settings {
    double tol = 0.0;
    double y_scale = 1.0;  // max|y| over rows of positive weight
    bool rows = false;      // light rows: estimate their error
    bool coverage = false;    // pre-built preconditioner: the coverage test
    /// The exact power of two by which M Aᵀr is multiplied to estimate the
    /// error: an additive preconditioner is built for the weights scaled to
    /// order one, which weights lifted out of the subnormal range are not.
    double m_scale = 1.0;
    /// The estimate goes through a preconditioner that resolves slow
    /// directions (the additive one).
    bool resolves_slow = false;
  };

  /// sums: the level weight sums d (read only when a test needs them);
  /// links: the pairs of factors in which light rows alone link groups of
  /// levels (read with the rows); atb: Aᵀb of the solve, taken once.
  Judge(const Design<S>& design, std::optional<std::span<const double>> weights,
        std::span<const double> sums, std::span<const LinkedPair> links,
        std::span<const double> atb, Settings settings)
      : design_(design),
        weights_(weights),
        sums_(sums),
        links_(links),
        set_(settings),
        norm_atb_(norm2(atb)),
        coverage_rhs_(settings.coverage ? level_normalised(atb) : 0.0) {}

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
    if (claimed && set_.coverage)
      q.accept = reported_residual(t.norm_h, norm_atb_) <= kTrueSlack * set_.tol || covered(t, res);
    if (!set_.rows) return q;
    // Where rows are light the best iterate is the one whose worse relative
    // measure, of the rows' estimate through M and of the reported residual,
    // is smaller, among those whose rows are within their target (outside
    // it, the one of the smallest rows' estimate): near the rounding floor
    // the residual of many iterates is rounding alone, and the rows tell
    // them apart. The groups' shift, measured to within ε λ only, decides
    // claims and the verdict but ranks no iterate.
    const RowEstimate e = row_estimate(res);
    const double row = e.all;
    last_row_ = row;
    const double target = row_target(set_.tol);
    q.outside = !(row <= target);
    q.rows = row;
    const double reported = reported_residual(t.norm_h, norm_atb_);
    q.score = q.outside                                        ? row
              : e.through_m > reported || std::isnan(e.through_m) ? e.through_m
                                                                  : reported;
    if (!claimed) return q;
    // The rows' move over the last decade of the tolerance test checks the
    // estimate. Rows that still move by more than the target have not
    // settled. And over a decade in which the test fell tenfold, an error
    // the estimate saw at the decade's start mostly went, so the rows moved
    // by about that estimate; where the estimate resolves slow directions
    // (the additive preconditioner's), a move beyond kUnexplainedMove times
    // it is one the estimate did not see (a group of light levels that
    // moved while its residuals stayed small), and the iteration goes on
    // for another decade. The diagonal estimate misses slow directions by
    // design (its reach covers them in the warning) and its ratio to the
    // move says nothing more. A claim made without that decade (the
    // iteration reached it in one step) has nothing to compare with.
    const double moved = decade_x_.empty() ? 0.0 : rows_moved(x);
    q.accept = q.accept && row <= target && !(moved > target) &&
               !(set_.resolves_slow && moved > kUnexplainedMove * decade_row_);
    if (!q.accept) {
      decade_x_.assign(x.begin(), x.end());
      decade_row_ = row;
    }
    return q;
  }

  /// Whether the start of the last decade before a claim is still to be
  /// measured (the first one only: a rejected claim starts the next).
  bool wants_decade() const noexcept { return set_.rows && decade_x_.empty(); }
  /// The iterate just measured starts the last decade before a claim.
  void decade(std::span<const double> x) {
    decade_x_.assign(x.begin(), x.end());
    decade_row_ = last_row_;
  }

  /// The verdict on the returned x, measured as t (residuals as above), with
  /// the reported residual already formed and finite_answer telling whether
  /// x and the demeaned response are finite.
  /// M is applied to Aᵀr only when the tolerance test or the rows need it.
  template <class Res>
  std::expected<Verdict, SolveError> verdict(TrueResidual t, Res& res, const SolveScale& s,
                                             double residual, bool finite_answer) {
    Verdict v;
    t.norm_atr = std::numeric_limits<double>::infinity();  // until M is applied
    const bool met_without_m = tolerance_met(t, s, set_.tol);
    bool met = met_without_m;
    if (!met || set_.rows) {
      if (auto e = res.complete(t); !e) return std::unexpected(e.error());
      met = met || tolerance_met(t, s, set_.tol);
    }
    bool ok = finite_answer && std::isfinite(residual) && met;
    // A pre-built preconditioner's answer meets tol also in a measure that
    // does not go through it: the tests without M are such measures, and
    // where they pass, the coverage test has nothing to add (the same
    // answer then gets the verdict it gets with the solver's own).
    if (set_.coverage && !met_without_m) ok = ok && covered(t, res);
    if (set_.rows) {
      const RowEstimate e = row_estimate(res);
      const double row = e.all;
      v.row_error = row;
      // The groups' shift is measured along its own direction: only the
      // estimate through M misses slow directions.
      const double reach =
          s.ritz_min > 0.0 && s.ritz_min < 1.0 ? e.through_m / s.ritz_min : e.through_m;
      v.row_reach = reach > row || std::isnan(reach) ? reach : row;
      ok = ok && row <= row_target(set_.tol);
    }
    v.converged = ok;
    return v;
  }

 private:
  // ‖diag(d)^-½ h‖ within 10 max(tol, 64ε) of the larger of √F ‖r‖ and
  // ‖diag(d)^-½ Aᵀb‖, so that an exact fit (r at rounding level) passes.
  template <class Res>
  bool covered(const TrueResidual& t, const Res& res) const {
    constexpr double eps = std::numeric_limits<double>::epsilon();
    constexpr double slack = 10.0;  // as the coverage of a right answer varies
    const double root_f = std::sqrt(static_cast<double>(design_.factors.size()));
    const double scale = std::max(root_f * t.norm_r, coverage_rhs_);
    return !(level_normalised(res.h()) > slack * std::max(set_.tol, 64.0 * eps) * scale);
  }

  double level_normalised(std::span<const double> h) const {
    double s = 0.0;
    for (std::size_t j = 0; j < h.size(); ++j)
      if (sums_[j] > 0.0) s = s + h[j] * h[j] / sums_[j];
    return std::sqrt(s);
  }

  // The largest of max over rows of positive weight of |D M h|, the
  // largest level-mean residual max_j |h_j| / d_j (a light level whose rows
  // share heavy levels is off by about the mean of its own residuals, also
  // where M cannot resolve it) and the largest shift of a group of levels
  // that only light rows fix, over y_scale.
  // The estimate through M (or the level means) alone, and the largest of
  // it and the groups' shift.
  struct RowEstimate {
    double through_m;
    double all;
  };
  template <class Res>
  RowEstimate row_estimate(const Res& res) {
    const std::span<const double> h = res.h();
    double level_mean = 0.0;
    for (std::size_t j = 0; j < h.size(); ++j) {
      if (!(sums_[j] > 0.0)) continue;
      const double v = std::abs(h[j]) / sums_[j];
      if (!(v <= level_mean)) level_mean = v;
    }
    level_mean = level_mean / set_.y_scale;
    double rows;
    if constexpr (!Res::preconditioned) {
      e_.resize(h.size());
      for (std::size_t j = 0; j < h.size(); ++j) e_[j] = sums_[j] > 0.0 ? h[j] / sums_[j] : 0.0;
      rows = largest_row(e_);
    } else {
      rows = largest_row(res.mh()) * set_.m_scale;
    }
    const double base = rows > level_mean || std::isnan(rows) ? rows : level_mean;
    const double shift = link_shift(res.r());
    return RowEstimate{base, shift > base || std::isnan(shift) ? shift : base};
  }

  // The shift of every linked group along its own direction: the weighted
  // mean over the rows crossing its edge of w_i (y_i − (D x)_i), signed by
  // the side the group is on; the largest, over y_scale. r holds the
  // weighted residual √w_i (y_i − (D x)_i).
  double link_shift(std::span<const double> r) {
    double largest = 0.0;
    for (const LinkedPair& p : links_) {
      shift_.assign(p.crossing.size(), 0.0);
      for (const CrossingRow& c : p.rows) {
        const double v = c.sqrt_weight * r[c.row];
        shift_[c.first] += v;
        shift_[c.second] -= v;
      }
      for (std::size_t k = 0; k < shift_.size(); ++k) {
        const double s = std::abs(shift_[k]) / p.crossing[k];
        if (!(s <= largest)) largest = s;
      }
    }
    return largest / set_.y_scale;
  }


  // max over rows of positive weight of |D (x − decade_x)| / y_scale.
  double rows_moved(std::span<const double> x) {
    e_.resize(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) e_[j] = x[j] - decade_x_[j];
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
  std::span<const LinkedPair> links_;
  Settings set_;
  double norm_atb_;      // ‖Aᵀb‖
  double coverage_rhs_;  // ‖diag(d)^-½ Aᵀb‖, with the coverage test
  std::vector<double> decade_x_;  // where the last decade before a claim began
  double decade_row_ = 0.0;       // and the rows' estimate there
  double last_row_ = 0.0;         // the rows' estimate last measured
  std::vector<double> e_, rows_, shift_;
};

}  // namespace quorin::solver
