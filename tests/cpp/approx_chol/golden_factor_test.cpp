// Golden hashes of whole factorizations: the factor is a fixed function of
// the matrix, the variant and the seed (every draw, update order and tie
// order included), so any change of a single bit of any array is a fault.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "approx_chol/laplacians.hpp"

namespace {

using namespace approx_chol_test;

/// FNV-1a over the bytes of the arrays, in order.
struct Fnv {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  template <class T>
  void add(std::span<const T> v) {
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    for (std::size_t i = 0; i < v.size_bytes(); ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
    const std::uint64_t len = v.size();
    const auto* q = reinterpret_cast<const unsigned char*>(&len);
    for (std::size_t i = 0; i < sizeof len; ++i) h = (h ^ q[i]) * 0x100000001b3ULL;
  }
};

std::uint64_t sequence_hash(const approx_chol::Factorization& f) {
  Fnv h;
  const auto& s = f.sequence;
  h.add(std::span<const std::uint32_t>(s.pivots));
  h.add(std::span<const std::uint32_t>(s.col_ptr));
  h.add(std::span<const std::uint32_t>(s.rows));
  h.add(std::span<const double>(s.fvals));
  h.add(std::span<const double>(s.inv_d));
  const std::uint64_t sizes[2] = {f.n_total, f.n};
  h.add(std::span<const std::uint64_t>(sizes));
  return h.h;
}

/// Random graph whose weights repeat (ties in every order), with a few hubs
/// of high degree (long stars: scatter merge, binary endpoint search) and
/// extra diagonal on every seventh row (a ground vertex).
Csr tied_hub_graph() {
  const std::uint32_t n = 1500;
  auto g = approx_chol::Xoshiro256pp::seed_from_u64(2024);
  auto below = [&](std::uint32_t m) { return static_cast<std::uint32_t>(g.next_u64() % m); };
  std::vector<WeightedEdge> e;
  for (std::uint32_t v = 1; v < n; ++v) e.push_back({below(v), v, 1.0 + below(3)});
  for (int i = 0; i < 12000; ++i) {
    const std::uint32_t u = below(n), v = below(n);
    if (u != v) e.push_back({u, v, 0.5 * (1 + below(4))});
  }
  for (std::uint32_t hub = 0; hub < 10; ++hub)
    for (int i = 0; i < 150; ++i) {
      const std::uint32_t v = below(n);
      if (v != hub) e.push_back({hub, v, 1.0 + below(2)});
    }
  std::vector<double> extra(n, 0.0);
  for (std::uint32_t i = 0; i < n; i += 7) extra[i] = 0.25 * (1 + below(3));
  return laplacian(n, e, extra);
}

struct Golden {
  std::optional<std::uint32_t> split_merge;
  std::uint64_t seed;
  std::uint64_t hash;
};

TEST(GoldenFactor, TiedHubGraphSequencesAreFixed) {
  const Csr a = tied_hub_graph();
  const Golden cases[] = {
      {std::nullopt, 0, 0xac0a1fc3bb97e355ULL}, {std::nullopt, 9, 0x10d1943ce359800eULL},
      {1U, 0, 0xddd7f9e6eba18121ULL},           {2U, 0, 0xed8af654df954b59ULL},
      {2U, 9, 0xe867c1c158cb40e0ULL},           {3U, 5, 0x5ee2fb416a91b737ULL},
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.split_merge ? static_cast<int>(*c.split_merge) : 0);
    SCOPED_TRACE(c.seed);
    EXPECT_EQ(sequence_hash(a.factor({.seed = c.seed, .split_merge = c.split_merge})), c.hash);
  }
}

TEST(GoldenFactor, RandomLaplacianIsFixed) {
  const Csr a = laplacian(2500, random_graph(2500, 20000, 31));
  const Golden cases[] = {{std::nullopt, 1, 0x730d33749ab630a7ULL}, {2U, 1, 0x118e59a169862f97ULL}};
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.split_merge ? static_cast<int>(*c.split_merge) : 0);
    EXPECT_EQ(sequence_hash(a.factor({.seed = c.seed, .split_merge = c.split_merge})), c.hash);
  }
}

}  // namespace
