// Whether rows far lighter than the heaviest are the only links between
// groups of levels that heavy rows tie together.
//
// Such a row fixes how the groups sit against each other, yet the weighted
// residual barely sees it: the normal residual at x stays small while the
// groups are far off, and no estimate of the error built from the residual
// (or from a preconditioner applied to it) can see the offset. A solver
// with such links warns from a bound instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

#include "quorin/domain.hpp"
#include "quorin/observation.hpp"

namespace quorin::solver {

/// Rows weighing less than the heaviest over this ratio count as light links.
inline constexpr double kLightLinkRatio = 1e8;

namespace detail {

// Union-find over the DOFs, with path halving.
class LevelSets {
 public:
  explicit LevelSets(std::size_t n) : parent_(n), heavy_(n, 0) {
    std::iota(parent_.begin(), parent_.end(), std::uint32_t{0});
  }
  std::uint32_t find(std::uint32_t a) noexcept {
    while (parent_[a] != a) {
      parent_[a] = parent_[parent_[a]];
      a = parent_[a];
    }
    return a;
  }
  /// Joins the sets of a and b; true when both held a level of a heavy row
  /// before (and were apart).
  bool join(std::uint32_t a, std::uint32_t b) noexcept {
    a = find(a);
    b = find(b);
    if (a == b) return false;
    const bool both = heavy_[a] != 0 && heavy_[b] != 0;
    parent_[b] = a;
    heavy_[a] = static_cast<std::uint8_t>(heavy_[a] | heavy_[b]);
    return both;
  }
  void mark_heavy(std::uint32_t a) noexcept { heavy_[find(a)] = 1; }

 private:
  std::vector<std::uint32_t> parent_;
  std::vector<std::uint8_t> heavy_;
};

}  // namespace detail

/// Whether some chain of light rows (positive weight below the heaviest over
/// kLightLinkRatio) joins two groups of levels that rows of heavier weight
/// tie together. Two passes over the codes: the heavy rows first, then the
/// light ones.
template <ObservationStore S>
bool light_rows_link_groups(const Design<S>& design, std::span<const double> w) {
  double largest = 0.0;
  for (const double v : w) largest = v > largest ? v : largest;
  const double light = largest / kLightLinkRatio;
  const std::size_t n_factors = design.factors.size();
  if (n_factors == 0 || design.n_dofs > UINT32_MAX) return false;
  detail::LevelSets sets(design.n_dofs);
  // A code at or beyond its factor's level count (the caller's array changed
  // since the design was built) counts as level 0.
  const auto dof = [&](std::size_t i, std::size_t f) {
    const std::uint32_t code = design.store.level(i, f);
    const std::size_t level = code < design.factors[f].n_levels ? code : 0;
    return static_cast<std::uint32_t>(design.factors[f].offset + level);
  };
  for (std::size_t i = 0; i < design.n_obs; ++i) {
    if (!(w[i] >= light)) continue;
    const std::uint32_t first = dof(i, 0);
    for (std::size_t f = 1; f < n_factors; ++f) sets.join(first, dof(i, f));
    sets.mark_heavy(first);
  }
  for (std::size_t i = 0; i < design.n_obs; ++i) {
    if (!(w[i] > 0.0 && w[i] < light)) continue;
    const std::uint32_t first = dof(i, 0);
    for (std::size_t f = 1; f < n_factors; ++f)
      if (sets.join(first, dof(i, f))) return true;
  }
  return false;
}

}  // namespace quorin::solver
