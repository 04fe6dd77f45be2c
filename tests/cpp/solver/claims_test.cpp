// Convergence claims that the weighted residual alone cannot back: rows of
// light levels, and preconditioners built for other weights. A claim either
// holds against the dense least-squares answer or is not made.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>

#include "problems.hpp"
#include "quorin/solver.hpp"

namespace {

using namespace solver_test;
using quorin::LsmrOptions;
using quorin::PreconditionerParams;

// Three factors; every row of one level in five of factor 0 weighs `light`,
// the others 1 to 2.
Problem with_light_levels(std::uint64_t seed, double light) {
  std::mt19937_64 rng(seed);
  auto uniform = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  Problem p;
  p.n_factors = 3;
  p.n_obs = uniform(250, 400);
  const std::size_t levels[3] = {uniform(40, 70), uniform(15, 30), uniform(2, 5)};
  p.codes.resize(p.n_obs * 3);
  for (std::size_t f = 0; f < 3; ++f)
    for (std::size_t i = 0; i < p.n_obs; ++i)
      p.codes[f * p.n_obs + i] = static_cast<std::uint32_t>(uniform(0, levels[f] - 1));
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> heavy(1.0, 2.0);
  std::vector<double> w(p.n_obs);
  p.y.resize(p.n_obs);
  for (std::size_t i = 0; i < p.n_obs; ++i) {
    w[i] = p.codes[i] % 5 == 0 ? light : heavy(rng);
    p.y[i] = normal(rng) + 0.3 * (p.codes[i] % 7);
  }
  p.weights = std::move(w);
  return p;
}

std::vector<bool> weighted_rows(const Problem& p) {
  std::vector<bool> rows(p.n_obs);
  for (std::size_t i = 0; i < p.n_obs; ++i) rows[i] = (*p.weights)[i] > 0.0;
  return rows;
}

TEST(Claims, LightLevelRowsAreWithinTheTargetOrTheClaimIsWithdrawn) {
  const std::pair<const char*, quorin::PreconditionerInput> configs[] = {
      {"off", PreconditionerParams::off()},
      {"diagonal", PreconditionerParams::diagonal()},
      {"additive", {}},
  };
  int checked = 0;
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    for (const double light : {1e-2, 1e-6}) {
      const Problem p = with_light_levels(seed, light);
      const std::vector<double> reference = dense_demeaned(p);
      for (const auto& [name, config] : configs) {
        const std::string where =
            "seed " + std::to_string(seed) + " light " + std::to_string(light) + " " + name;
        const auto solver = p.solver(config);
        const LsmrOptions options{.local_size = {}, .tol = 1e-8, .maxiter = 3000};
        const auto r = solver.solve(p.y, options);
        ASSERT_TRUE(r) << where << ": " << r.error().to_string();
        const double gap = relative_gap(r->demeaned, reference, p.y, weighted_rows(p));
        // Row weights at most 1e3 apart leave the rows unchecked and never
        // warn; beyond, an answer off by more than 1e-3 never comes without
        // a warning, and the warning's figure is at least the error.
        const bool warned = r->warning.has_value();
        if (light >= 1e-3) {
          EXPECT_FALSE(warned) << where;
          continue;
        }
        ++checked;
        if (gap > 1e-3) {
          EXPECT_TRUE(warned) << where << " gap " << gap;
        }
        if (warned) {
          EXPECT_GE(r->warning->error, gap) << where;
        }
        if (r->converged && !warned) {
          EXPECT_LE(gap, 1e-3) << where << " gap " << gap;
        }
      }
    }
  }
  EXPECT_GT(checked, 0);
}

// Weights six decades apart: a converged answer's rows are held to their
// target, 1e5 tol. (Where the additive preconditioner's parallel sums round
// differently from run to run, seed 4's answer with the default stops after
// 41 to 44 iterations, its residual 2e-9 to 7e-9 and its rows off by 1e-9 to
// 1e-4: each meets the tolerance, and the verdict holds its rows to their
// target, not to 1e3 tol.)
TEST(Claims, PrebuiltForOtherWeightsClaimsOnlyWhatHoldsWithoutIt) {
  constexpr double tol = 1e-8;
  int converged = 0;
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    Problem build = random_problem(seed + 100, true);
    if (build.n_factors < 2) continue;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> log_w(-3.0, 3.0);
    for (double& w : *build.weights) w = std::pow(10.0, log_w(rng));
    Problem solve = build;
    for (double& w : *solve.weights) w = std::pow(10.0, log_w(rng));
    const std::vector<double> reference = dense_demeaned(solve);
    for (const quorin::PreconditionerInput config :
         {quorin::PreconditionerInput{}, quorin::PreconditionerInput{PreconditionerParams::diagonal()}}) {
      const auto built = build.solver(config);
      const auto reused = solve.solver(*built.preconditioner());
      const auto r = reused.solve(solve.y, {.local_size = {}, .tol = tol, .maxiter = 2000});
      ASSERT_TRUE(r) << seed;
      if (!r->converged) continue;
      ++converged;
      EXPECT_LT(relative_gap(r->demeaned, reference, solve.y, weighted_rows(solve)),
                quorin::solver::row_target(tol))
          << "seed " << seed;
    }
  }
  EXPECT_GT(converged, 0);
}

}  // namespace
