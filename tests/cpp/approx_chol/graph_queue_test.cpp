#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "approx_chol/csr.hpp"
#include "approx_chol/graph.hpp"
#include "approx_chol/ordering.hpp"
#include "approx_chol/rng.hpp"

namespace {

using namespace approx_chol;

TEST(Rng, SeedZeroExpandsAndDrawsKnownWords) {
  auto g = Xoshiro256pp::seed_from_u64(0);
  EXPECT_EQ(g.s[0], 0xe220a8397b1dcdafULL);
  EXPECT_EQ(g.s[1], 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(g.s[2], 0x06c45d188009454fULL);
  EXPECT_EQ(g.s[3], 0xf88bb8a8724c81ecULL);
  EXPECT_EQ(g.next_u64(), 0x53175d61490b23dfULL);
  EXPECT_EQ(g.next_u64(), 0x61da6f3dc380d507ULL);
  EXPECT_EQ(g.next_u64(), 0x5c0fdf91ec9a7bfcULL);
}

TEST(Rng, UniformUsesAllSixtyFourBits) {
  // The draw is rounded to the nearest double, then scaled by 2^-64: the
  // fourth draw of seed 0 gives exactly that value, and a draw near 2^64
  // would give 1.0.
  auto a = Xoshiro256pp::seed_from_u64(0);
  auto b = a;
  for (int i = 0; i < 100; ++i) {
    const std::uint64_t w = a.next_u64();
    EXPECT_EQ(b.uniform(), static_cast<double>(w) * 0x1p-64);
  }
  EXPECT_EQ(static_cast<double>(~std::uint64_t{0}) * 0x1p-64, 1.0);
  // Low bits count: a 53-bit draw would map 2^11 - 1 to 0.
  EXPECT_GT(static_cast<double>(std::uint64_t{2047}) * 0x1p-64, 0.0);
}

TEST(Rng, UniformRoundsTheDrawToNearestEven) {
  // The 64-bit draw is rounded to the nearest double (ties to even) before
  // scaling; a generator with s = {1, 0, 0, 0} draws rotl(1, 23) + 1.
  auto uniform_of = [](std::uint64_t draw) {
    volatile std::uint64_t d = draw;  // no constant folding
    return static_cast<double>(d) * 0x1p-64;
  };
  EXPECT_EQ(uniform_of(0), 0.0);
  EXPECT_EQ(uniform_of((std::uint64_t{1} << 53) + 1), 0x1p-11);  // tie, to even
  EXPECT_EQ(uniform_of((std::uint64_t{1} << 53) + 3), (0x1p53 + 4.0) * 0x1p-64);
  EXPECT_EQ(uniform_of(~std::uint64_t{0} - 1023), 1.0);  // tie at 2^64 - 2^10, to even
  EXPECT_EQ(uniform_of(~std::uint64_t{0} - 1024), 1.0 - 0x1p-53);
  Xoshiro256pp g{{0, 0, 0, 0}};
  EXPECT_EQ(g.uniform(), 0.0);
  g.s = {1, 0, 0, 0};
  EXPECT_EQ(g.uniform(), static_cast<double>((std::uint64_t{1} << 23) + 1) * 0x1p-64);
}

OwnedCsr csr(std::vector<std::uint32_t> rp, std::vector<std::uint32_t> ci, std::vector<double> v,
             std::uint32_t n) {
  return OwnedCsr{std::move(rp), std::move(ci), std::move(v), n};
}

/// Every list of g as it stands.
template <class E>
std::vector<std::vector<E>> lists(const AdjListGraph<E>& g) {
  std::vector<std::vector<E>> out;
  for (std::uint32_t u = 0; u < g.vertex_count(); ++u) out.push_back(g.edges(u));
  return out;
}

template <class E>
void expect_twins_consistent(const AdjListGraph<E>& g) {
  const auto adj = lists(g);
  for (std::uint32_t u = 0; u < adj.size(); ++u) {
    for (std::uint32_t p = 0; p < adj[u].size(); ++p) {
      const E& e = adj[u][p];
      ASSERT_NE(e.neighbor, u);
      ASSERT_LT(e.twin, adj[e.neighbor].size());
      const E& back = adj[e.neighbor][e.twin];
      EXPECT_EQ(back.neighbor, u);
      EXPECT_EQ(back.twin, p);
      EXPECT_EQ(back.weight, e.weight);
    }
  }
}

TEST(Graph, OneByOneGetsGroundVertex) {
  auto parts = AdjListGraph<Edge>::from_csr(csr({0, 1}, {0}, {3.0}, 1), 1);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->n_total, 2U);
  EXPECT_EQ(parts->diag, (std::vector<double>{3.0, 3.0}));
  ASSERT_EQ(lists(parts->graph)[0].size(), 1U);
  EXPECT_EQ(lists(parts->graph)[0][0].weight, 3.0);
  EXPECT_EQ(lists(parts->graph)[0][0].neighbor, 1U);
  expect_twins_consistent(parts->graph);
}

TEST(Graph, ExcessDecidesTheGroundVertex) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Path 0-1-2 with weights 1 and 2 (a Laplacian: rows sum to 0), plus a
  // positive off-diagonal that must be ignored.
  const std::vector<std::uint32_t> rp{0, 3, 6, 8};
  const std::vector<std::uint32_t> ci{0, 1, 2, 0, 1, 2, 1, 2};
  std::vector<double> v{1.0, -1.0, 5.0, -1.0, 3.0, -2.0, -2.0, 2.0};
  auto lap = AdjListGraph<Edge>::from_csr(csr(rp, ci, v, 3), 1);
  ASSERT_TRUE(lap.has_value());
  EXPECT_EQ(lap->n_total, 3U);
  EXPECT_EQ(lists(lap->graph)[0].size(), 1U);

