// Small local solvers and problems for the Schwarz tests: an exact dense
// solver per block (multiplication by the block's inverse), which can fail or
// throw on demand and can run its rows as a parallel loop on the pool.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "common/fatal.hpp"
#include "common/pool.hpp"
#include "schwarz_precond/domain.hpp"
#include "schwarz_precond/local_solve.hpp"
#include "schwarz_precond/schwarz/preconditioner.hpp"

namespace schwarz_test {

namespace sp = schwarz_precond;

// Stored as an int in an atomic so a test can switch a solver's behaviour while preconditioners
// hold copies of it.
enum class Mode : int { Solve = 0, Fail = 1, Throw = 2 };

// Provides n_local, scratch_size, inner_work and solve_local, the members the preconditioner tests
// call on a local solver.
struct MockSolver {
  std::size_t n = 0;
  std::shared_ptr<const std::vector<double>> inverse;  // n × n, row-major
  std::size_t extra_scratch = 0;                       // scratch_size = n + extra_scratch
  std::size_t work = 0;                                // inner_work
  bool parallel_inside = false;
  std::shared_ptr<std::atomic<int>> mode;  // a Mode; null: always solves

  std::size_t n_local() const { return n; }
  std::size_t scratch_size() const { return n + extra_scratch; }
  std::size_t inner_work() const { return work; }

  // Checks the slice lengths, then the mode. Fail returns a LocalSolveError, and Throw raises
  // through common::fatal. Otherwise out[i] = Σ_j inverse[i, j] × w[j] for i < n, and the rest is
  // spoiled.
  sp::local_solve::LocalResult solve_local(std::span<double> w, std::span<double> out,
                                           bool allow_inner_parallel) const {
    if (w.size() < scratch_size() || out.size() < scratch_size())
      return std::unexpected(sp::LocalSolveError{"slices shorter than scratch_size", "mock"});
    const Mode m = mode ? static_cast<Mode>(mode->load()) : Mode::Solve;
    if (m == Mode::Fail) return std::unexpected(sp::LocalSolveError{"failed on demand", "mock"});
    if (m == Mode::Throw) common::fatal("mock solver threw");
    // inverse is read only on this path. A solver built with a null inverse may therefore be used
    // only where solve_local never runs in Solve mode.
    const double* a = inverse->data();
    auto row = [&](std::size_t i) {
      double s = 0.0;
      for (std::size_t j = 0; j < n; ++j) s = s + a[i * n + j] * w[j];
      out[i] = s;
    };
    // Rows run on the pool only when the solver opts in and the caller allows inner parallelism.
    // Each row writes only out[i], so rows need no locking.
    if (parallel_inside && allow_inner_parallel)
      pool::for_each_index(n, row);
    else
      for (std::size_t i = 0; i < n; ++i) row(i);
    // Everything past the solution is scratch: spoil it.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Entries of out past n and all of w become NaN, so a caller that reads scratch or reuses w
    // after the solve gets NaN in its result.
    for (std::size_t i = n; i < out.size(); ++i) out[i] = nan;
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = nan;
    return {};
  }
};

/// The inverse of a random well-conditioned SPD matrix of order n.
inline std::vector<double> random_spd_inverse(std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> b(n * n), a(n * n, 0.0);
  for (double& x : b) x = u(rng);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double s = i == j ? static_cast<double>(n) : 0.0;
      for (std::size_t k = 0; k < n; ++k) s += b[i * n + k] * b[j * n + k];
      a[i * n + j] = s;
    }
  // Gauss-Jordan on [a | I]; a is SPD, so no pivoting is needed.
  std::vector<double> inv(n * n, 0.0);
  // inv starts as the identity and receives the same row operations as a, ending as a⁻¹.
  for (std::size_t i = 0; i < n; ++i) inv[i * n + i] = 1.0;
  for (std::size_t c = 0; c < n; ++c) {
    // For each column, the pivot row is divided by its diagonal, then multiples of it are
    // subtracted from every other row, so column c becomes a unit column.
    const double p = a[c * n + c];
    for (std::size_t j = 0; j < n; ++j) {
      a[c * n + j] /= p;
      inv[c * n + j] /= p;
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r * n + c];
      for (std::size_t j = 0; j < n; ++j) {
        a[r * n + j] -= f * a[c * n + j];
        inv[r * n + j] -= f * inv[c * n + j];
      }
    }
  }
  return inv;
}

/// Overlapping blocks with explicit partition weights 1/√(holders) where a
/// DOF is shared and uniform weights where a block shares nothing.
struct Problem {
  std::size_t n_dofs = 0;
  std::vector<std::vector<std::uint32_t>> dofs;
  std::vector<std::vector<double>> weights;  // empty: uniform
  std::vector<std::shared_ptr<const std::vector<double>>> inverses;
  std::vector<std::shared_ptr<std::atomic<int>>> modes;

