// The weight sum of every level, the diagonal of DᵀWD, and what a solver
// reads from it: which levels carry weight and how far apart the lightest
// and the heaviest of them lie.
#pragma once

#include <cstddef>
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

/// Dᵀw (Dᵀ1 without weights), one parallel scatter over the codes. A sum is
/// positive exactly when its level occurs in an observation of positive
/// weight.
template <ObservationStore S>
std::vector<double> level_weight_sums(const Design<S>& design,
                                      std::optional<std::span<const double>> weights) {
  std::vector<double> ones;
  if (!weights) ones.assign(design.n_obs, 1.0);
  const std::span<const double> w = weights ? *weights : std::span<const double>(ones);
  std::vector<double> sums(design.n_dofs);
  const operators::DesignOperator<S> unweighted(design, std::nullopt);
  (void)unweighted.apply_adjoint(w, sums);
  return sums;
}

/// The largest positive sum over the smallest; absent when none is positive.
inline std::optional<double> level_weight_ratio(std::span<const double> sums) noexcept {
  double smallest = 0.0;
  double largest = 0.0;
  for (const double s : sums) {
    if (!(s > 0.0)) continue;
    if (smallest == 0.0 || s < smallest) smallest = s;
    if (s > largest) largest = s;
  }
  if (smallest == 0.0) return std::nullopt;
  return largest / smallest;
}

}  // namespace quorin::solver
