// The demeaned response against an exact dense least-squares solution, for
// the plain and the preconditioned iteration, and its invariance under a
// common scaling of the weights.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "problems.hpp"
#include "quorin/solver.hpp"

namespace {

using namespace solver_test;
using quorin::LsmrOptions;
using quorin::PreconditionerParams;

constexpr double kTight = 1e-13;

LsmrOptions tight(std::optional<std::size_t> local_size = std::nullopt) {
  return LsmrOptions{.local_size = local_size, .tol = kTight, .maxiter = 5000};
}

// Rows whose fitted value is fixed by the data: every row with a positive
// weight. (Rows of weight 0 are fixed only for the minimum-norm x.)
std::vector<bool> weighted_rows(const Problem& p) {
  std::vector<bool> rows(p.n_obs, true);
  if (p.weights)
    for (std::size_t i = 0; i < p.n_obs; ++i) rows[i] = (*p.weights)[i] > 0.0;
  return rows;
}

TEST(DenseReference, OneFactorIsTheWeightedGroupMean) {
  Problem p;
  p.n_obs = 5;
  p.n_factors = 1;
  p.codes = {0, 2, 0, 2, 2};  // level 1 unused
  p.weights = std::vector<double>{1, 3, 3, 0, 1};
  p.y = {1, 2, 5, 7, 6};
  const auto d = dense_demeaned(p);
  const std::vector<double> expected{1 - 4.0, 2 - 3.0, 5 - 4.0, 7 - 3.0, 6 - 3.0};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(d[i], expected[i], 1e-12) << i;
}

struct Variant {
  const char* name;
  std::optional<std::size_t> local_size;
  int preconditioner;  // 0 none, 1 Jacobi by configuration, 2 random positive diagonal
};

class MatchesDenseReference : public ::testing::TestWithParam<Variant> {};

TEST_P(MatchesDenseReference, OnRandomProblems) {
  const Variant v = GetParam();
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    for (bool weighted : {false, true}) {
      const Problem p = random_problem(seed, weighted);
      const auto design = p.design();
      quorin::PreconditionerInput input = PreconditionerParams::off();
      if (v.preconditioner == 1) input = PreconditionerParams::diagonal();
      if (v.preconditioner == 2)
        input = quorin::Preconditioner(
            quorin::DiagonalPreconditioner(random_diagonal(design.n_dofs, seed).d));
      const auto solver = p.solver(input);
      ASSERT_EQ(solver.preconditioner().has_value(), v.preconditioner != 0);
      const auto r = solver.solve(p.y, tight(v.local_size));
      ASSERT_TRUE(r) << r.error().to_string();
      const auto ref = dense_demeaned(p);
      // The plain iteration keeps x in the range of Aᵀ, so it finds the
      // minimum-norm x and every row agrees; a preconditioned x differs by a
      // null-space part that shows only in rows of weight 0.
      const auto rows = v.preconditioner == 0 ? std::vector<bool>{} : weighted_rows(p);
      EXPECT_LE(relative_gap(r->demeaned, ref, p.y, rows), 1e-8)
          << "seed " << seed << " weighted " << weighted << " factors " << p.n_factors;
      EXPECT_LE(r->residual, 1e-9) << "seed " << seed;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, MatchesDenseReference,
    ::testing::Values(Variant{"lsmr", std::nullopt, 0}, Variant{"lsmr_window", 3, 0},
                      Variant{"mlsmr_jacobi", std::nullopt, 1},
                      Variant{"mlsmr_diagonal", std::nullopt, 2},
                      Variant{"mlsmr_diagonal_window", 4, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The preconditioned loop is generic over M: a plain diagonal operator type
// gives the reference answer through run_mlsmr directly.
TEST(MatchesDenseReferenceGeneric, MlsmrWithAnyDiagonalOperator) {
  for (std::uint64_t seed = 100; seed < 120; ++seed) {
    const Problem p = random_problem(seed, true);
    const auto design = p.design();
    const quorin::operators::DesignOperator<quorin::ArrayStore> a(design, *p.weights);
    std::vector<double> b(p.n_obs);
    for (std::size_t i = 0; i < p.n_obs; ++i) b[i] = p.y[i] * std::sqrt((*p.weights)[i]);
    for (std::optional<std::size_t> window : {std::optional<std::size_t>{}, std::optional<std::size_t>{2}}) {
      const auto out = quorin::solver::run_mlsmr(a, random_diagonal(design.n_dofs, seed), b,
                                                 tight(window));
      ASSERT_TRUE(out);
      std::vector<double> fitted(p.n_obs);
      quorin::operators::gather_apply(design, std::span<const double>(out->x),
                                      std::span<double>(fitted), std::nullopt);
      std::vector<double> d(p.n_obs);
      for (std::size_t i = 0; i < p.n_obs; ++i) d[i] = p.y[i] - fitted[i];
      EXPECT_LE(relative_gap(d, dense_demeaned(p), p.y, weighted_rows(p)), 1e-8) << seed;
    }
  }
}

// Multiplying every weight by a common factor changes nothing in the
// weighted least-squares problem; the iteration must not notice either. The
// iterates are sensitive to rounding near convergence, so "the same" means:
// within the tolerance's reach (1e-7 at tol 1e-8, 1e-10 at tol 1e-12).
TEST(WeightScaling, SameDemeanedForEveryPowerOfTen) {
  const LsmrOptions standard{};
  const LsmrOptions fine{.local_size = std::nullopt, .tol = 1e-12, .maxiter = 1000};
  for (std::uint64_t seed : {3u, 7u, 11u, 19u, 23u}) {
    const Problem base = random_problem(seed, true);
    const auto ref = dense_demeaned(base);
    const auto rows = weighted_rows(base);
    for (int variant = 0; variant < 2; ++variant) {
      const quorin::PreconditionerInput input =
          variant == 0 ? PreconditionerParams::off() : PreconditionerParams::diagonal();
      const auto solver0 = base.solver(input);
      const auto standard0 = solver0.solve(base.y, standard);
      const auto fine0 = solver0.solve(base.y, fine);
      ASSERT_TRUE(standard0 && fine0);
      for (int k = -30; k <= 30; ++k) {
        Problem p = base;
        for (double& w : *p.weights) w *= std::pow(10.0, k);
        const auto solver = p.solver(input);
        const auto s = solver.solve(p.y, standard);
        const auto f = solver.solve(p.y, fine);
        ASSERT_TRUE(s && f);
        const std::string where = "seed " + std::to_string(seed) + " variant " +
                                  std::to_string(variant) + " weights x 1e" + std::to_string(k);
        EXPECT_TRUE(s->converged && f->converged) << where;
        EXPECT_LE(relative_gap(s->demeaned, standard0->demeaned, p.y), 1e-7) << where;
        EXPECT_LE(relative_gap(f->demeaned, fine0->demeaned, p.y), 1e-10) << where;
        if (k == -18 || k == 18) {
          EXPECT_LE(relative_gap(f->demeaned, ref, p.y, variant == 0 ? std::vector<bool>{} : rows),
                    1e-8)
              << where;
        }
      }
    }
  }
}

}  // namespace
