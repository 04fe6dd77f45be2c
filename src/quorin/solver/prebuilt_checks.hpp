// What a pre-built preconditioner must offer the solve it is given to. The
// iteration only ever moves x within the range of M, so M must be positive
// definite on every direction the least-squares solution can take; where it
// is not, the iteration meets its stopping tests with part of the solution
// missing. Checked once, when a solver is made:
//  - a diagonal preconditioner needs a positive, finite inverse diagonal on
//    every level that carries weight;
//  - an additive one must hold every such level in a subdomain of two or
//    more DOFs (a one-DOF subdomain, or none, returns 0 there);
//  - with exactly two factors, an additive one also annihilates each
//    subdomain's constant shift (+1 on its levels of one factor, -1 on those
//    of the other) and no other subdomain sees that direction, so a row of
//    positive weight must not join levels of two different subdomains. With
//    three or more factors, each weighted row of the build ties its levels in
//    every pair's subdomains, a triangle whose shifts must cancel, so holding
//    every weighted level is enough.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "common/pool.hpp"
#include "quorin/domain.hpp"
#include "quorin/error.hpp"
#include "quorin/observation.hpp"
#include "quorin/operator/design.hpp"
#include "quorin/operator/schwarz.hpp"

namespace quorin::solver {

namespace detail {

// The first observation of positive weight whose two levels lie in different
// subdomains, as a split error: one pass over the rows of a two-factor
// design, in parallel above serial_max_obs rows. Each run stops at the first
// split it finds, or at an earlier one another run has already found, so the
// row reported is the first of all whatever the split.
template <ObservationStore S>
std::optional<BuildError> first_split_row(const Design<S>& design,
                                          std::optional<std::span<const double>> weights,
                                          const operators::schwarz::DofSubdomains& subdomains) {
  const FactorInfo f0 = design.factors[0];
  const FactorInfo f1 = design.factors[1];
  const operators::design::ColumnTable columns = operators::design::column_table(design);
  const double* w = weights ? weights->data() : nullptr;
  const std::size_t n_obs = design.n_obs;
  std::atomic<std::size_t> first{n_obs};
  operators::design::detail::CodeFault fault;

  auto run = [&](std::size_t i0, std::size_t i1) {
    operators::design::detail::with_codes(design.store, columns[0], 0, [&](auto code0) {
      operators::design::detail::with_codes(design.store, columns[1], 1, [&](auto code1) {
        for (std::size_t i = i0; i < i1; ++i) {
          if (w != nullptr && !(w[i] > 0.0)) continue;
          const std::uint32_t a = code0(i);
          const std::uint32_t b = code1(i);
          if (a >= f0.n_levels || b >= f1.n_levels) [[unlikely]] {
            if (a >= f0.n_levels)
              fault.record(a, 0, f0.n_levels);
            else
              fault.record(b, 1, f1.n_levels);
            return;
          }
          if (subdomains.apart(f0.offset + a, f1.offset + b)) [[unlikely]] {
            std::size_t seen = first.load(std::memory_order_relaxed);
            while (i < seen && !first.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
            }
            return;
          }
          // Every 4096 rows, give up a run that can no longer find the first.
          if ((i & 4095) == 0 && first.load(std::memory_order_relaxed) < i) return;
        }
      });
    });
  };
  if (n_obs <= operators::design::serial_max_obs)
    run(0, n_obs);
  else
    pool::for_range(n_obs, run);
  fault.raise_if_recorded();

  const std::size_t i = first.load();
  if (i == n_obs) return std::nullopt;
  const std::uint32_t a = columns[0] ? (*columns[0])[i] : design.store.level(i, 0);
  const std::uint32_t b = columns[1] ? (*columns[1])[i] : design.store.level(i, 1);
  return BuildError(BuildError::PrebuiltSplit{
      .observation = i, .factor_a = 0, .level_a = a, .factor_b = 1, .level_b = b});
}

}  // namespace detail

/// Checks a pre-built preconditioner of the design's dimension against the
/// design, the solve's (scaled) weights and their level weight sums.
template <ObservationStore S>
std::expected<void, BuildError> check_prebuilt(
    const operators::schwarz::Preconditioner& precond, const Design<S>& design,
    std::optional<std::span<const double>> weights, std::span<const double> level_sums) {
  using operators::schwarz::DiagonalPreconditioner;
  if (const auto* diagonal = precond.get_if<DiagonalPreconditioner>()) {
    const std::span<const double> inv = diagonal->inv_diag();
    for (std::size_t m = 0; m < level_sums.size() && m < inv.size(); ++m) {
      if (level_sums[m] > 0.0 && !(inv[m] > 0.0 && std::isfinite(inv[m]))) {
        const auto [factor, level] = design.locate(m);
        return std::unexpected(BuildError(
            BuildError::PrebuiltDiagonal{.factor = factor, .level = level, .value = inv[m]}));
      }
    }
    return {};
  }
  if (const auto m = precond.held_dofs()->first_unheld(level_sums)) {
    const auto [factor, level] = design.locate(*m);
    return std::unexpected(
        BuildError(BuildError::PrebuiltCoverage{.factor = factor, .level = level}));
  }
  if (design.n_factors() == 2) {
    if (auto split = detail::first_split_row(design, weights, *precond.dof_subdomains()))
      return std::unexpected(std::move(*split));
  }
  return {};
}

}  // namespace quorin::solver
