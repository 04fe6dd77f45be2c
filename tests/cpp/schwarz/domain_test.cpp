/*
 * Tests SubdomainCore's transfers between a global vector and a subdomain's local slice. restrict
 * gathers weight × r[g[i]] into local, and prolongate_add adds weight × local[i] into the global
 * vector. prolongate_add_atomic does the same into doubles held as 64-bit patterns. Weights are
 * uniform (1) or explicit per index. Transfers stop at the shorter of indices and slice, indices
 * beyond the vector are fatal, and weight counts must match index counts. SubdomainEntry::create
 * checks a solver's n_local and scratch size against the core.
 */
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "common/fatal.hpp"
#include "common/pool.hpp"
#include "mock_solver.hpp"
#include "schwarz_precond/domain.hpp"

namespace {

namespace sp = schwarz_precond;
using schwarz_test::MockSolver;

// Builds a core over g and sets explicit weights, which must be accepted (one weight per index).
sp::SubdomainCore explicit_core(std::vector<std::uint32_t> g, std::vector<double> w) {
  sp::SubdomainCore core(std::move(g));
  EXPECT_TRUE(core.set_partition_weights(sp::PartitionWeights::Explicit{std::move(w)}).has_value());
  return core;
}

TEST(SubdomainCore, TransfersApplyWeightsOnBothWays) {
  const std::vector<double> r = {10, 20, 30, 40, 50};
  struct Case {
    const char* name;
    sp::SubdomainCore core;
    std::vector<double> want_local;  // restrict into 4 slots pre-filled with -1
    std::vector<double> want_acc;    // prolongate_add of local {1, 2, 3} onto all ones
  };
  // Uniform weights are 1: restrict reads r[4], r[0], r[2] = 50, 10, 30 and leaves slot 3 at -1,
  // and prolongate_add adds 1, 2, 3 to acc[4], acc[0], acc[2]. With weights 0.5, 2, 0.25: 0.5 × 50
  // = 25, 2 × 10 = 20, 0.25 × 30 = 7.5. Then acc[0] = 1 + 2 × 2 = 5, acc[2] = 1 + 0.25 × 3 = 1.75
  // and acc[4] = 1 + 0.5 × 1 = 1.5.
  Case cases[] = {
      {"uniform", sp::SubdomainCore({4, 0, 2}), {50, 10, 30, -1}, {3, 1, 4, 1, 2}},
      {"explicit", explicit_core({4, 0, 2}, {0.5, 2.0, 0.25}), {25, 20, 7.5, -1},
       {5, 1, 1.75, 1, 1.5}},
  };
  for (auto& c : cases) {
    std::vector<double> local(4, -1.0);
    c.core.restrict(r, local);
    EXPECT_EQ(local, c.want_local) << c.name;
    std::vector<double> acc(5, 1.0);
    c.core.prolongate_add(std::vector<double>{1, 2, 3}, acc);
    EXPECT_EQ(acc, c.want_acc) << c.name;
    // The atomic form adds into doubles kept as 64-bit patterns. Each starts as the pattern of
    // 1.0, so the same expected values apply.
    std::vector<std::uint64_t> words(5);
    for (auto& w : words) w = std::bit_cast<std::uint64_t>(1.0);
    c.core.prolongate_add_atomic(std::vector<double>{1, 2, 3}, words);
    for (std::size_t j = 0; j < 5; ++j)
      EXPECT_EQ(std::bit_cast<double>(words[j]), c.want_acc[j]) << c.name << " word " << j;
  }
}

TEST(SubdomainCore, ShortLocalSlicesStopTheTransfers) {
  const sp::SubdomainCore core = explicit_core({1, 3, 0}, {2.0, 3.0, 4.0});
  const std::vector<double> r = {1, 2, 3, 4};
  // Only the first two of three indices fit the local slice: 2 × r[1] = 4 and 3 × r[3] = 12.
  std::vector<double> local(2, -1.0);
  core.restrict(r, local);
  EXPECT_EQ(local, (std::vector<double>{4, 12}));
  std::vector<double> acc(4, 0.0);
  // A one-entry local slice moves only index 1: acc[1] += 2 × 1.0.
  core.prolongate_add(std::vector<double>{1.0}, acc);
  EXPECT_EQ(acc, (std::vector<double>{0, 2, 0, 0}));
  // A core with no indices moves nothing.
  const sp::SubdomainCore empty({});
  std::vector<double> none;
  empty.restrict(r, none);
  empty.prolongate_add(none, acc);
  EXPECT_EQ(acc, (std::vector<double>{0, 2, 0, 0}));
  EXPECT_EQ(empty.dof_bound(), 0u);
}

TEST(SubdomainCore, GlobalIndexBeyondTheVectorIsFatal) {
  // Index 7 is one past the end of every length-7 vector, so each transfer must raise FatalError.
  const sp::SubdomainCore core({0, 7});
  std::vector<double> r(7, 1.0), local(2), acc(7);
  std::vector<std::uint64_t> words(7);
  EXPECT_THROW(core.restrict(r, local), common::FatalError);
  EXPECT_THROW(core.prolongate_add(local, acc), common::FatalError);
  EXPECT_THROW(core.prolongate_add_atomic(local, words), common::FatalError);
}

TEST(SubdomainCore, FourHoldersContributeAQuarterEach) {
  // DOF 5 is held by four subdomains with weight 1/√4: each contributes
  // 0.25 times its local solution of an identity solve.
  std::vector<double> r(6, 0.0);
  r[5] = 8.0;
  std::vector<double> acc(6, 0.0);
  // The other DOF of each core is 0 to 3 and lands on other entries of acc; only acc[5] is
  // checked.
  for (std::uint32_t other = 0; other < 4; ++other) {
    const sp::SubdomainCore core = explicit_core({other, 5}, {1.0, 0.5});
    std::vector<double> local(2);
    core.restrict(r, local);
    core.prolongate_add(local, acc);
  }
  EXPECT_EQ(acc[5], 4 * 0.25 * 8.0);
}

TEST(SubdomainCore, MismatchedWeightsAreRejectedAndOldOnesKept) {
  sp::SubdomainCore core = explicit_core({0, 1, 2}, {1, 2, 3});
  // Two weights for three indices are refused.
  auto bad = core.set_partition_weights(sp::PartitionWeights::Explicit{{9, 9}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "partition weight count (2) does not match index count (3)");
  // A uniform count of 4 is refused for the same reason, and the explicit weights stay in place.
  auto bad_uniform = core.set_partition_weights(sp::PartitionWeights::Uniform{4});
  ASSERT_FALSE(bad_uniform.has_value());
  const auto* kept = core.partition_weights().get_if<sp::PartitionWeights::Explicit>();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->weights, (std::vector<double>{1, 2, 3}));
  // A uniform count equal to the index count replaces the explicit weights.
  EXPECT_TRUE(core.set_partition_weights(sp::PartitionWeights::Uniform{3}).has_value());
  EXPECT_NE(core.partition_weights().get_if<sp::PartitionWeights::Uniform>(), nullptr);
}

TEST(SubdomainEntry, ChecksIndexCountAndScratchSize) {
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::size_t indices, n_local, extra;
    const char* want;  // empty: accepted
  };
  const Case cases[] = {
      {3, 3, 0, ""},
      {0, 0, 0, ""},
      {3, 2, 0, "index count (3) does not match solver n_local (2)"},
      {0, 1, 0, "index count (0) does not match solver n_local (1)"},
      // n_local + reduced size wraps past 2^64 - 1 to 1.
      {2, 2, max, "scratch size (1) is smaller than required minimum (2)"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> g(c.indices);
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = static_cast<std::uint32_t>(i);
    // This mock's scratch_size is n_local + extra, so the extra field drives the scratch check.
    MockSolver s{c.n_local, nullptr, c.extra, 0, false, nullptr};
    auto e = sp::SubdomainEntry<MockSolver>::create(sp::SubdomainCore(std::move(g)), s);
    // An empty want string marks a case that must be accepted.
    if (*c.want == '\0') {
      EXPECT_TRUE(e.has_value()) << c.indices;
    } else {
      ASSERT_FALSE(e.has_value()) << c.want;
      EXPECT_EQ(e.error().to_string(), c.want);
    }
  }
}

TEST(SubdomainCore, ConcurrentAtomicAdditionsLoseNothing) {
  // Every local value lands on the same word.
  const std::size_t per_call = 1000, calls = 256;
  // 1000 indices all equal to 1, so every call adds 1000 × 1.0 into words[1] through the atomic
  // path.
  const sp::SubdomainCore core(std::vector<std::uint32_t>(per_call, 1));
  const std::vector<double> ones(per_call, 1.0);
  std::vector<std::uint64_t> words(2, 0);
  pool::for_each_index(calls, [&](std::size_t) { core.prolongate_add_atomic(ones, words); });
  // 256 × 1000 = 256000 is an integer well below 2^53, so the sum is exact in any order and
  // equality holds. words[0] must stay untouched.
  EXPECT_EQ(std::bit_cast<double>(words[1]), static_cast<double>(per_call * calls));
  EXPECT_EQ(words[0], 0u);
}

}  // namespace
