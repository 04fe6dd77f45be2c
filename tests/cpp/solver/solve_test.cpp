// Single solves: every way the iteration ends, the errors, the final stage
// (demeaned response, residual, times) and the store independence.
#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "problems.hpp"
#include "quorin/solver.hpp"

namespace {

using namespace solver_test;
using quorin::LsmrOptions;
using quorin::PreconditionerParams;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

Problem one_factor(std::vector<std::uint32_t> codes, std::vector<double> y,
                   std::optional<std::vector<double>> weights = std::nullopt) {
  Problem p;
  p.n_obs = codes.size();
  p.n_factors = 1;
  p.codes = std::move(codes);
  p.y = std::move(y);
  p.weights = std::move(weights);
  return p;
}

// Two crossed factors, 12 observations; y is consistent (y = D x) when
// `consistent`, otherwise it carries a residual.
Problem two_factors(bool consistent) {
  Problem p;
  p.n_obs = 12;
  p.n_factors = 2;
  p.codes = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2,   // factor 0
             0, 0, 1, 1, 2, 2, 3, 3, 0, 1, 2, 3};  // factor 1
  p.y.resize(12);
  for (std::size_t i = 0; i < 12; ++i)
    p.y[i] = 1.5 * p.codes[i] - 2.0 * p.codes[12 + i] + (consistent ? 0.0 : std::sin(7.0 * i));
  return p;
}

struct ExitCase {
  const char* name;
  Problem problem;
  LsmrOptions options;
  bool converged;
  std::size_t iterations;  // 0 in the early exits; kAtLeastOne inside the loop
  bool x_zero;
};
constexpr std::size_t kAtLeastOne = static_cast<std::size_t>(-1);
constexpr std::size_t kBeforeLimit = static_cast<std::size_t>(-2);  // 1 ≤ it < maxiter

std::vector<ExitCase> exit_cases() {
  std::vector<ExitCase> c;
  // Entry: the sum of squares of b is exactly 0.
  c.push_back({"zero_response", one_factor({0, 1, 1}, {0, 0, -0.0}), {}, true, 0, true});
  c.push_back({"all_weights_zero", one_factor({0, 1, 1}, {3, 4, 5}, std::vector<double>{0, 0, 0}),
               {}, true, 0, true});
  // Entry: the first α is exactly 0 (Aᵀb = 0).
  c.push_back({"first_alpha_zero", one_factor({0, 0}, {1, -1}), {}, true, 0, true});
  // Entry: no iteration allowed.
  c.push_back({"maxiter_zero", two_factors(false), {.local_size = {}, .tol = 1e-8, .maxiter = 0},
               false, 0, true});
  // LsmrExit::Residual: a consistent system drives the residual estimate to ~0.
  c.push_back({"consistent", two_factors(true), {}, true, kAtLeastOne, false});
  // LsmrExit::NormalEquations: an inconsistent system converges on the normal
  // equations.
  c.push_back({"inconsistent", two_factors(false), {}, true, kAtLeastOne, false});
  // LsmrExit::Limit: maxiter comes first.
  c.push_back({"limit", two_factors(false), {.local_size = {}, .tol = 1e-8, .maxiter = 2}, false,
               2, false});
  // tol 0: the iteration stops at the rounding floor, well before the
  // limit, and an x that meets the test at its rounding floor is converged.
  c.push_back({"tol_zero", two_factors(false), {.local_size = {}, .tol = 0.0, .maxiter = 40},
               true, kBeforeLimit, false});
  return c;
}

class Exits : public ::testing::TestWithParam<bool> {};  // param: preconditioned

