// The solver with the additive Schwarz preconditioner: the demeaned response
// against the dense least-squares reference for several local-solver
// configurations and both summation strategies, and the iteration count
// against the plain iteration.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "quorin/solver.hpp"

namespace {

using namespace assembly_test;
using quorin::LsmrOptions;
using quorin::PreconditionerParams;
using schwarz_precond::ReductionStrategy;
using quorin::operators::schwarz::AdditiveSchwarzParams;
using quorin::operators::schwarz::ApproxSchurConfig;

// Marks which observations count in the comparison. Every row counts when the problem has no
// weights; otherwise only rows with weight strictly above 0 count, so rows that carry zero weight
// in the weighted fit are left out of the gap.
std::vector<bool> positive_rows(const Problem& p) {
  std::vector<bool> rows(p.n_obs, true);
  if (p.weights)
    for (std::size_t i = 0; i < p.n_obs; ++i) rows[i] = (*p.weights)[i] > 0.0;
  return rows;
}

// A named local-solver setting; the name becomes the prefix of the generated test name.
struct Config {
  const char* name;
  LocalSolverParams local;
};

// The approximate Cholesky seed is fixed at 5 so every run factors the same way. The config names
// below call a nullopt Schur setting "exact" and a dense threshold of 0 "nodense".
LocalSolverParams local(std::optional<ApproxSchurConfig> schur, std::optional<std::uint32_t> split_merge,
                        std::size_t dense_threshold) {
  return LocalSolverParams{.approx_schur = schur,
                           .approx_chol = {.seed = 5, .split_merge = split_merge},
                           .dense_threshold = dense_threshold};
}

// The two sampled settings share seed 3 and differ only in split, 1 against 3.
const ApproxSchurConfig kSampled{.seed = 3, .split = 1};
const ApproxSchurConfig kSampledSplit{.seed = 3, .split = 3};

class AdditiveMatchesDenseReference
    : public ::testing::TestWithParam<std::tuple<Config, ReductionStrategy>> {};

// Each instance runs 30 seeds, each unweighted and weighted, so 60 problems per configuration. The
// solve tolerance of 1e-13 sits far below the 1e-8 bound on the gap to the dense reference.
TEST_P(AdditiveMatchesDenseReference, OnRandomProblems) {
  const auto [config, reduction] = GetParam();
  const auto params = PreconditionerParams::additive(
      AdditiveSchwarzParams{.local_solver = config.local, .reduction = reduction});
  const LsmrOptions options{.local_size = std::nullopt, .tol = 1e-13, .maxiter = 3000};
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    for (const bool weighted : {false, true}) {
      const Problem p = random_multi_factor_problem(seed, weighted);
      const auto solver = p.solver(params);
      // Both checks must pass, so a run that built no preconditioner, or one of another kind,
      // fails here rather than passing on a different iteration.
      ASSERT_TRUE(solver.preconditioner());
      ASSERT_TRUE(solver.preconditioner()->get_if<Additive>());
      const auto r = solver.solve(p.y, options);
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_LE(solver_test::relative_gap(r->demeaned, solver_test::dense_demeaned(p), p.y,
                                          positive_rows(p)),
                1e-8)
          << "seed " << seed << " weighted " << weighted << " factors " << p.n_factors;
      EXPECT_LE(r->residual, 1e-9) << "seed " << seed;
    }
  }
}

// Seven configurations crossed with two reduction strategies give 14 instances.
INSTANTIATE_TEST_SUITE_P(
    Configurations, AdditiveMatchesDenseReference,
    ::testing::Combine(
        ::testing::Values(Config{"default", LocalSolverParams{}},
                          Config{"exact_AC2", local(std::nullopt, 2, 24)},
                          Config{"exact_AC_nodense", local(std::nullopt, std::nullopt, 0)},
                          Config{"sampled_AC2_nodense", local(kSampled, 2, 0)},
                          Config{"sampled_AC_nodense", local(kSampled, std::nullopt, 0)},
                          Config{"sampled_split3_AC2_nodense", local(kSampledSplit, 1, 0)},
                          Config{"exact_AC2_dense2", local(std::nullopt, 2, 2)}),
        ::testing::Values(ReductionStrategy::AtomicScatter, ReductionStrategy::ParallelReduction)),
    [](const auto& info) {
      // Joins the config name and the strategy, e.g. "exact_AC2" with AtomicScatter gives
      // "exact_AC2_atomic".
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == ReductionStrategy::AtomicScatter ? "_atomic"
                                                                          : "_reduction");
    });

