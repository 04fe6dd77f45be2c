#include <sched.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/pool.hpp"

namespace {

// The most of `tasks` tasks of one loop that ran at once: each waits, up to a
// few seconds, for all of them to have started.
std::size_t loop_concurrency(std::size_t tasks) {
  std::atomic<std::size_t> started{0}, running{0}, most{0};
  pool::for_each_index(tasks, [&](std::size_t) {
    const std::size_t now = ++running;
    std::size_t seen = most.load();
    while (seen < now && !most.compare_exchange_weak(seen, now)) {
    }
    started++;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (started.load() < tasks && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    running--;
  });
  return most.load();
}

// Asks for four threads on (at most) two processors before the pool starts,
// then exits 0 where every loop, the first and the later ones from one
// outside thread alike, ran four tasks at once; the counts go to stderr.
[[noreturn]] void exit_with_loops_above_the_processors() {
  cpu_set_t allowed, two;
  CPU_ZERO(&two);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < 2; ++c)
      if (CPU_ISSET(c, &allowed)) {
        CPU_SET(c, &two);
        ++taken;
      }
    sched_setaffinity(0, sizeof two, &two);
  }
  setenv("QUORIN_NUM_THREADS", "4", 1);
  std::vector<std::size_t> seen;
  for (int i = 0; i < 3; ++i) seen.push_back(loop_concurrency(4));
  std::thread([&] {
    for (int i = 0; i < 2; ++i) seen.push_back(loop_concurrency(4));
  }).join();
  std::string text = "threads at once:";
  for (std::size_t s : seen) text += " " + std::to_string(s);
  std::fprintf(stderr, "%s\n", text.c_str());
  const bool all = std::all_of(seen.begin(), seen.end(), [](std::size_t s) { return s == 4; });
  std::exit(pool::thread_count() == 4 && all ? 0 : 1);
}

// In a process of its own, so that the pool starts under that setting.
TEST(PoolDeathTest, EveryLoopRunsAtTheSizeSetAboveTheProcessors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_loops_above_the_processors(), testing::ExitedWithCode(0),
              "threads at once: 4 4 4 4 4");
}

// A loop started inside an isolated task runs in the pool's arena keeping
// the isolation: a thread waiting for it takes no other outer task.
TEST(Pool, ALoopInsideAnIsolatedTaskKeepsItsIsolation) {
  static thread_local std::size_t owner = SIZE_MAX;
  std::atomic<std::size_t> interleaved{0};
  for (int round = 0; round < 5; ++round) pool::for_each_index(256, [&](std::size_t t) {
    pool::isolated([&] {
      if (owner != SIZE_MAX) interleaved++;
      owner = t;
      pool::for_each_index(16, [&](std::size_t j) {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::microseconds(20 * ((t + j) % 5));
        while (std::chrono::steady_clock::now() < until) {
        }
      });
      if (owner != t) interleaved++;
      owner = SIZE_MAX;
    });
  });
  EXPECT_EQ(interleaved.load(), 0u);
}

