// The fixed-effects solver: a design, its weights (scaled by a power of four)
// and the preconditioner built for them or given pre-built, made once and
// then used for any number of single and batch solves (concurrently, if
// wished: solves only read the solver).
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "common/number_format.hpp"
#include "common/pool.hpp"
#include "quorin/domain.hpp"
#include "quorin/error.hpp"
#include "quorin/observation.hpp"
#include "quorin/operator/design.hpp"
#include "quorin/operator/schwarz.hpp"
#include "quorin/solver/claim_check.hpp"
#include "quorin/solver/iteration.hpp"
#include "quorin/solver/level_weights.hpp"
#include "quorin/solver/options.hpp"
#include "quorin/solver/power_of_two.hpp"
#include "quorin/solver/prebuilt_checks.hpp"
#include "quorin/solver/result.hpp"
#include "quorin/solver/timing.hpp"
#include "quorin/solver/weights.hpp"
#include "schwarz_precond/error.hpp"

namespace quorin::solver {

using operators::schwarz::AdditivePreconditioner;
using operators::schwarz::PreconditionerParams;
using operators::schwarz::Preconditioner;
using schwarz_precond::SolveError;

/// What a solver is given for its preconditioner: nothing (the default
/// configuration is built), a pre-built preconditioner (shared, checked
/// against the DOF count, then against the design and weights as
/// prebuilt_checks.hpp describes) or a configuration to build from.
using PreconditionerInput = std::variant<std::monostate, Preconditioner, PreconditionerParams>;

namespace detail {

// √(Σ v_i²), serially in index order from -0.0. A sum that overflows, or
// underflows to 0 while some entry is not 0, is taken again over the entries
// scaled by a power of two.
inline double norm2(std::span<const double> v) {
  double s = -0.0;
  for (double x : v) s = s + x * x;
  if (s > 0.0 && std::isfinite(s)) return std::sqrt(s);
  if (std::isnan(s)) return s;
  double largest = 0.0;
  for (double x : v) largest = std::abs(x) > largest ? std::abs(x) : largest;
  if (largest == 0.0 || !std::isfinite(largest)) return s == 0.0 ? std::sqrt(s) : largest;
  const int e = std::ilogb(largest);
  double t = 0.0;
  for (double x : v) {
    const double y = std::ldexp(x, -e);
    t = t + y * y;
  }
  return std::ldexp(std::sqrt(t), e);
}

// Σ x_i·y_i, serially in index order.
inline double sequential_dot(std::span<const double> x, std::span<const double> y) {
  double s = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) s = s + x[i] * y[i];
  return s;
}

inline bool all_finite(std::span<const double> v) {
  for (const double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// Whether the returned x confirms the test that ended the iteration,
// recomputed from b, the residual r = b - A x, h = Aᵀ r and the reported
// relative residual, within a factor 10 (confirm_slack):
//  - ‖r‖ ≤ max(tol ‖b‖, ε (‖b‖ + ‖A‖ ‖x‖)) for the residual test;
//  - ‖Ãᵀ r‖ ≤ max(tol ‖Ã‖, ε ‖A‖ ‖L‖) ‖r‖ for the normal-equation test and
//    an exhausted space, with the iteration's ‖Ã‖ and ‖L‖ and ‖Ãᵀ r‖ =
//    √⟨M h, h⟩ (‖h‖ without a preconditioner): the rounding floor bounds
//    what any x can show.
// A reported residual of at most 10·tol confirms either test at once; only
// otherwise is the preconditioner applied once more. Exits that claim no
// convergence confirm nothing.
template <class Pre>
std::expected<bool, SolveError> confirms(const LsmrOutcome& out, double tol, double residual,
                                         std::span<const double> b, std::span<const double> r,
                                         std::span<const double> h, const Pre* pre,
                                         double norm_a_bound) {
  constexpr double confirm_slack = 10.0;
  switch (out.exit) {
    case LsmrExit::ZeroRhs:
      return true;
    case LsmrExit::Residual: {
      const double norm_b = norm2(b);
      const double floor = machine_epsilon * (norm_b + norm_a_bound * norm2(out.x));
      return residual <= confirm_slack * tol ||
             norm2(r) <= confirm_slack * std::max(tol * norm_b, floor);
    }
    case LsmrExit::NormalEquations:
    case LsmrExit::Exhausted:
      break;
    default:
      return false;
  }
  if (residual <= confirm_slack * tol) return true;
  double atr = norm2(h);
  if (pre != nullptr) {
    std::vector<double> mh(h.size());
    if (auto e = pre->apply(h, mh); !e) return std::unexpected(std::move(e.error()));
    atr = std::sqrt(std::max(0.0, sequential_dot(mh, h)));
  }
  const double floor = machine_epsilon * norm_a_bound * out.norm_l;
  return atr <= confirm_slack * std::max(tol * out.norm_a, floor) * norm2(r);
}

}  // namespace detail

template <ObservationStore S>
class Solver {
 public:
  /// The one-shot construction over a borrowed array: the design, then the
  /// weights (length, then values), then the preconditioner.
  static std::expected<Solver, BuildError> create(ArrayStore categories,
                                                  std::optional<std::vector<double>> weights,
                                                  PreconditionerInput preconditioner = {})
    requires std::same_as<S, ArrayStore>
  {
    auto design = into_design(categories);
    if (!design) return std::unexpected(std::move(design.error()));
    return from_design(std::move(*design), std::move(weights), std::move(preconditioner));
  }

  /// Construction from a design already built (the persistent solver builds
  /// it over its own copy of the codes). Accepted weights are kept scaled by
  /// the power of four that brings the largest into [1, 4); everything built
  /// or solved from here on sees only those.
  static std::expected<Solver, BuildError> from_design(Design<S> design,
                                                       std::optional<std::vector<double>> weights,
                                                       PreconditionerInput preconditioner = {}) {
    if (weights) {
      if (auto ok = check_weights(*weights, design.n_obs); !ok)
        return std::unexpected(std::move(ok.error()));
      normalize_weights(*weights);
    }
    std::optional<std::span<const double>> w;
    if (weights) w = std::span<const double>(*weights);

    std::optional<Preconditioner> precond;
    const bool prebuilt = std::holds_alternative<Preconditioner>(preconditioner);
    if (prebuilt) {
      precond = std::move(std::get<Preconditioner>(preconditioner));
      const std::size_t dim = precond->dimension();
      if (dim != design.n_dofs) {
        return std::unexpected(BuildError(
            BuildError::PrebuiltShape{.n_dofs = design.n_dofs, .rows = dim, .cols = dim}));
      }
    } else {
      std::optional<PreconditionerParams> params;
      if (auto* p = std::get_if<PreconditionerParams>(&preconditioner)) params = *p;
      auto built = operators::schwarz::build_preconditioner(design, w, params);
      if (!built) return std::unexpected(std::move(built.error()));
      precond = std::move(*built);
    }

    // The level weight sums give the bound of ‖A‖ the convergence
    // confirmation needs, the checks of a pre-built preconditioner and
    // whether some levels are light.
    const std::vector<double> sums = level_weight_sums(design, w);
    const double norm_a_bound = norm_bound(sums, design.factors.size());

    // A pre-built preconditioner must reach every direction of this solve's
    // solution; one built here does by construction.
    if (prebuilt) {
      if (auto ok = check_prebuilt(*precond, design, w, sums); !ok)
        return std::unexpected(std::move(ok.error()));
    }
    // Light levels make every solve check its rows; a pre-built
    // preconditioner makes every solve check that the claim holds without it.
    // (Mean row weights of two levels can only lie further apart than the
    // row weights do, so the level counts are needed only beyond that.)
    const double row_ratio = w ? row_weight_ratio(*w) : 1.0;
    bool light_levels = false;
    if (row_ratio > kLightLevelRatio) {
      const std::vector<double> counts = level_weight_sums(design, std::nullopt);
      light_levels = has_light_levels(sums, counts);
    }
    std::vector<double> checked_sums;
    if (light_levels || prebuilt) checked_sums = sums;
    return Solver(std::move(design), std::move(weights), std::move(precond), norm_a_bound,
                  light_levels, prebuilt, std::move(checked_sums), row_ratio);
  }

  const Design<S>& design() const noexcept { return design_; }
  const std::optional<std::vector<double>>& weights() const noexcept { return weights_; }
  const std::optional<Preconditioner>& preconditioner() const noexcept { return preconditioner_; }
  std::size_t n_obs() const noexcept { return design_.n_obs; }
  std::size_t n_dofs() const noexcept { return design_.n_dofs; }
  /// The warning a result calls for, with row weights far apart: for a
  /// converged result, the bound of its rows when beyond kRowErrorWarning;
  /// for one that is not, whenever the bound or the estimate is beyond it or
  /// the limit came first (an iteration cut short bounds nothing), with what
  /// may reach further.
  std::optional<RowWarning> row_warning(std::optional<double> row_error,
                                        std::size_t iterations, bool converged,
                                        const LsmrOptions& options) const noexcept {
    if (!row_error) return std::nullopt;
    const bool at_limit = !converged && iterations >= options.maxiter && options.maxiter > 0;
    // A bound that lands on the limit itself (tol chosen from a previous
    // warning) is not beyond it.
    if (!at_limit && !(*row_error > kRowErrorWarning * (1.0 + 1e-9))) return std::nullopt;
    RowRemedy remedy = RowRemedy::Precondition;
    if (converged)
      remedy = RowRemedy::TighterTol;
    else if (at_limit)
      remedy = RowRemedy::MoreIterations;
    else if (preconditioner_ && preconditioner_->get_if<AdditivePreconditioner>() != nullptr)
      remedy = RowRemedy::Diagonal;
    else if (preconditioner_)
      remedy = RowRemedy::Additive;
    const double target_tol = kRowErrorWarning / (kRowErrorScale * std::sqrt(row_ratio_));
    return RowWarning{*row_error, row_ratio_, target_tol, remedy};
  }

  /// One weighted least-squares solve of y (n_obs values) by LSMR, or by its
  /// preconditioned form when the solver holds a preconditioner.
  std::expected<SolveResult, SolveError> solve(std::span<const double> y,
                                               const LsmrOptions& options) const {
    const std::size_t n_obs = design_.n_obs;
    if (y.size() != n_obs) {
      return std::unexpected(SolveError::invalid_input(
          "Solver::solve",
          common::fill("response vector length ({}) does not match number of observations ({})",
                       common::format_number(y.size()), common::format_number(n_obs))));
    }
    const Clock::time_point t0 = Clock::now();
    std::optional<std::span<const double>> w;
    if (weights_) w = std::span<const double>(*weights_);
    const operators::DesignOperator<S> a(design_, w);
    // The solve runs on y·2^-e, the largest finite |y_i| brought into [1, 2),
    // and scales x and the demeaned response back: responses that differ by
    // a power of two give the same iteration, and a finite y never
    // overflows in the weighted right-hand side.
    const int e = magnitude_exponent(y);
    std::vector<double> y_scaled;
    std::span<const double> ys = y;
    if (e != 0) {
      y_scaled.assign(y.begin(), y.end());
      scale_by_power_of_two(y_scaled, -e);
      ys = y_scaled;
    }
    std::vector<double> weighted_y;
    std::span<const double> b = ys;
    if (const auto sw = a.sqrt_weights()) {
      weighted_y.resize(n_obs);
      for (std::size_t i = 0; i < n_obs; ++i) weighted_y[i] = ys[i] * (*sw)[i];
      b = weighted_y;
    }
    const Clock::time_point t1 = Clock::now();
    const double time_setup = seconds_between(t0, t1);

    ClaimCheck<S> check(design_, w, options.tol, max_abs(ys), level_sums_, light_levels_,
                        prebuilt_);
    auto outcome = preconditioner_ ? run_mlsmr(a, *preconditioner_, b, options, check)
                                   : run_lsmr(a, b, options, check);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    const double time_solve = seconds_since(t1);

    std::vector<double> demeaned(n_obs, 0.0);
    operators::gather_apply(design_, std::span<const double>(outcome->x),
                            std::span<double>(demeaned), std::nullopt);
    for (std::size_t i = 0; i < n_obs; ++i) demeaned[i] = ys[i] - demeaned[i];

    std::vector<double> g(design_.n_dofs);
    if (auto r = a.apply_adjoint(b, g); !r) return std::unexpected(std::move(r.error()));
    const double norm_g = detail::norm2(g);
    const double denominator = norm_g > 1e-15 ? norm_g : 1e-15;
    std::vector<double> weighted;
    std::span<const double> r = demeaned;
    if (const auto sw = a.sqrt_weights()) {
      weighted.resize(n_obs);
      for (std::size_t i = 0; i < n_obs; ++i) weighted[i] = (*sw)[i] * demeaned[i];
      r = weighted;
    }
    std::vector<double>& h = g;  // g is no longer needed
    if (auto err = a.apply_adjoint(r, h); !err) return std::unexpected(std::move(err.error()));
    const double residual = detail::norm2(h) / denominator;
    std::optional<double> row_error = check.final_row_error(outcome->x, h, outcome->converged);
    // A claim that only the row test held back, whose rows are within the
    // target where the iteration ended, stands: that x met the tolerance
    // test's claim before and is at least as good.
    if (!outcome->converged && check.row_claim_pending() &&
        (outcome->exit == LsmrExit::Floor || outcome->exit == LsmrExit::Limit) &&
        check.rows_within_target(*row_error)) {
      outcome->exit = LsmrExit::NormalEquations;
      outcome->converged = true;
    }

    bool converged = outcome->converged;
    if (converged) {
      auto ok = detail::confirms(*outcome, options.tol, residual, b, r, h,
                                 preconditioner_ ? &*preconditioner_ : nullptr, norm_a_bound_);
      if (!ok) return std::unexpected(std::move(ok.error()));
      converged = *ok;
    }
    scale_by_power_of_two(outcome->x, e);
    scale_by_power_of_two(demeaned, e);
    converged = converged && std::isfinite(residual) && detail::all_finite(outcome->x) &&
                detail::all_finite(demeaned);

    SolveResult result;
    result.x = std::move(outcome->x);
    result.demeaned = std::move(demeaned);
    result.iterations = outcome->iterations;
    result.residual = residual;
    result.time_setup = time_setup;
    result.time_solve = time_solve;
    result.converged = converged;
    // Rows far lighter than the heaviest are within kRowErrorScale·tol·√ρ
    // of their least-squares values, tol the caller's tolerance or, where
    // the normal-equation test stopped above it, the value it reached. (The
    // row check may have taken the iteration further; the bound still speaks
    // of the tolerance asked for, as the answer's error stops following the
    // test near the floor.)
    if (row_ratio_ > kLightRowRatio) {
      const double bound =
          kRowErrorScale * std::max(options.tol, outcome->tol_met) * std::sqrt(row_ratio_);
      const double measured = converged || !row_error ? 0.0 : *row_error;
      row_error = std::max(bound, measured);
    }
    result.row_error = row_error;
    result.tol_met = outcome->tol_met;
    result.time_total = seconds_since(t0);
    return result;
  }

  /// Solves every column (each of n_obs values) with the same options, the
  /// columns in parallel. Any failing column fails the whole batch with the
  /// first error recorded; a fatal error of a column is rethrown here.
  std::expected<BatchSolveResult, SolveError> solve_batch(
      std::span<const std::span<const double>> columns, const LsmrOptions& options) const {
    const Clock::time_point t0 = Clock::now();
    const std::size_t k = columns.size();
    std::vector<std::optional<SolveResult>> results(k);
    std::atomic<bool> failed{false};
    std::mutex slot_mutex;
    std::optional<SolveError> first_error;
    std::exception_ptr first_fatal;

    pool::for_each_index(k, [&](std::size_t j) {
      if (failed.load(std::memory_order_relaxed)) return;
      try {
        auto r = solve(columns[j], options);
        if (r) {
          if (!failed.load(std::memory_order_relaxed)) results[j] = std::move(*r);
          return;
        }
        std::lock_guard lock(slot_mutex);
        if (!first_error) first_error = std::move(r.error());
        failed.store(true, std::memory_order_relaxed);
      } catch (...) {
        std::lock_guard lock(slot_mutex);
        if (!first_fatal) first_fatal = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    });
    if (first_fatal) std::rethrow_exception(first_fatal);
    if (failed.load()) return std::unexpected(std::move(*first_error));

    const std::size_t n_dofs = design_.n_dofs;
    const std::size_t n_obs = design_.n_obs;
    BatchSolveResult out;
    out.x.reserve(n_dofs * k);
    out.demeaned.reserve(n_obs * k);
    out.converged.reserve(k);
    out.iterations.reserve(k);
    out.residual.reserve(k);
    out.time_solve.reserve(k);
    for (std::optional<SolveResult>& r : results) {
      out.x.insert(out.x.end(), r->x.begin(), r->x.end());
      out.demeaned.insert(out.demeaned.end(), r->demeaned.begin(), r->demeaned.end());
      out.converged.push_back(r->converged);
      out.iterations.push_back(r->iterations);
      out.residual.push_back(r->residual);
      out.time_solve.push_back(r->time_solve);
      out.row_error.push_back(r->row_error);
      r.reset();
    }
    out.n_dofs = n_dofs;
    out.n_obs = n_obs;
    out.time_total = seconds_since(t0);
    return out;
  }

 private:
  Solver(Design<S> design, std::optional<std::vector<double>> weights,
         std::optional<Preconditioner> preconditioner, double norm_a_bound, bool light_levels,
         bool prebuilt, std::vector<double> level_sums, double row_ratio)
      : design_(std::move(design)),
        weights_(std::move(weights)),
        preconditioner_(std::move(preconditioner)),
        norm_a_bound_(norm_a_bound),
        light_levels_(light_levels),
        prebuilt_(prebuilt),
        level_sums_(std::move(level_sums)),
        row_ratio_(row_ratio) {}

  static double max_abs(std::span<const double> v) noexcept {
    double m = 0.0;
    for (const double x : v) m = std::abs(x) > m ? std::abs(x) : m;
    return m > 0.0 ? m : 1.0;
  }

  Design<S> design_;
  std::optional<std::vector<double>> weights_;
  std::optional<Preconditioner> preconditioner_;
  double norm_a_bound_;                       // an upper bound of ‖A‖ for these weights
  bool light_levels_;                         // solves check the error of every row
  bool prebuilt_;                             // claims must hold without the preconditioner
  std::vector<double> level_sums_;            // Dᵀw, kept for either check
  double row_ratio_;                          // largest over smallest positive weight
};

}  // namespace quorin::solver

namespace quorin {
using operators::schwarz::AdditiveSchwarzParams;
using operators::schwarz::ApproxCholConfig;
using operators::schwarz::ApproxSchurConfig;
using operators::schwarz::DiagonalPreconditioner;
using operators::schwarz::LocalSolverParams;
using operators::schwarz::Preconditioner;
using operators::schwarz::PreconditionerParams;
using solver::BatchSolveResult;
using solver::LsmrOptions;
using solver::PreconditionerInput;
using solver::SolveResult;
using solver::Solver;
}  // namespace quorin