  // Row 0 excess +0.5, row 1 excess -1 (off-diagonals beyond the diagonal),
  // row 2 excess NaN: ground edge for row 0 only, diag[ground] the plain sum.
  v = {1.5, -1.0, 5.0, -1.0, 2.0, -2.0, -2.0, nan};
  auto grounded = AdjListGraph<Edge>::from_csr(csr(rp, ci, v, 3), 1);
  ASSERT_TRUE(grounded.has_value());
  EXPECT_EQ(grounded->n_total, 4U);
  ASSERT_EQ(lists(grounded->graph)[3].size(), 1U);
  EXPECT_EQ(lists(grounded->graph)[3][0].neighbor, 0U);
  EXPECT_EQ(lists(grounded->graph)[3][0].weight, 0.5);
  EXPECT_TRUE(std::isnan(grounded->diag[3]));
  expect_twins_consistent(grounded->graph);

  v = {1.5, -1.0, 5.0, -1.0, 2.0, -2.0, -2.0, 2.0};
  auto negative = AdjListGraph<Edge>::from_csr(csr(rp, ci, v, 3), 1);
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->diag[3], 0.5 - 1.0);
}

TEST(Graph, GroundVertexNeedsAnExcessOfAtLeastOneTenBillionth) {
  // Rows 0 and 1 joined by a unit edge; their excess is set by the diagonal.
  auto with_excess = [](double e0, double e1) {
    return AdjListGraph<Edge>::from_csr(csr({0, 2, 4}, {0, 1, 0, 1}, {1.0 + e0, -1.0, -1.0, 1.0 + e1}, 2),
                                        1);
  };
  auto small = with_excess(0.0, 0.0);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->n_total, 2U);
  // Excess below 1e-10 in magnitude everywhere: still no ground vertex.
  const double tiny = 0x1p-34;  // about 5.8e-11, exact in 1 + tiny
  small = with_excess(tiny, -tiny);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->n_total, 2U);
  EXPECT_EQ(small->diag, (std::vector<double>{1.0 + tiny, 1.0 - tiny}));
  // A negative excess of magnitude >= 1e-10 adds the ground vertex, but no
  // edge to it; its diagonal is the sum of all excess.
  const double big = 0x1p-33;  // about 1.16e-10
  auto grounded = with_excess(0.0, -big);
  ASSERT_TRUE(grounded.has_value());
  EXPECT_EQ(grounded->n_total, 3U);
  EXPECT_TRUE(lists(grounded->graph)[2].empty());
  EXPECT_EQ(grounded->diag[2], -big);

  auto empty = AdjListGraph<Edge>::from_csr(csr({0}, {}, {}, 0), 1);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->n_total, 0U);
  EXPECT_TRUE(lists(empty->graph).empty());
  EXPECT_TRUE(empty->diag.empty());
}

