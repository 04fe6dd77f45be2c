// The additive Schwarz preconditioner
//   z = M r = Σ_i R_iᵀ W_i A_i⁻¹ W_i R_i r
// over shared subdomain entries, with a pool of work buffer sets kept between
// applications. Copies share the entries and the pool.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/number_format.hpp"
#include "common/pool.hpp"
#include "schwarz_precond/domain.hpp"
#include "schwarz_precond/error.hpp"
#include "schwarz_precond/local_solve.hpp"
#include "schwarz_precond/operator.hpp"
#include "schwarz_precond/schwarz/buffers.hpp"
#include "schwarz_precond/schwarz/executor.hpp"
#include "schwarz_precond/schwarz/poison_mutex.hpp"
#include "schwarz_precond/schwarz/reduction_strategy.hpp"

namespace schwarz_precond::schwarz {

/// Buffer sets kept between applications.
using BufferPool = PoisonMutex<std::vector<SchwarzBuffers>>;

/// The most sets a pool keeps.
inline constexpr std::size_t kMaxPooledSets = 4;

/// Whether local solves may run parallel loops inside: some subdomain carries
/// at least 200000 units of inner work and the work is too concentrated for
/// the threads to be kept busy by whole subdomains alone.
inline bool inner_parallel_allowed(std::size_t inner_work_sum, std::size_t inner_work_max,
                                   std::size_t threads) {
  return inner_work_max >= 200000 &&
         0.75 * static_cast<double>(threads) >
             static_cast<double>(inner_work_sum) / static_cast<double>(inner_work_max);
}

/// The strategy of one application: a stored choice is kept; Auto picks the
/// parallel reduction when the subdomains cover the DOFs several times over,
/// or when per-worker accumulators cost little more than the subdomains
/// themselves, and atomic scatter otherwise.
inline ReductionStrategy resolve_strategy(ReductionStrategy stored, std::size_t n_entries,
                                          std::size_t n_dofs, std::size_t total_index_count,
                                          std::size_t threads, bool allow_inner_parallel) {
  if (stored != ReductionStrategy::Auto) return stored;
  const std::uint64_t k = std::max<std::uint64_t>(1, std::min<std::uint64_t>(n_entries, threads));
  std::uint64_t p = 0;
  if (__builtin_mul_overflow(k, static_cast<std::uint64_t>(n_dofs), &p))
    p = std::numeric_limits<std::uint64_t>::max();
  const double indices = static_cast<double>(std::max<std::uint64_t>(total_index_count, 1));
  const double ratio = static_cast<double>(p) / indices;
  const double coverage = static_cast<double>(total_index_count) /
                          static_cast<double>(std::max<std::uint64_t>(n_dofs, 1));
  if (coverage >= 4.0 || ratio <= 1.1 || (ratio <= 6.0 && allow_inner_parallel))
    return ReductionStrategy::ParallelReduction;
  return ReductionStrategy::AtomicScatter;
}

template <LocalSolver S>
class SchwarzPreconditioner {
 public:
  using Entries = std::vector<SubdomainEntry<S>>;

  /// Computes the derived figures from the entries (in list order) and
  /// starts an empty buffer pool.
  SchwarzPreconditioner(Entries entries, ReductionStrategy strategy)
      : SchwarzPreconditioner(std::make_shared<const Entries>(std::move(entries)), strategy) {}

  SchwarzPreconditioner(std::shared_ptr<const Entries> entries, ReductionStrategy strategy)
      : entries_(std::move(entries)), buffer_pool_(std::make_shared<BufferPool>()),
        strategy_(strategy) {
    buffer_pool_->lock()->reserve(kMaxPooledSets);
    for (const SubdomainEntry<S>& e : *entries_) {
      n_dofs_ = std::max(n_dofs_, e.core().dof_bound());
      max_scratch_size_ = std::max<std::size_t>(max_scratch_size_, e.solver().scratch_size());
      const std::size_t work = e.solver().inner_work();
      inner_work_sum_ = saturating_add(inner_work_sum_, work);
      inner_work_max_ = std::max(inner_work_max_, work);
      total_index_count_ = saturating_add(total_index_count_, e.core().index_count());
    }
  }

  const Entries& entries() const noexcept { return *entries_; }
  const std::shared_ptr<const Entries>& shared_entries() const noexcept { return entries_; }
  const std::shared_ptr<BufferPool>& buffer_pool() const noexcept { return buffer_pool_; }
  std::size_t n_dofs() const noexcept { return n_dofs_; }
  std::size_t max_scratch_size() const noexcept { return max_scratch_size_; }
  std::size_t inner_work_sum() const noexcept { return inner_work_sum_; }
  std::size_t inner_work_max() const noexcept { return inner_work_max_; }
  std::size_t total_index_count() const noexcept { return total_index_count_; }
  ReductionStrategy strategy() const noexcept { return strategy_; }

