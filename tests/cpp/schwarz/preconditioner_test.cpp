/*
 * Tests SchwarzPreconditioner over mock dense solvers against the dense reference z = Σ R_iᵀ W_i
 * A_i⁻¹ W_i R_i r. It checks figures derived from the entries, the inner-parallel and Auto
 * strategy rules, and both AtomicScatter and ParallelReduction results. The rest follows the pool
 * of buffer sets shared by copies of a preconditioner. That covers how many sets it keeps after
 * sequential, concurrent and nested applies, and what a failed, throwing or poisoned application
 * does to z and to the pool. It also checks that the next apply recovers.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fatal.hpp"
#include "common/pool.hpp"
#include "mock_solver.hpp"
#include "schwarz_precond/operator.hpp"
#include "schwarz_precond/schwarz/preconditioner.hpp"

namespace {

namespace sp = schwarz_precond;
namespace sc = schwarz_precond::schwarz;
using schwarz_test::MockSolver;
using schwarz_test::Mode;
using schwarz_test::Problem;
using Precond = sp::SchwarzPreconditioner<MockSolver>;
using Strategy = sp::ReductionStrategy;

// The preconditioner must satisfy AdjointOperator.
static_assert(sp::AdjointOperator<Precond>);

// Relative error accepted for results that differ only by rounding.
constexpr double kRounding = 1e-13;
const std::size_t kMax = std::numeric_limits<std::size_t>::max();

// Overlapping blocks with explicit weights, one block that shares nothing
// (uniform weights), and DOF 7, which no block holds.
Problem small_problem() {
  // n_dofs is 14, one past the largest index 13.
  return Problem({{0, 1, 2, 3}, {2, 3, 4, 5, 6}, {5, 6, 8, 9}, {9, 10, 11, 0}, {12, 13}}, 7);
}

// Number of buffer sets currently kept in the pool shared by this preconditioner and its copies.
std::size_t pooled_sets(const Precond& p) { return p.buffer_pool()->lock()->size(); }

bool pooled_kind_is_reduction(const Precond& p) {
  auto sets = p.buffer_pool()->lock();
  // True only when exactly one set is kept and it is the Reduction kind.
  return sets->size() == 1 && sets->front().get_if<sc::SchwarzBuffers::Reduction>() != nullptr;
}

TEST(SchwarzPreconditioner, DerivedFigures) {
  struct Block {
    std::vector<std::uint32_t> dofs;
    std::size_t extra, work;
  };
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    std::size_t n_dofs, max_scratch, work_sum, work_max, indices;
  };
  // In "mixed", indices 3, 9, 4, 0, 2 give n_dofs 9 + 1 = 10 and a count of 5. Scratch sizes 3, 7
  // and 3 give a maximum of 7, and work sums to 5 + 0 + 250000. In "saturating", n_dofs 4294967295
  // + 1 still fits, while (kMax - 1) + 2 stops at kMax instead of wrapping.
  const Case cases[] = {
      {"none", {}, 0, 0, 0, 0, 0},
      {"empty entries only", {{{}, 4, 0}, {{}, 0, 0}}, 0, 4, 0, 0, 0},
      {"mixed", {{{3, 9}, 1, 5}, {{}, 7, 0}, {{4, 0, 2}, 0, 250000}}, 10, 7, 250005, 250000, 5},
      {"saturating", {{{4294967295u}, 0, kMax - 1}, {{1}, 0, 2}}, 4294967296u, 1, kMax, kMax - 1,
       2},
  };
  for (const auto& c : cases) {
    std::vector<sp::SubdomainEntry<MockSolver>> entries;
    for (const auto& b : c.blocks) {
      // A null inverse is enough, since these preconditioners are never applied.
      MockSolver s{b.dofs.size(), nullptr, b.extra, b.work, false, nullptr};
      entries.push_back(*sp::SubdomainEntry<MockSolver>::create(sp::SubdomainCore(b.dofs), s));
    }
    const Precond p(std::move(entries), Strategy::ParallelReduction);
    EXPECT_EQ(p.n_dofs(), c.n_dofs) << c.name;
    EXPECT_EQ(p.nrows(), c.n_dofs) << c.name;
    EXPECT_EQ(p.ncols(), c.n_dofs) << c.name;
    EXPECT_EQ(p.max_scratch_size(), c.max_scratch) << c.name;
    EXPECT_EQ(p.inner_work_sum(), c.work_sum) << c.name;
    EXPECT_EQ(p.inner_work_max(), c.work_max) << c.name;
    EXPECT_EQ(p.total_index_count(), c.indices) << c.name;
    EXPECT_EQ(p.entries().size(), c.blocks.size()) << c.name;
    EXPECT_EQ(p.strategy(), Strategy::ParallelReduction);
    // No set is pooled before the first apply.
    EXPECT_EQ(pooled_sets(p), 0u) << c.name;
  }
}

TEST(SchwarzPreconditioner, InnerParallelRule) {
  struct Case {
    std::size_t sum, max, threads;
    bool want;
  };
  // The cases pin the rule's edges. A max below 200000 is refused whatever the sum, and one thread
  // is refused. A sum three times the max is refused at four threads and allowed at five, and kMax
  // inputs do not overflow.
  const Case cases[] = {
      {199999, 199999, 64, false}, {0, 199999, 64, false},
      {600000, 200000, 4, false},  // 3.0 > 3.0 fails
      {600000, 200000, 5, true},   {200000, 200000, 2, true},
      {200000, 200000, 1, false},  {kMax, kMax, 2, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sc::inner_parallel_allowed(c.sum, c.max, c.threads), c.want)
        << c.sum << " " << c.max << " " << c.threads;
}

TEST(SchwarzPreconditioner, AutoRule) {
  struct Case {
    const char* name;
    Strategy stored;
    std::size_t entries, n_dofs, indices, threads;
    bool allow;
    Strategy want;
  };
  // The names' ratios match threads (capped by entry count) × n_dofs / indices: 8 × 1000 / 2000 =
  // 4, 2 × 1100 / 2000 = 1.1, 8 × 1500 / 2000 = 6, and with 2 entries 2 × 1000 / 2000 = 1.
  // Coverage is indices / n_dofs, so 4000 / 1000 = 4. Past 1.1 without inner parallelism, or past
  // 6 with it, the choice flips to AtomicScatter unless coverage reaches 4. A stored non-Auto
  // strategy is returned as is.
  const Case cases[] = {
      {"one subdomain holding every DOF once", Strategy::Auto, 1, 1000, 1000, 8, false,
       Strategy::ParallelReduction},
      {"ratio 4 with inner parallelism", Strategy::Auto, 100, 1000, 2000, 8, true,
       Strategy::ParallelReduction},
      {"ratio 4 without", Strategy::Auto, 100, 1000, 2000, 8, false, Strategy::AtomicScatter},
      {"coverage 4", Strategy::Auto, 100, 1000, 4000, 8, false, Strategy::ParallelReduction},
      {"coverage just below 4", Strategy::Auto, 100, 1000, 3999, 8, false,
       Strategy::AtomicScatter},
      {"ratio 1.1", Strategy::Auto, 100, 1100, 2000, 2, false, Strategy::ParallelReduction},
      {"ratio just above 1.1", Strategy::Auto, 100, 1101, 2000, 2, false,
       Strategy::AtomicScatter},
      {"ratio 6", Strategy::Auto, 100, 1500, 2000, 8, true, Strategy::ParallelReduction},
      {"ratio just above 6", Strategy::Auto, 100, 1501, 2000, 8, true, Strategy::AtomicScatter},
      {"threads capped by entries", Strategy::Auto, 2, 1000, 2000, 64, false,
       Strategy::ParallelReduction},
      {"no entries", Strategy::Auto, 0, 0, 0, 8, false, Strategy::ParallelReduction},
      // 4 × (2^62 + 1) saturates instead of wrapping to 4.
      {"product overflows", Strategy::Auto, 100, (std::size_t{1} << 62) + 1, std::size_t{1} << 62,
       4, false, Strategy::AtomicScatter},
      {"stored atomic", Strategy::AtomicScatter, 1, 1000, 1000, 8, false,
       Strategy::AtomicScatter},
      {"stored reduction", Strategy::ParallelReduction, 100, 1000, 1000, 8, false,
       Strategy::ParallelReduction},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sc::resolve_strategy(c.stored, c.entries, c.n_dofs, c.indices, c.threads, c.allow),
              c.want)
        << c.name;
}

TEST(SchwarzPreconditioner, AutoChoiceDecidesTheBufferSet) {
  // One block over every DOF: Auto reduces in parallel.
  const Problem whole({{0, 1, 2, 3}}, 3);
  const Precond one(whole.entries(), Strategy::Auto);
  std::vector<double> r = schwarz_test::random_vector(4, 1), z(4);
  // The first apply creates the pooled set, so its kind shows which strategy Auto chose.
  ASSERT_TRUE(one.apply(r, z).has_value());
  EXPECT_TRUE(pooled_kind_is_reduction(one));
  // Many disjoint pairs over many DOFs with several threads: atomic scatter.
  std::vector<std::vector<std::uint32_t>> pairs;
  // 64 disjoint pairs give 128 indices over 128 DOFs: coverage 1, and a ratio equal to the thread
  // count. Auto therefore reduces only on one thread.
  for (std::uint32_t i = 0; i < 64; ++i) pairs.push_back({2 * i, 2 * i + 1});
  const Problem spread(pairs, 4);
  const Precond many(spread.entries(), Strategy::Auto);
  std::vector<double> r2 = schwarz_test::random_vector(128, 2), z2(128);
  ASSERT_TRUE(many.apply(r2, z2).has_value());
  EXPECT_EQ(pooled_kind_is_reduction(many), pool::thread_count() < 2);
  EXPECT_LT(schwarz_test::relative_error(z2, spread.reference(r2)), kRounding);
}

TEST(SchwarzPreconditioner, LengthErrorsLeaveZUntouched) {
  const Problem prob({{0, 5}}, 1);
  const Precond p(prob.entries(), Strategy::Auto);
  ASSERT_EQ(p.n_dofs(), 6u);
  struct Case {
    std::size_t r_len, z_len;
    const char* want;
  };
  const Case cases[] = {
      {5, 6, "invalid solver input at SchwarzPreconditioner::apply: r.len() (5) != n_dofs (6)"},
      {6, 7, "invalid solver input at SchwarzPreconditioner::apply: z.len() (7) != n_dofs (6)"},
      {7, 7, "invalid solver input at SchwarzPreconditioner::apply: r.len() (7) != n_dofs (6)"},
  };
  for (const auto& c : cases) {
    // z starts at -3 to show it is left untouched when lengths are wrong.
    std::vector<double> r(c.r_len, 1.0), z(c.z_len, -3.0);
    auto res = p.apply(r, z);
    ASSERT_FALSE(res.has_value());
    ASSERT_NE(res.error().get_if<sp::SolveError::InvalidInput>(), nullptr);
    // r is checked before z, so {7, 7} reports r.
    EXPECT_EQ(res.error().to_string(), c.want);
    EXPECT_EQ(z, std::vector<double>(c.z_len, -3.0));
  }
  // Failed inputs never take a buffer set.
  EXPECT_EQ(pooled_sets(p), 0u);

  const Precond empty(std::vector<sp::SubdomainEntry<MockSolver>>{}, Strategy::Auto);
  std::vector<double> none;
  // With no entries, n_dofs is 0 and empty vectors are accepted.
  EXPECT_TRUE(empty.apply(none, none).has_value());
}

TEST(SchwarzPreconditioner, MatchesDenseReferenceUnderBothStrategies) {
  const Problem prob = small_problem();
  ASSERT_EQ(prob.n_dofs, 14u);
  const std::vector<double> r = schwarz_test::random_vector(prob.n_dofs, 11);
  const std::vector<double> want = prob.reference(r);
  // DOF 7 belongs to no block, so its reference value is 0.
  ASSERT_EQ(want[7], 0.0);
  std::vector<std::vector<double>> results;
  for (Strategy s : {Strategy::AtomicScatter, Strategy::ParallelReduction}) {
    const Precond p(prob.entries(), s);
    for (int rep = 0; rep < 3; ++rep) {  // pooled sets come back clean
      // z starts as NaN, so any entry apply fails to write breaks the error check. DOF 7 must come
      // out as +0.0, written rather than left alone.
      std::vector<double> z(prob.n_dofs, std::nan(""));
      ASSERT_TRUE(p.apply(r, z).has_value());
      EXPECT_LT(schwarz_test::relative_error(z, want), kRounding) << static_cast<int>(s);
      EXPECT_EQ(z[7], 0.0);
      EXPECT_FALSE(std::signbit(z[7]));
      results.push_back(z);
    }
    // Sequential applies reuse one set, so exactly one is kept.
    EXPECT_EQ(pooled_sets(p), 1u);
  }
  // The first AtomicScatter result and the last ParallelReduction result agree to rounding.
  EXPECT_LT(schwarz_test::relative_error(results.front(), results.back()), kRounding);

  // A larger random problem, with buffers longer than most solvers need.
  const Problem big = Problem::random(3000, 400, 24, 5);
  const std::vector<double> rb = schwarz_test::random_vector(big.n_dofs, 12);
  const std::vector<double> wantb = big.reference(rb);
  for (Strategy s : {Strategy::AtomicScatter, Strategy::ParallelReduction, Strategy::Auto}) {
    const Precond p(big.entries(), s);
    std::vector<double> z(big.n_dofs, std::nan(""));
    ASSERT_TRUE(p.apply(rb, z).has_value());
    EXPECT_LT(schwarz_test::relative_error(z, wantb), kRounding) << static_cast<int>(s);
  }
}

// Two applications of a parallel reduction on a single-thread pool, bit for
// bit, and against the reference.
bool single_thread_reduction_repeats() {
  // Returns false, so the child exits 1, unless the pool really has one thread.
  const Problem big = Problem::random(2000, 300, 16, 9);
  const Precond p(big.entries(), Strategy::ParallelReduction);
  const std::vector<double> r = schwarz_test::random_vector(big.n_dofs, 3);
  std::vector<double> z1(big.n_dofs), z2(big.n_dofs);
  return pool::thread_count() == 1 && p.apply(r, z1).has_value() && p.apply(r, z2).has_value() &&
         z1 == z2 && schwarz_test::relative_error(z1, big.reference(r)) < kRounding;
}

TEST(SchwarzPreconditioner, OneThreadReductionRepeatsExactly) {
  // Runs in a fresh process (re-executed, not forked) whose pool starts with
  // a single thread.
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  const char* old = std::getenv("QUORIN_NUM_THREADS");
  const std::string saved = old ? old : "";
  // Set before EXPECT_EXIT so the re-executed child reads it. The previous value, or its absence,
  // is restored afterwards for the rest of this process.
  setenv("QUORIN_NUM_THREADS", "1", 1);
  EXPECT_EXIT(std::exit(single_thread_reduction_repeats() ? 0 : 1), ::testing::ExitedWithCode(0),
              "");
  if (old)
    setenv("QUORIN_NUM_THREADS", saved.c_str(), 1);
  else
    unsetenv("QUORIN_NUM_THREADS");
}

TEST(SchwarzPreconditioner, FailingSubdomain) {
  const Problem prob = small_problem();
  const std::vector<double> r = schwarz_test::random_vector(prob.n_dofs, 21);
  const std::vector<double> want = prob.reference(r);
  struct Case {
    Strategy strategy;
    std::vector<std::size_t> failing;
    bool z_zeroed;  // else untouched
  };
  const Case cases[] = {
      {Strategy::ParallelReduction, {2}, true},
      {Strategy::AtomicScatter, {2}, false},
      {Strategy::ParallelReduction, {0, 4}, true},
      {Strategy::AtomicScatter, {1, 3}, false},
  };
  for (const auto& c : cases) {
    const Precond p(prob.entries(), c.strategy);
    std::vector<double> z(prob.n_dofs);
    ASSERT_TRUE(p.apply(r, z).has_value());
    ASSERT_EQ(pooled_sets(p), 1u);

    // The Problem is shared by all cases, so failure modes are set just around the failing apply
    // and reset before any ASSERT can leave them set.
    for (std::size_t i : c.failing) prob.modes[i]->store(static_cast<int>(Mode::Fail));
    std::fill(z.begin(), z.end(), -2.0);
    auto res = p.apply(r, z);
    for (std::size_t i : c.failing) prob.modes[i]->store(static_cast<int>(Mode::Solve));
    ASSERT_FALSE(res.has_value());
    const auto* failed = res.error().get_if<sp::SolveError::LocalSolveFailed>();
    ASSERT_NE(failed, nullptr);
    // With two failing subdomains, either one may be reported.
    EXPECT_NE(std::find(c.failing.begin(), c.failing.end(), failed->subdomain), c.failing.end());
    EXPECT_EQ(res.error().to_string(), "subdomain " + std::to_string(failed->subdomain) +
                                           " local solve failed: mock: failed on demand");
    // A failed ParallelReduction leaves z all zero; a failed AtomicScatter leaves z as it was.
    EXPECT_EQ(z, std::vector<double>(prob.n_dofs, c.z_zeroed ? 0.0 : -2.0));
    EXPECT_EQ(pooled_sets(p), 0u);  // the set that saw the failure is gone

    // The next apply builds a fresh set and succeeds.
    ASSERT_TRUE(p.apply(r, z).has_value());
    EXPECT_LT(schwarz_test::relative_error(z, want), kRounding);
    EXPECT_EQ(pooled_sets(p), 1u);
  }
}

TEST(SchwarzPreconditioner, FailureAmongManySubdomains) {
  // Enough entries for the loop to hand them out in runs of several.
  const Problem prob = Problem::random(6000, 3000, 6, 29);
  const std::vector<double> r = schwarz_test::random_vector(prob.n_dofs, 24);
  // One failing entry sits in the middle and the other is the last of 3000.
  const std::vector<std::size_t> failing = {1234, 2999};
  for (Strategy s : {Strategy::AtomicScatter, Strategy::ParallelReduction}) {
    const Precond p(prob.entries(), s);
    for (std::size_t i : failing) prob.modes[i]->store(static_cast<int>(Mode::Fail));
    std::vector<double> z(prob.n_dofs, -2.0);
    auto res = p.apply(r, z);
    for (std::size_t i : failing) prob.modes[i]->store(static_cast<int>(Mode::Solve));
    ASSERT_FALSE(res.has_value());
    const auto* failed = res.error().get_if<sp::SolveError::LocalSolveFailed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->subdomain == failing[0] || failed->subdomain == failing[1]);
    EXPECT_EQ(z, std::vector<double>(prob.n_dofs, s == Strategy::AtomicScatter ? -2.0 : 0.0));
    ASSERT_TRUE(p.apply(r, z).has_value());
    EXPECT_LT(schwarz_test::relative_error(z, prob.reference(r)), kRounding);
  }
}

TEST(SchwarzPreconditioner, FatalErrorInALocalSolveReachesTheCaller) {
  const Problem prob = Problem::random(500, 100, 8, 13);
  const std::vector<double> r = schwarz_test::random_vector(prob.n_dofs, 22);
  for (Strategy s : {Strategy::AtomicScatter, Strategy::ParallelReduction}) {
    const Precond p(prob.entries(), s);
    // Throw mode calls common::fatal inside the local solve, which must leave apply as a
    // FatalError.
    prob.modes[37]->store(static_cast<int>(Mode::Throw));
    std::vector<double> z(prob.n_dofs);
    EXPECT_THROW((void)p.apply(r, z), common::FatalError);
    prob.modes[37]->store(static_cast<int>(Mode::Solve));
    // The set in use when the solve threw is not returned to the pool.
    EXPECT_EQ(pooled_sets(p), 0u);
    ASSERT_TRUE(p.apply(r, z).has_value());
    EXPECT_LT(schwarz_test::relative_error(z, prob.reference(r)), kRounding);
  }
}

TEST(SchwarzPreconditioner, PoisonedPoolFailsTheApplication) {
  const Problem prob = small_problem();
  const Precond p(prob.entries(), Strategy::AtomicScatter);
  const Precond copy = p;  // copies share the pool
  try {
    // Holding the pool's guard while the exception leaves poisons the pool for every copy.
    auto sets = copy.buffer_pool()->lock();
    throw std::runtime_error("failure inside the pool's lock");
  } catch (const std::runtime_error&) {
  }
  std::vector<double> r(prob.n_dofs, 1.0), z(prob.n_dofs, 4.0);
  auto res = p.apply(r, z);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().to_string(), "synchronization failure at additive.buf_pool.lock.pop");
  // The failure comes before any write to z.
  EXPECT_EQ(z, std::vector<double>(prob.n_dofs, 4.0));
}

// An identity solver on one DOF that, while it solves, poisons the pool of
// the preconditioner it belongs to.
struct PoisoningSolver {
  // Pointer to a pool pointer, filled in after the preconditioner exists, so the solver can reach
  // the pool of the preconditioner that holds it.
  std::shared_ptr<std::shared_ptr<sc::BufferPool>> target;
  std::size_t n_local() const { return 1; }
  std::size_t scratch_size() const { return 1; }
  std::size_t inner_work() const { return 0; }
  // Poisons the pool, then solves as the identity: out[0] = w[0].
  sp::local_solve::LocalResult solve_local(std::span<double> w, std::span<double> out, bool) const {
    try {
      auto sets = (*target)->lock();
      throw std::runtime_error("failure inside the pool's lock");
    } catch (const std::runtime_error&) {
    }
    out[0] = w[0];
    return {};
  }
};

TEST(SchwarzPreconditioner, PoolPoisonedDuringTheSweepStillGivesTheResult) {
  auto target = std::make_shared<std::shared_ptr<sc::BufferPool>>();
  std::vector<sp::SubdomainEntry<PoisoningSolver>> entries;
  // Core {1} gives n_dofs 2, with DOF 0 held by no block.
  entries.push_back(*sp::SubdomainEntry<PoisoningSolver>::create(sp::SubdomainCore({1}),
                                                                 PoisoningSolver{target}));
  for (Strategy s : {Strategy::AtomicScatter, Strategy::ParallelReduction}) {
    const sp::SchwarzPreconditioner<PoisoningSolver> p(entries, s);
    *target = p.buffer_pool();
    std::vector<double> r = {3.0, 5.0}, z = {-1.0, -1.0};
    ASSERT_TRUE(p.apply(r, z).has_value());
    // The sweep finishes despite the poisoning: z[0] = 0 for the unheld DOF, and z[1] = r[1] = 5.
    EXPECT_EQ(z, (std::vector<double>{0.0, 5.0}));
    auto again = p.apply(r, z);
    // The poisoned pool now fails the next apply before the sweep.
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().to_string(), "synchronization failure at additive.buf_pool.lock.pop");
  }
}

TEST(SchwarzPreconditioner, PoolKeepsOneSetInSequenceAtMostFourConcurrently) {
  const Problem prob = Problem::random(800, 120, 10, 17);
  const std::vector<double> r = schwarz_test::random_vector(prob.n_dofs, 23);
  const std::vector<double> want = prob.reference(r);
  for (Strategy s : {Strategy::AtomicScatter, Strategy::ParallelReduction}) {
    const Precond p(prob.entries(), s);
    std::vector<double> z(prob.n_dofs);
    // Five applies in sequence leave exactly one set.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(p.apply(r, z).has_value());
    EXPECT_EQ(pooled_sets(p), 1u);

    const std::size_t columns = 16;
    std::vector<std::vector<double>> zs(columns, std::vector<double>(prob.n_dofs));
    std::vector<int> ok(columns, 0);
    // Sixteen concurrent applies each write their own z; afterwards the pool keeps between one and
    // four sets.
    pool::for_each_index(columns, [&](std::size_t c) { ok[c] = p.apply(r, zs[c]).has_value(); });
    for (std::size_t c = 0; c < columns; ++c) {
      ASSERT_TRUE(ok[c]);
      EXPECT_LT(schwarz_test::relative_error(zs[c], want), kRounding);
    }
    EXPECT_GE(pooled_sets(p), 1u);
    EXPECT_LE(pooled_sets(p), 4u);
  }
}

TEST(SchwarzPreconditioner, NestedApplicationsWithParallelSolvers) {
  // Solvers run parallel loops inside (the first block's inner work lets the
  // application allow it with two threads or more); applications run as the
  // items of two levels of parallel loops, on preconditioners that share
  // their entries.
  const Problem prob = Problem::random(1500, 200, 40, 19);
  Problem::Options o;
  o.parallel_inside = true;
  o.inner_work_of_first = 200000;
  // Both preconditioners share one set of entries through the shared pointer.
  auto entries = std::make_shared<const Precond::Entries>(prob.entries(o));
  const Precond reduction(entries, Strategy::ParallelReduction);
  const Precond atomic(entries, Strategy::AtomicScatter);
  // Block 0's inner work of 200000 is both the sum and the max, which allows inner parallelism
  // exactly when there are two threads or more.
  ASSERT_EQ(sc::inner_parallel_allowed(reduction.inner_work_sum(), reduction.inner_work_max(),
                                       pool::thread_count()),
            pool::thread_count() >= 2);

  const std::size_t outer = 6, inner = 4;
  std::vector<std::vector<double>> rs, wants;
  for (std::size_t i = 0; i < outer * inner; ++i) {
    rs.push_back(schwarz_test::random_vector(prob.n_dofs, 100 + i));
    wants.push_back(prob.reference(rs.back()));
  }
  std::vector<std::vector<double>> zs(outer * inner, std::vector<double>(prob.n_dofs));
  std::vector<int> ok(outer * inner, 0);
  pool::for_each_index(outer, [&](std::size_t a) {
    pool::for_each_index(inner, [&](std::size_t b) {
      const std::size_t k = a * inner + b;
      // Odd k uses the atomic preconditioner and even k the reduction one, each with its own r and
      // z.
      ok[k] = (k % 2 ? atomic : reduction).apply(rs[k], zs[k]).has_value();
    });
  });
  for (std::size_t k = 0; k < outer * inner; ++k) {
    ASSERT_TRUE(ok[k]) << k;
    EXPECT_LT(schwarz_test::relative_error(zs[k], wants[k]), kRounding) << k;
  }
  // Even with nested concurrent applies, each pool keeps at most four sets.
  EXPECT_LE(pooled_sets(reduction), 4u);
  EXPECT_LE(pooled_sets(atomic), 4u);
}

}  // namespace
