// The preconditioner a solver holds: configuration records, the diagonal
// (Jacobi) preconditioner, the additive Schwarz preconditioner over all
// factor-pair subdomains with their block-elimination local solvers, and the
// build entry point.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/fatal.hpp"
#include "common/number_format.hpp"
#include "common/pool.hpp"
#include "quorin/block_elim/solver.hpp"
#include "quorin/domain.hpp"
#include "quorin/domain/factor_pairs.hpp"
#include "quorin/error.hpp"
#include "quorin/memory_needs.hpp"
#include "quorin/observation.hpp"
#include "quorin/operator/dof_subdomains.hpp"
#include "quorin/operator/held_dofs.hpp"
#include "quorin/operator/held_out_levels.hpp"
#include "quorin/solver/weights.hpp"
#include "schwarz_precond/domain.hpp"
#include "schwarz_precond/error.hpp"
#include "schwarz_precond/operator.hpp"
#include "schwarz_precond/schwarz/preconditioner.hpp"

namespace quorin::operators::schwarz {

using schwarz_precond::OpResult;
using schwarz_precond::ReductionStrategy;
using schwarz_precond::SolveError;

struct ApproxCholConfig {
  std::uint64_t seed = 0;
  std::optional<std::uint32_t> split_merge;  // absent: AC; >= 1: AC2
};

struct ApproxSchurConfig {
  std::uint64_t seed = 0;
  std::uint32_t split = 1;
};

/// Defaults are the settings used without any local-solver configuration.
struct LocalSolverParams {
  std::optional<ApproxSchurConfig> approx_schur = ApproxSchurConfig{.seed = 0, .split = 1};
  ApproxCholConfig approx_chol{.seed = 0, .split_merge = 2};
  std::size_t dense_threshold = 24;  // 0 disables the dense path
};

struct AdditiveSchwarzParams {
  LocalSolverParams local_solver;
  ReductionStrategy reduction = ReductionStrategy::Auto;
};

struct PreconditionerParams {
  struct Off {};
  struct Additive {
    AdditiveSchwarzParams params;
  };
  struct Diagonal {};
  using Kind = std::variant<Off, Additive, Diagonal>;

  Kind kind;

  static PreconditionerParams off() { return {Off{}}; }
  static PreconditionerParams diagonal() { return {Diagonal{}}; }
  static PreconditionerParams additive(AdditiveSchwarzParams p = {}) { return {Additive{p}}; }
};

/// y = inv_diag ⊙ x, the inverse diagonal of DᵀWD (0 where that diagonal is 0),
/// shared between copies.
class DiagonalPreconditioner {
 public:
  explicit DiagonalPreconditioner(std::vector<double> inv_diag)
      : inv_diag_(std::make_shared<const std::vector<double>>(std::move(inv_diag))) {}

  std::span<const double> inv_diag() const noexcept { return *inv_diag_; }
  std::size_t dimension() const noexcept { return inv_diag_->size(); }
  std::size_t nrows() const noexcept { return dimension(); }
  std::size_t ncols() const noexcept { return dimension(); }

  OpResult apply(std::span<const double> x, std::span<double> y) const {
    const std::vector<double>& d = *inv_diag_;
    const std::size_t n = d.size();
    if (x.size() != n || y.size() != n) {
      return std::unexpected(SolveError::invalid_input(
          "DiagonalPreconditioner::apply",
          common::fill("x.len()={}, y.len()={}, expected n_dofs={}",
                       common::format_number(x.size()), common::format_number(y.size()),
                       common::format_number(n))));
    }
    for (std::size_t i = 0; i < n; ++i) y[i] = x[i] * d[i];
    return {};
  }

 private:
  std::shared_ptr<const std::vector<double>> inv_diag_;
};

/// The additive Schwarz preconditioner over factor-pair subdomains; copies
/// share the subdomain entries and the buffer pool.
using AdditivePreconditioner = schwarz_precond::SchwarzPreconditioner<block_elim::BlockElimSolver>;

/// A built preconditioner: additive Schwarz or diagonal. Copies share the
/// built data. The DOFs an additive one holds are found once, when it is
/// made (built or read back from bytes); the subdomain holding each DOF, a
/// word per DOF, once, when first asked for (by a solver over a design of
/// that many DOFs, not by bytes that merely name a large index).
class Preconditioner {
 public:
  using Kind = std::variant<AdditivePreconditioner, DiagonalPreconditioner>;

  Preconditioner(AdditivePreconditioner a)
      : held_(std::make_shared<const HeldDofs>(a.entries(), a.n_dofs())),
        subdomains_(std::make_shared<LazySubdomains>()),
        kind_(std::move(a)) {}
  Preconditioner(DiagonalPreconditioner d) : kind_(std::move(d)) {}