TEST_P(Exits, EveryWayTheIterationEnds) {
  const bool preconditioned = GetParam();
  for (const ExitCase& c : exit_cases()) {
    const auto solver = c.problem.solver(preconditioned ? PreconditionerParams::diagonal()
                                                        : PreconditionerParams::off());
    ASSERT_EQ(solver.preconditioner().has_value(), preconditioned);
    const auto r = solver.solve(c.problem.y, c.options);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->converged, c.converged) << c.name;
    if (c.iterations == kAtLeastOne) {
      EXPECT_GE(r->iterations, 1u) << c.name;
    } else if (c.iterations == kBeforeLimit) {
      EXPECT_GE(r->iterations, 1u) << c.name;
      EXPECT_LT(r->iterations, c.options.maxiter) << c.name;
    } else
      EXPECT_EQ(r->iterations, c.iterations) << c.name;
    ASSERT_EQ(r->x.size(), solver.n_dofs());
    bool all_zero = true;
    for (double v : r->x) all_zero = all_zero && v == 0.0;
    EXPECT_EQ(all_zero, c.x_zero) << c.name;
    if (c.x_zero) {
      EXPECT_TRUE(std::ranges::equal(r->demeaned, c.problem.y)) << c.name;
    }
    EXPECT_GE(r->time_setup, 0.0);
    EXPECT_GE(r->time_solve, 0.0);
    EXPECT_GE(r->time_total, r->time_setup + r->time_solve) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndPreconditioned, Exits, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "mlsmr" : "lsmr"; });

TEST(Exits, EarlyExitsReportAZeroResidual) {
  // b = 0 (weights all 0): g = 0, so the residual is 0 / 1e-15.
  const Problem p = one_factor({0, 1, 1}, {3, 4, 5}, std::vector<double>{0, 0, 0});
  const auto r = p.solver(PreconditionerParams::off()).solve(p.y, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->residual, 0.0);
}

TEST(Exits, DesignWithoutFactors) {
  Problem p;
  p.n_obs = 3;
  p.n_factors = 0;
  p.y = {1, 2, 3};
  const auto solver = p.solver();
  EXPECT_FALSE(solver.preconditioner());
  const auto r = solver.solve(p.y, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->x.empty());
  EXPECT_TRUE(r->converged);
  EXPECT_EQ(r->iterations, 0u);
  EXPECT_TRUE(std::ranges::equal(r->demeaned, p.y));
  EXPECT_EQ(r->residual, 0.0);
  EXPECT_TRUE(std::signbit(r->residual));  // -0.0 / 1e-15
}

// The residual, normal-equation and exhausted-space rules of the loop on
// hand-made scalars, in the order the loop tries them.
TEST(Exits, StoppingTestsInOrder) {
  using quorin::solver::LsmrExit;
  using quorin::solver::detail::Tail;
  const std::vector<double> v{1.0};
  {
    // β = 0: betadd becomes 0, the residual rule holds even for tol 0.
    Tail t(1.0, 1.0, 1.0, v, 1.0, 0.0);
    EXPECT_EQ(t.step(1.0, 1.0, 0.0, 0.0, v), LsmrExit::Residual);
  }
  {
    // α = 0, residual estimate well above tol·‖b‖: zetabar becomes 0, the
    // normal-equation rule.
    Tail t(1.0, 1.0, 1.0, v, 1.0, 1e-8);
    EXPECT_EQ(t.step(0.0, 0.0, 1.0, 1.0, v), LsmrExit::NormalEquations);
  }
  {
    // α = 0 where the normal-equation rule cannot decide (0 / a denominator
    // that underflows to 0): the exhausted space ends the iteration.
    const double tiny = std::ldexp(1.0, -600);
    Tail t(tiny, tiny * tiny, tiny, v, 1.0, 0.0);
    EXPECT_EQ(t.step(0.0, 0.0, tiny, 0.0, v), LsmrExit::Exhausted);
  }
  {
    Tail t(1.0, 1.0, 1.0, v, 1.0, 1e-8);
    EXPECT_EQ(t.step(0.5, 0.25, 0.5, 0.25, v), std::nullopt);
  }
  {
    // The running norm estimate starts from the given α² (the value whose
    // square root is α), not from α·α: a large α² decides the normal-equation
    // rule here.
    Tail t(1.0, 1e20, 1.0, v, 1.0, 1e-8);
    EXPECT_EQ(t.step(0.5, 0.25, 0.5, 0.25, v), LsmrExit::NormalEquations);
  }
}

