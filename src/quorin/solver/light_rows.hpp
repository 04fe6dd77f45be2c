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
// crossing rows' error. For every pair of factors with a link, the group of
// each of the pair's levels and the crossing weight of each group are kept
// for that measurement: a few bytes per level of the linked pairs, nothing
// per row.
//
// The measurement at build runs its passes over the rows on the pool and
// the pairs of factors side by side; every figure it yields is the same
// whatever the number of threads.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#include "common/pool.hpp"
#include "quorin/domain.hpp"
#include "quorin/observation.hpp"
#include "quorin/operator/design.hpp"
#include "quorin/solver/level_weights.hpp"
#include "quorin/solver/measure.hpp"
#include "quorin/solver/thresholds.hpp"

namespace quorin::solver {

namespace detail {

// The level of row i in factor f, read from the codes as they are now: a
// code at or beyond its factor's level count (the caller's array changed
// since the design was built) counts as level 0.
template <ObservationStore S>
class ClampedLevels {
 public:
  explicit ClampedLevels(const Design<S>& design)
      : design_(design), columns_(operators::design::column_table(design)) {}
  std::uint32_t operator()(std::size_t i, std::size_t f) const {
    const std::uint32_t code = columns_[f] ? (*columns_[f])[i] : design_.store.level(i, f);
    return code < design_.factors[f].n_levels ? code : 0;
  }

 private:
  const Design<S>& design_;
  operators::design::ColumnTable columns_;
};

}  // namespace detail

/// The groups the heavy rows make of the levels of one pair of factors, in
/// which light rows alone link some groups: group[k] of node k (level k of
/// the first factor, or level k − n of the second, n the first's level
/// count), the groups numbered from 0 in order of first crossing and
/// kNoGroup for a node whose group no row crosses; crossing[k] the weight of
/// the rows that cross the edge of group k.
struct LinkedPair {
  static constexpr std::uint32_t kNoGroup = UINT32_MAX;
  std::size_t first = 0, second = 0;  // the factors
  std::vector<std::uint32_t> group;
  std::vector<double> crossing;
};

/// The pairs of factors in which light rows link groups of levels, and the
/// groups' shift measured from them.
class LightLinks {
 public:
  LightLinks() = default;
  explicit LightLinks(std::vector<LinkedPair> pairs) : pairs_(std::move(pairs)) {}

  bool empty() const noexcept { return pairs_.empty(); }
  std::span<const LinkedPair> pairs() const noexcept { return pairs_; }

  /// The largest |s_k| / crossing_k over the groups of every linked pair,
  /// s_k the sum over the rows of positive weight crossing the edge of group
  /// k, in row order, of √w_i r_i where the row's level of the first factor
  /// lies in k and of −√w_i r_i where its level of the second does. r is the
  /// weighted residual; scratch holds the sums. A code at or beyond its
  /// factor's level count (the caller's array changed since the build)
  /// counts as level 0.
  template <ObservationStore S>
  double largest_shift(const Design<S>& design, std::span<const double> sqrt_weights,
                       std::span<const double> r, std::vector<double>& scratch) const {
    double largest = 0.0;
    const detail::ClampedLevels level(design);
    for (const LinkedPair& p : pairs_) {
      scratch.assign(p.crossing.size(), 0.0);
      const std::size_t n_first = design.factors[p.first].n_levels;
      const std::uint32_t* group = p.group.data();
      double* shift = scratch.data();
      for (std::size_t i = 0; i < design.n_obs; ++i) {
        if (!(sqrt_weights[i] > 0.0)) continue;
        const std::uint32_t a = group[level(i, p.first)];
        const std::uint32_t b = group[n_first + level(i, p.second)];
        if (a == b) continue;
        const double v = sqrt_weights[i] * r[i];
        if (a != LinkedPair::kNoGroup) shift[a] += v;
        if (b != LinkedPair::kNoGroup) shift[b] -= v;
      }
      for (std::size_t k = 0; k < scratch.size(); ++k)
        largest = nan_max(largest, std::abs(scratch[k]) / p.crossing[k]);
    }
    return largest;
  }

