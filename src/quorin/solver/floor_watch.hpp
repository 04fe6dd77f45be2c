// The rounding floor of an iteration, and the best iterate measured.
//
// LSMR's estimates come from recurrences: |β̈| estimates ‖r‖ = ‖b − A x‖ and
// |ζ̄| estimates ‖Ãᵀr‖ = √⟨M Aᵀr, Aᵀr⟩ (Ã = A L, M = L Lᵀ; ‖Aᵀr‖ without a
// preconditioner). They follow the true values until the true ones reach
// what rounding lets any x show; from there on the estimates keep falling
// while x gains nothing, and without reorthogonalization the Golub–Kahan
// vectors soon lose their orthogonality and x diverges while the estimates
// still fall (or |ζ̄| stalls above a true value that only wanders). Before
// the floor the two agree to several digits, through long plateaus of slow
// progress too; once they lie more than floor_gap apart, either way, and
// none of the score, ‖r‖, ‖Ãᵀr‖ and the rows' whole estimate has gained
// floor_gain on its value at the last gain for floor_patience measurements,
// the iteration has nothing left to gain (past the floor the true values
// drift to new lows by rounding, a percent at a time), and the best iterate
// measured is the answer.
//
// "Best" is by the score the caller's judge gives with each measurement
// (verdict.hpp): ‖Aᵀr‖, or where rows are light the larger of the relative
// residual and the rows' estimate through M among the iterates whose rows
// are within their target (those outside it rank after, by the rows' whole
// estimate). A score that is not a number never counts as better.
#pragma once

#include <cmath>
#include <cstddef>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "quorin/solver/measure.hpp"
#include "quorin/solver/thresholds.hpp"

namespace quorin::solver::detail {

/// How good a measured iterate is: one outside its rows' target ranks after
/// every one within it; in the same rank, the smaller value is better.
struct Score {
  double value = 0.0;
  bool outside = false;
};

/// a better than b as a score: within the target before outside it, then
/// smaller, NaN never better, anything better than NaN.
inline bool better_score(Score a, Score b) noexcept {
  if (a.outside != b.outside) return !a.outside;
  return a.value < b.value || (std::isnan(b.value) && !std::isnan(a.value));
}

/// a better than b by more than floor_gain: a gain beyond rounding's drift.
inline bool gains_on(Score a, Score b) noexcept {
  if (a.outside != b.outside) return !a.outside;
  return floor_gain * a.value < b.value || (std::isnan(b.value) && !std::isnan(a.value));
}

template <class Op, class Pre, class Rhs = StoredRhs>
class FloorWatch {
 public:
  /// r (empty, or nrows long) holds the residual of every measurement.
  FloorWatch(const Op& a, const Pre& pre, Rhs b, std::span<double> r = {}) : res_(a, pre, b, r) {}

  /// Measures iterate itn (x); the residuals then hold its r, h and M h.
  std::expected<TrueResidual, SolveError> measure(std::span<const double> x, std::size_t itn) {
    auto t = res_.measure(x);
    if (t) measured_itn_ = itn;
    return t;
  }
  Residuals<Op, Pre, Rhs>& residuals() noexcept { return res_; }
  /// The iteration last measured, 0 before any.
  std::size_t measured_itn() const noexcept { return measured_itn_; }

  /// Takes the iterate just measured as t, with its score and the rows'
  /// whole estimate (0 where rows are not weighed), into the record of the
  /// best. A gain is the score, ‖r‖, ‖Ãᵀr‖ or the rows' estimate beyond
  /// floor_gain of its value at the last gain: where the response lies in
  /// the span the progress shows in ‖r‖, where the score is rounding in
  /// ‖Ãᵀr‖ (what the iteration minimises), and where light rows alone link
  /// groups, in their shift, which ranks no iterate but still tells whether
  /// the rows settle.
  void record(std::span<const double> x, Score score, const TrueResidual& t, double rows) {
    const bool first = best_x_.empty();
    const bool gain = first || gains_on(score, gained_) || floor_gain * t.norm_r < gained_r_ ||
                      floor_gain * t.norm_atr < gained_atr_ || floor_gain * rows < gained_rows_;
    const bool best = first || better_score(score, best_score_);
    if (best) {
      best_x_.assign(x.begin(), x.end());
      best_score_ = score;
    }
    if (gain) {
      gained_ = score;
      gained_r_ = t.norm_r;
      gained_atr_ = t.norm_atr;
      gained_rows_ = rows;
    }
    last_is_best_ = best;
    since_gain_ = gain ? 0 : since_gain_ + 1;
  }

  /// Whether the last iterate recorded, measured as t, lies at the floor:
  /// its true ‖Ãᵀr‖ and |ζ̄| (zetabar) more than floor_gap apart and no gain
  /// in the last floor_patience measurements.
  bool at_floor(const TrueResidual& t, double zetabar) const noexcept {
    const bool parted = t.norm_atr > floor_gap * zetabar || zetabar > floor_gap * t.norm_atr;
    return parted && since_gain_ >= floor_patience;
  }

  bool recorded_any() const noexcept { return !best_x_.empty(); }
  /// Whether the last iterate recorded is the best one.
  bool last_is_best() const noexcept { return last_is_best_; }
  std::vector<double> take_best() && { return std::move(best_x_); }

 private:
  Residuals<Op, Pre, Rhs> res_;
  std::vector<double> best_x_;
  Score best_score_;
  Score gained_;  // the score and ‖r‖ at the last gain
  double gained_r_ = 0.0;
  double gained_atr_ = 0.0;
  double gained_rows_ = 0.0;
  bool last_is_best_ = false;
  std::size_t since_gain_ = 0;   // iterates recorded since the last gain
  std::size_t measured_itn_ = 0;
};

}  // namespace quorin::solver::detail
