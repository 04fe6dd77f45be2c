// Whether a connected component of a panel weighs far less than the rest.
//
// The rows of positive weight tie the levels they share into connected
// components, and the least-squares problem splits into one problem per
// component. The iteration sees each component with the weight of its
// rows, though: a component whose rows all weigh 1e-12 of the others moves
// ‖W^½ r‖ by 1e-6 of what they do, so the tolerance test passes with its
// rows far off; and since none of its levels shares a row with a heavier
// level, the level ratio does not show it. Its rows' estimate does (a level
// mean residual weighs the rows of its own level only), so solves estimate
// their rows' error wherever some component is that light.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quorin/domain.hpp"
#include "quorin/observation.hpp"
#include "quorin/solver/level_weights.hpp"
#include "quorin/solver/light_rows.hpp"
#include "quorin/solver/thresholds.hpp"

namespace quorin::solver {

/// Whether the heaviest row of some component is lighter than the panel's
/// heaviest by more than kLightLinkRatio: as for a light row that links
/// groups, the tolerance test holds such a component's rows to no better
/// than the row target. (On panels shaped like users' data, components of
/// a few rows 1e3 lighter are right at every tolerance, and estimating their
/// rows cost iterations at tol 0.) Expects accepted weights.
template <ObservationStore S>
bool has_light_component(const Design<S>& design, std::span<const double> w) {
  const std::size_t n_obs = design.n_obs;
  const std::size_t n_factors = design.factors.size();
  // Only weights further apart than the ratio can make a component light.
  if (n_factors == 0 || n_obs == 0 || !(spread(w) > kLightLinkRatio)) return false;
  if (design.n_dofs > UINT32_MAX) return false;
  const detail::ClampedLevels level(design);
  const auto node = [&](std::size_t i, std::size_t f) {
    return static_cast<std::uint32_t>(design.factors[f].offset + level(i, f));
  };
  detail::PairSets sets(design.n_dofs);
  for (std::size_t i = 0; i < n_obs; ++i) {
    if (!(w[i] > 0.0)) continue;
    const std::uint32_t first = node(i, 0);
    for (std::size_t f = 1; f < n_factors; ++f) sets.join_heavy(first, node(i, f));
  }
  std::vector<double> heaviest(design.n_dofs, 0.0);
  double top = 0.0;
  for (std::size_t i = 0; i < n_obs; ++i) {
    if (!(w[i] > 0.0)) continue;
    double& h = heaviest[sets.find(node(i, 0))];
    h = w[i] > h ? w[i] : h;
    top = w[i] > top ? w[i] : top;
  }
  for (const double h : heaviest)
    if (h > 0.0 && h * kLightLinkRatio < top) return true;
  return false;
}

}  // namespace quorin::solver
