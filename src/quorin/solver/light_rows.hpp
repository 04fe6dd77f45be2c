// Which rows are light: measured against the rows of the levels they share,
// never against the panel as a whole (on a large panel a year level holds a
// hundred thousand rows, so its weight sum dwarfs a worker's with no row
// light at all).
//
// A level's mean row weight is its weight sum over its rows of positive
// weight. Two measurements:
//  - the level ratio: how far apart the mean row weights of two levels that
//    share a row lie. Beyond kLightLevelRatio the weighted residual may miss
//    the lighter level's rows, and solves estimate their error.
//  - the light links. A row weighing less than the mean row of the heaviest
//    of its levels by more than kLightLinkRatio is light. Within one pair of
//    factors (f, g), the heavy rows tie levels of f and g into groups; when
//    light rows alone join two such groups, the groups' shift against each
//    other (+c on one group's levels of f, −c on its levels of g) leaves
//    every heavy row unchanged and moves only light ones. The weighted
//    residual sees that shift with the light rows' √w, and a preconditioner
//    that does not solve the pair (f, g) at its own scale cannot see it at
//    all. The lightness reported is that of the lightest row such a link
//    needs: light rows are taken heaviest first, so the row that closes a
//    link is the lightest of the chain of rows that makes it.
//
// Such a shift is measured at any x along its own direction v (+1 on the
// group's levels of f, −1 on its levels of g): vᵀAᵀr / vᵀAᵀAv, the weighted
// mean over the rows that cross the group's edge of their residual, signed
// by the side the group is on. At the least-squares answer it is 0 (the
// normal equations along v); elsewhere it is the weighted mean of the
// crossing rows' error. For every pair of factors with a link, the rows
// that cross between groups of the heavy rows and the crossing weight of
// each such group are kept for that measurement.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#include "quorin/domain.hpp"
#include "quorin/observation.hpp"
#include "quorin/operator/design.hpp"