 private:
  std::vector<LinkedPair> pairs_;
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
  LightLinks links;
  /// The share of the rows of positive weight that are light and crowded
  /// into the levels of several factors: they lie in two or more light
  /// levels, or in none and are lighter than the mean row of two or more of
  /// their levels by more than kLightLinkRatio. The heavy rows leave
  /// directions of several factors free there, which only such rows fix.
  double crowded = 0.0;
};

namespace detail {

// Union-find over the levels of one pair of factors, with path halving; a
// set remembers whether it holds a heavy row.
class PairSets {
 public:
  explicit PairSets(std::size_t n) : parent_(n), heavy_(n, 0) {
    std::iota(parent_.begin(), parent_.end(), std::uint32_t{0});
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
  /// Whether the set of root a holds a heavy row.
  bool heavy(std::uint32_t a) const noexcept { return heavy_[a] != 0; }
  /// Joins the sets of a and b, which a heavy row ties.
  void join_heavy(std::uint32_t a, std::uint32_t b) noexcept {
    a = find(a);
    b = find(b);
    if (a != b) parent_[b] = a;
    heavy_[a] = 1;
  }

 private:
  std::vector<std::uint32_t> parent_;
  std::vector<std::uint8_t> heavy_;
};

// What a row of the design is to the links: of no weight, heavy or light.
enum class RowKind : std::uint8_t { None, Heavy, Light };

// A light row and its lightness.
struct LightRow {
  double lightness;
  std::size_t row;
};

// Rows a pass of the build gives one job at the least.
inline constexpr std::size_t kRowRun = std::size_t{1} << 15;

// What one pair of factors shows: the lightness of the lightest row a link
// needs (0: none) and, where light rows link groups, the pair's groups.
struct PairLinks {
  double linked = 0.0;
  std::optional<LinkedPair> pair;
};

// The links of the pair (f, g). Light rows are joined heaviest first (by
// lightness, then row), so the row that closes a link is the lightest of
// the chain that makes it; a light row whose levels the heavy rows already
// tie joins nothing and is skipped.
template <ObservationStore S, class Lightness>
PairLinks link_pair(const Design<S>& design, std::size_t f, std::size_t g,
                    std::span<const double> w, std::span<const RowKind> kind,
                    const Lightness& lightness) {
  PairLinks out;
  const std::size_t n_f = design.factors[f].n_levels, n_g = design.factors[g].n_levels;
  const std::size_t nodes = n_f + n_g;
  const std::size_t n_obs = design.n_obs;
  const ClampedLevels level(design);
  const auto node_f = [&](std::size_t i) { return level(i, f); };
  const auto node_g = [&](std::size_t i) {
    return static_cast<std::uint32_t>(n_f + level(i, g));
  };
  PairSets sets(nodes);
  for (std::size_t i = 0; i < n_obs; ++i)
    if (kind[i] == RowKind::Heavy) sets.join_heavy(node_f(i), node_g(i));
  std::vector<std::uint32_t> group(nodes);
  std::size_t heavy_groups = 0;
  for (std::size_t k = 0; k < nodes; ++k) {
    group[k] = sets.find(static_cast<std::uint32_t>(k));
    if (group[k] == k && sets.heavy(group[k])) ++heavy_groups;
  }
  // Light rows link groups only where the heavy rows leave two or more.
  if (heavy_groups < 2) return out;

  std::vector<LightRow> joining;
  for (std::size_t i = 0; i < n_obs; ++i)
    if (kind[i] == RowKind::Light && group[node_f(i)] != group[node_g(i)])
      joining.push_back({lightness(i), i});
  std::sort(joining.begin(), joining.end(), [](const LightRow& a, const LightRow& b) {
    return a.lightness < b.lightness || (a.lightness == b.lightness && a.row < b.row);
  });
  for (const LightRow& l : joining)
    if (sets.join(node_f(l.row), node_g(l.row)) && l.lightness > out.linked)
      out.linked = l.lightness;
  if (out.linked == 0.0) return out;

  // The heavy rows' groups renumbered in order of first crossing, so that a
  // measurement touches only the groups that cross.
  LinkedPair pair;
  pair.first = f;
  pair.second = g;
  std::vector<std::uint32_t> number(nodes, LinkedPair::kNoGroup);
  const auto numbered = [&](std::uint32_t root) {
    if (number[root] == LinkedPair::kNoGroup) {
      number[root] = static_cast<std::uint32_t>(pair.crossing.size());
      pair.crossing.push_back(0.0);
    }
    return number[root];
  };
  for (std::size_t i = 0; i < n_obs; ++i) {
    if (kind[i] == RowKind::None) continue;
    const std::uint32_t a = group[node_f(i)], b = group[node_g(i)];
    if (a == b) continue;
    const std::uint32_t first = numbered(a), second = numbered(b);
    pair.crossing[first] += w[i];
    pair.crossing[second] += w[i];
  }
  pair.group.resize(nodes);
  for (std::size_t k = 0; k < nodes; ++k) pair.group[k] = number[group[k]];
  pair.crossing.shrink_to_fit();
  out.pair = std::move(pair);
  return out;
}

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
  const detail::ClampedLevels level(design);

