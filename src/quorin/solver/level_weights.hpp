// The weight sum of every level, the diagonal of DᵀWD, and the bound of ‖A‖
// a solver reads from it.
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

}  // namespace quorin::solver

namespace quorin::solver {

/// The largest positive value over the smallest positive one; 1 when none is
/// positive: over the weights, how far apart rows lie.
inline double spread(std::span<const double> values) noexcept {
  double lo = INFINITY, hi = 0.0;
  for (const double v : values) {
    if (!(v > 0.0)) continue;
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  return hi > 0.0 ? hi / lo : 1.0;
}

}  // namespace quorin::solver
