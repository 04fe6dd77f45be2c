// Whether an answer is converged: decided from quantities measured at that
// answer and, where a tolerance test claimed it, the rows' move over the
// decade that led to the claim. One assessment of an x gives its verdict,
// the score that ranks it among the iterates measured and its rows'
// warning figure; the iteration calls it at every claim it measures (a
// claim stands only at an x it finds converged), at every iterate it
// measures for the best one, and the solver at the answer returned.
//
// An x is converged when all of these hold:
//  - the tolerance test in true values: the reported residual ‖Aᵀr‖/‖Aᵀb‖
//    at most tol, or ‖r‖ at most tol·‖b‖, or ‖Ãᵀr‖ at most tol·‖Ã‖·‖r‖,
//    each within kTrueSlack, or within kFloorSlack of its rounding floor;
//  - with a pre-built preconditioner, where only the test through M (the
//    third) passes, the coverage test: the level-normalised normal residual
//    ‖diag(d)^-½ Aᵀr‖ (d the level weight sums), a measure that does not go
//    through M, within 10 tol of the larger of √F‖r‖ and ‖diag(d)^-½ Aᵀb‖,
//    so that an exact fit passes;
//  - where rows are light, their estimated error within row_target(tol),
//    and at a claimed x their move over the decade before it within the
//    target and, with the additive preconditioner, within kUnexplainedMove
//    times the estimate where the decade began (see assess);
//  - x (and at the answer, the demeaned response and the residual) finite.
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
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "common/values.hpp"
#include "quorin/domain.hpp"
#include "quorin/observation.hpp"
#include "quorin/operator/design.hpp"
#include "quorin/solver/iteration.hpp"
#include "quorin/solver/light_rows.hpp"
#include "quorin/solver/measure.hpp"
#include "quorin/solver/row_warning.hpp"
#include "quorin/solver/thresholds.hpp"
#include "schwarz_precond/error.hpp"