  Problem(std::vector<std::vector<std::uint32_t>> blocks, std::uint64_t seed)
      : dofs(std::move(blocks)) {
    // Counts how many blocks hold each DOF; n_dofs is one past the largest index, so DOFs no block
    // holds still count. A block with any shared DOF gets 1/√holders per index, and the rest stay
    // uniform. For example, a DOF held by two blocks gets 1/√2, applied on both transfers for 1/2
    // overall. Every mode starts at 0, Solve.
    std::mt19937_64 rng(seed);
    std::vector<std::size_t> holders;
    for (const auto& b : dofs)
      for (std::uint32_t g : b) {
        if (g >= holders.size()) holders.resize(g + 1, 0);
        holders[g]++;
      }
    n_dofs = holders.size();
    for (const auto& b : dofs) {
      bool shared = false;
      for (std::uint32_t g : b) shared = shared || holders[g] > 1;
      std::vector<double> w;
      if (shared)
        for (std::uint32_t g : b) w.push_back(1.0 / std::sqrt(static_cast<double>(holders[g])));
      weights.push_back(std::move(w));
      inverses.push_back(
          std::make_shared<const std::vector<double>>(random_spd_inverse(b.size(), rng)));
      modes.push_back(std::make_shared<std::atomic<int>>(0));
    }
  }

  /// Random blocks of 2 to max_size distinct DOFs over [0, n_dofs).
  static Problem random(std::size_t n_dofs, std::size_t n_blocks, std::size_t max_size,
                        std::uint64_t seed) {
    // std::set keeps the picks distinct and sorted, and the loop needs max_size ≤ n_dofs to
    // finish. seed + 1 seeds the inverses apart from the block choice.
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<std::size_t> size(2, max_size);
    std::uniform_int_distribution<std::uint32_t> dof(0, static_cast<std::uint32_t>(n_dofs - 1));
    std::vector<std::vector<std::uint32_t>> blocks;
    for (std::size_t i = 0; i < n_blocks; ++i) {
      std::set<std::uint32_t> picked;
      const std::size_t k = size(rng);
      while (picked.size() < k) picked.insert(dof(rng));
      blocks.emplace_back(picked.begin(), picked.end());
    }
    return Problem(std::move(blocks), seed + 1);
  }

  // Scratch beyond n_local (entry i adds i % 3 more, so sizes differ between blocks), whether
  // solvers loop in parallel, and inner_work for block 0 only.
  struct Options {
    std::size_t extra_scratch = 3;
    bool parallel_inside = false;
    std::size_t inner_work_of_first = 0;
  };

  // Entries share the inverse and mode pointers with the Problem, so storing to modes[i] changes
  // what entry i does. create must accept each entry.
  std::vector<sp::SubdomainEntry<MockSolver>> entries(Options o) const {
    std::vector<sp::SubdomainEntry<MockSolver>> out;
    for (std::size_t i = 0; i < dofs.size(); ++i) {
      sp::SubdomainCore core(dofs[i]);
      if (!weights[i].empty()) {
        EXPECT_TRUE(
            core.set_partition_weights(sp::PartitionWeights::Explicit{weights[i]}).has_value());
      }
      MockSolver s{dofs[i].size(), inverses[i], o.extra_scratch + i % 3,
                   i == 0 ? o.inner_work_of_first : 0, o.parallel_inside, modes[i]};
      auto e = sp::SubdomainEntry<MockSolver>::create(std::move(core), std::move(s));
      EXPECT_TRUE(e.has_value());
      out.push_back(std::move(*e));
    }
    return out;
  }

  std::vector<sp::SubdomainEntry<MockSolver>> entries() const { return entries(Options{}); }

  /// z = Σ_i R_iᵀ W_i A_i⁻¹ W_i R_i r, assembled as a dense matrix first.
  std::vector<double> reference(std::span<const double> r) const {
    // Adds w_p × inverse[p, q] × w_q into m[b[p], b[q]] for each block, then forms z = m r; this
    // costs n_dofs² doubles.
    std::vector<double> m(n_dofs * n_dofs, 0.0);
    for (std::size_t i = 0; i < dofs.size(); ++i) {
      const auto& b = dofs[i];
      const std::size_t n = b.size();
      for (std::size_t p = 0; p < n; ++p)
        for (std::size_t q = 0; q < n; ++q) {
          const double wp = weights[i].empty() ? 1.0 : weights[i][p];
          const double wq = weights[i].empty() ? 1.0 : weights[i][q];
          m[b[p] * n_dofs + b[q]] += wp * (*inverses[i])[p * n + q] * wq;
        }
    }
    std::vector<double> z(n_dofs, 0.0);
    for (std::size_t a = 0; a < n_dofs; ++a)
      for (std::size_t c = 0; c < n_dofs; ++c) z[a] += m[a * n_dofs + c] * r[c];
    return z;
  }
};

inline std::vector<double> random_vector(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = u(rng);
  return v;
}

/// Largest entry-wise difference relative to the largest reference entry.
inline double relative_error(std::span<const double> got, std::span<const double> want) {
  // Example: want {2, -4} and got {2.5, -4} give diff 0.5 and scale 4, so the result is 0.125. A
  // NaN in got makes the result NaN, which fails every < comparison.
  double diff = 0.0, scale = 0.0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double d = std::fabs(got[i] - want[i]);
    if (!(d <= diff)) diff = d;  // a NaN sticks
    scale = std::max(scale, std::fabs(want[i]));
  }
  return diff / scale;
}

}  // namespace schwarz_test