TEST(Graph, Ac2WithOneCopyLeavesEdgesWhole) {
  auto parts = AdjListGraph<MultiEdge>::from_csr(
      csr({0, 2, 4}, {0, 1, 0, 1}, {3.0, -3.0, -3.0, 4.0}, 2), 1);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->n_total, 3U);
  EXPECT_EQ(lists(parts->graph)[0][0].weight, 3.0);
  EXPECT_EQ(lists(parts->graph)[1][1].weight, 1.0);
  for (const auto& list : lists(parts->graph)) {
    for (const MultiEdge& e : list) EXPECT_EQ(e.multiplicity, 1U);
  }
  EXPECT_EQ(initial_degrees(parts->graph), (std::vector<std::size_t>{1, 2, 1}));
}

TEST(Graph, Ac2SplitsEveryEdgeIntoCopies) {
  // Edge 0-1 of weight 3 and a ground edge of weight 1 at vertex 1.
  auto parts = AdjListGraph<MultiEdge>::from_csr(
      csr({0, 2, 4}, {0, 1, 0, 1}, {3.0, -3.0, -3.0, 4.0}, 2), 3);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->n_total, 3U);
  for (const auto& list : lists(parts->graph)) {
    for (const MultiEdge& e : list) EXPECT_EQ(e.multiplicity, 3U);
  }
  EXPECT_EQ(lists(parts->graph)[0][0].weight, 3.0 * (1.0 / 3.0));
  EXPECT_EQ(initial_degrees(parts->graph), (std::vector<std::size_t>{3, 6, 3}));
  std::vector<StarEntry> star;
  parts->graph.live_neighbors(0, star);
  ASSERT_EQ(star.size(), 1U);
  EXPECT_EQ(star[0].weight, (3.0 * (1.0 / 3.0)) * 3.0);
  EXPECT_EQ(star[0].multiplicity, 3U);
}

TEST(Graph, EliminateVertexKeepsTwinsConsistent) {
  // Vertex 0 joined to 1 twice (parallel edges) and to 2; 1-2 and 2-3 too.
  auto g = AdjListGraph<Edge>::empty(4);
  g.add_edge_pair(0, 1, 1.0);
  g.add_edge_pair(1, 2, 2.0);
  g.add_edge_pair(0, 2, 3.0);
  g.add_edge_pair(2, 3, 4.0);
  g.add_edge_pair(1, 0, 5.0);
  expect_twins_consistent(g);
  g.eliminate_vertex(0);
  EXPECT_TRUE(g.eliminated.get(0));
  EXPECT_TRUE(lists(g)[0].empty());
  ASSERT_EQ(lists(g)[1].size(), 1U);
  EXPECT_EQ(lists(g)[1][0].neighbor, 2U);
  EXPECT_EQ(lists(g)[2].size(), 2U);
  expect_twins_consistent(g);

  std::vector<StarEntry> star;
  g.eliminate_vertex(2);
  g.live_neighbors(1, star);
  EXPECT_TRUE(star.empty());
  expect_twins_consistent(g);
}