TEST(AdditiveSolve, DefaultNeedsFarFewerIterationsThanThePlainIteration) {
  // 50000 observations over factors of 10000, 3000 and 100 levels, with seed 11.
  const Problem p = correlated_problem(50000, {10000, 3000, 100}, 11);
  const LsmrOptions options{.local_size = std::nullopt, .tol = 1e-8, .maxiter = 2000};
  // A solver built with default parameters must carry the additive preconditioner.
  const auto schwarz = p.solver();
  ASSERT_TRUE(schwarz.preconditioner() && schwarz.preconditioner()->get_if<Additive>());
  const auto plain = p.solver(PreconditionerParams::off());
  const auto a = schwarz.solve(p.y, options);
  const auto b = plain.solve(p.y, options);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->converged);
  // RecordProperty writes both counts into the test report, so they can be read even when the test
  // passes.
  RecordProperty("iterations_additive", std::to_string(a->iterations));
  RecordProperty("iterations_plain", std::to_string(b->iterations));
  // The additive run must need at most a quarter of the plain run's iterations. For example, 120
  // additive iterations pass only if the plain run takes 480 or more.
  EXPECT_LE(a->iterations * 4, b->iterations)
      << "additive " << a->iterations << ", plain " << b->iterations;
  EXPECT_LE(a->residual, 1e-6);
}

TEST(AdditiveSolve, BatchColumnsShareOnePreconditionerAndMatchSingleSolves) {
  // The columns apply the one preconditioner concurrently, each with buffers
  // of its own from the shared pool; a pre-built copy shares the same data.
  const Problem p = correlated_problem(20000, {3000, 800, 60}, 5);
  const LsmrOptions options{.local_size = std::nullopt, .tol = 1e-12, .maxiter = 1000};
  for (const ReductionStrategy reduction :
       {ReductionStrategy::AtomicScatter, ReductionStrategy::ParallelReduction}) {
    const auto solver = p.solver(PreconditionerParams::additive(
        AdditiveSchwarzParams{.local_solver = {}, .reduction = reduction}));
    // Builds a second solver from the first solver's already-built preconditioner rather than from
    // parameters.
    const auto shared = p.solver(*solver.preconditioner());
    EXPECT_EQ(shared.preconditioner()->get_if<Additive>()->shared_entries(),
              solver.preconditioner()->get_if<Additive>()->shared_entries());

    const std::size_t k = 8;
    std::vector<std::vector<double>> ys(k, p.y);
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t i = 0; i < p.n_obs; ++i) ys[j][i] = p.y[i] * static_cast<double>(j + 1) + static_cast<double>((i * (j + 3)) % 7);
    // The spans point into ys, which must stay alive through solve_batch.
    std::vector<std::span<const double>> columns(ys.begin(), ys.end());
    const auto batch = shared.solve_batch(columns, options);
    ASSERT_TRUE(batch) << batch.error().to_string();
    for (std::size_t j = 0; j < k; ++j) {
      const auto single = solver.solve(ys[j], options);
      ASSERT_TRUE(single);
      EXPECT_TRUE(batch->converged[j]);
      // The batch result is stored column after column: column j occupies entries j·n_obs up to
      // (j+1)·n_obs.
      const std::vector<double> column(batch->demeaned.begin() + j * p.n_obs,
                                       batch->demeaned.begin() + (j + 1) * p.n_obs);
      // No row mask is passed, because correlated_problem draws every weight from [0.5, 2.0), so
      // all rows are positive.
      EXPECT_LE(solver_test::relative_gap(column, single->demeaned, ys[j]), 1e-9) << "column " << j;
    }
  }
}

}  // namespace
