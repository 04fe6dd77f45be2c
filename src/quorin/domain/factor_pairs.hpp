// Factor-pair subdomains: one local domain per connected component of every
// pair's cross table, and the partition weights of DOFs that several
// domains share.
//
// Pairs (q, r) with q < r run in lexicographic order; the domains of all
// pairs are listed pair after pair, each pair's in component order, whatever
// the number of threads.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "common/fatal.hpp"
#include "common/number_format.hpp"
#include "common/pool.hpp"
#include "quorin/csr_block.hpp"
#include "quorin/domain.hpp"
#include "quorin/domain/cross_tab.hpp"
#include "quorin/domain/cross_tab/accumulate.hpp"
#include "quorin/observation.hpp"
#include "schwarz_precond/domain.hpp"

namespace quorin::domain::factor_pairs {

using cross_tab::BipartiteComponent;
using cross_tab::BlockDiagonals;
using cross_tab::CrossTab;
using schwarz_precond::domain::PartitionWeights;
using schwarz_precond::domain::SubdomainCore;

/// One subdomain. Local DOF i < n_q is row i of cross_tab.c and entry i of
/// diagonals.diag_q; local DOF n_q + j is column j of c, row j of ct and
/// entry j of diag_r. core.global_indices follow the same order. With a
/// scale exponent k, the tables hold the weight sums times 4^k and the
/// partition weights are 2^k times larger, which leaves the domain's
/// correction unchanged: it is solved at its own scale.
struct LocalDomain {
  SubdomainCore core;
  CrossTab cross_tab;
  BlockDiagonals diagonals;
  int scale_exponent = 0;
};

namespace detail {
// The domain of one level by its own diagonal d: the level listed twice and
// joined to itself by d. Its local system [[d, d], [d, d]] is the level's
// normal matrix seen from both copies; the solve returns r / (2d) on each,
// r / d on the level.
inline LocalDomain own_diagonal_domain(std::uint32_t dof, double d) {
  CrossTab tab;
  tab.c.row_ptr = {0, 1};
  tab.c.col_idx = {0};
  tab.c.values = {d};
  tab.c.nrows = 1;
  tab.c.ncols = 1;
  tab.ct = tab.c;
  return LocalDomain{SubdomainCore({dof, dof}), std::move(tab), BlockDiagonals{{d}, {d}}};
}
}  // namespace detail

/// The domains of a pair (or of a part of one) in component order. A level
/// marked in `apart` (empty, or one byte per level, the first factor's n_q
/// first) joins no component and becomes a domain of its own diagonal, as
/// does a level left without a neighbour by the marked ones. A level whose
/// observations all weigh 0 gets no domain: its DOF is then covered by none,
/// the preconditioner returns 0 there and the iteration leaves its
/// coefficient at 0, the minimum-norm answer. dofs holds the global DOF of
/// every level. A single component hands the tables on unchanged.
inline std::vector<LocalDomain> split_into_subdomains(CrossTab tab, BlockDiagonals diagonals,
                                                      std::span<const std::uint32_t> dofs,
                                                      std::size_t n_q,
                                                      std::span<const std::uint8_t> apart = {}) {
  if (n_q != tab.c.nrows || dofs.size() != n_q + tab.ct.nrows)
    cross_tab::detail::index_error("DOF list length", dofs.size(), tab.c.nrows + tab.ct.nrows);
  if (diagonals.diag_q.size() != n_q || diagonals.diag_r.size() != tab.ct.nrows)
    cross_tab::detail::index_error("diagonal length", diagonals.diag_q.size(), n_q);
  const std::vector<BipartiteComponent> components = cross_tab::bipartite_components(tab, apart);

  auto indices_of = [&](const BipartiteComponent& comp) {
    std::vector<std::uint32_t> g;
    g.reserve(comp.q_levels.size() + comp.r_levels.size());
    for (const std::size_t a : comp.q_levels) g.push_back(dofs[a]);
    for (const std::size_t b : comp.r_levels) g.push_back(dofs[n_q + b]);
    return g;
  };

  // What becomes of each component: its own domain cut from the tables, a
  // domain of its own diagonal, or nothing (a weightless level).
  enum class Kind : std::uint8_t { Cut, OwnDiagonal, None };
  std::vector<Kind> kinds;
  kinds.reserve(components.size());
  for (const BipartiteComponent& comp : components) {
    Kind kind = Kind::Cut;
    if (comp.q_levels.size() + comp.r_levels.size() == 1) {
      const bool is_q = !comp.q_levels.empty();
      const std::size_t level = is_q ? comp.q_levels[0] : comp.r_levels[0];
      const CsrBlock& rows = is_q ? tab.c : tab.ct;
      const bool marked = !apart.empty() && apart[is_q ? level : n_q + level] != 0;
      const bool lost_neighbours = rows.row_ptr[level + 1] > rows.row_ptr[level];
      if ((is_q ? diagonals.diag_q : diagonals.diag_r)[level] == 0.0)
        kind = Kind::None;
      else if (marked || lost_neighbours)
        kind = Kind::OwnDiagonal;
    }
    kinds.push_back(kind);
  }

  std::vector<LocalDomain> domains;
  if (components.size() == 1 && kinds[0] == Kind::Cut) {
    domains.push_back(LocalDomain{SubdomainCore(indices_of(components[0])), std::move(tab),
                                  std::move(diagonals)});
    return domains;
  }
  std::vector<BipartiteComponent> cut;
  for (std::size_t i = 0; i < components.size(); ++i)
    if (kinds[i] == Kind::Cut) cut.push_back(components[i]);
  auto parts = cross_tab::cut_components(tab, diagonals, cut);
  tab = CrossTab{};
  domains.reserve(components.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const BipartiteComponent& comp = components[i];
    if (kinds[i] == Kind::Cut) {
      domains.push_back(LocalDomain{SubdomainCore(indices_of(comp)), std::move(parts[next].first),
                                    std::move(parts[next].second)});
      ++next;
    } else if (kinds[i] == Kind::OwnDiagonal) {
      const bool is_q = !comp.q_levels.empty();
      const std::size_t level = is_q ? comp.q_levels[0] : comp.r_levels[0];
      domains.push_back(detail::own_diagonal_domain(
          dofs[is_q ? level : n_q + level],
          is_q ? diagonals.diag_q[level] : diagonals.diag_r[level]));
    }
  }
  return domains;
}

namespace detail {
// Uniform weights when no DOF of the core is shared and the domain has its
// weights' scale, else 2^scale/sqrt(count) per DOF (exactly 2^scale for a
// count of 1). False when the core refuses them.
inline bool set_weights(SubdomainCore& core, int scale,
                        const std::vector<std::atomic<std::uint32_t>>& counts) {
  const auto& g = core.global_indices();
  bool shared = false;
  for (const std::uint32_t i : g) shared |= counts[i].load(std::memory_order_relaxed) > 1;
  if (!shared && scale == 0)
    return core.set_partition_weights(PartitionWeights::Uniform{g.size()}).has_value();
  std::vector<double> w(g.size());
  for (std::size_t k = 0; k < g.size(); ++k) {
    const std::uint32_t n = counts[g[k]].load(std::memory_order_relaxed);
    w[k] = std::ldexp(n == 1 ? 1.0 : 1.0 / std::sqrt(static_cast<double>(n)), scale);
  }
  return core.set_partition_weights(PartitionWeights::Explicit{std::move(w)}).has_value();
}
}  // namespace detail

/// Sets every domain's weights: Uniform when none of its DOFs lies in another
/// domain, else Explicit with 1/sqrt(count) per DOF, count being the number of
/// domains holding that DOF, times 2^k for a domain of scale exponent k.
/// Counting finishes before any weight is set.
inline void compute_partition_weights(std::vector<LocalDomain>& domains, std::size_t n_dofs) {
  std::vector<std::atomic<std::uint32_t>> counts(n_dofs);
  std::atomic<bool> out_of_range{false};
  pool::for_each_index(domains.size(), [&](std::size_t d) {
    const auto& g = domains[d].core.global_indices();
    for (const std::uint32_t i : g)
      if (i >= n_dofs) {
        out_of_range.store(true, std::memory_order_relaxed);
        return;
      }
    // A DOF counts once per domain: a domain of its own diagonal lists it
    // twice in a row.
    for (std::size_t k = 0; k < g.size(); ++k)
      if (k == 0 || g[k] != g[k - 1]) counts[g[k]].fetch_add(1, std::memory_order_relaxed);
  });
  if (out_of_range.load()) {
    for (const LocalDomain& dom : domains)
      for (const std::uint32_t i : dom.core.global_indices())
        if (i >= n_dofs) cross_tab::detail::index_error("global index", i, n_dofs);
  }

  std::atomic<bool> refused{false};
  std::atomic<bool> out_of_memory{false};
  pool::for_each_index(domains.size(), [&](std::size_t d) {
    try {
      if (!detail::set_weights(domains[d].core, domains[d].scale_exponent, counts))
        refused.store(true, std::memory_order_relaxed);
    } catch (const std::bad_alloc&) {
      out_of_memory.store(true, std::memory_order_relaxed);
    }
  });
  if (out_of_memory.load()) throw std::bad_alloc();
  if (refused.load()) common::fatal("partition weight count must match index count");
}

/// The pairs (q, r) of factor positions with q < r, in lexicographic order.
inline std::vector<std::pair<std::size_t, std::size_t>> factor_pair_list(std::size_t n_factors) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t q = 0; q + 1 < n_factors; ++q)
    for (std::size_t r = q + 1; r < n_factors; ++r) pairs.emplace_back(q, r);
  return pairs;
}