struct ErrorCase {
  const char* name;
  Problem problem;
  std::vector<double> y;
  LsmrOptions options;
  std::string text;
};

// The smallest eigenvalue of BₖᵀBₖ for small bidiagonals with known
// spectra, and the floor below which rank-deficient directions are not
// taken for slow ones.
TEST(Ritz, SmallestEigenvalueOfTheBidiagonal) {
  struct Case {
    const char* name;
    std::vector<double> alpha, beta;
    double expected;
  };
  const Case cases[] = {
      {"one column", {3.0}, {4.0}, 25.0},
      // BᵀB = [[2, 1], [1, 2]]: eigenvalues 1 and 3.
      {"two columns", {1.0, 1.0}, {1.0, 1.0}, 1.0},
      // BᵀB = diag(4, 1e-8, 9): the small one is found.
      {"small middle", {2.0, 1e-4, 3.0}, {0.0, 0.0, 0.0}, 1e-8},
      // A direction at rounding level counts as the floor.
      {"rank deficient", {1.0, 1e-12}, {0.0, 0.0}, quorin::solver::kRitzFloor},
      {"empty", {}, {}, 0.0},
      // The same spectrum at the ends of the double range: the search is
      // scale-free and ends (its squares once underflowed to 0 and it spun).
      {"two columns at 2^-500", {0x1p-500, 0x1p-500}, {0x1p-500, 0x1p-500}, 0x1p-1000},
      {"two columns at 2^500", {0x1p500, 0x1p500}, {0x1p500, 0x1p500}, 0x1p1000},
      {"small middle at 2^-510", {0x1p-509, 0x1p-523, 0x1.8p-509}, {0.0, 0.0, 0.0}, 0x1p-1046},
      {"below the range", {0x1p-600, 0x1p-600}, {0x1p-600, 0x1p-600}, 0.0},
  };
  for (const Case& c : cases) {
    const double got = quorin::solver::smallest_ritz_value(c.alpha, c.beta);
    EXPECT_NEAR(got, c.expected, 2e-3 * c.expected) << c.name;
  }
}

TEST(SolveErrors, ReportTheFirstFailingCheck) {
  const Problem p = two_factors(false);
  Problem heavy = p;
  heavy.weights = std::vector<double>(12, 3.0);
  std::vector<double> with_inf = p.y;
  with_inf[3] = -kInf;
  std::vector<double> with_nan = p.y;
  with_nan[1] = kNaN;
  const std::vector<ErrorCase> cases{
      {"length", p, std::vector<double>(11, 1.0), {.local_size = {}, .tol = -1.0, .maxiter = 10},
       "invalid solver input at Solver::solve: response vector length (11) does not match "
       "number of observations (12)"},
      {"tolerance", p, p.y, {.local_size = {}, .tol = -1.0, .maxiter = 10},
       "invalid solver input at lsmr: tolerance must be finite and nonnegative, got -1"},
      {"tolerance_nan", p, p.y, {.local_size = {}, .tol = kNaN, .maxiter = 10},
       "invalid solver input at lsmr: tolerance must be finite and nonnegative, got NaN"},
      {"nan_response", p, with_nan, {},
       "invalid solver input at lsmr: rhs entry 1 must be finite, got NaN"},
      {"infinite_weighted_response", heavy, with_inf, {},
       "invalid solver input at lsmr: rhs entry 3 must be finite, got -inf"},
  };
  for (bool preconditioned : {false, true}) {
    for (const ErrorCase& c : cases) {
      const auto solver = c.problem.solver(preconditioned ? PreconditionerParams::diagonal()
                                                          : PreconditionerParams::off());
      const auto r = solver.solve(c.y, c.options);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.text) << c.name;
    }
  }
}

