// Tolerances below the attainable accuracy: the iteration stops at the
// rounding floor with an accurate x instead of running on into the divergence
// that lost orthogonality brings, and a convergence claim the returned x does
// not bear is not reported.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <utility>

#include "problems.hpp"
#include "quorin/solver.hpp"
#include "quorin/solver/verdict.hpp"

namespace {

using namespace solver_test;
using quorin::LsmrOptions;
using quorin::PreconditionerParams;
using quorin::solver::LsmrExit;

// Panels of a few hundred rows whose weights are 1 and 1e-8 on random
// halves of the rows: the preconditioned problem is well conditioned, so the
// iteration reaches the rounding floor within a few dozen iterations.
Problem light_and_heavy(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto uniform = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  Problem p;
  p.n_factors = uniform(2, 3);
  p.n_obs = uniform(150, 400);
  const std::size_t levels[3] = {p.n_obs / uniform(3, 6), p.n_obs / uniform(6, 12), uniform(2, 6)};
  p.codes.resize(p.n_obs * p.n_factors);
  for (std::size_t f = 0; f < p.n_factors; ++f)
    for (std::size_t i = 0; i < p.n_obs; ++i)
      p.codes[f * p.n_obs + i] = static_cast<std::uint32_t>(uniform(0, levels[f] - 1));
  std::normal_distribution<double> normal(0.0, 1.0);
  p.y.resize(p.n_obs);
  for (std::size_t i = 0; i < p.n_obs; ++i) p.y[i] = normal(rng) + p.codes[i] % 3;
  std::vector<double> w(p.n_obs);
  for (double& v : w) v = uniform(0, 1) == 0 ? 1e-8 : 1.0;
  p.weights = std::move(w);
  return p;
}

std::vector<bool> heavy_rows(const Problem& p) {
  std::vector<bool> rows(p.n_obs);
  for (std::size_t i = 0; i < p.n_obs; ++i) rows[i] = (*p.weights)[i] == 1.0;
  return rows;
}

// What the solver reports for x: the relative residual of the normal
// equations, with r and Aᵀr.
struct Check {
  std::vector<double> r, h;
  double residual = 0.0;
};

Check check_at(const quorin::operators::DesignOperator<quorin::ArrayStore>& a,
               const quorin::Design<quorin::ArrayStore>& design, std::span<const double> b,
               const Problem& p, const std::vector<double>& x) {
  Check c;
  std::vector<double> fitted(p.n_obs);
  quorin::operators::gather_apply(design, std::span<const double>(x), std::span<double>(fitted),
                                  std::nullopt);
  c.r.resize(p.n_obs);
  for (std::size_t i = 0; i < p.n_obs; ++i)
    c.r[i] = std::sqrt((*p.weights)[i]) * (p.y[i] - fitted[i]);
  std::vector<double> g(design.n_dofs);
  c.h.resize(design.n_dofs);
  EXPECT_TRUE(a.apply_adjoint(b, g));
  EXPECT_TRUE(a.apply_adjoint(c.r, c.h));
  c.residual = quorin::solver::norm2(c.h) / quorin::solver::norm2(g);
  return c;
}

TEST(Floor, ToleranceZeroStopsAtTheAttainableAnswer) {
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    const Problem p = light_and_heavy(seed);
    const std::vector<double> reference = dense_demeaned(p);
    const std::pair<const char*, quorin::PreconditionerInput> configs[] = {
        {"plain", PreconditionerParams::off()},
        {"jacobi", PreconditionerParams::diagonal()},
        {"additive", {}},
    };
    for (const auto& [name, config] : configs) {
      const std::string where = "seed " + std::to_string(seed) + " " + name;
      const auto solver = p.solver(config);
      const auto r = solver.solve(p.y, {.local_size = {}, .tol = 0.0, .maxiter = 3000});
      ASSERT_TRUE(r) << where << ": " << r.error().to_string();
      EXPECT_LT(r->iterations, 3000u) << where;
      // Light rows: the best iterate is the one whose worse of the rows'
      // estimated error and the residual is smallest.
      EXPECT_LT(r->residual, 1e-9) << where;
      // The dense reference itself is good to about 1e-8 here.
      EXPECT_LT(relative_gap(r->demeaned, reference, p.y, heavy_rows(p)), 1e-7) << where;
    }
  }
}

