// The two sweeps of one additive Schwarz application: every subdomain is
// restricted, solved and prolongated in parallel, and the weighted local
// solutions are summed either into one shared accumulator by atomic
// additions (apply_atomic) or into per-worker accumulators joined at the end
// (apply_reduction).
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "common/fatal.hpp"
#include "common/number_format.hpp"
#include "common/pool.hpp"
#include "schwarz_precond/domain.hpp"
#include "schwarz_precond/error.hpp"
#include "schwarz_precond/local_solve.hpp"
#include "schwarz_precond/operator.hpp"
#include "schwarz_precond/schwarz/buffers.hpp"

namespace schwarz_precond::schwarz {

/// Moves the sums out of an atomic accumulator into z and leaves the words
/// at +0.0, in parallel over chunks of z. Runs after the sweep's loop, when
/// no worker writes the words any more, so a relaxed load and store per word
/// do what an exchange would.
inline void finalize_atomic(std::span<std::uint64_t> accumulator, std::span<double> z) {
  if (accumulator.size() < z.size())
    common::fatal(common::fill("accumulator of length {} is shorter than the output ({})",
                               common::format_number(accumulator.size()),
                               common::format_number(z.size())));
  pool::for_chunks(z.size(), kVectorChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      std::atomic_ref<std::uint64_t> word(accumulator[j]);
      z[j] = std::bit_cast<double>(word.load(std::memory_order_relaxed));
      word.store(0, std::memory_order_relaxed);
    }
  });
}

template <LocalSolver S>
class AdditiveExecutor {
 public:
  /// threads: the pool's thread count, read once for the application.
  AdditiveExecutor(std::span<const SubdomainEntry<S>> entries, std::size_t n_dofs,
                   std::size_t max_scratch_size, bool allow_inner_parallel, std::size_t threads)
      : entries_(entries),
        n_dofs_(n_dofs),
        max_scratch_size_(max_scratch_size),
        allow_inner_parallel_(allow_inner_parallel),
        threads_(std::max<std::size_t>(1, threads)) {}

  /// Per-worker accumulators, summed into z in list order. On success the
  /// set holds every buffer of the sweep with zeroed accumulators. A failed
  /// loop leaves z all zeros.
  OpResult apply_reduction(std::span<const double> r, std::span<double> z,
                           SchwarzBuffers::Reduction& set) const {
    WorkerReductionBuffers stack(n_dofs_, max_scratch_size_, std::move(set.sweeps));
    set.sweeps.clear();
    std::optional<SolveError> failure =
        run_subdomains(stack, r, [](const SubdomainCore& core, AdditiveSweepBuffers& b) {
          core.prolongate_add(b.local_sol, b.accumulator);
        });
    if (failure) std::fill(z.begin(), z.end(), 0.0);
    auto list = std::move(stack).into_buffers();
    if (!list) {
      if (failure) return std::unexpected(std::move(*failure));
      return std::unexpected(
          SolveError::synchronization_failure("additive.reduction.pool.into_inner"));
    }
    if (!failure) {
      if (list->empty())
        std::fill(z.begin(), z.end(), 0.0);
      else
        reduce_sweeps(*list, z);
    }
    reset_sweeps(*list);
    set.sweeps = std::move(*list);
    if (failure) return std::unexpected(std::move(*failure));
    return {};
  }

  /// One accumulator shared by all workers, added into by compare-and-swap
  /// and moved into z after the loop. A failed loop leaves z untouched.
  OpResult apply_atomic(std::span<const double> r, std::span<double> z,
                        SchwarzBuffers::Atomic& set) const {
    WorkerScratchBuffers stack(max_scratch_size_, std::move(set.scratch));
    set.scratch.clear();
    const std::span<std::uint64_t> accumulator(set.accumulator);
    std::optional<SolveError> failure = run_subdomains(
        stack, r, [accumulator](const SubdomainCore& core, LocalSolveScratch& b) {
          core.prolongate_add_atomic(b.local_sol, accumulator);
        });
    auto list = std::move(stack).into_buffers();
    if (!list) {
      if (failure) return std::unexpected(std::move(*failure));
      return std::unexpected(
          SolveError::synchronization_failure("additive.atomic.scratch.into_inner"));
    }
    set.scratch = std::move(*list);
    if (failure) return std::unexpected(std::move(*failure));
    finalize_atomic(accumulator, z);
    return {};
  }

 private:
  /// About this many runs of consecutive entries per thread: few enough that
  /// scheduling costs little next to tiny local solves, enough to balance
  /// subdomains of very different sizes.
  static constexpr std::size_t kRunsPerThread = 32;

  /// The subdomain loop: one item per entry, no entry started after the
  /// first failure, failures of the lower half of the range preferred. A
  /// buffer is popped, the stacks are let go, the subdomain is solved, and
  /// the buffer is pushed back onto the calling thread's list. An exception
  /// (a fatal error) is caught inside its task, stops the loop like a
  /// failure, and is rethrown here once the loop has ended.
  template <class B, class Prolong>
  std::optional<SolveError> run_subdomains(WorkerBufferStack<B>& stack,
                                           std::span<const double> r,
                                           const Prolong& prolong) const {
    std::mutex thrown_mutex;
    std::exception_ptr thrown;
    using Failure = std::variant<SolveError, std::exception_ptr>;
    const std::size_t n = entries_.size();
    const std::size_t run = std::max<std::size_t>(1, n / (kRunsPerThread * threads_));
    std::optional<Failure> failure =
        pool::try_for_each<Failure>(n, run, [&](std::size_t i) -> std::optional<Failure> {
          try {
            const SubdomainEntry<S>& entry = entries_[i];
            B b = stack.take();
            entry.core().restrict(r, b.local_rhs);
            auto solved = entry.solver().solve_local(std::span<double>(b.local_rhs),
                                                     std::span<double>(b.local_sol),
                                                     allow_inner_parallel_);
            if (!solved) {
              stack.give_back(std::move(b));
              return Failure(SolveError::local_solve_failed(std::move(solved.error()), i));
            }
            prolong(entry.core(), b);
            stack.give_back(std::move(b));
            return std::nullopt;
          } catch (...) {
            std::exception_ptr e = std::current_exception();
            std::lock_guard<std::mutex> hold(thrown_mutex);
            if (!thrown) thrown = e;
            return Failure(std::move(e));
          }
        });
    if (thrown) std::rethrow_exception(thrown);
    if (!failure) return std::nullopt;
    return std::get<SolveError>(std::move(*failure));
  }

  std::span<const SubdomainEntry<S>> entries_;
  std::size_t n_dofs_;
  std::size_t max_scratch_size_;
  bool allow_inner_parallel_;
  std::size_t threads_;
};

}  // namespace schwarz_precond::schwarz
