// The weight sum of every level, the diagonal of DᵀWD, and the bound of ‖A‖
// a solver reads from it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "common/pool.hpp"
#include "quorin/domain.hpp"
#include "quorin/observation.hpp"
#include "quorin/operator/design.hpp"

namespace quorin::solver {

/// Dᵀ1: every level's number of observations. Each factor's codes are
/// counted in 32 bits by jobs over runs of observations, whose counts are
/// added at the end: whole numbers, equal to sums of ones in any order.
/// The jobs' counts take no more memory than a vector of n_obs doubles.
template <ObservationStore S>
std::vector<double> level_counts(const Design<S>& design) {
  const std::size_t n_obs = design.n_obs;
  std::vector<double> sums(design.n_dofs, 0.0);
  const operators::design::ColumnTable columns = operators::design::column_table(design);
  for (std::size_t f = 0; f < design.factors.size(); ++f) {
    const std::size_t n_levels = design.factors[f].n_levels;
    std::size_t jobs = n_obs < 65536 ? 1 : pool::thread_count();
    jobs = std::max<std::size_t>(1, std::min(jobs, 2 * n_obs / std::max<std::size_t>(n_levels, 1)));
    jobs = std::max<std::size_t>(jobs, n_obs / UINT32_MAX + 1);  // each job's counts fit
    std::vector<std::vector<std::uint32_t>> counts(jobs);
    operators::design::detail::CodeFault fault;
    pool::for_each_index(jobs, [&](std::size_t t) {
      const std::size_t i0 = n_obs / jobs * t + std::min(t, n_obs % jobs);
      const std::size_t i1 = n_obs / jobs * (t + 1) + std::min(t + 1, n_obs % jobs);
      try {
        counts[t].assign(n_levels, 0);
      } catch (const std::bad_alloc&) {
        return;  // found missing below
      }
      std::uint32_t* const cnt = counts[t].data();
      operators::design::detail::with_codes(design.store, columns[f], f, [&](auto code_of) {
        for (std::size_t i = i0; i < i1; ++i) {
          const std::uint32_t c = code_of(i);
          if (c >= n_levels) [[unlikely]] {
            fault.record(c, f, n_levels);
            return;
          }
          ++cnt[c];
        }
      });
    });
    fault.raise_if_recorded();
    for (const auto& c : counts)
      if (c.size() != n_levels) throw std::bad_alloc();
    double* const seg = sums.data() + design.factors[f].offset;
    for (std::size_t l = 0; l < n_levels; ++l) {
      std::uint64_t total = 0;
      for (const auto& c : counts) total += c[l];
      seg[l] = static_cast<double>(total);
    }
  }
  return sums;
}

/// Dᵀw (Dᵀ1 without weights, by level_counts), one parallel scatter over
/// the codes (the scatter itself, which cannot fail, rather than an
/// operator's adjoint). A sum is positive exactly when its level occurs in
/// an observation of positive weight.
template <ObservationStore S>
std::vector<double> level_weight_sums(const Design<S>& design,
                                      std::optional<std::span<const double>> weights) {
  if (!weights) return level_counts(design);
  const std::span<const double> w = *weights;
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
