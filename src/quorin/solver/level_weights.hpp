// The weight sum of every level, the diagonal of DᵀWD, and what a solver
// reads from it: which levels carry weight and how far apart the lightest
// and the heaviest of them lie.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "quorin/domain.hpp"
#include "quorin/observation.hpp"
#include "quorin/operator/design.hpp"

namespace quorin::solver {

/// A ratio of level weight sums beyond which the additive Schwarz
/// preconditioner can no longer be trusted on the lightest levels. The error
/// there grows about in proportion to the ratio while the weighted residual
/// stays blind to it: on 20000 rows with one level in ten weighted 1e-12
/// (ratio 5e14) it is a few 1e-6, at ratio 5e16 already 2e-3.
inline constexpr double kLevelWeightRatioLimit = 1e15;

/// Dᵀw (Dᵀ1 without weights), one parallel scatter over the codes (the
/// scatter itself, which cannot fail, rather than an operator's adjoint). A
/// sum is positive exactly when its level occurs in an observation of
/// positive weight.
template <ObservationStore S>
std::vector<double> level_weight_sums(const Design<S>& design,
                                      std::optional<std::span<const double>> weights) {
  std::vector<double> ones;
  if (!weights) ones.assign(design.n_obs, 1.0);
  const std::span<const double> w = weights ? *weights : std::span<const double>(ones);
  std::size_t largest = 0;
  for (const FactorInfo& info : design.factors) largest = std::max(largest, info.n_levels);
  std::vector<std::uint64_t> scratch(largest, 0);
  std::vector<double> sums(design.n_dofs);
  operators::scatter_apply(design, w, std::span<double>(sums), std::nullopt,
                           std::span<std::uint64_t>(scratch));
  return sums;
}

/// An upper bound of ‖A‖ = ‖diag(√w) D‖ from the level weight sums: ‖DᵀWD‖
/// is at most its largest row sum, n_factors times the largest diagonal
/// entry.
inline double norm_bound(std::span<const double> sums, std::size_t n_factors) noexcept {
  double largest = 0.0;
  for (const double s : sums) largest = s > largest ? s : largest;
  return std::sqrt(static_cast<double>(n_factors) * largest);
}

/// The largest positive sum over the smallest; absent when none is positive.
inline std::optional<double> level_weight_ratio(std::span<const double> sums) noexcept {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  // Four independent lanes, so that the comparisons do not wait on each other.
  double smallest[4] = {kNone, kNone, kNone, kNone};
  double largest[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < sums.size(); ++i) {
    const double s = sums[i];
    const double positive = s > 0.0 ? s : kNone;
    double& lo = smallest[i % 4];
    double& hi = largest[i % 4];
    lo = positive < lo ? positive : lo;
    hi = s > hi ? s : hi;
  }
  const double lo = std::min({smallest[0], smallest[1], smallest[2], smallest[3]});
  const double hi = std::max({largest[0], largest[1], largest[2], largest[3]});
  if (lo == kNone) return std::nullopt;
  return hi / lo;
}

}  // namespace quorin::solver
