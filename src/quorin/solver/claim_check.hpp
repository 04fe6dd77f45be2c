// What a solver asks of a tolerance test's claim before the iteration may
// stop on it, beyond the test itself.
//
// The row test. When the weights make some levels light (the mean row weight
// of the lightest level lies more than kLightLevelRatio below that of the
// heaviest), the weighted residual barely sees the rows of the light levels:
// an error of 1 there moves ‖W^½ r‖ by √w of that row. Both tolerance tests
// can then hold while those rows are far off. Two estimates of the error of
// the rows of positive weight, relative to the response's scale, cover the
// two ways it shows:
//  - the level-mean residual, max_j |(DᵀW r)_j| / d_j (d the level weight
//    sums): a light level whose rows share heavy levels is off by about the
//    weighted mean of its own residuals, even where the iteration cannot
//    move it at all;
//  - the change between claims: the check takes the first claim's x, lets
//    the iteration go on with tenfold tighter tests, and at the next claim
//    measures max_i |D (x' − x)|_i, about the error of the earlier x. This
//    sees light levels that only share rows with one another, whose mean
//    residuals can be small while the whole group is off.
// The claim stands when both are at most row_target(tol), and the later x,
// better still, is returned; otherwise the iteration goes on.
//
// The coverage test, for a pre-built preconditioner only. A preconditioner
// built for other weights may not reach every direction of the solution
// while its own normal-equation estimate converges. The claim then also has
// to hold in a measure that does not depend on it: the level-normalised
// normal residual ‖diag(d)^-½ Aᵀ r‖ / (√n_factors ‖r‖), d the level weight
// sums, at most 10 tol (or its rounding floor).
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
#include "quorin/solver/floor_watch.hpp"
#include "quorin/solver/row_warning.hpp"
#include "schwarz_precond/error.hpp"

namespace quorin::solver {

template <ObservationStore S>
class ClaimCheck {
 public:
  /// design, weights: the solver's; tol: the caller's tolerance; y_scale:
  /// max|y| of the response the iteration solves; sums: the level weight
  /// sums d; rows: whether the row test runs; coverage: whether the coverage
  /// test does.
  ClaimCheck(const Design<S>& design, std::optional<std::span<const double>> weights,
             double tol, double y_scale, std::span<const double> sums, bool rows, bool coverage)
      : design_(design),
        weights_(weights),
        tol_(tol),
        y_scale_(y_scale),
        sums_(sums),
        rows_(rows),
        coverage_(coverage) {}

  /// Whether claims are checked at all; without either test they stand
  /// as the tolerance tests make them, and nothing is measured.
  bool measures() const noexcept { return rows_ || coverage_; }

  /// Whether the iteration may stop at x, whose true residual t the watch
  /// has just measured (its atr() holds Aᵀr).
  template <class Watch>
  std::expected<bool, schwarz_precond::SolveError> operator()(std::span<const double> x,
                                                              const TrueResidual& t,
                                                              const Watch& watch) {
    if (coverage_ && !covered(watch.atr(), t.norm_r)) return false;
    if (!rows_) return true;
    if (previous_.empty()) {
      previous_.assign(x.begin(), x.end());
      return false;
    }
    row_error_ = std::max(level_mean_residual(watch.atr()), row_change(x));
    previous_.assign(x.begin(), x.end());
    return *row_error_ <= row_target(tol_);
  }

  /// The estimate at the returned x, h = DᵀW r there: with a standing
  /// claim the one that let it stand; otherwise the level-mean residual and
  /// the change from the last claim's x, if any claim was made.
  std::optional<double> final_row_error(std::span<const double> x, std::span<const double> h,
                                        bool claim_stood) const {
    if (!rows_) return std::nullopt;
    if (claim_stood) return row_error_;
    double e = level_mean_residual(h);
    if (!previous_.empty()) e = std::max(e, row_change(x));
    return e;
  }

  /// Whether a claim met the tolerance and only the row test held the
  /// iteration back: when the iteration then ends at the floor or the limit
  /// with rows within the target, the claim stands for the x it returns.
  bool row_claim_pending() const noexcept { return rows_ && !previous_.empty(); }
  bool rows_within_target(double row_error) const noexcept {
    return row_error <= row_target(tol_);
  }

 private:
  // max_j |h_j| / d_j over levels of positive weight, relative to y_scale,
  // for h = DᵀW r at the iterate.
  double level_mean_residual(std::span<const double> h) const {
    double largest = 0.0;
    for (std::size_t j = 0; j < h.size(); ++j) {
      if (!(sums_[j] > 0.0)) continue;
      const double v = std::abs(h[j]) / sums_[j];
      largest = v > largest ? v : largest;
    }
    return largest / y_scale_;
  }

  bool covered(std::span<const double> atr, double norm_r) const {
    double s = 0.0;
    for (std::size_t j = 0; j < atr.size(); ++j) {
      if (!(sums_[j] > 0.0)) continue;
      s = s + atr[j] * atr[j] / sums_[j];
    }
    const double n_factors = static_cast<double>(design_.factors.size());
    const double measure = std::sqrt(s) / (std::sqrt(n_factors) * norm_r);
    constexpr double slack = 10.0;
    constexpr double floor = 64.0 * std::numeric_limits<double>::epsilon();
    return !(measure > slack * std::max(tol_, floor));
  }

  // max over rows of positive weight of |D (x − previous)|, over y_scale.
  double row_change(std::span<const double> x) const {
    std::vector<double> dx(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) dx[j] = x[j] - previous_[j];
    std::vector<double> rows(design_.n_obs);
    operators::gather_apply(design_, std::span<const double>(dx), std::span<double>(rows),
                            std::nullopt);
    double largest = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (weights_ && !((*weights_)[i] > 0.0)) continue;
      const double v = std::abs(rows[i]);
      largest = v > largest ? v : largest;
    }
    return largest / y_scale_;
  }

  const Design<S>& design_;
  std::optional<std::span<const double>> weights_;
  double tol_;
  double y_scale_;
  std::span<const double> sums_;
  bool rows_;
  bool coverage_;
  std::vector<double> previous_;
  std::optional<double> row_error_;
};

/// Whether the weights make some level light: the largest mean row weight
/// of a level over the smallest positive one exceeds kLightLevelRatio. sums
/// are the level weight sums, counts the level row counts.
inline bool has_light_levels(std::span<const double> sums, std::span<const double> counts) {
  double lo = INFINITY, hi = 0.0;
  for (std::size_t j = 0; j < sums.size(); ++j) {
    if (!(sums[j] > 0.0) || !(counts[j] > 0.0)) continue;
    const double mean = sums[j] / counts[j];
    lo = mean < lo ? mean : lo;
    hi = mean > hi ? mean : hi;
  }
  return hi > kLightLevelRatio * lo;
}

/// The largest positive weight over the smallest positive one; 1 when none
/// is positive.
inline double row_weight_ratio(std::span<const double> w) noexcept {
  double lo = INFINITY, hi = 0.0;
  for (const double v : w) {
    if (!(v > 0.0)) continue;
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  return hi > 0.0 ? hi / lo : 1.0;
}

}  // namespace quorin::solver
