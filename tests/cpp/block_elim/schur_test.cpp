#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "block_elim/fixtures.hpp"
#include "quorin/block_elim/elimination.hpp"
#include "quorin/block_elim/schur.hpp"

namespace {

using namespace block_elim_test;
using quorin::block_elim::EdgeTriplet;
using quorin::block_elim::SchurCsr;
namespace schur = quorin::block_elim::schur;
namespace elimination = quorin::block_elim::elimination;

/// The Schur complement of the kept block, densely: D_k − B_ke·D_e⁻¹·B_ek.
std::vector<double> dense_schur(const CsrBlock& b_ke, const CsrBlock& b_ek,
                                const std::vector<double>& d_k,
                                const std::vector<double>& inv_d) {
  const std::size_t n = b_ke.nrows;
  std::vector<double> s(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) s[i * n + i] = d_k[i];
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t p = b_ke.row_ptr[i]; p < b_ke.row_ptr[i + 1]; ++p) {
      const std::size_t e = b_ke.col_idx[p];
      for (std::size_t q = b_ek.row_ptr[e]; q < b_ek.row_ptr[e + 1]; ++q)
        s[i * n + b_ek.col_idx[q]] -= b_ek.values[q] * b_ke.values[p] * inv_d[e];
    }
  return s;
}

std::vector<double> to_dense(const SchurCsr& s) {
  std::vector<double> d(s.n * s.n, 0.0);
  for (std::size_t i = 0; i < s.n; ++i)
    for (std::size_t p = s.row_ptr[i]; p < s.row_ptr[i + 1]; ++p) d[i * s.n + s.col_idx[p]] = s.values[p];
  return d;
}

TEST(ExactSchur, WorkedExample) {
  // Kept q0, q1; eliminated r0..r2.
  const Subdomain sd = worked_example();
  const CrossTab tab = sd.cross_tab();
  const SchurCsr s =
      schur::exact_schur_complement(tab.c, tab.ct, std::vector<double>{2.0, 2.0}, std::vector<double>{1, 0.5, 1}, 2);
  EXPECT_EQ(s.n, 2u);
  EXPECT_EQ(s.row_ptr, (std::vector<std::uint32_t>{0, 2, 4}));
  EXPECT_EQ(s.col_idx, (std::vector<std::uint32_t>{0, 1, 0, 1}));
  EXPECT_EQ(s.values, (std::vector<double>{0.5, -0.5, -0.5, 0.5}));

  // The dense minor of the same complement leaves the anchor (q1) out.
  EXPECT_EQ(schur::dense_schur_minor(tab.c, tab.ct, std::vector<double>{2.0, 2.0}, std::vector<double>{1, 0.5, 1}, 2),
            std::vector<double>{0.5});
}

TEST(ExactSchur, MatchesDenseEliminationWithStrictlyIncreasingColumns) {
  // The last case has enough kept rows for several parallel jobs, whose rows
  // must be joined in order.
  for (const auto& [n_q, n_r] :
       {std::pair{5u, 9u}, std::pair{7u, 7u}, std::pair{12u, 4u}, std::pair{300u, 600u}}) {
    const Subdomain sd = dense_mesh(n_q, n_r);
    const CrossTab tab = sd.cross_tab();
    const BlockDiagonals d = sd.diagonals();
    const bool eliminate_q = n_q >= n_r;
    const CsrBlock& b_ke = eliminate_q ? tab.ct : tab.c;
    const CsrBlock& b_ek = eliminate_q ? tab.c : tab.ct;
    const auto& d_e = eliminate_q ? d.diag_q : d.diag_r;
    const auto& d_k = eliminate_q ? d.diag_r : d.diag_q;
    std::vector<double> inv;
    for (double v : d_e) inv.push_back(1.0 / v);
    const std::size_t n_keep = d_k.size();

    const SchurCsr s = schur::exact_schur_complement(b_ke, b_ek, d_k, inv, n_keep);
    const std::vector<double> ref = dense_schur(b_ke, b_ek, d_k, inv);
    const std::vector<double> got = to_dense(s);
    for (std::size_t i = 0; i < n_keep; ++i) {
      double row_sum = 0.0;
      bool has_diag = false;
      for (std::size_t p = s.row_ptr[i]; p < s.row_ptr[i + 1]; ++p) {
        if (p > s.row_ptr[i]) {
          EXPECT_LT(s.col_idx[p - 1], s.col_idx[p]);
        }
        has_diag |= s.col_idx[p] == i;
        row_sum += s.values[p];
      }
      EXPECT_TRUE(has_diag) << i;
      const double tol = 1e-13 * std::max(10.0, d_k[i]);
      EXPECT_NEAR(row_sum, 0.0, tol) << i;
      for (std::size_t j = 0; j < n_keep; ++j) {
        EXPECT_NEAR(got[i * n_keep + j], ref[i * n_keep + j], tol) << i << "," << j;
      }
    }
    // The dense minor is the same matrix without the anchor's row and column.
    const std::vector<double> minor = schur::dense_schur_minor(b_ke, b_ek, d_k, inv, n_keep);
    const std::size_t m = n_keep - 1;
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < m; ++j)
        EXPECT_NEAR(minor[i * m + j], ref[i * n_keep + j], 1e-13 * std::max(10.0, d_k[i])) << i << "," << j;
  }
}