  const Kind& kind() const noexcept { return kind_; }
  /// The DOFs an additive preconditioner can move; null for a diagonal one,
  /// which moves every DOF whose inverse diagonal is positive.
  const HeldDofs* held_dofs() const noexcept { return held_.get(); }
  /// The subdomain of an additive preconditioner holding each DOF, built by
  /// the first call of any copy (others wait for it); null for a diagonal
  /// one. A failed build (out of memory) throws and leaves it to the next call.
  const DofSubdomains* dof_subdomains() const {
    const auto* a = get_if<AdditivePreconditioner>();
    if (a == nullptr) return nullptr;
    LazySubdomains& s = *subdomains_;
    std::lock_guard lock(s.mutex);
    if (!s.map) s.map.emplace(a->entries(), a->n_dofs());
    return &*s.map;
  }
  template <class V>
  const V* get_if() const noexcept { return std::get_if<V>(&kind_); }

  /// The n_dofs of the Schwarz preconditioner, or the length of inv_diag.
  std::size_t dimension() const noexcept {
    if (const auto* a = get_if<AdditivePreconditioner>()) return a->n_dofs();
    return std::get<DiagonalPreconditioner>(kind_).dimension();
  }
  std::size_t nrows() const noexcept { return dimension(); }
  std::size_t ncols() const noexcept { return dimension(); }

  OpResult apply(std::span<const double> x, std::span<double> y) const {
    return std::visit([&](const auto& p) { return p.apply(x, y); }, kind_);
  }

 private:
  struct LazySubdomains {
    std::mutex mutex;
    std::optional<DofSubdomains> map;  // set once under the mutex, never changed after
  };

