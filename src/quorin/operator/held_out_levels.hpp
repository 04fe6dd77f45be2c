// Levels far lighter than the heaviest weight in the factor-pair subdomains.
// A local solver inverts its eliminated block exactly at any scale, and its
// dense path resolves the kept block at any scale once it is pinned at a
// heavy level; but its approximate path drops fill and pivots below fixed
// bounds meant for weights of order one. So, before the local solvers are
// built:
//  - a domain all of whose levels are light is solved at its own scale;
//  - on the dense path, the heaviest kept level becomes the anchor when the
//    last one is light next to it, and a domain with a subnormal level sum
//    is lifted out of the subnormal range;
//  - on the approximate path, a kept level too light for its fixed bounds,
//    where the rest of the domain stays in one piece without it, and a
//    level of subnormal weight sum, is held out of its domain and
//    preconditioned by its own diagonal.
// Domains without light levels pass unchanged.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorin/block_elim/solver.hpp"
#include "quorin/domain/cross_tab.hpp"
#include "quorin/domain/factor_pairs.hpp"
#include "quorin/solver/weights.hpp"
#include "schwarz_precond/domain.hpp"

namespace quorin::operators::schwarz::held_out {

/// A level weight sum below this fraction of the heaviest weight, or of the
/// heaviest kept level for an anchor, is light. Measured on two-factor
/// panels: a light anchor cost accuracy from 1e-12 of the heaviest kept
/// level on. 2^-36 (1.5e-11) leaves a margin and lies far below the spread
/// of ordinary weights.
inline constexpr double kLightRatio = 0x1p-36;

/// The approximate path drops a fill below 1e-14, meant for weights whose
/// largest lies in [1, 4); a kept level fills no more than its largest
/// cross-table entry. A kept level all of whose entries lie below this
/// fraction of the heaviest weight (5.7e-14) is lost to it. Measured on
/// two-factor panels: kept levels of entries 1e-14 and 3e-14 were lost
/// (rows off by 1e-2), of 1e-13 not. Holding out levels the approximate
/// factor still reaches costs accuracy: at 2^-36 instead, generated panels
/// of level weights spread over 12 to 16 orders of magnitude came out up to
/// 1e5 times further from the least-squares answer.
inline constexpr double kLostEntryRatio = 0x1p-44;
namespace detail {

inline double largest(std::span<const double> v) noexcept {
  double m = 0.0;
  for (const double x : v) m = x > m ? x : m;
  return m;
}

}  // namespace detail

/// The heaviest weight, 1 without weights.
inline double heaviest_weight(std::optional<std::span<const double>> weights) noexcept {
  return weights ? detail::largest(*weights) : 1.0;
}

namespace detail {

inline double smallest_positive(std::span<const double> v) noexcept {
  double m = std::numeric_limits<double>::infinity();
  for (const double x : v) m = x > 0.0 && x < m ? x : m;
  return m;
}

// Multiplies the domain's tables by 4^k and its scale exponent by k.
inline void scale(LocalDomain& d, int k) {
  for (auto* v : {&d.cross_tab.c.values, &d.cross_tab.ct.values, &d.diagonals.diag_q,
                  &d.diagonals.diag_r})
    for (double& x : *v) x = std::ldexp(x, 2 * k);
  d.scale_exponent += k;
}

// A domain of two or more levels whose heaviest level sum h lies below
// kLightRatio times the heaviest weight W is brought up by 4^k, h·4^k
// within a factor 4 of W.
inline void own_scale(LocalDomain& d, double heaviest) {
  const BlockDiagonals& g = d.diagonals;
  if (g.diag_q.size() + g.diag_r.size() < 2) return;
  const double h = std::max(largest(g.diag_q), largest(g.diag_r));
  if (!(h > 0.0) || !(h < kLightRatio * heaviest)) return;
  scale(d, (std::ilogb(heaviest) - std::ilogb(h) + 1) / 2);
}

// On the dense path nothing depends on the scale: a domain with a
// subnormal level sum (whose reciprocal need not be finite) is lifted as
// the solver lifts its weights.
inline void lift_subnormal(LocalDomain& d) {
  const BlockDiagonals& g = d.diagonals;
  const double l = std::min(smallest_positive(g.diag_q), smallest_positive(g.diag_r));
  if (!(l < std::numeric_limits<double>::min())) return;
  const double h = std::max(largest(g.diag_q), largest(g.diag_r));
  scale(d, solver::subnormal_lift_exponent(std::ilogb(l), std::ilogb(h)));
}

// The number of components of two or more levels left when the marked
// levels stand apart.
inline std::size_t joined_parts(const CrossTab& tab, std::span<const std::uint8_t> marks) {
  std::size_t n = 0;
  for (const BipartiteComponent& c : domain::cross_tab::bipartite_components(tab, marks))
    n += c.q_levels.size() + c.r_levels.size() >= 2 ? 1 : 0;
  return n;
}

// One byte per level (the first factor's first): 1 for a level held out of
// a domain whose kept block goes the approximate path. A level of subnormal
// weight sum always is (its reciprocal need not be finite). The kept levels
// whose every cross-table entry lies below `lost` are, when the rest of the
// domain stays in one piece without them: where they join parts that are
// heavier, their own diagonals would leave the shift of one part against
// another to the iteration, which does not see it. Empty when there is none.
inline std::vector<std::uint8_t> held_out_levels(const LocalDomain& d, double lost) {
  const std::size_t n_q = d.diagonals.diag_q.size();
  const std::size_t n_r = d.diagonals.diag_r.size();
  const bool keep_r = block_elim::solver::eliminates_first(n_q, n_r);
  const CsrBlock& kept_rows = keep_r ? d.cross_tab.ct : d.cross_tab.c;
  const std::size_t kept_base = keep_r ? n_q : 0;
  std::vector<std::uint8_t> subnormal(n_q + n_r, 0);
  bool any_subnormal = false;
  for (std::size_t i = 0; i < n_q + n_r; ++i) {
    const double x = i < n_q ? d.diagonals.diag_q[i] : d.diagonals.diag_r[i - n_q];
    subnormal[i] = x > 0.0 && x < std::numeric_limits<double>::min() ? 1 : 0;
    any_subnormal |= subnormal[i] != 0;
  }
  std::vector<std::uint8_t> light = subnormal;
  bool any_light = false;
  for (std::size_t k = 0; k < kept_rows.nrows; ++k) {
    const std::size_t begin = kept_rows.row_ptr[k];
    const std::size_t end = kept_rows.row_ptr[k + 1];
    if (begin == end || light[kept_base + k] != 0) continue;
    const double largest_entry =
        *std::max_element(kept_rows.values.begin() + static_cast<std::ptrdiff_t>(begin),
                          kept_rows.values.begin() + static_cast<std::ptrdiff_t>(end));
    if (largest_entry < lost) {
      light[kept_base + k] = 1;
      any_light = true;
    }
  }
  if (any_light && joined_parts(d.cross_tab, light) <= 1) return light;
  if (any_subnormal) return subnormal;
  return {};
}

// On the dense path, the last kept level is the anchor; when it is light
// next to the heaviest kept level, the two change places.
inline void heaviest_anchor(LocalDomain& d) {
  const std::size_t n_q = d.diagonals.diag_q.size();
  const std::size_t n_r = d.diagonals.diag_r.size();
  const bool keep_r = block_elim::solver::eliminates_first(n_q, n_r);
  const std::vector<double>& kept = keep_r ? d.diagonals.diag_r : d.diagonals.diag_q;
  const std::size_t n_keep = kept.size();
  if (n_keep < 2) return;
  const std::size_t heaviest =
      static_cast<std::size_t>(std::max_element(kept.begin(), kept.end()) - kept.begin());
  const std::size_t anchor = n_keep - 1;
  if (!(kept[anchor] < kLightRatio * kept[heaviest])) return;
  domain::cross_tab::swap_levels(d.cross_tab, d.diagonals, !keep_r, heaviest, anchor);
  std::vector<std::uint32_t> g = d.core.global_indices();
  const std::size_t base = keep_r ? n_q : 0;
  std::swap(g[base + heaviest], g[base + anchor]);
  d.core = schwarz_precond::SubdomainCore(std::move(g));
}

}  // namespace detail

/// The domains ready for their local solvers, in list order; a domain may
/// become several. Runs before the partition weights are set.
inline std::vector<LocalDomain> settle(std::vector<LocalDomain> domains,
                                       std::size_t dense_threshold,
                                       std::optional<std::span<const double>> weights) {
  const double heaviest = heaviest_weight(weights);
  const double lost = kLostEntryRatio * heaviest;
  std::vector<LocalDomain> out;
  out.reserve(domains.size());
  std::vector<LocalDomain> pending;
  for (LocalDomain& first : domains) {
    pending.push_back(std::move(first));
    while (!pending.empty()) {
      LocalDomain d = std::move(pending.back());
      pending.pop_back();
      detail::own_scale(d, heaviest);
      const std::size_t n_q = d.diagonals.diag_q.size();
      const std::size_t n_r = d.diagonals.diag_r.size();
      const std::size_t n_keep = block_elim::solver::eliminates_first(n_q, n_r) ? n_r : n_q;
      if (block_elim::solver::dense_first(n_keep, dense_threshold)) {
        detail::lift_subnormal(d);
        detail::heaviest_anchor(d);
      } else if (const auto marks = detail::held_out_levels(d, lost); !marks.empty()) {
        // Every part holds fewer levels, so this ends.
        std::vector<LocalDomain> parts = domain::factor_pairs::split_into_subdomains(
            std::move(d.cross_tab), std::move(d.diagonals), d.core.global_indices(), n_q, marks);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
          it->scale_exponent += d.scale_exponent;
          pending.push_back(std::move(*it));
        }
        continue;
      }
      out.push_back(std::move(d));
    }
  }
  return out;
}

}  // namespace quorin::operators::schwarz::held_out