  std::size_t nrows() const noexcept { return n_dofs_; }
  std::size_t ncols() const noexcept { return n_dofs_; }

  /// z = M r. r and z are distinct vectors of n_dofs entries.
  OpResult apply(std::span<const double> r, std::span<double> z) const {
    using common::format_number;
    if (r.size() != n_dofs_)
      return std::unexpected(SolveError::invalid_input(
          "SchwarzPreconditioner::apply",
          common::fill("r.len() ({}) != n_dofs ({})", format_number(r.size()),
                       format_number(n_dofs_))));
    if (z.size() != n_dofs_)
      return std::unexpected(SolveError::invalid_input(
          "SchwarzPreconditioner::apply",
          common::fill("z.len() ({}) != n_dofs ({})", format_number(z.size()),
                       format_number(n_dofs_))));
    const std::size_t threads = std::max<std::size_t>(1, pool::thread_count());
    const bool allow_inner = inner_parallel_allowed(inner_work_sum_, inner_work_max_, threads);
    const ReductionStrategy strategy = resolve_strategy(
        strategy_, entries_->size(), n_dofs_, total_index_count_, threads, allow_inner);

    auto set = take_set(strategy);
    if (!set) return std::unexpected(std::move(set.error()));

    const AdditiveExecutor<S> executor(*entries_, n_dofs_, max_scratch_size_, allow_inner, threads);
    OpResult result =
        strategy == ReductionStrategy::ParallelReduction
            ? executor.apply_reduction(r, z, *set->template get_if<SchwarzBuffers::Reduction>())
            : executor.apply_atomic(r, z, *set->template get_if<SchwarzBuffers::Atomic>());
    // A set that saw a failure never returns to the pool.
    if (result) give_back(std::move(*set));
    return result;
  }

  /// The preconditioner is symmetric; the iteration never asks for this.
  OpResult apply_adjoint(std::span<const double> x, std::span<double> y) const {
    return apply(x, y);
  }

 private:
  static std::size_t saturating_add(std::size_t a, std::size_t b) noexcept {
    std::size_t s = 0;
    return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::size_t>::max() : s;
  }

  /// The first pooled set of the wanted kind (the pool's last set takes its
  /// place), else a new one, made outside the lock.
  std::expected<SchwarzBuffers, SolveError> take_set(ReductionStrategy strategy) const {
    const bool want_reduction = strategy == ReductionStrategy::ParallelReduction;
    {
      auto sets = buffer_pool_->lock();
      if (sets.poisoned())
        return std::unexpected(SolveError::synchronization_failure("additive.buf_pool.lock.pop"));
      for (std::size_t i = 0; i < sets->size(); ++i) {
        if (((*sets)[i].template get_if<SchwarzBuffers::Reduction>() != nullptr) != want_reduction)
          continue;
        SchwarzBuffers found = std::move((*sets)[i]);
        if (i + 1 != sets->size()) (*sets)[i] = std::move(sets->back());
        sets->pop_back();
        return found;
      }
    }
    if (want_reduction) {
      SchwarzBuffers::Reduction set;
      set.sweeps.emplace_back(n_dofs_, max_scratch_size_);
      return SchwarzBuffers(std::move(set));
    }
    return SchwarzBuffers(SchwarzBuffers::Atomic{std::vector<std::uint64_t>(n_dofs_, 0), {}});
  }

  /// Keeps the set when the pool holds fewer than four; a poisoned pool
  /// releases it without failing the application.
  void give_back(SchwarzBuffers set) const {
    auto sets = buffer_pool_->lock();
    if (sets.poisoned()) return;
    if (sets->size() < kMaxPooledSets) sets->push_back(std::move(set));
  }

  std::shared_ptr<const Entries> entries_;
  std::shared_ptr<BufferPool> buffer_pool_;
  std::size_t n_dofs_ = 0;
  std::size_t max_scratch_size_ = 0;
  std::size_t inner_work_sum_ = 0;
  std::size_t inner_work_max_ = 0;
  std::size_t total_index_count_ = 0;
  ReductionStrategy strategy_;
};

}  // namespace schwarz_precond::schwarz

namespace schwarz_precond {
using schwarz::ReductionStrategy;
using schwarz::SchwarzPreconditioner;
}  // namespace schwarz_precond