TEST(SolveErrors, PreconditionerShapeIsCheckedBeforeTheIteration) {
  const Problem p = two_factors(false);
  const auto design = p.design();
  const quorin::operators::DesignOperator<quorin::ArrayStore> a(design, std::nullopt);
  const auto r = quorin::solver::run_mlsmr(a, random_diagonal(3, 1), p.y, LsmrOptions{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid solver input at lsmr: preconditioner shape 3x3 must match operator column "
            "count 7");
}

TEST(SolveErrors, NegativePreconditionerFailsAtStartAndInsideTheLoop) {
  const Problem p = two_factors(false);
  const std::string text =
      "invalid solver input at mlsmr: preconditioner not positive definite (⟨v, Mv⟩ < 0)";
  // A solver refuses such a preconditioner when made; the iteration given it
  // directly checks for itself.
  const auto refused = quorin::Solver<quorin::ArrayStore>::create(
      p.store(), std::nullopt,
      quorin::Preconditioner(quorin::DiagonalPreconditioner(std::vector<double>(7, -1.0))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant_number(), 9u);
  const auto design = p.design();
  const quorin::operators::DesignOperator<quorin::ArrayStore> a(design, std::nullopt);
  // Every entry negative: ⟨p, M p⟩ < 0 at the start.
  const auto r1 = quorin::solver::run_mlsmr(a, TestDiagonal{std::vector<double>(7, -1.0)}, p.y,
                                            LsmrOptions{});
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().to_string(), text);
  // One strongly negative entry at a level where Aᵀy is 0 (factor 1, level 3:
  // rows 6, 7, 11): the start passes, a later iteration fails.
  Problem q = p;
  q.y[11] = -(q.y[6] + q.y[7]);
  std::vector<double> d(7, 1.0);
  d[6] = -1e3;
  const auto r2 = quorin::solver::run_mlsmr(a, TestDiagonal{d}, q.y,
                                            LsmrOptions{.local_size = {}, .tol = 0.0, .maxiter = 50});
  std::vector<double> g(7);
  ASSERT_TRUE(a.apply_adjoint(q.y, g));
  double pi0 = 0.0;
  for (std::size_t i = 0; i < 7; ++i) pi0 += d[i] * g[i] * g[i];
  ASSERT_GT(pi0, 0.0);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().to_string(), text);
}

// A windowed preconditioned solve that exhausts its Krylov space (one factor,
// window larger than the level count) ends converged, not with the
// positive-definiteness error that rounding after reorthogonalization would
// otherwise raise.
TEST(Window, ExhaustedSpaceWithTwoStoresConverges) {
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    Problem p = random_problem(seed, seed % 2 == 0);
    p.n_factors = 1;
    p.codes.resize(p.n_obs);
    const auto design = p.design();
    const auto solver = p.solver(quorin::Preconditioner(
        quorin::DiagonalPreconditioner(random_diagonal(design.n_dofs, seed).d)));
    for (std::size_t window : {design.n_dofs, design.n_dofs + 5}) {
      const auto r = solver.solve(p.y, {.local_size = window, .tol = 1e-8, .maxiter = 100});
      ASSERT_TRUE(r) << "seed " << seed << ": " << r.error().to_string();
      EXPECT_TRUE(r->converged) << seed;
      EXPECT_LE(r->iterations, design.n_dofs) << seed;
    }
  }
}

TEST(Window, AbsentAndZeroAreTheSame) {
  const Problem p = random_problem(5, true);
  for (bool preconditioned : {false, true}) {
    const auto solver =
        p.solver(preconditioned ? PreconditionerParams::diagonal() : PreconditionerParams::off());
    const auto a = solver.solve(p.y, {.local_size = std::nullopt, .tol = 1e-10, .maxiter = 100});
    const auto b = solver.solve(p.y, {.local_size = 0, .tol = 1e-10, .maxiter = 100});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->x, b->x);
    EXPECT_EQ(a->iterations, b->iterations);
  }
}

