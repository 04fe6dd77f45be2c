// The vectors a solve works in, kept by its solver between solves: the
// bidiagonalization's left vector and work vector (n_obs each, the work
// vector then holding the demeaned response, which the solve hands out), its
// vectors of n_dofs, the rows of the judge's estimate (n_obs, only where it
// estimates them) and the scatter's scratch words. A solve takes a
// set for itself, so that solves running at once on one solver (threads of
// the caller, or the columns of a batch) never share one, and gives it back
// when it ends; a few sets are kept, the rest released.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/values.hpp"

namespace quorin::solver {

struct SolveWorkspace {
  common::Values u;     // n_obs: the left vector; the weighted residual at the answer
  common::Values rows;  // n_obs: A v, residuals measured; the demeaned response at the end
  common::Values v, p, work_n;  // n_dofs (p only where preconditioned); work_n first holds Aᵀb
  common::Values judge_rows;    // n_obs where the judge estimates the rows' error, else empty
  // The scatters' words: a scatter's (and those of the answer's pass, which
  // adds every factor in one pass), and those of the first scatter's second
  // sum.
  std::vector<std::uint64_t> scratch, scratch_first;

  /// Sizes every vector (their contents are not kept: every pass writes
  /// before it reads): words for a scatter's sum, joint_words for the
  /// answer's pass.
  void fit(std::size_t n_obs, std::size_t n_dofs, bool preconditioned, std::size_t words,
           std::size_t joint_words) {
    u.resize(n_obs);
    rows.resize(n_obs);
    v.resize(n_dofs);
    work_n.resize(n_dofs);
    p.resize(preconditioned ? n_dofs : 0);
    scratch.resize(std::max(words, joint_words));
    scratch_first.resize(words);
  }
};

/// The sets a solver keeps: at most `kept` between solves.
class WorkspacePool {
 public:
  static constexpr std::size_t kept = 2;

  WorkspacePool() { free_.reserve(kept); }

  /// A set held by one solve, given back when the lease ends.
  class Lease {
   public:
    Lease(WorkspacePool& pool, std::unique_ptr<SolveWorkspace> ws)
        : pool_(&pool), ws_(std::move(ws)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_->give_back(std::move(ws_)); }
    SolveWorkspace& operator*() const noexcept { return *ws_; }
    SolveWorkspace* operator->() const noexcept { return ws_.get(); }

   private:
    WorkspacePool* pool_;
    std::unique_ptr<SolveWorkspace> ws_;
  };

  Lease take() {
    std::unique_ptr<SolveWorkspace> ws;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        ws = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!ws) ws = std::make_unique<SolveWorkspace>();
    return Lease(*this, std::move(ws));
  }

 private:
  void give_back(std::unique_ptr<SolveWorkspace> ws) noexcept {
    std::lock_guard lock(mutex_);
    if (free_.size() < kept) free_.push_back(std::move(ws));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<SolveWorkspace>> free_;
};

}  // namespace quorin::solver