  // Rows of positive weight per level, then each level's mean row weight.
  std::vector<double> mean;
  {
    std::vector<double> positive(n_obs);
    pool::for_range(n_obs, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) positive[i] = w[i] > 0.0 ? 1.0 : 0.0;
    });
    mean = level_weight_sums(design, std::span<const double>(positive));
  }
  for (std::size_t j = 0; j < mean.size(); ++j)
    mean[j] = mean[j] > 0.0 && sums[j] > 0.0 ? sums[j] / mean[j] : 0.0;

  // Each row's levels: the two lightest and the two heaviest mean rows (a
  // second one of each is +inf and 0 with one factor). A row's lightness is
  // the mean row of its heaviest level over its weight.
  struct Span {
    double lo, lo2, hi, hi2;
  };
  const auto span_of = [&](std::size_t i) {
    Span s{INFINITY, INFINITY, 0.0, 0.0};
    for (std::size_t f = 0; f < n_factors; ++f) {
      const double m = mean[design.factors[f].offset + level(i, f)];
      if (m < s.lo) {
        s.lo2 = s.lo;
        s.lo = m;
      } else if (m < s.lo2) {
        s.lo2 = m;
      }
      if (m > s.hi) {
        s.hi2 = s.hi;
        s.hi = m;
      } else if (m > s.hi2) {
        s.hi2 = m;
      }
    }
    return s;
  };
  // Whether a light row of weight wi is crowded: it lies in two or more
  // light levels (whose mean row is lighter than its heaviest, hi, by more
  // than kLightLinkRatio), or in none and is lighter than the mean row of two
  // or more of its levels by more than kLightLinkRatio. A row in exactly one
  // light level is a row of that level, whose mean residual measures it. Both
  // ratios fall as a level's mean row rises, so the counts are read off the
  // second lightest and the second heaviest.
  const auto crowded = [](const Span& s, double wi) {
    const bool two_light = s.hi / s.lo2 > kLightLinkRatio;
    const bool none_light = !(s.hi / s.lo > kLightLinkRatio);
    return two_light || (none_light && s.hi2 / wi > kLightLinkRatio);
  };
  // The level ratio is a largest value (of numbers, none NaN) and the light
  // rows a count, so the split of the rows into jobs changes neither.
  struct Scan {
    double level_ratio = 1.0;
    std::size_t light = 0;
    std::size_t crowding = 0;
    std::size_t positive = 0;
  };
  std::vector<detail::RowKind> kind(n_obs, detail::RowKind::None);
  const Scan scan = pool::fold_reduce<Scan>(
      n_obs, detail::kRowRun, [] { return Scan{}; },
      [&](Scan& acc, std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          if (!(w[i] > 0.0)) continue;
          const Span s = span_of(i);
          if (s.lo > 0.0 && s.hi / s.lo > acc.level_ratio) acc.level_ratio = s.hi / s.lo;
          const bool light = s.hi / w[i] > kLightLinkRatio;
          kind[i] = light ? detail::RowKind::Light : detail::RowKind::Heavy;
          acc.light += light ? 1 : 0;
          acc.crowding += light && crowded(s, w[i]) ? 1 : 0;
          ++acc.positive;
        }
      },
      [](Scan l, Scan r) {
        return Scan{l.level_ratio > r.level_ratio ? l.level_ratio : r.level_ratio,
                    l.light + r.light, l.crowding + r.crowding, l.positive + r.positive};
      });
  out.level_ratio = scan.level_ratio;
  if (scan.positive > 0)
    out.crowded = static_cast<double>(scan.crowding) / static_cast<double>(scan.positive);
  if (scan.light == 0 || n_factors < 2) return out;

  const auto lightness = [&](std::size_t i) { return span_of(i).hi / w[i]; };

  struct FactorPair {
    std::size_t f, g;
  };
  std::vector<FactorPair> pairs;
  for (std::size_t f = 0; f + 1 < n_factors; ++f) {
    for (std::size_t g = f + 1; g < n_factors; ++g) {
      if (design.factors[f].n_levels + design.factors[g].n_levels > UINT32_MAX) return out;
      pairs.push_back({f, g});
    }
  }
  // The pairs side by side, each with sets of its own; their outcomes are
  // gathered in pair order.
  // (An allocation failure in a pair cancels the loop and reaches the
  // caller through the pool.)
  std::vector<detail::PairLinks> found(pairs.size());
  pool::for_each_index(pairs.size(), [&](std::size_t p) {
    found[p] = detail::link_pair(design, pairs[p].f, pairs[p].g, w, kind, lightness);
  });
  std::vector<LinkedPair> linked;
  for (detail::PairLinks& p : found) {
    if (p.linked > out.linked) out.linked = p.linked;
    if (p.pair) linked.push_back(std::move(*p.pair));
  }
  out.links = LightLinks(std::move(linked));
  return out;
}

}  // namespace quorin::solver
