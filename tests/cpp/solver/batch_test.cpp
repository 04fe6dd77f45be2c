// Batch solves: layout of the concatenated results, agreement with single
// solves, and failure of the whole batch when any column fails.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/fatal.hpp"
#include "problems.hpp"
#include "quorin/solver.hpp"

namespace {

using namespace solver_test;
using quorin::LsmrOptions;
using quorin::PreconditionerParams;

std::vector<std::span<const double>> spans(const std::vector<std::vector<double>>& cols) {
  return std::vector<std::span<const double>>(cols.begin(), cols.end());
}

std::vector<std::vector<double>> random_columns(const Problem& p, std::size_t k) {
  std::vector<std::vector<double>> cols;
  for (std::size_t j = 0; j < k; ++j) cols.push_back(random_problem(p.n_obs * 100 + j, false).y);
  for (auto& c : cols) c.resize(p.n_obs, 1.0);
  return cols;
}

TEST(Batch, NoColumns) {
  const Problem p = random_problem(41, true);
  const auto solver = p.solver();
  const auto r = solver.solve_batch({}, LsmrOptions{});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->x.empty() && r->demeaned.empty() && r->converged.empty() &&
              r->iterations.empty() && r->residual.empty() && r->time_solve.empty());
  EXPECT_EQ(r->n_dofs, solver.n_dofs());
  EXPECT_EQ(r->n_obs, p.n_obs);
  EXPECT_GE(r->time_total, 0.0);
}

// Every product and kernel is serial at these sizes, so each column equals
// its own single solve bit for bit, wherever the pool ran it.
TEST(Batch, ColumnsEqualTheirSingleSolves) {
  for (bool preconditioned : {false, true}) {
    const Problem p = random_problem(42, true);
    const auto solver =
        p.solver(preconditioned ? PreconditionerParams::diagonal() : PreconditionerParams::off());
    for (std::size_t k : {1u, 2u, 9u}) {
      const auto cols = random_columns(p, k);
      const LsmrOptions opt{.local_size = 2, .tol = 1e-10, .maxiter = 500};
      const auto r = solver.solve_batch(spans(cols), opt);
      ASSERT_TRUE(r);
      const std::size_t n = solver.n_dofs(), m = p.n_obs;
      ASSERT_EQ(r->x.size(), n * k);
      ASSERT_EQ(r->demeaned.size(), m * k);
      ASSERT_EQ(r->converged.size(), k);
      for (std::size_t j = 0; j < k; ++j) {
        const auto s = solver.solve(cols[j], opt);
        ASSERT_TRUE(s);
        EXPECT_EQ(std::vector<double>(r->x.begin() + j * n, r->x.begin() + (j + 1) * n), s->x);
        EXPECT_EQ(common::Values(r->demeaned.begin() + j * m, r->demeaned.begin() + (j + 1) * m),
                  s->demeaned);
        EXPECT_EQ(r->converged[j], s->converged);
        EXPECT_EQ(r->iterations[j], s->iterations);
        EXPECT_EQ(r->residual[j], s->residual);
        EXPECT_GE(r->time_solve[j], 0.0);
      }
      EXPECT_EQ(r->n_dofs, n);
      EXPECT_EQ(r->n_obs, m);
    }
  }
}

TEST(Batch, AFailingColumnFailsTheBatch) {
  const Problem p = random_problem(43, false);
  auto cols = random_columns(p, 5);
  cols[1].pop_back();
  const auto r = p.solver().solve_batch(spans(cols), LsmrOptions{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid solver input at Solver::solve: response vector length (" +
                std::to_string(p.n_obs - 1) + ") does not match number of observations (" +
                std::to_string(p.n_obs) + ")");
}

// Many columns failing at the same time, on many threads: the batch fails
// every time, with one of the columns' errors.
TEST(Batch, ConcurrentFailuresAreNeverLost) {
  const Problem p = random_problem(44, true);
  const auto solver = p.solver(PreconditionerParams::diagonal());
  const auto good = random_columns(p, 1)[0];
  std::vector<std::vector<double>> cols;
  for (std::size_t j = 0; j < 64; ++j) {
    if (j % 2 == 0)
      cols.push_back(std::vector<double>(j + 1, 1.0));  // length j + 1: always wrong
    else
      cols.push_back(good);
  }
  for (int round = 0; round < 200; ++round) {
    const auto r = solver.solve_batch(spans(cols), LsmrOptions{});
    ASSERT_FALSE(r) << "round " << round;
    const auto* e = r.error().get_if<schwarz_precond::SolveError::InvalidInput>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->context, "Solver::solve");
  }
}

// Several batches on one solver at the same time agree with each other.
TEST(Batch, ConcurrentBatchesOnOneSolver) {
  const Problem p = random_problem(45, true);
  const auto solver = p.solver(PreconditionerParams::diagonal());
  const auto cols = random_columns(p, 8);
  const auto expected = solver.solve_batch(spans(cols), LsmrOptions{});
  ASSERT_TRUE(expected);
  std::vector<std::optional<quorin::BatchSolveResult>> got(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] {
      auto r = solver.solve_batch(spans(cols), LsmrOptions{});
      if (r) got[t] = std::move(*r);
    });
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(g->x, expected->x);
    EXPECT_EQ(g->demeaned, expected->demeaned);
  }
}

// A fatal error inside a column (here: a code of the borrowed array changed
// after the design was built) reaches the caller of the batch as that error.
TEST(Batch, FatalErrorOfAColumnReachesTheCaller) {
  Problem p = random_problem(46, false);
  const auto solver = p.solver(PreconditionerParams::off());
  const auto cols = random_columns(p, 6);
  p.codes[0] = 1000000;  // the solver borrows p.codes
  EXPECT_THROW((void)solver.solve_batch(spans(cols), LsmrOptions{}), common::FatalError);
}

}  // namespace

