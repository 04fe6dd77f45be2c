// Problems for the preconditioner assembly tests, built on the solver tests'
// problems and dense reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "quorin/operator/schwarz.hpp"
#include "solver/problems.hpp"

namespace assembly_test {

using solver_test::Problem;
using Additive = quorin::operators::schwarz::AdditivePreconditioner;
using quorin::operators::schwarz::LocalSolverParams;

/// A random problem of 2 to 4 factors (unused codes, and with weights some
/// zeros, so that some levels may carry weight 0 only).
inline Problem random_multi_factor_problem(std::uint64_t seed, bool weighted) {
  Problem p = solver_test::random_problem(seed, weighted);
  for (std::uint64_t s = seed + 1000; p.n_factors < 2; s += 1000)
    p = solver_test::random_problem(s, weighted);
  return p;
}

/// n_obs observations over factors of the given level counts; codes drawn at
/// random with a bias tying every factor to the first one, positive weights.
inline Problem correlated_problem(std::size_t n_obs, const std::vector<std::size_t>& levels,
                                  std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Problem p;
  p.n_obs = n_obs;
  p.n_factors = levels.size();
  p.codes.resize(n_obs * levels.size());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (std::size_t i = 0; i < n_obs; ++i) {
    const double u = unit(rng);
    for (std::size_t f = 0; f < levels.size(); ++f) {
      const double v = unit(rng) < 0.7 ? u : unit(rng);
      p.codes[f * n_obs + i] = static_cast<std::uint32_t>(v * static_cast<double>(levels[f]));
    }
  }
  std::normal_distribution<double> normal(0.0, 1.0);
  p.y.resize(n_obs);
  std::vector<double> effect(levels.size() * 4096);
  for (double& e : effect) e = normal(rng);
  for (std::size_t i = 0; i < n_obs; ++i) {
    double v = normal(rng);
    for (std::size_t f = 0; f < levels.size(); ++f) v += effect[f * 4096 + p.codes[f * n_obs + i] % 4096];
    p.y[i] = v;
  }
  std::vector<double> w(n_obs);
  std::uniform_real_distribution<double> pos(0.5, 2.0);
  for (double& v : w) v = pos(rng);
  p.weights = std::move(w);
  return p;
}

}  // namespace assembly_test