TEST(Graph, ListsFollowAppendsAndRemovalsInOrder) {
  // Against plain lists where a removal moves the last edge into the hole:
  // a dense random graph whose vertices are eliminated one by one, each
  // elimination followed by fill edges among its former neighbors. Lists
  // that lose many edges and then grow are rewritten on the way.
  const std::uint32_t n = 60;
  struct Plain {
    double weight;
    std::uint32_t neighbor, twin;
  };
  std::vector<std::vector<Plain>> plain(n);
  auto g = AdjListGraph<Edge>::empty(n);
  auto add = [&](std::uint32_t i, std::uint32_t j, double w) {
    plain[i].push_back({w, j, static_cast<std::uint32_t>(plain[j].size())});
    plain[j].push_back({w, i, static_cast<std::uint32_t>(plain[i].size() - 1)});
    g.add_edge_pair(i, j, w);
  };
  auto rng = Xoshiro256pp::seed_from_u64(5);
  auto draw = [&](std::uint32_t below) { return static_cast<std::uint32_t>(rng.next_u64() % below); };
  for (std::uint32_t e = 0; e < 900; ++e) {
    const std::uint32_t i = draw(n), j = draw(n);
    if (i != j) add(i, j, 1.0 + e);
  }
  std::vector<bool> gone(n, false);
  for (std::uint32_t v = 0; v + 1 < n; ++v) {
    std::vector<StarEntry> star;
    g.live_neighbors(v, star);
    ASSERT_EQ(star.size(), plain[v].size()) << v;
    for (std::size_t p = 0; p < star.size(); ++p) {
      EXPECT_EQ(star[p].neighbor, plain[v][p].neighbor);
      EXPECT_EQ(star[p].weight, plain[v][p].weight);
    }
    // One fill edge from each star entry but the last to a later one.
    std::vector<FillEdge> fill;
    for (std::size_t p = 0; p + 1 < star.size(); ++p) {
      const auto q = p + 1 + draw(static_cast<std::uint32_t>(star.size() - p - 1));
      fill.push_back({star[p].neighbor, star[q].neighbor, 0.5 * (v + 1)});
    }
    gone[v] = true;
    while (!plain[v].empty()) {
      const Plain e = plain[v].back();
      plain[v].pop_back();
      if (gone[e.neighbor]) continue;
      auto& other = plain[e.neighbor];
      other[e.twin] = other.back();
      other.pop_back();
      if (e.twin < other.size()) plain[other[e.twin].neighbor][other[e.twin].twin].twin = e.twin;
    }
    for (const FillEdge& f : fill) {
      if (f.first == f.second) continue;
      plain[f.first].push_back({f.weight, f.second, static_cast<std::uint32_t>(plain[f.second].size())});
      plain[f.second].push_back({f.weight, f.first, static_cast<std::uint32_t>(plain[f.first].size() - 1)});
    }
    g.eliminate_vertex(v, fill);
    const auto adj = lists(g);
    for (std::uint32_t u = 0; u < n; ++u) {
      ASSERT_EQ(adj[u].size(), plain[u].size()) << "after " << v << ", list " << u;
      for (std::size_t p = 0; p < plain[u].size(); ++p) {
        EXPECT_EQ(adj[u][p].neighbor, plain[u][p].neighbor);
        EXPECT_EQ(adj[u][p].twin, plain[u][p].twin);
        EXPECT_EQ(adj[u][p].weight, plain[u][p].weight);
      }
    }
  }
}

TEST(Graph, LiveNeighborsSkipsNonPositiveAndEliminated) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto g = AdjListGraph<Edge>::empty(5);
  g.add_edge_pair(0, 1, 1.0);
  g.add_edge_pair(0, 2, 0.0);
  g.add_edge_pair(0, 3, nan);
  g.add_edge_pair(0, 4, 2.0);
  g.eliminated.set(4);
  std::vector<StarEntry> star{{9.0, 9, 9}};
  g.live_neighbors(0, star);
  ASSERT_EQ(star.size(), 1U);
  EXPECT_EQ(star[0].neighbor, 1U);
}

std::vector<std::uint32_t> drain(DynamicOrdering& q) {
  std::vector<std::uint32_t> out;
  while (auto v = q.pop_min()) out.push_back(*v);
  return out;
}