  std::shared_ptr<const HeldDofs> held_;
  std::shared_ptr<LazySubdomains> subdomains_;  // with an additive preconditioner only
  Kind kind_;
};

static_assert(schwarz_precond::Operator<Preconditioner>);

/// Whether the solves of a configuration over n_factors factors take the
/// weighted level means in closed form: the additive configuration with one
/// factor, which forms no subdomain (DᵀWD is diagonal there).
inline bool solves_by_level_means(const PreconditionerParams& params, std::size_t n_factors) {
  return n_factors == 1 && std::holds_alternative<PreconditionerParams::Additive>(params.kind);
}

/// The preconditioning the solves of a configuration get over n_factors
/// factors: none with Off or without factors; the level means of one factor
/// count as the inverse diagonal of DᵀWD, which they apply exactly.
inline memory::Preconditioning preconditioning(const PreconditionerParams& params,
                                               std::size_t n_factors) {
  if (std::holds_alternative<PreconditionerParams::Diagonal>(params.kind) ||
      solves_by_level_means(params, n_factors))
    return memory::Preconditioning::Diagonal;
  if (std::holds_alternative<PreconditionerParams::Off>(params.kind) || n_factors == 0)
    return memory::Preconditioning::Off;
  return memory::Preconditioning::Additive;
}

namespace detail {

/// Replaces every non-zero entry of d by its reciprocal (a zero stays 0);
/// the index of the first entry whose reciprocal is not finite, where one is
/// not (d is then inverted up to it).
inline std::optional<std::size_t> invert_nonzero(std::span<double> d) noexcept {
  for (std::size_t m = 0; m < d.size(); ++m) {
    if (d[m] == 0.0) continue;
    const double v = 1.0 / d[m];
    if (!std::isfinite(v)) return m;
    d[m] = v;
  }
  return std::nullopt;
}

/// Inverse diagonal of DᵀWD: raw weights summed per level in observation
/// order, serially; a zero sum stays 0, a sum whose reciprocal is not finite
/// is variant 4 with the label "diagonal".
template <ObservationStore S>
std::expected<DiagonalPreconditioner, BuildError> build_diagonal(
    const Design<S>& design, std::optional<std::span<const double>> weights) {
  std::vector<double> d(design.n_dofs, 0.0);
  const std::size_t n_obs = design.n_obs;
  for (std::size_t f = 0; f < design.factors.size(); ++f) {
    const FactorInfo info = design.factors[f];
    double* seg = d.data() + info.offset;
    const auto column = design.store.factor_column(f);
    for (std::size_t i = 0; i < n_obs; ++i) {
      const std::uint32_t c = column ? (*column)[i] : design.store.level(i, f);
      if (c >= info.n_levels)
        common::fatal(common::fill("code {} of factor {} is out of range for {} levels",
                                   common::format_number(c), common::format_number(f),
                                   common::format_number(info.n_levels)));
      seg[c] += weights ? (*weights)[i] : 1.0;
    }
  }
  if (const auto m = invert_nonzero(d))
    return std::unexpected(BuildError(BuildError::ZeroDiagonal{.index = *m, .block = "diagonal"}));
  return DiagonalPreconditioner(std::move(d));
}

}  // namespace detail

namespace detail {

using AdditiveEntry = schwarz_precond::SubdomainEntry<block_elim::BlockElimSolver>;

/// The local solver of one domain (its cross table moved in) paired with the
/// domain's core. The diagonals are released once the solver is built.
inline std::expected<AdditiveEntry, BuildError> build_entry(LocalDomain domain,
                                                            const LocalSolverParams& local_solver) {
  auto solver = block_elim::BlockElimSolver::build(std::move(domain.cross_tab), domain.diagonals,
                                                   local_solver);
  domain.diagonals = {};
  if (!solver) return std::unexpected(std::move(solver.error()));
  auto entry = AdditiveEntry::create(std::move(domain.core), std::move(*solver));
  if (!entry)
    return std::unexpected(BuildError(BuildError::PreconditionerBuild{std::move(entry.error())}));
  return std::move(*entry);
}

}  // namespace detail

/// Builds one block-elimination solver per domain, in parallel, and assembles
/// the Schwarz preconditioner over the entries in domain order. Each domain's
/// cross table moves into its solver.
///
/// Every failing worker sets the stop flag, which is tested before each
/// further domain; domains not started and entries finished after the flag
/// was set are released. The first error recorded (which of several
/// concurrent ones is not fixed) is kept in a slot under a blocking lock and
/// returned. An exception (a fatal error, an allocation failure) is caught in
/// its task, stops the loop the same way and is rethrown here after the loop,
/// before any error value.
inline std::expected<AdditivePreconditioner, BuildError> build_additive_with_strategy(
    std::vector<LocalDomain> domains, const LocalSolverParams& local_solver,
    ReductionStrategy reduction) {
  using Entry = detail::AdditiveEntry;
  const std::size_t n = domains.size();
  std::vector<std::optional<Entry>> built(n);
  std::vector<std::exception_ptr> thrown(n);
  std::atomic<bool> failed{false};
  std::mutex slot_mutex;
  std::optional<BuildError> first_error;

  pool::for_range(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      try {
        LocalDomain domain = std::move(domains[i]);
        if (failed.load(std::memory_order_relaxed)) continue;
        auto entry = detail::build_entry(std::move(domain), local_solver);
        if (entry) {
          if (!failed.load(std::memory_order_relaxed)) built[i].emplace(std::move(*entry));
          continue;
        }
        failed.store(true, std::memory_order_relaxed);
        std::lock_guard lock(slot_mutex);
        if (!first_error) first_error = std::move(entry.error());
      } catch (...) {
        thrown[i] = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  });
  domains = {};
  if (failed.load()) {
    built = {};
    for (const std::exception_ptr& e : thrown)
      if (e) std::rethrow_exception(e);
    if (!first_error) common::fatal("additive build failed without a recorded error");
    return std::unexpected(std::move(*first_error));
  }
  thrown = {};

  std::vector<Entry> entries;
  entries.reserve(n);
  for (std::optional<Entry>& e : built) entries.push_back(std::move(*e));
  built = {};
  return AdditivePreconditioner(std::move(entries), reduction);
}

/// The single build entry point. The weights are checked first for every
/// configuration; no configuration means the additive default. Off, and the
/// additive configuration with fewer than two factors, give no
/// preconditioner. A design whose solves cannot fit in what the process can
/// still allocate throws memory::MemoryShortfall (see memory::ensure_room).
template <ObservationStore S>
std::expected<std::optional<Preconditioner>, BuildError> build_preconditioner(
    const Design<S>& design, std::optional<std::span<const double>> weights,
    const std::optional<PreconditionerParams>& params) {
  if (weights) {
    if (auto ok = solver::check_weights(*weights, design.n_obs); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  const PreconditionerParams chosen = params ? *params : PreconditionerParams::additive();
  // Every solver is built here before anything of the DOF range is
  // allocated; a range whose solves cannot fit is refused now rather than
  // after seconds of allocating.
  memory::ensure_room(design, preconditioning(chosen, design.factors.size()));
  if (std::holds_alternative<PreconditionerParams::Off>(chosen.kind))
    return std::optional<Preconditioner>();
  if (std::holds_alternative<PreconditionerParams::Diagonal>(chosen.kind)) {
    auto diag = detail::build_diagonal(design, weights);
    if (!diag) return std::unexpected(std::move(diag.error()));
    return std::optional<Preconditioner>(Preconditioner(std::move(*diag)));
  }
  // Fewer than two factors form no subdomain.
  if (design.factors.size() < 2) return std::optional<Preconditioner>();
  const auto& additive = std::get<PreconditionerParams::Additive>(chosen.kind);
  // The local factorizations' fixed bounds are meant for weights whose
  // largest lies in [1, 4), where the solver keeps them unless a light
  // weight would be subnormal there. Built for weights scaled by 4^-k, the
  // preconditioner is 4^k times the one for the weights themselves, which
  // the iteration does not tell apart.
  std::vector<double> order_one;
  if (weights) {
    if (const int k = solver::order_one_exponent(*weights); k != 0) {
      order_one.assign(weights->begin(), weights->end());
      solver::scale_by_power_of_two(order_one, -2 * k);
      weights = std::span<const double>(order_one);
    }
  }

  std::vector<LocalDomain> domains =
      held_out::settle(build_local_domains(design, weights),
                       additive.params.local_solver.dense_threshold, weights);
  compute_partition_weights(domains, design.n_dofs);
  if (domains.empty()) return std::optional<Preconditioner>();
  auto built = build_additive_with_strategy(std::move(domains), additive.params.local_solver,
                                            additive.params.reduction);
  if (!built) return std::unexpected(std::move(built.error()));
  return std::optional<Preconditioner>(Preconditioner(std::move(*built)));
}

}  // namespace quorin::operators::schwarz