/// The domains of one pair: compact mapping, cross table, components.
template <ObservationStore S>
std::vector<LocalDomain> pair_domains(const Design<S>& design,
                                      const cross_tab::accumulate::Weights& weights,
                                      const std::vector<std::vector<std::uint8_t>>& masks,
                                      std::size_t q, std::size_t r) {
  namespace acc = cross_tab::accumulate;
  const std::size_t k = design.factors.size();
  if (q >= k || r >= k || masks.size() != k)
    cross_tab::detail::index_error("factor position", q >= k ? q : r, k);
  std::optional<acc::CompactMapping> mapping = acc::build_compact_mapping(
      masks[q], masks[r], design.factors[q].offset, design.factors[r].offset);
  if (!mapping) return {};
  const acc::PairReader<S> reader(design.store, q, r);
  auto [tab, diagonals] = acc::accumulate_pair(reader, weights, *mapping);
  return split_into_subdomains(std::move(tab), std::move(diagonals), mapping->dofs, mapping->n_q);
}

namespace detail {
// The preconditioner's dimension is one more than the largest DOF its domains
// hold, also when it is read back from bytes, which store no dimension. When
// the design's last DOF is a weightless level, no pair gives it a domain, so
// the list ends with a one-level domain for it (a level of the second factor
// of the last pair, which holds the last factor). Its correction is always 0:
// a one-level local system has only the constant mode, which the local solve
// removes whatever the diagonal; the diagonal 1 only lets its solver build.
inline void hold_last_dof(std::vector<LocalDomain>& domains, std::size_t n_dofs) {
  if (domains.empty() || n_dofs == 0) return;
  const std::size_t last = n_dofs - 1;
  for (const LocalDomain& d : domains)
    for (const std::uint32_t g : d.core.global_indices())
      if (g == last) return;
  if (last > UINT32_MAX) common::fatal_u32_overflow();
  CrossTab tab;
  tab.c.row_ptr = {0};
  tab.c.ncols = 1;
  tab.ct.row_ptr = {0, 0};
  tab.ct.nrows = 1;
  domains.push_back(LocalDomain{SubdomainCore({static_cast<std::uint32_t>(last)}),
                                std::move(tab), BlockDiagonals{{}, {1.0}}});
}
}  // namespace detail