namespace {

// Above the serial thresholds (parallel products and kernels nested inside
// the parallel columns): every column agrees with its single solve up to the
// rounding of parallel sums, and the plain and preconditioned solves agree.
TEST(Batch, LargeColumnsRunInParallel) {
  Problem p;
  p.n_obs = 30000;
  p.n_factors = 3;
  p.codes.resize(p.n_obs * 3);
  std::mt19937_64 rng(7);
  const std::size_t levels[3] = {2000, 300, 12};
  for (std::size_t f = 0; f < 3; ++f)
    for (std::size_t i = 0; i < p.n_obs; ++i)
      p.codes[f * p.n_obs + i] = static_cast<std::uint32_t>(rng() % levels[f]);
  std::vector<double> w(p.n_obs);
  for (double& v : w) v = 0.5 + static_cast<double>(rng() % 1000) / 500.0;
  p.weights = w;
  std::vector<std::vector<double>> cols(3, std::vector<double>(p.n_obs));
  for (auto& c : cols)
    for (double& v : c) v = static_cast<double>(rng() % 10000) / 100.0;
  const LsmrOptions opt{.local_size = {}, .tol = 1e-10, .maxiter = 2000};
  const auto plain = p.solver(PreconditionerParams::off());
  const auto jacobi = p.solver(PreconditionerParams::diagonal());
  const auto rp = plain.solve_batch(spans(cols), opt);
  const auto rj = jacobi.solve_batch(spans(cols), opt);
  ASSERT_TRUE(rp && rj);
  for (std::size_t j = 0; j < cols.size(); ++j) {
    EXPECT_TRUE(rp->converged[j] && rj->converged[j]);
    const auto s = jacobi.solve(cols[j], opt);
    ASSERT_TRUE(s);
    const std::vector<double> col(rj->demeaned.begin() + j * p.n_obs,
                                  rj->demeaned.begin() + (j + 1) * p.n_obs);
    const std::vector<double> col_plain(rp->demeaned.begin() + j * p.n_obs,
                                        rp->demeaned.begin() + (j + 1) * p.n_obs);
    EXPECT_LE(relative_gap(col, s->demeaned, cols[j]), 1e-8);
    EXPECT_LE(relative_gap(col, col_plain, cols[j]), 1e-6);
  }
}

}  // namespace

namespace {

using quorin::solver::LevelMeans;

// The memory plan of a batch over one factor: what it holds counts the
// demeaned responses and the coefficients, a tighter bound takes fewer
// responses a pass, and a bound that suffices keeps sufficing above it.
TEST(LevelMeansPlan, TheResultCountsAndLargerBoundsNeverRefuse) {
  struct Case {
    std::size_t n_obs, n_levels, k, threads;
    bool sums_kept;
  };
  const Case cases[] = {
      {2'000'000, 2'000'000, 16, 4, true},   // each row its own level
      {1'000'000, 1'000'000, 100, 8, false},  // many responses, Σw taken by the batch
      {10'000'000, 100, 10, 4, true},         // few levels: groups on the pool
      {1'000'000, 1'000'000, 4, 4, true},     // tasks, else one response at a time
  };
  for (const Case& c : cases) {
    const auto ideal = LevelMeans::plan(c.n_obs, c.n_levels, c.k, c.threads, c.sums_kept,
                                        std::nullopt);
    ASSERT_TRUE(ideal);
    EXPECT_EQ(ideal->bytes.result, 8ull * c.n_obs * c.k);
    EXPECT_EQ(ideal->bytes.coefficients, 8ull * c.n_levels * c.k);
    EXPECT_GT(ideal->bytes.sums, 0u);

    // Short of the result and coefficients alone: refused, with what was
    // reckoned and the bound.
    const std::uint64_t held = ideal->bytes.result + ideal->bytes.coefficients;
    const auto refused = LevelMeans::plan(c.n_obs, c.n_levels, c.k, c.threads, c.sums_kept, held);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().result, ideal->bytes.result);
    EXPECT_EQ(refused.error().allocatable, std::optional<std::uint64_t>(held));
    EXPECT_GT(refused.error().total(), held);

    // From refusal to the ideal plan: once a bound suffices every larger one
    // does, with as many responses a pass or more, and what is held fits.
    bool fitted = false;
    std::size_t per_pass = 0;
    std::vector<std::uint64_t> bounds;
    for (std::uint64_t bound = held; bound < ideal->bytes.total(); bound += 1'000'000)
      bounds.push_back(bound);
    bounds.push_back(ideal->bytes.total());
    for (const std::uint64_t bound : bounds) {
      const auto p = LevelMeans::plan(c.n_obs, c.n_levels, c.k, c.threads, c.sums_kept, bound);
      if (fitted) {
        ASSERT_TRUE(p) << bound;
      }
      if (!p) continue;
      fitted = true;
      EXPECT_LE(p->bytes.total(), bound);
      EXPECT_GE(p->per_pass, per_pass);
      per_pass = p->per_pass;
    }
    EXPECT_TRUE(fitted);
    EXPECT_EQ(per_pass, ideal->per_pass);
  }
  // Tasks of one response each hold sums on every thread (128 MB in all);
  // one response at a time on the pool holds 80 MB.
  const auto one = LevelMeans::plan(1'000'000, 1'000'000, 4, 4, true, std::uint64_t{120} << 20);
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->by_task);
  EXPECT_EQ(one->per_pass, 1u);
  EXPECT_EQ(one->bytes.total(), 80'000'000u);
}

}  // namespace
