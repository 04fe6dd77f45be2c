// The memory a design's code range asks of a solve, and the refusal of a
// range that cannot fit. Designs here borrow small arrays with large codes,
// so nothing of their ranges is ever allocated.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/memory_limit.hpp"
#include "quorin/domain.hpp"
#include "quorin/memory_needs.hpp"

namespace {

using quorin::ArrayStore;
using quorin::memory::CodeRange;
using quorin::memory::MemoryShortfall;
using quorin::memory::Preconditioning;

TEST(MemoryLimit, MeminfoGivesAvailableMemoryPlusFreeSwap) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  };
  const Case cases[] = {
      {"MemTotal:       24729976 kB\nMemFree:  100 kB\nMemAvailable:    2048 kB\n"
       "SwapTotal: 9999 kB\nSwapFree:        1024 kB\n",
       3072 * 1024},
      {"MemAvailable: 2048 kB\n", 2048 * 1024},  // no swap line
      {"SwapFree: 1024 kB\nMemAvailable: 2048 kB", 3072 * 1024},  // any order, no final newline
      {"MemFree: 2048 kB\nSwapFree: 1024 kB\n", std::nullopt},  // a kernel without MemAvailable
      {"MemAvailableX: 5 kB\nMemAvailable: 1 kB\n", 1024},     // the key is the whole name
      {"MemAvailable: kB\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(common::meminfo_allocatable(c.text), c.bytes) << c.text;
}

// The address space this process maps now, from /proc/self/statm.
std::uint64_t mapped_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long long pages = 0;
  if (f == nullptr || std::fscanf(f, "%llu", &pages) != 1) ADD_FAILURE() << "no statm";
  if (f != nullptr) std::fclose(f);
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Under an address-space limit, what is left of it bounds what can be
// allocated; without one, the machine's memory does.
TEST(MemoryLimit, AddressSpaceLimitBoundsWhatIsLeft) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  if (old.rlim_cur == RLIM_INFINITY) {
    const auto machine = common::allocatable_bytes();
    ASSERT_TRUE(machine.has_value());  // /proc/meminfo is there on Linux
    EXPECT_GT(*machine, 0u);
  }
  constexpr std::uint64_t room = std::uint64_t{64} << 20;
  rlimit tight = old;
  tight.rlim_cur = mapped_bytes() + room;
  if (old.rlim_max != RLIM_INFINITY && tight.rlim_cur > old.rlim_max) GTEST_SKIP();
  // The limit goes back at once; nothing in between maps more than a page or two.
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  const auto left = common::allocatable_bytes();
  ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
  ASSERT_TRUE(left.has_value());
  EXPECT_LE(*left, room);
  EXPECT_GT(*left, room / 2);
}

// Column-major n_obs x 2 codes.
struct Codes {
  std::vector<std::uint32_t> data;
  std::size_t n_obs;
  ArrayStore store() const { return ArrayStore(data.data(), n_obs, 2, 1, n_obs); }
};

TEST(MemoryNeeds, RefusedOnlyWhenTheLeastASolveHoldsCannotFit) {
  // Factor 0: codes up to 300,000,000 over 3 observations; factor 1: 0..2.
  const Codes codes{{7, 300000000, 5, 0, 1, 2}, 3};
  const auto design = quorin::into_design(codes.store());
  ASSERT_TRUE(design);
  const std::uint64_t n_dofs = 300000001 + 3;
  for (const Preconditioning p :
       {Preconditioning::Off, Preconditioning::Diagonal, Preconditioning::Additive}) {
    const auto need = quorin::memory::solve_bytes(design->factors, design->n_dofs, p);
    // Each vector of n_dofs values costs 8 bytes per DOF; the adjoint's
    // scratch one word per level of the widest factor.
    EXPECT_EQ(need.least % 8, 0u);
    EXPECT_GE(need.least, 8 * (5 * n_dofs + 300000001));
    EXPECT_GT(need.peak, need.least);

    EXPECT_NO_THROW(quorin::memory::ensure_room(*design, p, std::nullopt));
    EXPECT_NO_THROW(quorin::memory::ensure_room(*design, p, need.least));
    try {
      quorin::memory::ensure_room(*design, p, need.least - 1);
      ADD_FAILURE() << "not refused";
    } catch (const MemoryShortfall& e) {
      const CodeRange& r = e.range();
      EXPECT_EQ(r.factor, 0u);
      EXPECT_EQ(r.largest_code, 300000000u);
      EXPECT_EQ(r.n_levels, 300000001u);
      EXPECT_EQ(r.n_obs, 3u);
      EXPECT_EQ(r.n_dofs, n_dofs);
      EXPECT_EQ(r.bytes.least, need.least);
      EXPECT_EQ(r.bytes.peak, need.peak);
      EXPECT_EQ(r.allocatable, std::optional<std::uint64_t>(need.least - 1));
    }
  }
  // A preconditioner adds to what the plain iteration holds.
  const auto off = quorin::memory::solve_bytes(design->factors, n_dofs, Preconditioning::Off);
  const auto additive =
      quorin::memory::solve_bytes(design->factors, n_dofs, Preconditioning::Additive);
  EXPECT_LT(off.least, additive.least);
  EXPECT_LT(off.peak, additive.peak);
}

TEST(MemoryNeeds, TheRangeNamedIsTheWidestFactor) {
  struct Case {
    Codes codes;
    std::size_t factor;
    std::uint64_t largest;
  };
  const Case cases[] = {
      {{{0, 1, 2, 4000000000u, 0, 9}, 3}, 1, 4000000000u},
      {{{4294967295u, 0, 0, 0, 4294967295u, 3}, 3}, 0, 4294967295u},  // a tie: the first
      {{{5, 9, 0, 1, 2, 3}, 3}, 0, 9},
  };
  for (const Case& c : cases) {
    const auto design = quorin::into_design(c.codes.store());
    ASSERT_TRUE(design);
    const CodeRange r = quorin::memory::code_range(*design, Preconditioning::Additive);
    EXPECT_EQ(r.factor, c.factor);
    EXPECT_EQ(r.largest_code, c.largest);
    EXPECT_EQ(r.n_levels, c.largest + 1);
    EXPECT_EQ(r.n_dofs, design->n_dofs);
    EXPECT_FALSE(r.allocatable.has_value());
  }
}

// Ten-digit codes in both factors ask for hundreds of gigabytes, more than
// any machine this runs on gives, and are refused before anything is
// allocated.
TEST(MemoryNeeds, TenDigitCodesAreRefusedAgainstThisMachine) {
  const Codes codes{{4294967295u, 0, 0, 4294967295u}, 2};
  const auto design = quorin::into_design(codes.store());
  ASSERT_TRUE(design);
  const auto need =
      quorin::memory::solve_bytes(design->factors, design->n_dofs, Preconditioning::Additive);
  const auto allocatable = common::allocatable_bytes();
  if (!allocatable || *allocatable >= need.least) GTEST_SKIP() << "this machine could hold it";
  EXPECT_THROW(quorin::memory::ensure_room(*design, Preconditioning::Additive), MemoryShortfall);
}

}  // namespace