TEST(Queue, BucketsCompressAboveScale) {
  auto q = DynamicOrdering::new_with_scale(10, std::vector<std::size_t>(10, 1), 1);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->scale, 10U);
  EXPECT_EQ(q->buckets.size(), 21U);
  struct Case {
    std::size_t key, bucket;
  };
  for (const Case c : {Case{0, 0}, Case{10, 10}, Case{11, 11}, Case{25, 12}, Case{29, 12},
                       Case{99, 19}, Case{100, 20}, Case{0xfffffffe, 20}}) {
    EXPECT_EQ(q->bucket_of(c.key), c.bucket) << c.key;
  }
  auto empty = DynamicOrdering::new_with_scale(0, {}, 1);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->scale, 1U);
  EXPECT_EQ(empty->buckets.size(), 3U);
  EXPECT_EQ(empty->min_bucket, 0U);
  EXPECT_FALSE(empty->pop_min().has_value());
}

TEST(Queue, LastInsertedOrMovedPopsFirst) {
  auto q = DynamicOrdering::new_with_scale(3, {2, 2, 2}, 1);
  EXPECT_EQ(drain(*q), (std::vector<std::uint32_t>{2, 1, 0}));

  // Vertex 0 moves to key 1 and back: it re-enters bucket 2 at the head.
  q = DynamicOrdering::new_with_scale(3, {2, 2, 2}, 1);
  q->dec(0);
  q->inc(0);
  EXPECT_EQ(drain(*q), (std::vector<std::uint32_t>{0, 2, 1}));

  // A move inside a shared bucket keeps the place: keys 25 and 29 share
  // bucket 12 of scale 10.
  q = DynamicOrdering::new_with_scale(10, {25, 29, 30, 30, 30, 30, 30, 30, 30, 30}, 1);
  q->inc(0);
  EXPECT_EQ(q->key(0), 26U);
  EXPECT_EQ(q->pop_min(), std::optional<std::uint32_t>(1));
  EXPECT_EQ(q->pop_min(), std::optional<std::uint32_t>(0));

  // Several moves before a pop: a vertex that moves out and back enters at
  // the head; those that never moved keep their order behind the movers.
  q = DynamicOrdering::new_with_scale(5, {3, 3, 3, 3, 3}, 1);
  q->inc(1);
  q->inc(3);
  q->dec(1);
  q->inc(1);
  EXPECT_EQ(drain(*q), (std::vector<std::uint32_t>{4, 2, 0, 1, 3}));

  // Lower keys pop first whatever the insertion order.
  q = DynamicOrdering::new_with_scale(4, {3, 1, 4, 1}, 1);
  EXPECT_EQ(drain(*q), (std::vector<std::uint32_t>{3, 1, 0, 2}));
}

TEST(Queue, KeysStopAtTheirLimits) {
  auto q = DynamicOrdering::new_with_scale(3, {0, 5, 0xfffffffe}, 1);
  q->dec(0);
  EXPECT_EQ(q->key(0), 0U);
  q->dec_n(1, 0);
  EXPECT_EQ(q->key(1), 5U);
  q->dec_n(1, 7);
  EXPECT_EQ(q->key(1), 0U);
  q->inc(2);
  EXPECT_EQ(q->key(2), 0xfffffffeU);
  // A removed vertex is left alone.
  const auto v = q->pop_min();
  ASSERT_TRUE(v.has_value());
  q->inc(*v);
  q->dec(*v);
  q->dec_n(*v, 3);
  EXPECT_EQ(q->key(*v), DynamicOrdering::none);
  EXPECT_EQ(q->len, 2U);
  EXPECT_THROW(q->inc(3), common::FatalError);
}

TEST(Queue, RefusesTwoToTheThirtyTwoVertices) {
  auto q = DynamicOrdering::new_with_scale(std::size_t{1} << 32, {}, 1);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().message(), "matrix dimension exceeds index type capacity (n=4294967296)");
}

}  // namespace