TEST(ExactSchur, DiagonalAlwaysStoredCancelledOffDiagonalsDroppedNanKept) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  {
    // k0's only neighbour e0 (weight 2, inverse 0.5) lowers its diagonal to
    // exactly 0: stored. Kept k1 and k2 share e1 (weights 1, 1) and e2
    // (weights 1, −1): their coupling −0.5 + 0.5 cancels to 0 and is dropped.
    const CsrBlock b_ke = CsrBlock::from_dense_table(
        std::vector<double>{2.0, 0.0, 0.0, 0.0, 1.0, 1.0, 0.0, 1.0, -1.0}, 3, 3);
    const CsrBlock b_ek = b_ke.transpose();
    const SchurCsr s = schur::exact_schur_complement(b_ke, b_ek, std::vector<double>{2.0, 1.0, 1.0},
                                                     std::vector<double>{0.5, 0.5, 0.5}, 3);
    EXPECT_EQ(s.row_ptr, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(s.col_idx, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(s.values, (std::vector<double>{0.0, 0.0, 0.0}));
  }
  {
    const CsrBlock b_ke =
        CsrBlock::from_dense_table(std::vector<double>{1.0, nan, 1.0, 1.0}, 2, 2);
    const CsrBlock b_ek = b_ke.transpose();
    const SchurCsr s = schur::exact_schur_complement(b_ke, b_ek, std::vector<double>{2.0, 2.0},
                                                     std::vector<double>{0.5, 0.5}, 2);
    ASSERT_EQ(s.row_ptr.back(), 4u);
    EXPECT_TRUE(std::isnan(s.values[1]));  // (0, 1)
    EXPECT_TRUE(std::isnan(s.values[2]));  // (1, 0)
  }
}

TEST(LaplacianFromTriplets, WorkedExampleAndIsolatedLevel) {
  const std::vector<EdgeTriplet> t = {{0, 1, 0.5}, {0, 2, 0.25}, {1, 2, 0.5}};
  const SchurCsr s = schur::laplacian_from_triplets(t, 3);
  EXPECT_EQ(s.row_ptr, (std::vector<std::uint32_t>{0, 3, 6, 9}));
  EXPECT_EQ(s.col_idx, (std::vector<std::uint32_t>{0, 1, 2, 0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(s.values, (std::vector<double>{0.75, -0.5, -0.25, -0.5, 1.0, -0.5, -0.25, -0.5, 0.75}));

  // Level 1 has no edge: its row is the single entry (1, 0.0).
  const SchurCsr iso = schur::laplacian_from_triplets(std::vector<EdgeTriplet>{{0, 2, 2.0}}, 3);
  EXPECT_EQ(iso.row_ptr, (std::vector<std::uint32_t>{0, 2, 3, 5}));
  EXPECT_EQ(iso.col_idx, (std::vector<std::uint32_t>{0, 2, 1, 0, 2}));
  EXPECT_EQ(iso.values, (std::vector<double>{2.0, -2.0, 0.0, -2.0, 2.0}));

  EXPECT_THROW(schur::laplacian_from_triplets(std::vector<EdgeTriplet>{{0, 3, 1.0}}, 3),
               common::FatalError);
}

SchurCsr sampled(const CsrBlock& b_ek, std::uint64_t seed, std::uint32_t split) {
  return schur::laplacian_from_triplets(
      elimination::sampled_schur_complement(b_ek, b_ek.nrows, ApproxSchurConfig{seed, split}),
      b_ek.ncols);
}

TEST(SampledSchur, TwoEqualNeighboursGiveTheExactEdgeForEverySplit) {
  // One eliminated level joined to kept levels 0 and 1 with weights (1, 1);
  // a second eliminated level with a single neighbour adds nothing.
  const CsrBlock b_ek = CsrBlock::from_dense_table(std::vector<double>{1.0, 1.0, 0.0, 3.0}, 2, 2);
  for (const std::uint32_t split : {0u, 1u, 2u, 5u}) {
    const auto t = elimination::sampled_schur_complement(b_ek, 2, ApproxSchurConfig{7, split});
    ASSERT_EQ(t.size(), 1u) << split;
    EXPECT_EQ(t[0].i, 0u);
    EXPECT_EQ(t[0].j, 1u);
    EXPECT_DOUBLE_EQ(t[0].w, 0.5) << split;
  }
}

TEST(SampledSchur, TinyStarsAreSkippedByTheRightRule) {
  // Weights summing to 2e-15: split >= 2 gives nothing by the total;
  // split 1 compares each fill (about 1e-15) with 1e-14 and also gives
  // nothing.
  const CsrBlock tiny = CsrBlock::from_dense_table(std::vector<double>{1e-15, 1e-15}, 1, 2);
  EXPECT_TRUE(elimination::sampled_schur_complement(tiny, 1, ApproxSchurConfig{0, 2}).empty());
  EXPECT_TRUE(elimination::sampled_schur_complement(tiny, 1, ApproxSchurConfig{0, 1}).empty());
}

TEST(SampledSchur, ExpectationIsTheExactSchurComplement) {
  // Averaged over many seeds, every sampled edge weight approaches the exact
  // one; stars of three to seven entries exercise the draws.
  const Subdomain sd = dense_mesh(9, 5);  // eliminate q: b_ek = c, kept r
  const CrossTab tab = sd.cross_tab();
  const BlockDiagonals d = sd.diagonals();
  std::vector<double> inv;
  for (double v : d.diag_q) inv.push_back(1.0 / v);
  const std::vector<double> exact =
      to_dense(schur::exact_schur_complement(tab.ct, tab.c, d.diag_r, inv, 5));
  for (const std::uint32_t split : {1u, 3u}) {
    const int runs = 4000;
    std::vector<double> mean(25, 0.0);
    for (int seed = 0; seed < runs; ++seed) {
      const std::vector<double> s = to_dense(sampled(tab.c, static_cast<std::uint64_t>(seed) * 1000, split));
      for (std::size_t k = 0; k < 25; ++k) mean[k] += s[k] / runs;
    }
    // The sampled Laplacian has no diagonal of its own beyond the degrees, so
    // compare the off-diagonal couplings.
    for (std::size_t i = 0; i < 5; ++i)
      for (std::size_t j = 0; j < 5; ++j)
        if (i != j) {
          EXPECT_NEAR(mean[i * 5 + j], exact[i * 5 + j], 0.04 * std::fabs(exact[i * 5 + i]))
              << "split " << split << " (" << i << "," << j << ")";
        }
  }
}

TEST(SampledSchur, DeterministicPerSeedAndIndependentOfTheJobSplit) {
  // Enough eliminated levels for several parallel jobs; the joined result
  // must equal the level-by-level serial sampling followed by one merge.
  const Subdomain sd = dense_mesh(3000, 30);
  const CrossTab tab = sd.cross_tab();
  const ApproxSchurConfig cfg{123, 2};
  const auto a = elimination::sampled_schur_complement(tab.c, tab.c.nrows, cfg);
  const auto b = elimination::sampled_schur_complement(tab.c, tab.c.nrows, cfg);

  std::vector<EdgeTriplet> serial;
  std::vector<elimination::StarEntry> star;
  std::vector<double> cum;
  for (std::size_t e = 0; e < tab.c.nrows; ++e)
    elimination::detail::sample_level(tab.c, e, cfg.seed, cfg.split, star, cum, serial);
  elimination::sort_and_merge(serial);

  ASSERT_EQ(a.size(), serial.size());
  ASSERT_EQ(b.size(), serial.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    EXPECT_EQ(a[k].i, serial[k].i);
    EXPECT_EQ(a[k].j, serial[k].j);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a[k].w), std::bit_cast<std::uint64_t>(serial[k].w));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(b[k].w), std::bit_cast<std::uint64_t>(a[k].w));
  }
  // Another seed changes the sample.
  const auto c = elimination::sampled_schur_complement(tab.c, tab.c.nrows, ApproxSchurConfig{124, 2});
  bool differs = c.size() != a.size();
  for (std::size_t k = 0; !differs && k < a.size(); ++k)
    differs = c[k].i != a[k].i || c[k].j != a[k].j || c[k].w != a[k].w;
  EXPECT_TRUE(differs);
}

TEST(SampledSchur, MergedListsMatchOneSortOfTheirConcatenation) {
  // Lists of triplets with many repeats of each (i, j) and weights among
  // ±0, NaN and values whose sum depends on the order, over few levels
  // (placed by level) and over many (sorted whole), against std::sort of
  // the joined list by (i, j, total order of w) and sums in that order.
  struct Case {
    std::size_t lists, per_list, levels;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> weights = {1.0, 1e16, -0.0, 0.0, 3.5, nan, 1e-300, 2.0};
  for (const Case c : {Case{1, 50, 6}, Case{3, 40000, 40}, Case{8, 20000, 3000}, Case{4, 30, 500}}) {
    std::mt19937_64 rng(c.levels);
    std::vector<std::vector<EdgeTriplet>> lists(c.lists);
    std::vector<EdgeTriplet> joined;
    for (auto& list : lists)
      for (std::size_t k = 0; k < c.per_list; ++k) {
        const auto i = static_cast<std::uint32_t>(rng() % (c.levels - 1));
        const auto j = static_cast<std::uint32_t>(i + 1 + rng() % std::min<std::size_t>(4, c.levels - 1 - i));
        list.push_back({i, j, weights[rng() % weights.size()]});
        joined.push_back(list.back());
      }
    const auto key = [](double w) {
      const auto b = std::bit_cast<std::int64_t>(w);
      return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
    };
    std::sort(joined.begin(), joined.end(), [&](const EdgeTriplet& x, const EdgeTriplet& y) {
      if (x.i != y.i) return x.i < y.i;
      if (x.j != y.j) return x.j < y.j;
      return key(x.w) < key(y.w);
    });
    std::vector<EdgeTriplet> want;
    for (const EdgeTriplet& t : joined) {
      if (!want.empty() && want.back().i == t.i && want.back().j == t.j)
        want.back().w = t.w + want.back().w;
      else
        want.push_back(t);
    }
    const std::vector<EdgeTriplet> got = elimination::detail::sort_and_merge_lists(lists);
    ASSERT_EQ(got.size(), want.size()) << c.levels;
    for (std::size_t k = 0; k < got.size(); ++k) {
      ASSERT_EQ(got[k].i, want[k].i) << c.levels << " at " << k;
      ASSERT_EQ(got[k].j, want[k].j) << c.levels << " at " << k;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got[k].w), std::bit_cast<std::uint64_t>(want[k].w))
          << c.levels << " at " << k;
    }
  }
}

TEST(SampledSchur, SortAndMergeOrdersByLevelsThenTotalOrderAndSumsInThatOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<EdgeTriplet> t = {{1, 2, 1e16}, {0, 2, 1.0}, {1, 2, 1.0}, {0, 1, 2.0},
                                {1, 2, 1.0}, {0, 2, nan}};
  elimination::sort_and_merge(t);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].i, 0u);
  EXPECT_EQ(t[0].j, 1u);
  EXPECT_EQ(t[0].w, 2.0);
  EXPECT_TRUE(std::isnan(t[1].w));
  // Sorted parts 1, 1, 1e16 summed in that order give 1e16 + 2; adding
  // 1e16 first would round each 1 away.
  EXPECT_EQ(t[2].w, 1e16 + 2.0);

  // Stars are sorted by weight with NaN last; short stars keep ties in
  // stored order.
  std::vector<elimination::StarEntry> star = {{0, nan}, {1, 2.0}, {2, 1.0}, {3, 2.0}, {4, -0.0}};
  elimination::detail::sort_star(star);
  const std::vector<std::uint32_t> order = {4, 2, 1, 3, 0};
  for (std::size_t k = 0; k < order.size(); ++k) EXPECT_EQ(star[k].level, order[k]);
}

}  // namespace