TEST(Pool, ThreadCountSetting) {
  struct Case {
    const char* text;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {{"4", 4}, {"1", 1}, {"0", std::nullopt}, {"-2", std::nullopt},
                        {"", std::nullopt}, {"3x", std::nullopt}, {" 2", std::nullopt},
                        {"99999999999999999999999", std::nullopt}, {nullptr, std::nullopt}};
  for (const auto& c : cases)
    EXPECT_EQ(pool::parse_thread_count(c.text), c.want) << (c.text ? c.text : "null");
  EXPECT_GE(pool::thread_count(), 1u);
}

TEST(Pool, ExceptionInTaskReachesCaller) {
  EXPECT_THROW(pool::for_each_index(1000,
                                    [](std::size_t i) {
                                      if (i == 517) throw std::runtime_error("task failed");
                                    }),
               std::runtime_error);
  EXPECT_THROW(pool::for_chunks(100000, 4096,
                                [](std::size_t b, std::size_t) {
                                  if (b == 4096 * 3) throw std::logic_error("chunk");
                                }),
               std::logic_error);
  // Nested inside another loop.
  EXPECT_THROW(pool::for_each_index(8,
                                    [](std::size_t) {
                                      pool::for_each_index(8, [](std::size_t j) {
                                        if (j == 5) throw std::runtime_error("inner");
                                      });
                                    }),
               std::runtime_error);
  // The pool is still usable afterwards.
  std::atomic<std::size_t> count{0};
  pool::for_each_index(100, [&](std::size_t) { count++; });
  EXPECT_EQ(count.load(), 100u);
}

TEST(Pool, ChunksCoverTheRangeOnce) {
  std::vector<int> hits(10000, 0);
  pool::for_chunks(hits.size(), 4096, [&](std::size_t b, std::size_t e) {
    EXPECT_EQ(b % 4096, 0u);
    EXPECT_TRUE(e - b == 4096 || e == hits.size());
    for (std::size_t i = b; i < e; ++i) hits[i]++;
  });
  for (int h : hits) ASSERT_EQ(h, 1);
}

TEST(Pool, FoldReduceJoinsInOrderWithMinimumJobLength) {
  // Concatenation is not commutative: any out-of-order join shows.
  const std::size_t n = 5000;
  auto runs = pool::fold_reduce<std::vector<std::size_t>>(
      n, 300, [] { return std::vector<std::size_t>{}; },
      [](std::vector<std::size_t>& acc, std::size_t b, std::size_t e) {
        EXPECT_GE(e - b, 300u);
        for (std::size_t i = b; i < e; ++i) acc.push_back(i);
      },
      [](std::vector<std::size_t> l, std::vector<std::size_t> r) {
        l.insert(l.end(), r.begin(), r.end());
        return l;
      });
  std::vector<std::size_t> want(n);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(runs, want);
}

// Sums of chunk sums joined as halves, whatever the split between threads:
// the same bits as the deterministic fold over one chunk per job, and, with
// the per-index form, as that fold over chunks summed index by index. Values
// spread over 80 binary orders make every change of order show.
TEST(Pool, ChunkSumsJoinByHalvesBitForBit) {
  std::uint64_t state = 12345;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 11;
  };
  struct Case {
    std::size_t n, chunk;
  };
  for (const Case c : {Case{1, 7}, Case{7, 7}, Case{8, 7}, Case{15, 7}, Case{22, 7}, Case{29, 7},
                       Case{36, 7}, Case{57, 7}, Case{63, 7}, Case{64, 7}, Case{120, 7},
                       Case{700, 7}, Case{3424, 7}, Case{2'000'000, 4096}}) {
    std::vector<double> v(c.n);
    for (double& x : v)
      x = std::ldexp(static_cast<double>(next() % 2000001) - 1e6, static_cast<int>(next() % 81) - 40);
    const auto chunk_sum = [&](std::size_t b, std::size_t e) {
      double s = 0.0;
      for (std::size_t i = b; i < e; ++i) s = s + v[i];
      return s;
    };
    const std::size_t n_chunks = (c.n + c.chunk - 1) / c.chunk;
    const double folded = pool::fold_reduce<double>(
        n_chunks, 1, [] { return 0.0; },
        [&](double& acc, std::size_t c0, std::size_t c1) {
          for (std::size_t k = c0; k != c1; ++k)
            acc = acc + chunk_sum(k * c.chunk, std::min(c.n, (k + 1) * c.chunk));
        },
        [](double l, double r) { return l + r; });
    std::vector<int> calls(c.n, 0);
    const double by_terms = pool::sum_chunk_terms(c.n, c.chunk, [&](std::size_t i) {
      ++calls[i];
      return v[i];
    });
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    EXPECT_EQ(bits(pool::sum_chunks(c.n, c.chunk, chunk_sum)), bits(folded)) << c.n;
    EXPECT_EQ(bits(by_terms), bits(folded)) << c.n;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), 1), static_cast<std::ptrdiff_t>(c.n)) << c.n;
  }
}

TEST(Pool, TryForEachStopsAndPrefersLowerFailure) {
  std::atomic<std::size_t> ran{0};
  auto err = pool::try_for_each<std::string>(100000, [&](std::size_t i) -> std::optional<std::string> {
    ran++;
    if (i % 1000 == 7) return "failed at " + std::to_string(i);
    return std::nullopt;
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("failed at ", 0), 0u);
  EXPECT_LT(ran.load(), 100000u);
  // A single worker visits indices in order, so the first failure wins.
  auto none = pool::try_for_each<std::string>(50, [](std::size_t) { return std::optional<std::string>{}; });
  EXPECT_FALSE(none);
}

TEST(Pool, PerWorkerStateIsPerThread) {
  pool::PerWorker<std::vector<int>> state;
  pool::for_each_index(1000, [&](std::size_t i) { state.local().push_back(static_cast<int>(i)); });
  std::size_t total = 0;
  state.for_each([&](std::vector<int>& v) { total += v.size(); });
  EXPECT_EQ(total, 1000u);
  EXPECT_LE(state.size(), pool::thread_count());
}

}  // namespace