namespace quorin::solver {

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

/// What the rows of an answer may be off by, relative to max|y|, and where
/// the figure comes from: the rows' estimate at x, its reach (the estimate
/// through M over the iteration's smallest Ritz value, when below 1: what
/// the error can grow to if it lies in the slowest direction the iteration
/// has seen), or the rounding floor of light links (their link weighs 1/λ of
/// the rows around them, which fixes the groups' shift only to within ε λ,
/// known to kFloorSlack, at any tolerance).
struct RowFigure {
  using Source = RowSource;
  Source source = Source::Estimate;
  double value = 0.0;
};

/// The assessment of one x.
struct Verdict : detail::Assessment {
  /// Where rows are light or linked: what they may be off by.
  std::optional<RowFigure> figure;
};

/// What a solver asks of a claim, of an iterate and of the answer it
/// returns.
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
    /// Where light rows alone link groups of levels, the lightness of the
    /// lightest row a link needs (0 elsewhere): the rounding floor's λ.
    double linked = 0.0;
    /// The estimate goes through a preconditioner that resolves slow
    /// directions (the additive one).
    bool resolves_slow = false;
    /// ‖b‖, ‖Aᵀb‖ and the bound of ‖A‖ of the solve.
    double norm_b = 0.0;
    double norm_atb = 0.0;
    double norm_a_bound = 0.0;
  };

  /// sqrt_weights: √w of the design operator, where weighted;
  /// sums: the level weight sums d (read only when a test needs them);
  /// links: the pairs of factors in which light rows alone link groups of
  /// levels (read with the rows); atb: Aᵀb of the solve, read here only
  /// for the coverage test's scale; rows: where the rows' estimate puts its
  /// n_obs values (sized here, its contents not read; a solver keeps it
  /// between solves).
  Judge(const Design<S>& design, std::optional<std::span<const double>> weights,
        std::optional<std::span<const double>> sqrt_weights, std::span<const double> sums,
        const LightLinks& links, std::span<const double> atb, Settings settings,
        common::Values& rows)
      : rows_(rows),
        design_(design),
        weights_(weights),
        sqrt_weights_(sqrt_weights.value_or(std::span<const double>{})),
        sums_(sums),
        links_(&links),
        set_(settings),
        coverage_rhs_(settings.coverage ? level_normalised(atb) : 0.0) {}

  /// Whether claims are measured at all: without light rows or a pre-built
  /// preconditioner a claim stands as the iteration's tests make it,
  /// unmeasured (a measurement fewer per solve), and the verdict on the
  /// answer, by the same rules, is taken once at the end.
  bool active() const noexcept { return set_.rows || set_.coverage; }
  /// Whether an answer cut short competes with x = 0: where rows are light,
  /// an iterate can lie further from the answer than the response does.
  bool weighs_rows() const noexcept { return set_.rows; }
  double norm_atb() const noexcept { return set_.norm_atb; }

  /// Whether the start of the last decade before a claim is still to be
  /// measured (the first one only: a withdrawn claim starts the next).
  bool wants_decade() const noexcept { return set_.rows && decade_x_.empty(); }
  /// x, whose rows' estimate is `rows`, starts the last decade before a
  /// claim.
  void decade(std::span<const double> x, double rows) {
    decade_x_.assign(x.begin(), x.end());
    decade_row_ = rows;
  }

  /// The assessment of an x measured as t (whose residuals hold r and Aᵀr,
  /// and M Aᵀr if it was applied: M is applied here only when the tolerance
  /// test or the rows need it), whether a tolerance test claims x (the
  /// answer of an iteration that a claim ended is the claimed x, and gets
  /// the claim's assessment) and whether the answer is finite.
  ///
  /// Where rows are light the score is the worse relative measure, of the
  /// rows' estimate through M and of the reported residual, among iterates
  /// whose rows are within their target (outside it, the rows' whole
  /// estimate): near the rounding floor the residual of many iterates is
  /// rounding alone, and the rows tell them apart. The groups' shift,
  /// measured to within ε λ only, decides the verdict but ranks no iterate.
  template <class Res>
  std::expected<Verdict, SolveError> assess(std::span<const double> x, TrueResidual t, Res& res,
                                            const IterationScale& it, bool claimed, bool finite) {
    const SolveScale s{set_.norm_b, set_.norm_atb, it.norm_a, it.norm_l, set_.norm_a_bound,
                       norm2(x)};
    Verdict v;
    v.score = t.norm_h;
    t.norm_atr = std::numeric_limits<double>::infinity();  // until M is applied
    const bool met_without_m = tolerance_met(t, s, set_.tol);
    bool met = met_without_m;
    if (!met || set_.rows) {
      if (auto e = res.complete(t); !e) return std::unexpected(e.error());
      met = met || tolerance_met(t, s, set_.tol);
    }
    bool ok = finite && met;
    // A pre-built preconditioner's answer meets tol also in a measure that
    // does not go through it: the tests without M are such measures, and
    // where they pass, the coverage test has nothing to add (the same
    // answer then gets the verdict it gets with the solver's own).
    if (set_.coverage && !met_without_m) ok = ok && covered(t, res);
    if (set_.rows) {
      const RowEstimate e = row_estimate(res);
      const double target = row_target(set_.tol);
      const double reported = reported_residual(t.norm_h, set_.norm_atb);
      v.rows = e.all;
      v.outside = !(e.all <= target);
      v.score = v.outside ? e.all : nan_max(reported, e.through_m);
      ok = ok && !v.outside;
      // At a claimed x, the rows' move over the last decade of the
      // tolerance test checks the estimate: rows that moved by more than
      // the target have not settled. And over a decade in which the test
      // fell tenfold, an error the estimate saw at the decade's start mostly
      // went, so the rows moved by about that estimate; where the estimate
      // resolves slow directions (the additive preconditioner's), a move
      // beyond kUnexplainedMove times it is one the estimate did not see.
      // The diagonal estimate misses slow directions by design (its reach
      // covers them in the warning) and its ratio to the move says nothing
      // more. An answer no claim ended (the floor, the limit) is the best
      // the iteration found, and a move says which of two iterates was off,
      // not whether x is.
      const double moved = !claimed || decade_x_.empty() ? 0.0 : rows_moved(x);
      ok = ok && !(moved > target) &&
           !(set_.resolves_slow && moved > kUnexplainedMove * decade_row_);
      const double reach = it.ritz_min > 0.0 && it.ritz_min < 1.0 ? e.through_m / it.ritz_min
                                                                 : e.through_m;
      v.figure = reach > e.all ? RowFigure{RowFigure::Source::Reach, reach}
                               : RowFigure{RowFigure::Source::Estimate, e.all};
    }
    const double floor = kFloorSlack * std::numeric_limits<double>::epsilon() * set_.linked;
    if (floor > 0.0 && (!v.figure || floor > v.figure->value))
      v.figure = RowFigure{RowFigure::Source::Floor, floor};
    v.converged = ok;
    return v;
  }

 private:
  // ‖diag(d)^-½ h‖ within 10 max(tol, 64ε) of the larger of √F ‖r‖ and
  // ‖diag(d)^-½ Aᵀb‖, so that an exact fit (r at rounding level) passes.
  template <class Res>
  bool covered(const TrueResidual& t, const Res& res) const {
    constexpr double eps = std::numeric_limits<double>::epsilon();
    const double root_f = std::sqrt(static_cast<double>(design_.factors.size()));
    const double scale = std::max(root_f * t.norm_r, coverage_rhs_);
    return !(level_normalised(res.h()) >
             kCoverageSlack * std::max(set_.tol, kCoverageEps * eps) * scale);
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
    for (std::size_t j = 0; j < h.size(); ++j)
      if (sums_[j] > 0.0) level_mean = nan_max(level_mean, std::abs(h[j]) / sums_[j]);
    level_mean = level_mean / set_.y_scale;
    double rows;
    if constexpr (!Res::preconditioned) {
      e_.resize(h.size());
      for (std::size_t j = 0; j < h.size(); ++j) e_[j] = sums_[j] > 0.0 ? h[j] / sums_[j] : 0.0;
      rows = largest_row(e_);
    } else {
      rows = largest_row(res.mh()) * set_.m_scale;
    }
    const double base = nan_max(rows, level_mean);
    return RowEstimate{base, nan_max(base, link_shift(res.r()))};
  }

  // The shift of every linked group along its own direction: the weighted
  // mean over the rows crossing its edge of w_i (y_i − (D x)_i), signed by
  // the side the group is on; the largest, over y_scale. r holds the
  // weighted residual √w_i (y_i − (D x)_i).
  double link_shift(std::span<const double> r) {
    return links_->largest_shift(design_, sqrt_weights_, r, shift_) / set_.y_scale;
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
    for (std::size_t i = 0; i < rows_.size(); ++i)
      if (!weights_ || (*weights_)[i] > 0.0) largest = nan_max(largest, std::abs(rows_[i]));
    return largest / set_.y_scale;
  }

  common::Values& rows_;
  const Design<S>& design_;
  std::optional<std::span<const double>> weights_;
  std::span<const double> sqrt_weights_;  // empty without weights
  std::span<const double> sums_;
  const LightLinks* links_;
  Settings set_;
  double coverage_rhs_;  // ‖diag(d)^-½ Aᵀb‖, with the coverage test
  std::vector<double> decade_x_;  // where the last decade before a claim began
  double decade_row_ = 0.0;       // and the rows' estimate there
  std::vector<double> e_, shift_;
};

}  // namespace quorin::solver