namespace quorin::solver {

/// Mean row weights of two levels that share a row further apart than this
/// make solves estimate their rows' error: within it, the weighted residual
/// sees every row well enough.
inline constexpr double kLightLevelRatio = 1e3;
/// A row lighter than the mean row of the heaviest of its levels by more
/// than this factor counts as light where it links groups of levels.
inline constexpr double kLightLinkRatio = 1e5;

/// A row of positive weight whose levels of a pair of factors lie in two
/// groups of the heavy rows: its index, the groups of its levels of the
/// first and the second factor, and √w.
struct CrossingRow {
  std::size_t row;
  std::uint32_t first, second;
  double sqrt_weight;
};

/// The rows that cross between the groups the heavy rows make of the
/// levels of one pair of factors, in row order, and crossing[k] the weight
/// of those that touch group k (groups numbered from 0 in order of first
/// crossing).
struct LinkedPair {
  std::vector<CrossingRow> rows;
  std::vector<double> crossing;
};

/// What the rows of one design and weights show.
struct LightRows {
  /// The largest ratio of the mean row weights of two levels that share a
  /// row of positive weight; 1 where none.
  double level_ratio = 1.0;
  /// Where light rows alone link groups of levels within a pair of factors:
  /// the lightness of the lightest row a link needs; 0 where none.
  double linked = 0.0;
  /// The pairs of factors in which light rows link groups.
  std::vector<LinkedPair> pairs;
};

namespace detail {

// Union-find over the levels of one pair of factors, with path halving; a
// set remembers whether it holds a heavy row.
class PairSets {
 public:
  explicit PairSets(std::size_t n) : parent_(n), heavy_(n) {}
  void reset() {
    std::iota(parent_.begin(), parent_.end(), std::uint32_t{0});
    std::fill(heavy_.begin(), heavy_.end(), std::uint8_t{0});
  }
  std::uint32_t find(std::uint32_t a) noexcept {
    while (parent_[a] != a) {
      parent_[a] = parent_[parent_[a]];
      a = parent_[a];
    }
    return a;
  }
  /// Joins the sets of a and b; true when both held a heavy row before
  /// (and were apart).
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

/// The level ratio and the light links of a design under weights w, given
/// the level weight sums (Dᵀw).
template <ObservationStore S>
LightRows measure_light_rows(const Design<S>& design, std::span<const double> w,
                             std::span<const double> sums) {
  LightRows out;
  const std::size_t n_factors = design.factors.size();
  const std::size_t n_obs = design.n_obs;
  if (n_factors == 0 || n_obs == 0) return out;
  // A code at or beyond its factor's level count (the caller's array changed
  // since the design was built) counts as level 0.
  const auto level = [&](std::size_t i, std::size_t f) -> std::size_t {
    const std::uint32_t code = design.store.level(i, f);
    return code < design.factors[f].n_levels ? code : 0;
  };

  // Rows of positive weight per level, then each level's mean row weight.
  std::vector<double> mean(design.n_dofs, 0.0);
  {
    std::vector<double> positive(n_obs);
    for (std::size_t i = 0; i < n_obs; ++i) positive[i] = w[i] > 0.0 ? 1.0 : 0.0;
    std::size_t largest = 0;
    for (const FactorInfo& info : design.factors) largest = std::max(largest, info.n_levels);
    std::vector<std::uint64_t> scratch(largest, 0);
    operators::scatter_apply(design, positive, std::span<double>(mean), std::nullopt,
                             std::span<std::uint64_t>(scratch));
    for (std::size_t j = 0; j < mean.size(); ++j)
      mean[j] = mean[j] > 0.0 && sums[j] > 0.0 ? sums[j] / mean[j] : 0.0;
  }

  // Each row's lightness: the mean row of its heaviest level over its weight.
  std::vector<double> lightness(n_obs, 0.0);
  bool any_light = false;
  for (std::size_t i = 0; i < n_obs; ++i) {
    if (!(w[i] > 0.0)) continue;
    double lo = INFINITY, hi = 0.0;
    for (std::size_t f = 0; f < n_factors; ++f) {
      const double m = mean[design.factors[f].offset + level(i, f)];
      lo = m < lo ? m : lo;
      hi = m > hi ? m : hi;
    }
    if (lo > 0.0 && hi / lo > out.level_ratio) out.level_ratio = hi / lo;
    lightness[i] = hi / w[i];
    any_light = any_light || lightness[i] > kLightLinkRatio;
  }
  if (!any_light || n_factors < 2) return out;

  std::vector<std::size_t> light;
  for (std::size_t i = 0; i < n_obs; ++i)
    if (lightness[i] > kLightLinkRatio) light.push_back(i);
  std::stable_sort(light.begin(), light.end(),
                   [&](std::size_t a, std::size_t b) { return lightness[a] < lightness[b]; });

  std::size_t largest_pair = 0;
  for (std::size_t f = 0; f + 1 < n_factors; ++f)
    for (std::size_t g = f + 1; g < n_factors; ++g)
      largest_pair = std::max(largest_pair,
                              design.factors[f].n_levels + design.factors[g].n_levels);
  if (largest_pair > UINT32_MAX) return out;
  detail::PairSets sets(largest_pair);
  for (std::size_t f = 0; f + 1 < n_factors; ++f) {
    for (std::size_t g = f + 1; g < n_factors; ++g) {
      const auto shift = static_cast<std::uint32_t>(design.factors[f].n_levels);
      const auto node_f = [&](std::size_t i) { return static_cast<std::uint32_t>(level(i, f)); };
      const auto node_g = [&](std::size_t i) {
        return static_cast<std::uint32_t>(shift + level(i, g));
      };
      sets.reset();
      for (std::size_t i = 0; i < n_obs; ++i) {
        if (!(w[i] > 0.0) || lightness[i] > kLightLinkRatio) continue;
        sets.join(node_f(i), node_g(i));
        sets.mark_heavy(node_f(i));
      }
      const std::size_t nodes = design.factors[f].n_levels + design.factors[g].n_levels;
      std::vector<std::uint32_t> group(nodes);
      for (std::size_t k = 0; k < nodes; ++k) group[k] = sets.find(static_cast<std::uint32_t>(k));
      bool linked = false;
      for (const std::size_t i : light) {
        if (sets.join(node_f(i), node_g(i))) {
          linked = true;
          if (lightness[i] > out.linked) out.linked = lightness[i];
        }
      }
      if (!linked) continue;
      // Groups renumbered in order of first crossing, so that a measurement
      // touches only the groups that cross.
      LinkedPair pair;
      std::vector<std::uint32_t> number(nodes, UINT32_MAX);
      const auto numbered = [&](std::uint32_t root) {
        if (number[root] == UINT32_MAX) {
          number[root] = static_cast<std::uint32_t>(pair.crossing.size());
          pair.crossing.push_back(0.0);
        }
        return number[root];
      };
      for (std::size_t i = 0; i < n_obs; ++i) {
        if (!(w[i] > 0.0)) continue;
        const std::uint32_t a = group[node_f(i)], b = group[node_g(i)];
        if (a == b) continue;
        const std::uint32_t first = numbered(a), second = numbered(b);
        pair.crossing[first] += w[i];
        pair.crossing[second] += w[i];
        pair.rows.push_back(CrossingRow{i, first, second, std::sqrt(w[i])});
      }
      out.pairs.push_back(std::move(pair));
    }
  }
  return out;
}

}  // namespace quorin::solver
