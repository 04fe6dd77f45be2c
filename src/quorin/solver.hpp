// The fixed-effects solver: a design, its weights (scaled by a power of four)
// and the preconditioner built for them or given pre-built, made once and
// then used for any number of single and batch solves (concurrently, if
// wished: solves only read the solver).
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <exception>
#include <expected>
#include <limits>
#include <memory>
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
#include "quorin/solver/iteration.hpp"
#include "quorin/solver/measure.hpp"
#include "quorin/solver/level_means.hpp"
#include "quorin/solver/level_weights.hpp"
#include "quorin/solver/light_components.hpp"
#include "quorin/solver/light_rows.hpp"
#include "quorin/solver/options.hpp"
#include "quorin/solver/power_of_two.hpp"
#include "quorin/solver/prebuilt_checks.hpp"
#include "quorin/solver/response.hpp"
#include "quorin/solver/result.hpp"
#include "quorin/solver/row_warning.hpp"
#include "quorin/solver/timing.hpp"
#include "quorin/solver/verdict.hpp"
#include "quorin/solver/weights.hpp"
#include "quorin/solver/workspace.hpp"
#include "schwarz_precond/error.hpp"
#include "schwarz_precond/lsmr.hpp"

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
  /// the power of four that brings the largest into [1, 4) (with one factor
  /// under the additive configuration, as level_means.hpp says); everything
  /// built or solved from here on sees only those.
  static std::expected<Solver, BuildError> from_design(Design<S> design,
                                                       std::optional<std::vector<double>> weights,
                                                       PreconditionerInput preconditioner = {}) {
    const std::size_t n_factors = design.factors.size();
    const bool prebuilt = std::holds_alternative<Preconditioner>(preconditioner);
    const auto* params_given = std::get_if<PreconditionerParams>(&preconditioner);
    const PreconditionerParams chosen =
        params_given ? *params_given : PreconditionerParams::additive();
    // One factor under the additive configuration forms no subdomain and
    // builds nothing: its solves take the weighted level means, every level
    // within the range of a double (level_means.hpp), and its rows need no
    // measuring.
    // A solver over the caller's borrowed codes serves one call: its first
    // pass takes the level weight sums along, from the codes it reads then.
    if (!prebuilt && operators::schwarz::solves_by_level_means(chosen, n_factors)) {
      std::optional<std::span<double>> own;
      if (weights) own = std::span<double>(*weights);
      auto means = LevelMeans::create(design, own, !std::same_as<S, ArrayStore>);
      if (!means) return std::unexpected(std::move(means.error()));
      return Solver(std::move(design), std::move(weights), std::nullopt, 0.0, Lightness{},
                    LightLinks{}, false, {}, std::move(*means));
    }

    // The heaviest weight as kept.
    double heaviest = 0.0;
    if (weights) {
      const auto range = check_weights(*weights, design.n_obs);
      if (!range) return std::unexpected(std::move(range.error()));
      heaviest = std::ldexp(range->heaviest, -2 * normalize_weights(*weights, *range));
    }
    std::optional<std::span<const double>> w;
    if (weights) w = std::span<const double>(*weights);

    std::optional<Preconditioner> precond;
    if (prebuilt) {
      precond = std::move(std::get<Preconditioner>(preconditioner));
      const std::size_t dim = precond->dimension();
      if (dim != design.n_dofs) {
        return std::unexpected(BuildError(
            BuildError::PrebuiltShape{.n_dofs = design.n_dofs, .rows = dim, .cols = dim}));
      }
    } else {
      auto built = operators::schwarz::build_preconditioner(design, w, chosen);
      if (!built) return std::unexpected(std::move(built.error()));
      precond = std::move(*built);
    }

    // The level weight sums give the bound of ‖A‖ the convergence
    // confirmation needs, the checks of a pre-built preconditioner and
    // whether some levels are light.
    const std::vector<double> sums = level_weight_sums(design, w);
    const double norm_a_bound = norm_bound(sums, n_factors);

    // A pre-built preconditioner must reach every direction of this solve's
    // solution; one built here does by construction.
    if (prebuilt) {
      if (auto ok = check_prebuilt(*precond, design, w, sums); !ok)
        return std::unexpected(std::move(ok.error()));
    }
    // Light rows make every solve estimate their error, light links add the
    // groups' shift to that estimate; a pre-built preconditioner makes every
    // solve check coverage. (Rows lie at least as far apart as the mean rows of two
    // levels, and a light row's lightness at most that far, so the levels
    // are measured only beyond kLightLevelRatio.)
    // With one factor the diagonal preconditioner is exact, every level
    // solved at its own scale: no row is lighter than the rest to the
    // iteration.
    const bool exact = !prebuilt && n_factors == 1 && precond;
    Lightness lightness;
    LightLinks links;
    if (w && !exact) {
      lightness.rows = spread(*w);
      if (lightness.rows > kLightLevelRatio) {
        LightRows rows = measure_light_rows(design, *w, sums);
        lightness.light = rows.level_ratio > kLightLevelRatio || has_light_component(design, *w);
        lightness.linked = std::min(rows.linked, std::numeric_limits<double>::max());
        if (n_factors >= 2 && rows.crowded > kCrowdedShare) lightness.crowded = rows.crowded;
        links = std::move(rows.links);
      }
    }
    // The link measurement reads the rows' estimate, which reads the sums.
    if (!links.empty()) lightness.light = true;
    std::vector<double> checked_sums;
    if (lightness.light || prebuilt) checked_sums = sums;
    Solver solver(std::move(design), std::move(weights), std::move(precond), norm_a_bound,
                  lightness, std::move(links), prebuilt, std::move(checked_sums));
    // The additive preconditioner is built for weights whose heaviest lies in
    // [1, 4): its application is 4^k times that for weights kept at 4^k.
    if (heaviest > 0.0 && solver.additive_)
      solver.m_scale_ = std::ldexp(1.0, -2 * order_one_exponent(std::ilogb(heaviest)));
    return solver;
  }

  const Design<S>& design() const noexcept { return design_; }
  const std::optional<std::vector<double>>& weights() const noexcept { return weights_; }
  /// The preconditioner built for the solver or given to it (none with one
  /// factor under the additive configuration, whose solves take the level
  /// means).
  const std::optional<Preconditioner>& preconditioner() const noexcept { return preconditioner_; }
  /// What the solves apply (the level means count as the exact diagonal).
  memory::Preconditioning preconditioning() const noexcept {
    if (level_means_) return memory::Preconditioning::Diagonal;
    if (!preconditioner_) return memory::Preconditioning::Off;
    return additive_ ? memory::Preconditioning::Additive : memory::Preconditioning::Diagonal;
  }
  std::size_t n_obs() const noexcept { return design_.n_obs; }
  std::size_t n_dofs() const noexcept { return design_.n_dofs; }
  /// One weighted least-squares solve of y (n_obs values) by LSMR, or by its
  /// preconditioned form when the solver holds a preconditioner.
  std::expected<SolveResult, SolveError> solve(std::span<const double> y,
                                               const LsmrOptions& options) const {
    if (y.size() != design_.n_obs) return std::unexpected(length_error(y.size()));
    const Clock::time_point t0 = Clock::now();
    std::optional<std::span<const double>> w;
    if (weights_) w = std::span<const double>(*weights_);
    if (level_means_) {
      auto batch = level_means_->solve(design_, w, std::span(&y, 1), options);
      if (!batch) return std::unexpected(std::move(batch.error()));
      SolveResult result;
      result.x.assign(batch->x.begin(), batch->x.end());
      result.demeaned = std::move(batch->demeaned);
      result.iterations = batch->iterations[0];
      result.residual = batch->residual[0];
      result.converged = batch->converged[0];
      result.at_limit = batch->at_limit[0];
      result.time_solve = batch->time_solve[0];
      result.time_total = seconds_since(t0);
      return result;
    }
    const std::optional<std::span<const double>> sw = sqrt_weights();
    const Response response(y, sw);
    const std::size_t n = design_.n_obs;
    const WorkspacePool::Lease ws = workspaces_->take();
    const std::size_t words = operators::design::scatter_scratch_words(design_);
    ws->fit(n, design_.n_dofs, preconditioner_.has_value(), words,
            operators::design::gather_scatter_words(design_));
    const operators::DesignOperator<S> a(design_, sw, ws->scratch);
    const Clock::time_point t1 = Clock::now();
    const double time_setup = seconds_between(t0, t1);

    // The iteration's checks: the tolerance, then b (finite exactly where y
    // is); with a preconditioner, its shape.
    if (!(std::isfinite(options.tol) && options.tol >= 0.0))
      return std::unexpected(schwarz_precond::lsmr::tolerance_error(options.tol));
    if (const std::size_t i = response.first_bad(); i < n)
      return std::unexpected(schwarz_precond::lsmr::nonfinite_rhs_error(i, response.b(i)));
    if (preconditioner_ && preconditioner_->nrows() != design_.n_dofs) {
      const std::size_t dim = preconditioner_->nrows();
      return std::unexpected(SolveError::invalid_input(
          "lsmr", common::fill("preconditioner shape {}x{} must match operator column count {}",
                               common::format_number(dim), common::format_number(dim),
                               common::format_number(design_.n_dofs))));
    }

    // Σb² serially (‖b‖) and as the iteration's ⟨b, b⟩ (β of its first left
    // vector u = b/β), from the pass that ranged y or else in one pass; then Aᵀb (its norm, for the reported
    // residual and the tests; held in the iteration's work vector until the
    // judge has read it) and Aᵀu in one scatter, which writes u as it reads
    // each row for the last time. Where it scatters atomically, the second
    // sum's words are its own for the scatter.
    const RhsSums sums = response.sums() ? *response.sums() : rhs_sums(n, response);
    const double s = sums.serial;
    const std::span<double> atb(ws->work_n);
    const std::span<double> first(preconditioner_ ? ws->p : ws->v);
    const double beta0 = std::sqrt(sums.chunked);
    if (s == 0.0) {
      operators::design::scatter_values<1>(
          design_, std::array<std::span<double>, 1>{atb},
          [&](std::size_t i, auto) { return std::array<double, 1>{weigh(sw, i, response.b(i))}; },
          std::array<std::span<std::uint64_t>, 1>{ws->scratch});
    } else {
      const bool divide = sums.chunked > 0.0;
      const double inv = divide ? 1.0 / beta0 : 0.0;
      double* u = ws->u.data();
      response.with_rows([&](const auto& rows) {
        operators::design::scatter_values<2>(
            design_, std::array<std::span<double>, 2>{atb, first},
            [rows, divide, inv, u](std::size_t i, auto last) {
              const double bi = rows.b(i);
              const double ui = divide ? bi * inv : 0.0;
              if constexpr (decltype(last)::value) u[i] = ui;
              return std::array<double, 2>{rows.weigh(i, bi), rows.weigh(i, ui)};
            },
            std::array<std::span<std::uint64_t>, 2>{
                ws->scratch, std::span<std::uint64_t>(ws->scratch_first)});
      });
    }

    typename Judge<S>::Settings settings;
    settings.tol = options.tol;
    settings.y_scale = response.y_scale();
    settings.rows = lightness_.light;
    settings.coverage = prebuilt_;
    settings.linked = lightness_.linked;
    settings.resolves_slow = additive_;
    settings.m_scale = m_scale_;
    settings.norm_b = std::sqrt(s);
    settings.norm_atb = norm2(atb);
    settings.norm_a_bound = norm_a_bound_;
    Judge<S> judge(design_, w, sw, level_sums_, links_, atb, settings, ws->judge_rows);

    std::expected<LsmrOutcome, SolveError> outcome;
    if (s == 0.0) {
      outcome = detail::zeros(design_.n_dofs, LsmrExit::ZeroRhs);
    } else if (preconditioner_) {
      outcome = detail::mlsmr_iterate(a, *preconditioner_, response, beta0, s, options, judge,
                                      std::span<double>(ws->u), std::span<double>(ws->v), first,
                                      std::span<double>(ws->rows), std::span<double>(ws->work_n));
    } else {
      outcome = detail::lsmr_iterate(a, response, beta0, s, options, judge,
                                     std::span<double>(ws->u), first, std::span<double>(ws->rows),
                                     std::span<double>(ws->work_n));
    }
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    auto finished = preconditioner_ ? finish(a, *preconditioner_, response, *outcome, *ws, judge, t1)
                                    : finish(a, NoPreconditioner{}, response, *outcome, *ws, judge, t1);
    if (!finished) return std::unexpected(std::move(finished.error()));
    auto& [result, verdict] = *finished;
    scale_by_power_of_two(result.x, response.exponent());
    result.converged = result.converged && all_finite(result.x);
    result.warning = row_warning(verdict, result);
    result.time_setup = time_setup;
    result.time_total = seconds_since(t0);
    return std::move(result);
  }

  /// Solves every column (each of n_obs values) with the same options, the
  /// columns in parallel. Any failing column fails the whole batch with the
  /// first error recorded; a fatal error of a column is rethrown here.
  std::expected<BatchSolveResult, SolveError> solve_batch(
      std::span<const std::span<const double>> columns, const LsmrOptions& options) const {
    const Clock::time_point t0 = Clock::now();
    const std::size_t k = columns.size();
    if (level_means_) {
      for (const std::span<const double> y : columns)
        if (y.size() != design_.n_obs) return std::unexpected(length_error(y.size()));
      std::optional<std::span<const double>> w;
      if (weights_) w = std::span<const double>(*weights_);
      auto batch = level_means_->solve(design_, w, columns, options);
      if (batch) batch->time_total = seconds_since(t0);
      return batch;
    }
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
      out.warning.push_back(r->warning);
      out.at_limit.push_back(r->at_limit);
      r.reset();
    }
    out.n_dofs = n_dofs;
    out.n_obs = n_obs;
    out.time_total = seconds_since(t0);
    return out;
  }

 private:
  SolveError length_error(std::size_t length) const {
    return SolveError::invalid_input(
        "Solver::solve",
        common::fill("response vector length ({}) does not match number of observations ({})",
                     common::format_number(length), common::format_number(design_.n_obs)));
  }

  /// What the weights' rows show: how far apart they lie (largest over
  /// smallest positive weight), whether some level is light (mean row
  /// weights of two levels that share a row more than kLightLevelRatio
  /// apart), where light rows alone link groups of levels, the
  /// lightness of their rows (0 elsewhere), and on a panel of two or more
  /// factors crowded with light rows, their share (0 elsewhere).
  struct Lightness {
    double rows = 1.0;
    bool light = false;
    double linked = 0.0;
    double crowded = 0.0;
  };

  // The warning an answer calls for. On a crowded panel, always: no figure
  // measured at x covers the light rows' error there, and none is stated.
  // Elsewhere, where the figure it would state is beyond kRowErrorWarning
  // or not a number: an estimate or its reach stated as what it covers,
  // kEstimateCover times it, with what reaches further; a rounding floor as
  // itself, with nothing to suggest: it holds at any tolerance and in every
  // configuration.
  std::optional<RowWarning> row_warning(const Verdict& v, const SolveResult& r) const {
    RowWarning w{RowSource::Unverified, std::numeric_limits<double>::infinity(), lightness_.rows,
                 RowRemedy::None};
    w.converged = r.converged;
    if (lightness_.crowded > 0.0) {
      w.crowded = lightness_.crowded;
      return w;
    }
    if (!v.figure) return std::nullopt;
    w.source = v.figure->source;
    const bool floor = w.source == RowSource::Floor;
    w.error = floor ? v.figure->value : kEstimateCover * v.figure->value;
    if (w.error <= kRowErrorWarning) return std::nullopt;
    if (!floor && default_reaches_further_)
      w.remedy = RowRemedy::Default;
    else if (!floor && !r.converged && r.at_limit)
      w.remedy = RowRemedy::MoreIterations;
    return w;
  }

  Solver(Design<S> design, std::optional<std::vector<double>> weights,
         std::optional<Preconditioner> preconditioner, double norm_a_bound, Lightness lightness,
         LightLinks links, bool prebuilt, std::vector<double> level_sums,
         std::optional<LevelMeans> level_means = std::nullopt)
      : design_(std::move(design)),
        weights_(std::move(weights)),
        preconditioner_(std::move(preconditioner)),
        level_means_(std::move(level_means)),
        norm_a_bound_(norm_a_bound),
        lightness_(lightness),
        additive_(preconditioner_ &&
                  preconditioner_->template get_if<AdditivePreconditioner>() != nullptr),
        links_(std::move(links)),
        prebuilt_(prebuilt),
        default_reaches_further_(design_.factors.size() >= 2
                                     ? !additive_
                                     : design_.factors.size() == 1 && !preconditioner_ &&
                                           !level_means_),
        level_sums_(std::move(level_sums)) {
    if (weights_ && !level_means_)
      sqrt_weights_ = operators::DesignOperator<S>::square_roots(design_, *weights_);
  }

  // √w_i·v, or v without weights.
  static double weigh(std::optional<std::span<const double>> sw, std::size_t i, double v) {
    return sw ? (*sw)[i] * v : v;
  }

  // The square roots of the kept weights, where weighted.
  std::optional<std::span<const double>> sqrt_weights() const noexcept {
    if (!weights_) return std::nullopt;
    return std::span<const double>(sqrt_weights_);
  }

  // The answer from the iteration's outcome: x, the demeaned response and,
  // from one measurement at x, the reported residual and the verdict. One
  // pass forms D x and, block by block, d = ys − D x, the weighted residual
  // r = √w d (into u; d itself where unweighted and unscaled) and the
  // demeaned response d·2^e in place of D x, then adds the block's rows into
  // Aᵀr; where its blocks run in order, it also sums ‖r‖² (in index order, as
  // norm2 does).
  template <class Pre>
  std::expected<std::pair<SolveResult, Verdict>, SolveError> finish(
      const operators::DesignOperator<S>& a, const Pre& pre, const Response& response,
      LsmrOutcome& outcome, SolveWorkspace& ws, Judge<S>& judge, Clock::time_point t1) const {
    SolveResult result;
    result.time_solve = seconds_since(t1);

    const bool same = response.demeaned_is_d();
    const auto sw = response.sqrt_weights();
    double* dm = ws.rows.data();
    double* r = same ? ws.rows.data() : ws.u.data();
    const double* root = sw ? sw->data() : nullptr;
    const bool in_order = operators::design::gather_scatter_in_order(design_);
    std::atomic<bool> not_finite{false};
    double sum_r2 = -0.0;
    Residuals<operators::DesignOperator<S>, Pre, Response> res(
        a, pre, response, std::span<double>(r, design_.n_obs));
    const auto t = response.with_rows([&](const auto& rows) {
      const auto after = [&](std::size_t lo, std::size_t hi) {
        // Locals, so that no store to the rows can be taken to change them.
        const auto rw = rows;
        double* const d_out = dm;
        double* const r_out = r;
        const double* const roots = root;
        bool finite = true;
        if (same) {
          for (std::size_t i = lo; i < hi; ++i) {
            const double d = rw.ys(i) - d_out[i];
            d_out[i] = d;
            finite = finite && std::isfinite(d);
          }
        } else {
          for (std::size_t i = lo; i < hi; ++i) {
            const double d = rw.ys(i) - d_out[i];
            r_out[i] = roots != nullptr ? roots[i] * d : d;
            const double out = rw.demeaned(i, d);
            d_out[i] = out;
            finite = finite && std::isfinite(out);
          }
        }
        if (!finite) not_finite.store(true, std::memory_order_relaxed);
        if (in_order) {
          double sum = sum_r2;
          for (std::size_t i = lo; i < hi; ++i) sum = sum + r_out[i] * r_out[i];
          sum_r2 = sum;
        }
      };
      const auto value = [root, r](std::size_t i) { return root != nullptr ? root[i] * r[i] : r[i]; };
      return res.measure_joint(
          [&](std::span<double> rr, std::span<double> h) -> std::expected<double, SolveError> {
            operators::gather_scatter(design_, std::span<const double>(outcome.x),
                                      std::span<double>(ws.rows), std::nullopt, after, value, h,
                                      std::span<std::uint64_t>(ws.scratch));
            if (in_order && sum_r2 > 0.0 && std::isfinite(sum_r2)) return std::sqrt(sum_r2);
            return norm2(rr);
          },
          false);
    });
    if (!t) return std::unexpected(t.error());
    result.residual = reported_residual(t->norm_h, judge.norm_atb());
    const bool finite = all_finite(outcome.x) && std::isfinite(result.residual);
    auto v = judge.assess(outcome.x, *t, res, outcome.scale, tolerance_claim(outcome.exit),
                          finite);
    if (!v) return std::unexpected(v.error());
    result.converged = v->converged && !not_finite.load();
    result.iterations = outcome.iterations;
    result.at_limit = outcome.exit == LsmrExit::Limit;
    result.x = std::move(outcome.x);
    result.demeaned = std::move(ws.rows);
    return std::pair<SolveResult, Verdict>(std::move(result), std::move(*v));
  }

  Design<S> design_;
  std::optional<std::vector<double>> weights_;
  std::optional<Preconditioner> preconditioner_;
  std::optional<LevelMeans> level_means_;  // one factor, additive configuration: the closed form
  double norm_a_bound_;             // an upper bound of ‖A‖ for these weights
  Lightness lightness_;
  bool additive_;  // the preconditioner is the additive one
  LightLinks links_;               // the pairs of factors light rows link
  bool prebuilt_;                   // claims must hold without the preconditioner
  // The default configuration applies more than these solves: the additive
  // preconditioner from two factors on, the level means with one.
  bool default_reaches_further_;
  std::vector<double> level_sums_;  // Dᵀw, kept for the rows' estimate and coverage
  double m_scale_ = 1.0;            // the preconditioner's scale against weights of order one
  std::vector<double> sqrt_weights_;  // √w of the kept weights, where weighted and iterated
  std::unique_ptr<WorkspacePool> workspaces_ = std::make_unique<WorkspacePool>();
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
