// Work buffers of the additive Schwarz application: the vectors one worker
// needs for one local solve, the buffer sets pooled between applications, the
// per-sweep stacks from which workers take their buffers, and the two list
// operations that finish a parallel-reduction sweep.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "common/fatal.hpp"
#include "common/number_format.hpp"
#include "common/pool.hpp"
#include "schwarz_precond/schwarz/poison_mutex.hpp"

namespace schwarz_precond::schwarz {

/// Chunk length of the parallel passes over a global vector.
inline constexpr std::size_t kVectorChunk = 4096;

/// One worker's buffers in a parallel-reduction sweep.
struct AdditiveSweepBuffers {
  std::vector<double> accumulator;  // n_dofs: the worker's sum of weighted local solutions
  std::vector<double> local_rhs;    // scratch length: solve_local's work slice
  std::vector<double> local_sol;    // scratch length: solve_local's output slice

  AdditiveSweepBuffers(std::size_t n_dofs, std::size_t scratch_len)
      : accumulator(n_dofs, 0.0), local_rhs(scratch_len, 0.0), local_sol(scratch_len, 0.0) {}
};

/// One worker's buffers in an atomic-scatter sweep.
struct LocalSolveScratch {
  std::vector<double> local_rhs;
  std::vector<double> local_sol;

  explicit LocalSolveScratch(std::size_t scratch_len)
      : local_rhs(scratch_len, 0.0), local_sol(scratch_len, 0.0) {}
};

/// One pooled buffer set.
class SchwarzBuffers {
 public:
  struct Atomic {
    std::vector<std::uint64_t> accumulator;  // f64 bit patterns, updated atomically
    std::vector<LocalSolveScratch> scratch;
  };
  struct Reduction {
    std::vector<AdditiveSweepBuffers> sweeps;
  };
  using Kind = std::variant<Atomic, Reduction>;

  SchwarzBuffers(Atomic v) : kind_(std::move(v)) {}
  SchwarzBuffers(Reduction v) : kind_(std::move(v)) {}

  Kind& kind() noexcept { return kind_; }
  const Kind& kind() const noexcept { return kind_; }
  template <class V>
  V* get_if() noexcept { return std::get_if<V>(&kind_); }
  template <class V>
  const V* get_if() const noexcept { return std::get_if<V>(&kind_); }

 private:
  Kind kind_;
};

/// The buffers of one sweep: a shared list (the pooled set's) behind a
/// mutex, one list per thread that has used the stack, and a factory for
/// when both are empty. A thread's own list is touched only by that thread,
/// and only for one pop or one push at a time: a worker waiting inside a
/// parallel local solve may start another subdomain of the same sweep on the
/// same thread.
template <class B>
class WorkerBufferStack {
 public:
  WorkerBufferStack(std::vector<B> shared, std::function<B()> factory)
      : shared_(std::move(shared)), factory_(std::move(factory)) {}
  WorkerBufferStack(const WorkerBufferStack&) = delete;
  WorkerBufferStack& operator=(const WorkerBufferStack&) = delete;

  /// The last buffer of the calling thread's list, else the last of the
  /// shared list (a poisoned shared list counts as empty), else a new one.
  B take() {
    {
      std::vector<B>& own = per_thread_.local();
      if (!own.empty()) {
        B b = std::move(own.back());
        own.pop_back();
        return b;
      }
    }
    {
      auto shared = shared_.lock();
      if (!shared.poisoned() && !shared->empty()) {
        B b = std::move(shared->back());
        shared->pop_back();
        return b;
      }
    }
    return factory_();
  }

  /// Stores b on the calling thread's list, wherever it came from.
  void give_back(B b) { per_thread_.local().push_back(std::move(b)); }

  /// Every buffer: the shared list in order, then each thread's list, thread
  /// after thread. Call only after the sweep's loop has ended. A poisoned
  /// shared list releases everything and reports the mark.
  std::expected<std::vector<B>, Poisoned> into_buffers() && {
    auto shared = shared_.into_inner();
    if (!shared) {
      per_thread_.for_each([](std::vector<B>& own) { own.clear(); });
      return std::unexpected(Poisoned{});
    }
    std::vector<B> out = std::move(*shared);
    per_thread_.for_each([&](std::vector<B>& own) {
      for (B& b : own) out.push_back(std::move(b));
      own.clear();
    });
    return out;
  }

 private:
  PoisonMutex<std::vector<B>> shared_;
  pool::PerWorker<std::vector<B>> per_thread_;
  std::function<B()> factory_;
};

/// The stack of a parallel-reduction sweep.
class WorkerReductionBuffers : public WorkerBufferStack<AdditiveSweepBuffers> {
 public:
  WorkerReductionBuffers(std::size_t n_dofs, std::size_t scratch_len,
                         std::vector<AdditiveSweepBuffers> shared)
      : WorkerBufferStack(std::move(shared), [n_dofs, scratch_len] {
          return AdditiveSweepBuffers(n_dofs, scratch_len);
        }) {}
};

/// The stack of an atomic-scatter sweep.
class WorkerScratchBuffers : public WorkerBufferStack<LocalSolveScratch> {
 public:
  WorkerScratchBuffers(std::size_t scratch_len, std::vector<LocalSolveScratch> shared)
      : WorkerBufferStack(std::move(shared),
                          [scratch_len] { return LocalSolveScratch(scratch_len); }) {}
};

/// z_j = the sum of the accumulators' entries j, added in list order onto
/// +0.0; in parallel over chunks of z.
inline void reduce_sweeps(std::span<const AdditiveSweepBuffers> list, std::span<double> z) {
  for (const AdditiveSweepBuffers& b : list)
    if (b.accumulator.size() < z.size())
      common::fatal(common::fill("accumulator of length {} is shorter than the output ({})",
                                 common::format_number(b.accumulator.size()),
                                 common::format_number(z.size())));
  pool::for_chunks(z.size(), kVectorChunk, [&](std::size_t begin, std::size_t end) {
    double* out = z.data();
    for (std::size_t j = begin; j < end; ++j) out[j] = 0.0;
    for (const AdditiveSweepBuffers& b : list) {
      const double* acc = b.accumulator.data();
      for (std::size_t j = begin; j < end; ++j) out[j] = acc[j] + out[j];
    }
  });
}

/// Every accumulator back to +0.0, in parallel over the buffers; the local
/// vectors keep their contents.
inline void reset_sweeps(std::span<AdditiveSweepBuffers> list) {
  pool::for_each_index(list.size(), [&](std::size_t i) {
    std::fill(list[i].accumulator.begin(), list[i].accumulator.end(), 0.0);
  });
}

}  // namespace schwarz_precond::schwarz
