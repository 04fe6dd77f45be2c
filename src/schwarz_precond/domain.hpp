// Subdomain records of the additive Schwarz preconditioner: the global DOFs
// of a subdomain with their partition weights (SubdomainCore), the transfers
// between the global vector and the local one, and the pairing of a core with
// its checked local solver (SubdomainEntry).
//
// The three transfers walk the local positions i = 0, 1, ... and stop at the
// shortest of the index list, the local slice and, for explicit weights, the
// weight list. Global positions are checked once per call against the length
// of the global vector: an index outside it is a fatal error.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/fatal.hpp"
#include "common/number_format.hpp"
#include "schwarz_precond/error.hpp"
#include "schwarz_precond/local_solve.hpp"

namespace schwarz_precond::domain {

/// The weight of every local DOF: all ones (Uniform, only the count is kept)
/// or one f64 per DOF (Explicit).
class PartitionWeights {
 public:
  struct Uniform {
    std::size_t count;
  };
  struct Explicit {
    std::vector<double> weights;
  };
  using Kind = std::variant<Uniform, Explicit>;

  PartitionWeights(Uniform v) : kind_(v) {}
  PartitionWeights(Explicit v) : kind_(std::move(v)) {}

  /// The count of Uniform, the number of weights of Explicit.
  std::size_t weight_count() const noexcept {
    if (const auto* e = std::get_if<Explicit>(&kind_)) return e->weights.size();
    return std::get<Uniform>(kind_).count;
  }

  const Kind& kind() const noexcept { return kind_; }
  template <class V>
  const V* get_if() const noexcept { return std::get_if<V>(&kind_); }

 private:
  Kind kind_;
};

class SubdomainCore {
 public:
  /// A core over the given global DOFs with uniform weights.
  explicit SubdomainCore(std::vector<std::uint32_t> global_indices)
      : global_indices_(std::move(global_indices)),
        partition_weights_(PartitionWeights::Uniform{global_indices_.size()}) {
    for (const std::uint32_t g : global_indices_)
      dof_bound_ = std::max(dof_bound_, static_cast<std::size_t>(g) + 1);
  }

  /// Replaces the weights when their count equals the index count; otherwise
  /// fails and keeps the weights held before.
  std::expected<void, error::BuildError> set_partition_weights(PartitionWeights weights) {
    const std::size_t count = weights.weight_count();
    if (count != global_indices_.size())
      return std::unexpected(error::BuildError::PartitionWeightLengthMismatch{
          global_indices_.size(), count});
    partition_weights_ = std::move(weights);
    return {};
  }

  const std::vector<std::uint32_t>& global_indices() const noexcept { return global_indices_; }
  const PartitionWeights& partition_weights() const noexcept { return partition_weights_; }
  std::size_t index_count() const noexcept { return global_indices_.size(); }
  /// One more than the largest global index; 0 without indices.
  std::size_t dof_bound() const noexcept { return dof_bound_; }

  /// local[i] = w_i · r[g_i] (no multiplication for uniform weights).
  void restrict(std::span<const double> r, std::span<double> local) const {
    check_global_length(r.size());
    const std::uint32_t* g = global_indices_.data();
    if (const auto* e = partition_weights_.get_if<PartitionWeights::Explicit>()) {
      const std::size_t k = std::min({global_indices_.size(), local.size(), e->weights.size()});
      const double* w = e->weights.data();
      for (std::size_t i = 0; i < k; ++i) local[i] = w[i] * r[g[i]];
    } else {
      const std::size_t k = std::min(global_indices_.size(), local.size());
      for (std::size_t i = 0; i < k; ++i) local[i] = r[g[i]];
    }
  }

  /// acc[g_i] = acc[g_i] + local[i] · w_i.
  void prolongate_add(std::span<const double> local, std::span<double> acc) const {
    check_global_length(acc.size());
    const std::uint32_t* g = global_indices_.data();
    if (const auto* e = partition_weights_.get_if<PartitionWeights::Explicit>()) {
      const std::size_t k = std::min({global_indices_.size(), local.size(), e->weights.size()});
      const double* w = e->weights.data();
      for (std::size_t i = 0; i < k; ++i) acc[g[i]] = acc[g[i]] + local[i] * w[i];
    } else {
      const std::size_t k = std::min(global_indices_.size(), local.size());
      for (std::size_t i = 0; i < k; ++i) acc[g[i]] = acc[g[i]] + local[i];
    }
  }

  /// The same additions into words shared by all workers, each holding the
  /// bit pattern of an f64; every addition is a compare-and-swap loop.
  void prolongate_add_atomic(std::span<const double> local, std::span<std::uint64_t> acc) const {
    check_global_length(acc.size());
    const std::uint32_t* g = global_indices_.data();
    if (const auto* e = partition_weights_.get_if<PartitionWeights::Explicit>()) {
      const std::size_t k = std::min({global_indices_.size(), local.size(), e->weights.size()});
      const double* w = e->weights.data();
      for (std::size_t i = 0; i < k; ++i) atomic_add(acc[g[i]], local[i] * w[i]);
    } else {
      const std::size_t k = std::min(global_indices_.size(), local.size());
      for (std::size_t i = 0; i < k; ++i) atomic_add(acc[g[i]], local[i]);
    }
  }

  /// word ← word + v, on the f64 held in the word's bits. The order of
  /// concurrent additions is not fixed; none is lost.
  static void atomic_add(std::uint64_t& word, double v) {
    std::atomic_ref<std::uint64_t> a(word);
    std::uint64_t seen = a.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen` with the word's current bits.
    while (!a.compare_exchange_weak(
        seen, std::bit_cast<std::uint64_t>(std::bit_cast<double>(seen) + v),
        std::memory_order_relaxed, std::memory_order_relaxed)) {
    }
  }

 private:
  void check_global_length(std::size_t len) const {
    if (dof_bound_ > len)
      common::fatal(common::fill("global index {} out of range for a vector of length {}",
                                 common::format_number(dof_bound_ - 1),
                                 common::format_number(len)));
  }

  std::vector<std::uint32_t> global_indices_;
  PartitionWeights partition_weights_;
  std::size_t dof_bound_ = 0;
};

}  // namespace schwarz_precond::domain

namespace schwarz_precond::local_solve {

/// A subdomain core with its local solver, checked to fit: the solver's
/// n_local equals the index count and its scratch size is at least n_local.
template <LocalSolver S>
class SubdomainEntry {
 public:
  static std::expected<SubdomainEntry, error::BuildError> create(domain::SubdomainCore core,
                                                                 S solver) {
    const std::size_t n_local = solver.n_local();
    if (core.index_count() != n_local)
      return std::unexpected(
          error::BuildError::LocalDofCountMismatch{core.index_count(), n_local});
    const std::size_t scratch = solver.scratch_size();
    if (scratch < n_local)
      return std::unexpected(error::BuildError::ScratchSizeTooSmall{scratch, n_local});
    return SubdomainEntry(std::move(core), std::move(solver));
  }

  const domain::SubdomainCore& core() const noexcept { return core_; }
  const S& solver() const noexcept { return solver_; }

 private:
  SubdomainEntry(domain::SubdomainCore core, S solver)
      : core_(std::move(core)), solver_(std::move(solver)) {}

  domain::SubdomainCore core_;
  S solver_;
};

}  // namespace schwarz_precond::local_solve

namespace schwarz_precond {
using domain::PartitionWeights;
using domain::SubdomainCore;
using local_solve::SubdomainEntry;
}  // namespace schwarz_precond
