/*
 * Unit tests of one elimination step and of the elimination sequence. Sampling tests check the
 * column rows, factors, pivot and fill, and count random draws by comparing the sampler's
 * generator state with a copy advanced the expected number of times. Merge tests cover parallel
 * entries on the short and long star paths, the capping of AC2 copies, and ordering by weight then
 * neighbor with NaN last. Sweep tests check hand-worked solves and the inverse pivots stored by
 * record_column, and the factorize tests trace queue pop order, ground vertex creation and empty
 * columns on tiny matrices.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "approx_chol/builder.hpp"
#include "approx_chol/decomposition.hpp"
#include "approx_chol/star.hpp"
#include "common/fatal.hpp"

namespace {

using namespace approx_chol;

// The pivot is the diagonal passed in (9.5), not the edge weight, and an unchanged generator state
// shows that nothing was drawn.
TEST(StarSampling, OneNeighborKeepsTheVertexDiagonal) {
  FillSampler sampler(5);
  const auto before = sampler.rng.s;
  SampledColumn col;
  const std::vector<StarNeighbor> star{{7, 2.0}};
  AcStarBuilder::sample_column(star, sampler, col, 9.5);
  EXPECT_EQ(col.rows, (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(col.fvals, (std::vector<double>{1.0}));
  EXPECT_EQ(col.pivot, 9.5);
  EXPECT_TRUE(col.fill.empty());
  EXPECT_EQ(sampler.rng.s, before);

  const std::vector<std::uint32_t> mult{2};
  Ac2StarBuilder::sample_column(star, mult, sampler, col, 9.5);
  EXPECT_EQ(col.fvals, (std::vector<double>{1.0}));
  EXPECT_EQ(col.pivot, 9.5);
  EXPECT_EQ(sampler.rng.s, before);
}

// Here e = 1 / 4, so the pivot is 0.75 * 3 = 2.25 and the fill weight 0.25 * 0.75 * 4 = 0.75;
// neighbors stay in the given order 4, 2.
TEST(StarSampling, TwoNeighborsGiveTheExactFill) {
  const double w0 = 1.0, w1 = 3.0;
  const std::vector<StarNeighbor> star{{4, w0}, {2, w1}};
  FillSampler sampler(11);
  auto expected_rng = sampler.rng;
  expected_rng.next_u64();
  SampledColumn col;
  AcStarBuilder::sample_column(star, sampler, col, 100.0);
  const double e = (w0 * 1.0) / (w0 + w1);
  EXPECT_EQ(col.rows, (std::vector<std::uint32_t>{4, 2}));
  EXPECT_EQ(col.fvals, (std::vector<double>{e, 1.0}));
  EXPECT_EQ(col.pivot, (1.0 - e) * w1);
  ASSERT_EQ(col.fill.size(), 1U);
  EXPECT_EQ(col.fill[0].first, 4U);
  EXPECT_EQ(col.fill[0].second, 2U);
  EXPECT_EQ(col.fill[0].weight, (e * (1.0 - e)) * (w0 + w1));
  EXPECT_EQ(sampler.rng.s, expected_rng.s);  // exactly one draw

  // AC2 with multiplicities 2: two draws, each half the fill weight.
  const std::vector<std::uint32_t> mult{2, 2};
  FillSampler s2(11);
  Ac2StarBuilder::sample_column(star, mult, s2, col, 100.0);
  EXPECT_EQ(col.fvals, (std::vector<double>{e, 1.0}));
  EXPECT_EQ(col.pivot, (1.0 - e) * w1);
  ASSERT_EQ(col.fill.size(), 2U);
  // Each AC2 copy weighs 1 * 3 / (2 * 4) = 0.375.
  EXPECT_EQ(col.fill[0].weight, (w0 * w1) / (2.0 * (w0 + w1)));
}

TEST(StarSampling, NegligibleFillDrawsNothing) {
  SampledColumn col;
  // Span of the last neighbor at most 1e-14: the sample is skipped.
  FillSampler sampler(3);
  const auto before = sampler.rng.s;
  // The running sums are 1 and 1 + 1e-15, a span of 1e-15.
  const std::vector<StarNeighbor> tiny_span{{0, 1.0}, {1, 1e-15}};
  sampler.set_running_sums(tiny_span);
  // The second argument is the number of draws, and 1 is the first candidate index.
  col.sample_fill_edges(0, 4, sampler, tiny_span, 1, 1.0);
  EXPECT_TRUE(col.fill.empty());
  EXPECT_EQ(sampler.rng.s, before);
  // Fill weight at most 1e-14: nothing is drawn either.
  const std::vector<StarNeighbor> star{{0, 1.0}, {1, 2.0}};
  sampler.set_running_sums(star);
  // A fill weight of exactly 1e-14 is not above the limit.
  col.sample_fill_edges(0, 4, sampler, star, 1, 1e-14);
  EXPECT_TRUE(col.fill.empty());
  EXPECT_EQ(sampler.rng.s, before);
}

TEST(StarSampling, DegenerateAc2StarSplitsEvenly) {
  // The total 4e-15 is at most 1e-14, so every row gets one third and the pivot is the diagonal 6.
  const std::vector<StarNeighbor> star{{1, 0.0}, {2, 4e-15}, {3, 0.0}};
  const std::vector<std::uint32_t> mult{1, 1, 1};
  FillSampler sampler(0);
  SampledColumn col;
  Ac2StarBuilder::sample_column(star, mult, sampler, col, 6.0);
  EXPECT_EQ(col.fvals, (std::vector<double>(3, 1.0 / 3.0)));
  EXPECT_EQ(col.pivot, 6.0);
  EXPECT_TRUE(col.fill.empty());
}

TEST(StarSampling, SplitMergeOneCapsMergedCopiesAndDrawsOnce) {
  // Two parallel edges to 6 (one copy each) and one edge to 2: with k = 1 the
  // merged multiplicity 2 is capped at 1 (excess 1), so 6 is drawn once.
  std::vector<StarEntry> entries{{1.0, 6, 1}, {4.0, 2, 1}, {1.0, 6, 1}};
  Ac2DedupWorkspace ws(10);
  std::vector<StarNeighbor> merged;
  std::vector<std::uint32_t> mult;
  // Neighbor 6 merges to weight 2 with two copies, capped to 1 by k = 1; its per-copy key 2 sorts
  // before neighbor 2's key 4.
  ws.dedup(entries, merged, mult, 1);
  ASSERT_EQ(merged.size(), 2U);
  EXPECT_EQ(merged[0].neighbor, 6U);
  EXPECT_EQ(merged[0].weight, 2.0);
  EXPECT_EQ(mult, (std::vector<std::uint32_t>{1, 1}));
  EXPECT_EQ(ws.excess, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{6, 1}}));

  FillSampler sampler(4);
  auto expected_rng = sampler.rng;
  expected_rng.next_u64();
  SampledColumn col;
  Ac2StarBuilder::sample_column(merged, mult, sampler, col, 50.0);
  EXPECT_EQ(sampler.rng.s, expected_rng.s);  // one draw
  EXPECT_EQ(col.rows, (std::vector<std::uint32_t>{6, 2}));
  EXPECT_EQ(col.fvals, (std::vector<double>{2.0 / 6.0, 1.0}));
  ASSERT_EQ(col.fill.size(), 1U);
  EXPECT_EQ(col.fill[0].first, 6U);
  EXPECT_EQ(col.fill[0].second, 2U);
  // wt * rem / (mu * s) with wt 2, rem 4, mu 1 and s 6; the factor is 2 / 6 and the pivot (1 -
  // 1/3) * 4.
  EXPECT_EQ(col.fill[0].weight, (2.0 * 4.0) / (1.0 * 6.0));
  EXPECT_EQ(col.pivot, (1.0 - 2.0 / 6.0) * 4.0);
}

TEST(StarSampling, EndpointSearchLinearAndBinaryAgree) {
  // A long star (binary search) against the same draws found linearly.
  std::vector<StarNeighbor> star;
  // 80 neighbors, well past the 33 candidates where binary search starts.
  for (std::uint32_t i = 0; i < 80; ++i) star.push_back({i, 1.0 + (i % 7)});
  FillSampler sampler(21);
  sampler.set_running_sums(star);
  auto rng = sampler.rng;
  SampledColumn col;
  col.sample_fill_edges(0, 50, sampler, star, 1, 1.0);
  ASSERT_EQ(col.fill.size(), 50U);
  for (const FillEdge& f : col.fill) {
    // The draw point is recomputed from a copy of the generator and located by a linear scan from
    // index 1.
    const double r = sampler.cum[0] + (sampler.cum[79] - sampler.cum[0]) * rng.uniform();
    std::size_t p = 1;
    while (p < 80 && r > sampler.cum[p]) ++p;
    EXPECT_EQ(f.second, star[std::min<std::size_t>(p, 79)].neighbor);
  }
}

// Neighbor 5 carries weights 1, 1.5 and 0.25, sum 2.75, with 2 copies each.
std::vector<StarEntry> entries_with_triple(std::size_t padding) {
  // Neighbor 5 three times; `padding` other distinct neighbors in between.
  std::vector<StarEntry> e{{1.0, 5, 2}};
  for (std::uint32_t i = 0; i < padding; ++i) e.push_back({4.0, 100 + i, 2});
  e.push_back({1.5, 5, 2});
  e.push_back({0.25, 5, 2});
  return e;
}

TEST(StarMerge, ParallelEdgesMergeOnBothPaths) {
  // Padding 0 gives 3 entries; padding 40 gives 43, taking the other merge path.
  for (const std::size_t padding : {std::size_t{0}, std::size_t{40}}) {  // sort / scatter path
    SCOPED_TRACE(padding);
    auto entries = entries_with_triple(padding);
    AcDedupWorkspace ac(200);
    std::vector<StarNeighbor> out;
    ac.dedup(entries, out);
    ASSERT_EQ(out.size(), padding + 1);
    EXPECT_EQ(out[0].neighbor, 5U);
    EXPECT_EQ(out[0].weight, 2.75);
    // Three entries of neighbor 5 merge into one, so its degree drops by 2.
    EXPECT_EQ(ac.duplicates, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5, 2}}));

    entries = entries_with_triple(padding);
    Ac2DedupWorkspace ac2(200);
    std::vector<std::uint32_t> mult;
    ac2.dedup(entries, out, mult, 2);
    EXPECT_EQ(out[0].neighbor, 5U);
    EXPECT_EQ(out[0].weight, 2.75);
    EXPECT_EQ(mult[0], 2U);
    // With k = 2, the 6 merged copies are capped at 2 and 4 go to excess; 5 still sorts first
    // since 2.75 / 2 < 4 / 2.
    EXPECT_EQ(ac2.excess, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5, 4}}));
  }
  // The dense buffers are clean again: a second call sees no stale sums.
  AcDedupWorkspace ac(200);
  std::vector<StarNeighbor> out;
  auto entries = entries_with_triple(40);
  ac.dedup(entries, out);
  entries = entries_with_triple(40);
  ac.dedup(entries, out);
  EXPECT_EQ(out[0].weight, 2.75);
}

TEST(StarMerge, OrderIsByWeightThenNeighborWithNanLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<StarEntry> entries{{nan, 1, 1}, {2.0, 9, 1}, {2.0, 3, 1}, {nan, 0, 1},
                                 {-1.0, 7, 1}, {2.0, 4, 1}};
  AcDedupWorkspace ac(10);
  std::vector<StarNeighbor> out;
  ac.dedup(entries, out);
  std::vector<std::uint32_t> order;
  for (const auto& s : out) order.push_back(s.neighbor);
  // -1 first, the three weights 2.0 ordered by neighbor 3, 4, 9, then the NaNs by neighbor 0, 1.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{7, 3, 4, 9, 0, 1}));

  // AC2 orders by weight per copy: 3/3 = 1 comes before 2/1.
  std::vector<StarEntry> e2{{2.0, 1, 1}, {3.0, 2, 3}, {nan, 3, 1}, {1.0, 4, 1}};
  Ac2DedupWorkspace ws(10);
  std::vector<std::uint32_t> mult;
  ws.dedup(e2, out, mult, 5);
  order.clear();
  for (const auto& s : out) order.push_back(s.neighbor);
  // Keys are 2, 1, NaN and 1; the tie at 1 falls to neighbor 2 before 4. With k = 5, 3 copies are
  // not capped.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 4, 1, 3}));
  EXPECT_EQ(mult, (std::vector<std::uint32_t>{3, 1, 1, 1}));
  EXPECT_EQ(out[0].weight, 3.0);
}

TEST(StarMerge, LongStarsOrderAsTheWeightThenNeighborComparison) {
  // 300 distinct neighbors (well beyond the short-star sort) with repeated
  // weights, both zeros, negatives, infinities and NaN of either sign; some
  // neighbors above 2^16 so that every key byte varies somewhere.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double pool[] = {1.0, 2.0, 0.0, -0.0, -3.5, inf, -inf, nan, -nan, 1e-300, 2.0, 7.25};
  std::vector<StarEntry> entries;
  auto rng = Xoshiro256pp::seed_from_u64(5);
  for (std::uint32_t i = 0; i < 300; ++i) {
    const double w = pool[rng.next_u64() % std::size(pool)];
    // 7919 is prime and does not divide 300, so the residues are distinct for i below 300; adding
    // 70000 keeps them distinct.
    const std::uint32_t neighbor = (i * 7919U) % 300U + ((i % 3 == 0) ? 70000U : 0U);
    entries.push_back({w, neighbor, 1 + static_cast<std::uint32_t>(i % 2)});
  }
  // Same order rule as the factorization's merged star: non-NaN first, ascending weight, then
  // neighbor.
  auto before = [](double wa, std::uint32_t na, double wb, std::uint32_t nb) {
    const bool a_nan = std::isnan(wa), b_nan = std::isnan(wb);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && wa < wb) return true;
    if (!a_nan && wb < wa) return false;
    return na < nb;
  };

  std::vector<StarEntry> ac_entries = entries;
  AcDedupWorkspace ac(80000);
  std::vector<StarNeighbor> out;
  ac.dedup(ac_entries, out);
  ASSERT_EQ(out.size(), 300U);
  for (std::size_t i = 1; i < out.size(); ++i)
    EXPECT_TRUE(before(out[i - 1].weight, out[i - 1].neighbor, out[i].weight, out[i].neighbor))
        << i;

  std::vector<StarEntry> ac2_entries = entries;
  Ac2DedupWorkspace ws(80000);
  std::vector<std::uint32_t> mult;
  ws.dedup(ac2_entries, out, mult, 2);
  ASSERT_EQ(out.size(), 300U);
  for (std::size_t i = 1; i < out.size(); ++i) {
    // Both mults stay within k = 2, so the per-copy key is weight / mult.
    const double pa = out[i - 1].weight / mult[i - 1], pb = out[i].weight / mult[i];
    EXPECT_TRUE(before(pa, out[i - 1].neighbor, pb, out[i].neighbor)) << i;
  }
}

TEST(StarSampling, LongStarWithZeroWeightsSearchesByHalving) {
  // A zero weight leaves the running sums without a guide; the draws must
  // still land where a linear scan puts them.
  std::vector<StarNeighbor> star;
  // Every fifth weight is 0.
  for (std::uint32_t i = 0; i < 80; ++i) star.push_back({i, (i % 5 == 0) ? 0.0 : 1.0 + (i % 3)});
  FillSampler sampler(8);
  sampler.set_running_sums(star);
  // guided is false for this star of 80.
  EXPECT_FALSE(sampler.guided(80));
  auto rng = sampler.rng;
  SampledColumn col;
  col.sample_fill_edges(0, 40, sampler, star, 1, 1.0);
  ASSERT_EQ(col.fill.size(), 40U);
  for (const FillEdge& f : col.fill) {
    const double r = sampler.cum[0] + (sampler.cum[79] - sampler.cum[0]) * rng.uniform();
    std::size_t p = 1;
    while (p < 80 && r > sampler.cum[p]) ++p;
    EXPECT_EQ(f.second, star[std::min<std::size_t>(p, 79)].neighbor);
  }
}

// Builds a sequence from its five arrays in field order.
EliminationSequence sequence(std::vector<std::uint32_t> pivots, std::vector<std::uint32_t> col_ptr,
                             std::vector<std::uint32_t> rows, std::vector<double> fvals,
                             std::vector<double> inv_d) {
  return EliminationSequence{std::move(pivots), std::move(col_ptr), std::move(rows),
                             std::move(fvals), std::move(inv_d)};
}

TEST(Sweeps, WorkedColumns) {
  struct Case {
    const char* name;
    EliminationSequence seq;
    std::vector<double> x, expected;
  };
  const std::vector<Case> cases = {
      {"empty sequence", sequence({}, {0}, {}, {}, {}), {1.0, 2.0}, {1.0, 2.0}},
      // forward: x1 = 3 + 2 = 5, x0 = 0.5 * 2 = 1; backward: x0 = 1 + 5.
      {"one entry", sequence({0}, {0, 1}, {1}, {1.0}, {0.5}), {2.0, 3.0, 7.0}, {6.0, 5.0, 7.0}},
      {"zero inverse pivot leaves the pivot unscaled", sequence({0}, {0, 1}, {1}, {1.0}, {0.0}),
       {2.0, 3.0}, {7.0, 5.0}},
      {"empty column scales", sequence({1}, {0, 0}, {}, {}, {0.25}), {2.0, 8.0}, {2.0, 2.0}},
      {"empty column with zero inverse", sequence({1}, {0, 0}, {}, {}, {0.0}), {2.0, 8.0},
       {2.0, 8.0}},
      // Two entries: f = 0.25, 1. Forward: x1 = 4*0.25 + 1 = 2, H = 3,
      // x2 = 1 + 3 = 4, x0 = 0.5*3 = 1.5. Backward: H = 1.5 + 4 = 5.5,
      // H = 0.25*2 + 5.5*0.75 = 4.625.
      {"two entries", sequence({0}, {0, 2}, {1, 2}, {0.25, 1.0}, {0.5}), {4.0, 1.0, 1.0, 9.0},
       {4.625, 2.0, 4.0, 9.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = c.x;
    c.seq.solve_in_place(x);
    EXPECT_EQ(x, c.expected);
  }
}

// Pivots 1e-14, -1e-14 and NaN all store +0.0; each column adds its row count to col_ptr, and
// empty columns repeat the last offset.
TEST(Sweeps, RecordedColumnsStoreInversePivots) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EliminationSequence seq = EliminationSequence::with_capacity(6, 4);
  EXPECT_EQ(seq.col_ptr, (std::vector<std::uint32_t>{0}));
  SampledColumn col;
  col.rows = {3, 1};
  col.fvals = {0.25, 1.0};
  col.pivot = -2.0;
  seq.record_column(4, col);
  col.rows = {2};
  col.fvals = {1.0};
  col.pivot = 1e-14;  // at most 1e-14 in magnitude: inverse 0
  seq.record_column(3, col);
  col.pivot = -1e-14;
  seq.record_column(5, col);
  col.pivot = nan;
  seq.record_column(0, col);
  seq.record_empty_column(1, 4.0);
  seq.record_empty_column(2, -1e-14);
  EXPECT_EQ(seq.pivots, (std::vector<std::uint32_t>{4, 3, 5, 0, 1, 2}));
  EXPECT_EQ(seq.col_ptr, (std::vector<std::uint32_t>{0, 2, 3, 4, 5, 5, 5}));
  EXPECT_EQ(seq.rows, (std::vector<std::uint32_t>{3, 1, 2, 2, 2}));
  EXPECT_EQ(seq.fvals, (std::vector<double>{0.25, 1.0, 1.0, 1.0, 1.0}));
  EXPECT_EQ(seq.inv_d, (std::vector<double>{-0.5, 0.0, 0.0, 0.0, 0.25, 0.0}));
  EXPECT_FALSE(std::signbit(seq.inv_d[1]) || std::signbit(seq.inv_d[2]));
  col.pivot = 1.5e-14;
  seq.record_column(6, col);
  EXPECT_EQ(seq.inv_d.back(), 1.0 / 1.5e-14);
}

TEST(Sweeps, ColumnPointerBeyondThirtyTwoBitsIsFatal) {
  // 2^32 - 1 is the largest offset accepted; one more throws the fatal error below.
  EXPECT_EQ(column_pointer(4294967295ULL), 4294967295U);
  try {
    column_pointer(4294967296ULL);
    FAIL() << "no fatal error";
  } catch (const common::FatalError& e) {
    EXPECT_STREQ(e.what(), "CSR index exceeds u32::MAX");
  }
}

// Row [4] has excess 4, so ground vertex 1 with diagonal 4 is added; it entered the queue last,
// pops first and gets inverse 1 / 4.
TEST(Factorize, OneByOneMatrix) {
  const std::vector<std::uint32_t> rp{0, 1}, ci{0};
  for (const auto split : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{2}}) {
    SCOPED_TRACE(split.value_or(0));
    auto f = factorize(rp, ci, std::vector<double>{4.0}, 1, {.seed = 0, .split_merge = split});
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->n_total, 2U);
    EXPECT_EQ(f->n, 1U);
    EXPECT_EQ(f->sequence.pivots, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(f->sequence.col_ptr, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(f->sequence.rows, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(f->sequence.fvals, (std::vector<double>{1.0}));
    EXPECT_EQ(f->sequence.inv_d, (std::vector<double>{0.25}));
  }
  // A zero row has no excess: n_total stays 1, and the single vertex is never eliminated.
  auto zero = factorize(rp, ci, std::vector<double>{0.0}, 1, {});
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->n_total, 1U);
  EXPECT_TRUE(zero->sequence.pivots.empty());

  auto empty = factorize(std::vector<std::uint32_t>{0}, {}, {}, 0, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->n_total, 0U);
  EXPECT_EQ(empty->sequence.col_ptr, (std::vector<std::uint32_t>{0}));
}

TEST(Factorize, PathEliminatesTheLastMovedVertexFirst) {
  // Path 0 -1- 1 -2- 2. Vertices 0 and 2 share the lowest bucket; 2 entered
  // last and pops first. Losing its edge moves 1 down to the head of that
  // bucket, so 1 pops before 0. Both stars have one neighbor: the pivots are
  // the current diagonals 2 and 3 - 2.
  const std::vector<std::uint32_t> rp{0, 2, 5, 7};
  const std::vector<std::uint32_t> ci{0, 1, 0, 1, 2, 1, 2};
  const std::vector<double> v{1.0, -1.0, -1.0, 3.0, -2.0, -2.0, 2.0};
  for (const auto split : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{2}}) {
    SCOPED_TRACE(split.value_or(0));
    auto f = factorize(rp, ci, v, 3, {.seed = 1, .split_merge = split});
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->n_total, 3U);
    EXPECT_EQ(f->sequence.pivots, (std::vector<std::uint32_t>{2, 1}));
    EXPECT_EQ(f->sequence.col_ptr, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(f->sequence.rows, (std::vector<std::uint32_t>{1, 0}));
    EXPECT_EQ(f->sequence.fvals, (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(f->sequence.inv_d, (std::vector<double>{0.5, 1.0}));
  }
}

TEST(Factorize, VertexWithoutPositiveEdgesGetsAnEmptyColumn) {
  // Edge 0-1 of the smallest subnormal weight and edge 1-2 of weight 1; row
  // 1 has a lower entry without upper partner so that its excess is 0. With
  // two copies per edge the weight of a copy of 0-1 rounds to 0. Vertex 2
  // pops first (one neighbor, pivot diag 1); 1 moves to the head of its
  // bucket and pops next with no positive live edge: an empty column with
  // its current diagonal 1.5 - 1, and it is eliminated.
  const double tiny = std::numeric_limits<double>::denorm_min();
  const std::vector<std::uint32_t> rp{0, 2, 5, 7};
  const std::vector<std::uint32_t> ci{0, 1, 0, 1, 2, 1, 2};
  const std::vector<double> v{tiny, -tiny, -0.5, 1.5, -1.0, -1.0, 1.0};
  // The expected inverses are 1 / 1 for vertex 2 and 1 / 0.5 for vertex 1, and the empty column
  // repeats offset 1.
  auto f = factorize(rp, ci, v, 3, {.seed = 3, .split_merge = 2});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->n_total, 3U);
  EXPECT_EQ(f->sequence.pivots, (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(f->sequence.col_ptr, (std::vector<std::uint32_t>{0, 1, 1}));
  EXPECT_EQ(f->sequence.rows, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(f->sequence.fvals, (std::vector<double>{1.0}));
  EXPECT_EQ(f->sequence.inv_d, (std::vector<double>{1.0, 2.0}));
}

TEST(Factorize, IsolatedVertexGetsAnEmptyColumn) {
  // Vertex 0 has no edge and diagonal 0; vertices 1 and 2 form a unit edge.
  // Pop order: 0 (key 0), then 2 (key 1, inserted after 1).
  const std::vector<std::uint32_t> rp{0, 1, 3, 5};
  const std::vector<std::uint32_t> ci{0, 1, 2, 1, 2};
  const std::vector<double> v{0.0, 1.0, -1.0, -1.0, 1.0};
  auto f = factorize(rp, ci, v, 3, {});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->n_total, 3U);
  EXPECT_EQ(f->sequence.pivots, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(f->sequence.col_ptr, (std::vector<std::uint32_t>{0, 0, 1}));
  EXPECT_EQ(f->sequence.rows, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(f->sequence.inv_d, (std::vector<double>{0.0, 1.0}));
}

}  // namespace