// Below the attainable accuracy the loop ends at the floor with the best
// iterate it measured, never worse than what a reachable tolerance gives;
// and the tolerance test in true values rejects an x off by far more than
// the tolerance.
TEST(Floor, UnreachableTolerancesEndAtTheBestIterateAndFalseClaimsAreRejected) {
  int floors = 0;
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    const Problem p = light_and_heavy(seed);
    const auto design = p.design();
    const quorin::operators::DesignOperator<quorin::ArrayStore> a(
        design, std::span<const double>(*p.weights));
    std::vector<double> b(p.n_obs);
    for (std::size_t i = 0; i < p.n_obs; ++i) b[i] = p.y[i] * std::sqrt((*p.weights)[i]);
    const auto solver = p.solver();  // the additive default
    const auto& pre = *solver.preconditioner();
    const double bound = quorin::solver::norm_bound(
        quorin::solver::level_weight_sums(design, std::span<const double>(*p.weights)),
        design.factors.size());
    const auto reachable =
        quorin::solver::run_mlsmr(a, pre, b, {.local_size = {}, .tol = 1e-12, .maxiter = 1000});
    ASSERT_TRUE(reachable);
    const double reachable_residual = check_at(a, design, b, p, reachable->x).residual;
    for (const double tol : {1e-15, 1e-16, 0.0}) {
      const std::string where = "seed " + std::to_string(seed) + " tol " + std::to_string(tol);
      const auto out =
          quorin::solver::run_mlsmr(a, pre, b, {.local_size = {}, .tol = tol, .maxiter = 1000});
      ASSERT_TRUE(out) << where;
      EXPECT_LT(out->iterations, 1000u) << where;
      if (out->exit == LsmrExit::Floor) ++floors;
      const Check c = check_at(a, design, b, p, out->x);
      EXPECT_LT(c.residual, std::max(1e-13, 10.0 * reachable_residual)) << where;
      // The tolerance test in true values passes the floor's x at 1e-12;
      // moved off by 1e-6 it fails.
      const auto tolerance_met_at = [&](std::span<const double> x) {
        quorin::solver::Residuals res(a, pre, b);
        const auto t = res.measure(x);
        EXPECT_TRUE(t) << where;
        quorin::solver::SolveScale scale;
        scale.norm_b = quorin::solver::norm2(b);
        std::vector<double> atb(design.n_dofs);
        EXPECT_TRUE(a.apply_adjoint(b, atb)) << where;
        scale.norm_atb = quorin::solver::norm2(atb);
        scale.norm_a = out->scale.norm_a;
        scale.norm_l = out->scale.norm_l;
        scale.norm_a_bound = bound;
        scale.norm_x = quorin::solver::norm2(x);
        return quorin::solver::tolerance_met(*t, scale, 1e-12);
      };
      EXPECT_TRUE(tolerance_met_at(out->x)) << where;
      std::vector<double> off = out->x;
      for (std::size_t j = 0; j < off.size(); j += 3) off[j] += 1e-6;
      EXPECT_FALSE(tolerance_met_at(off)) << where;
    }
  }
  EXPECT_GT(floors, 0);
}

// A judge that prefers the smallest x, weighing rows or not.
struct SmallestX {
  bool rows = false;
  static constexpr bool active() noexcept { return true; }
  bool weighs_rows() const noexcept { return rows; }
  static constexpr bool wants_decade() noexcept { return false; }
  static constexpr void decade(std::span<const double>, double) noexcept {}
  template <class Res>
  std::expected<quorin::solver::detail::Assessment, quorin::solver::SolveError> assess(
      std::span<const double> x, const quorin::solver::TrueResidual&, const Res&,
      const quorin::solver::IterationScale&, bool, bool) const {
    double s = 0.0;
    for (const double v : x) s = s + v * v;
    return quorin::solver::detail::Assessment{true, s};
  }
};

// An answer cut short, at the floor or at the limit, is the best measured
// iterate by the judge's score, and where the judge weighs rows x = 0
// competes too: no answer is returned that it scores worse than the
// response itself.
TEST(Floor, AnAnswerCutShortCompetesWithZeroWhereRowsAreWeighed) {
  const Problem p = light_and_heavy(3);
  const auto design = p.design();
  const quorin::operators::DesignOperator<quorin::ArrayStore> a(
      design, std::span<const double>(*p.weights));
  std::vector<double> b(p.n_obs);
  for (std::size_t i = 0; i < p.n_obs; ++i) b[i] = p.y[i] * std::sqrt((*p.weights)[i]);
  const auto solver = p.solver();
  const auto& pre = *solver.preconditioner();
  const auto is_zero = [](const std::vector<double>& x) {
    for (const double v : x)
      if (v != 0.0) return false;
    return true;
  };
  for (const std::size_t maxiter : {std::size_t{3}, std::size_t{1000}}) {
    for (const bool rows : {false, true}) {
      const std::string where = "maxiter " + std::to_string(maxiter) + (rows ? " rows" : "");
      const auto out = quorin::solver::run_mlsmr(
          a, pre, b, {.local_size = {}, .tol = 0.0, .maxiter = maxiter}, SmallestX{rows});
      ASSERT_TRUE(out) << where;
      EXPECT_EQ(out->exit, maxiter == 3 ? LsmrExit::Limit : LsmrExit::Floor) << where;
      EXPECT_EQ(is_zero(out->x), rows) << where;
    }
  }
}

}  // namespace