/// The local domains of all factor pairs, each with Uniform weights; empty
/// with fewer than two factors or without any weight. Pairs run in parallel, one pair per task; a
/// failure of any pair stops the others from starting and is raised here
/// (that of the lowest failed pair).
template <ObservationStore S>
std::vector<LocalDomain> build_local_domains(const Design<S>& design,
                                             cross_tab::accumulate::Weights weights) {
  const auto pairs = factor_pair_list(design.factors.size());
  if (pairs.empty()) return {};
  const auto masks = cross_tab::accumulate::presence_masks(design);
  std::vector<std::vector<LocalDomain>> per_pair(pairs.size());
  std::vector<std::exception_ptr> failures(pairs.size());
  std::atomic<bool> failed{false};
  pool::for_each_index(pairs.size(), [&](std::size_t p) {
    if (failed.load(std::memory_order_relaxed)) return;
    try {
      per_pair[p] = pair_domains(design, weights, masks, pairs[p].first, pairs[p].second);
    } catch (...) {
      failures[p] = std::current_exception();
      failed.store(true, std::memory_order_relaxed);
    }
  });
  if (failed.load())
    for (const std::exception_ptr& e : failures)
      if (e) std::rethrow_exception(e);

  std::size_t total = 0;
  for (const auto& v : per_pair) total += v.size();
  std::vector<LocalDomain> domains;
  domains.reserve(total);
  for (auto& v : per_pair)
    for (LocalDomain& d : v) domains.push_back(std::move(d));
  detail::hold_last_dof(domains, design.n_dofs);
  return domains;
}

}  // namespace quorin::domain::factor_pairs

namespace quorin {
using domain::factor_pairs::build_local_domains;
using domain::factor_pairs::compute_partition_weights;
using domain::factor_pairs::LocalDomain;
}  // namespace quorin