// The final stage: demeaned = y - D x unweighted, and the relative residual
// of the normal equations, both recomputed here from x.
TEST(FinalStage, DemeanedAndResidualFollowFromX) {
  const Problem p = random_problem(9, true);
  const auto design = p.design();
  const auto r = p.solver(PreconditionerParams::off())
                     .solve(p.y, {.local_size = {}, .tol = 1e-8, .maxiter = 3});
  ASSERT_TRUE(r);
  std::vector<double> fitted(p.n_obs, 0.0), resid(p.n_obs), rhs(p.n_obs);
  for (std::size_t i = 0; i < p.n_obs; ++i)
    for (std::size_t f = 0; f < p.n_factors; ++f)
      fitted[i] += r->x[design.factors[f].offset + p.codes[f * p.n_obs + i]];
  std::vector<double> g(design.n_dofs, 0.0), h(design.n_dofs, 0.0);
  for (std::size_t i = 0; i < p.n_obs; ++i) {
    EXPECT_NEAR(r->demeaned[i], p.y[i] - fitted[i], 1e-12);
    const double w = (*p.weights)[i];
    for (std::size_t f = 0; f < p.n_factors; ++f) {
      const std::size_t dof = design.factors[f].offset + p.codes[f * p.n_obs + i];
      g[dof] += w * p.y[i];
      h[dof] += w * (p.y[i] - fitted[i]);
    }
  }
  double ng = 0, nh = 0;
  for (std::size_t k = 0; k < g.size(); ++k) {
    ng += g[k] * g[k];
    nh += h[k] * h[k];
  }
  EXPECT_NEAR(r->residual, std::sqrt(nh) / std::sqrt(ng), 1e-10);
  EXPECT_GT(r->residual, 1e-6);  // three iterations are not enough
}

// Serial sizes: the borrowed column-major array, a row-major copy and the
// owned factor-major store give the same bits.
TEST(Stores, IdenticalResultsOverEveryStore) {
  const Problem p = random_problem(13, true);
  const auto col = p.solver(PreconditionerParams::diagonal()).solve(p.y, {});
  ASSERT_TRUE(col);

  std::vector<std::uint32_t> row_major(p.codes.size());
  for (std::size_t i = 0; i < p.n_obs; ++i)
    for (std::size_t f = 0; f < p.n_factors; ++f)
      row_major[i * p.n_factors + f] = p.codes[f * p.n_obs + i];
  const auto row_solver = quorin::Solver<quorin::ArrayStore>::create(
      quorin::ArrayStore(row_major.data(), p.n_obs, p.n_factors,
                         static_cast<std::ptrdiff_t>(p.n_factors), 1),
      p.weights, PreconditionerParams::diagonal());
  ASSERT_TRUE(row_solver);
  const auto row = row_solver->solve(p.y, {});

  std::vector<std::vector<std::uint32_t>> columns(p.n_factors);
  for (std::size_t f = 0; f < p.n_factors; ++f)
    columns[f].assign(p.codes.begin() + f * p.n_obs, p.codes.begin() + (f + 1) * p.n_obs);
  auto store = quorin::FactorMajorStore::create(std::move(columns), p.n_obs);
  ASSERT_TRUE(store);
  auto design = quorin::Design<quorin::FactorMajorStore>::from_store(std::move(*store));
  ASSERT_TRUE(design);
  const auto owned_solver = quorin::Solver<quorin::FactorMajorStore>::from_design(
      std::move(*design), p.weights, PreconditionerParams::diagonal());
  ASSERT_TRUE(owned_solver);
  const auto owned = owned_solver->solve(p.y, {});

  for (const auto* other : {&row, &owned}) {
    ASSERT_TRUE(*other);
    EXPECT_EQ((*other)->x, col->x);
    EXPECT_EQ((*other)->demeaned, col->demeaned);
    EXPECT_EQ((*other)->iterations, col->iterations);
    EXPECT_EQ((*other)->residual, col->residual);
  }
}

}  // namespace
