/*
 * Tests how a pair of factors' cross table is split into one subdomain per connected component, a
 * bipartite component search, and the partition weights computed over the resulting domains.
 * make_pair_tables builds a CSR table, its transpose and offset diagonals from a small dense
 * table. The split tests cut that dense table by the expected components and compare each domain's
 * global indices, both tables and both diagonals. Marked and weightless levels cover the
 * own-diagonal and dropped cases. The weight tests compare 1/sqrt(count) weights bit for bit, with
 * scale exponents, two and three factors, and an out-of-range index.
 */
#include "quorin/domain/factor_pairs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/fatal.hpp"
#include "quorin/domain.hpp"
#include "quorin/observation.hpp"

namespace {

using quorin::BlockDiagonals;
using quorin::CrossTab;
using quorin::CsrBlock;
using quorin::LocalDomain;
using schwarz_precond::PartitionWeights;
using schwarz_precond::SubdomainCore;
using u32s = std::vector<std::uint32_t>;
using Levels = std::vector<std::size_t>;

// Lets weights be compared exactly as bit patterns, so a result that differs in the last bit, or
// in the sign of a zero, fails the test.
std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

struct Pair {
  CrossTab tab;
  BlockDiagonals diag;
  // Entry (a, b) sits at a * n_r + b. The tests build their expected local tables from this array.
  std::vector<double> dense;  // row-major n_q x n_r
  std::size_t n_q, n_r;
};

// A pair's tables from a dense n_q x n_r table; the diagonals are the row and
// column sums plus a distinct offset per level (none for level 0), so that
// cutting them shows.
Pair make_pair_tables(std::vector<double> dense, std::size_t n_q, std::size_t n_r) {
  Pair p{{}, {}, std::move(dense), n_q, n_r};
  // The test relies on the transpose having the second-factor levels as rows, so that c and ct
  // describe the same edges from both sides.
  p.tab.c = CsrBlock::from_dense_table(p.dense, n_q, n_r);
  p.tab.ct = p.tab.c.transpose();
  p.diag.diag_q.assign(n_q, 0.0);
  p.diag.diag_r.assign(n_r, 0.0);
  for (std::size_t a = 0; a < n_q; ++a) {
    // Example: for the 2x2 table {1, 0, 0, 2}, diag_q becomes {1, 1000 + 2} = {1, 1002} and diag_r
    // becomes {1, 2 + 100} = {1, 102}. Level 0 of either factor gets no offset, so a level-0 row
    // or column of zeros keeps diagonal 0.
    p.diag.diag_q[a] = 1000.0 * static_cast<double>(a);
    for (std::size_t b = 0; b < n_r; ++b) {
      p.diag.diag_q[a] += p.dense[a * n_r + b];
      p.diag.diag_r[b] += p.dense[a * n_r + b];
    }
  }
  for (std::size_t b = 0; b < n_r; ++b) p.diag.diag_r[b] += 100.0 * static_cast<double>(b);
  return p;
}

struct SplitCase {
  std::string name;
  std::vector<double> dense;
  std::size_t n_q, n_r;
  std::vector<std::pair<Levels, Levels>> components;
};

TEST(SplitIntoSubdomains, ComponentsAndTheirTables) {
  const SplitCase cases[] = {
      {"diagonal", {1, 0, 0, 2}, 2, 2, {{{0}, {0}}, {{1}, {1}}}},
      {"connected", {1, 1, 0, 1}, 2, 2, {{{0, 1}, {0, 1}}}},
      {"crossed", {0, 1, 1, 0}, 2, 2, {{{0}, {1}}, {{1}, {0}}}},
      // q1 and r1 carry only weight 0: singletons, the second-factor one last.
      {"isolated levels", {1, 0, 0, 0, 0, 0}, 3, 2, {{{0}, {0}}, {{1}, {}}, {{2}, {}}, {{}, {1}}}},
      // q0 and r0 have no entry and diagonal 0 (all their weights are 0): no
      // domain. The isolated levels above keep theirs: their diagonal is not 0.
      {"weightless levels", {0, 0, 0, 1}, 2, 2, {{{1}, {1}}}},
      {"weightless second-factor level", {0, 2, 0, 3}, 2, 2, {{{0, 1}, {1}}}},
      // Search order differs from level order: {q0, q2} x {r1, r3, r4} and
      // {q1, q3} x {r0, r2}.
      {"interleaved",
       {0, 0, 0, 3, 4,  //
        5, 0, 0, 0, 0,  //
        0, 6, 0, 0, 7,  //
        8, 0, 9, 0, 0},
       4, 5, {{{0, 2}, {1, 3, 4}}, {{1, 3}, {0, 2}}}},
  };
  for (const SplitCase& sc : cases) {
    SCOPED_TRACE(sc.name);
    Pair p = make_pair_tables(sc.dense, sc.n_q, sc.n_r);
    u32s dofs;
    // Distinct, non-contiguous DOFs for each factor (7, 9, 11, ... and 50, 51, ...) make any wrong
    // level-to-DOF mapping show in global_indices.
    for (std::uint32_t a = 0; a < sc.n_q; ++a) dofs.push_back(7 + 2 * a);
    for (std::uint32_t b = 0; b < sc.n_r; ++b) dofs.push_back(50 + b);
    // The expectations are built from these copies, taken before the split, rather than from p.
    const std::vector<double> dense = p.dense;
    const BlockDiagonals diag = p.diag;
    const auto domains =
        quorin::domain::factor_pairs::split_into_subdomains(p.tab, p.diag, dofs, sc.n_q);
    ASSERT_EQ(domains.size(), sc.components.size());
    for (std::size_t d = 0; d < domains.size(); ++d) {
      const auto& [ql, rl] = sc.components[d];
      const LocalDomain& dom = domains[d];
      u32s g;
      // Each domain lists its first-factor DOFs before its second-factor DOFs, each group in
      // increasing level order.
      for (std::size_t a : ql) g.push_back(dofs[a]);
      for (std::size_t b : rl) g.push_back(dofs[sc.n_q + b]);
      EXPECT_EQ(dom.core.global_indices(), g) << "domain " << d;
      EXPECT_NE(dom.core.partition_weights().get_if<PartitionWeights::Uniform>(), nullptr);
      std::vector<double> local_dense;
      std::vector<double> dq, dr;
      for (std::size_t a : ql) {
        dq.push_back(diag.diag_q[a]);
        for (std::size_t b : rl) local_dense.push_back(dense[a * sc.n_r + b]);
      }
      for (std::size_t b : rl) dr.push_back(diag.diag_r[b]);
      // The expected local table is the dense table restricted to the component's rows and
      // columns, in level order, then converted the same way as the input.
      const CsrBlock want = CsrBlock::from_dense_table(local_dense, ql.size(), rl.size());
      const CsrBlock& c = dom.cross_tab.c;
      EXPECT_EQ(c.nrows, ql.size());
      EXPECT_EQ(c.ncols, rl.size());
      EXPECT_EQ(c.row_ptr, want.row_ptr);
      EXPECT_EQ(c.col_idx, want.col_idx);
      EXPECT_EQ(c.values, want.values);
      const CsrBlock want_t = want.transpose();
      EXPECT_EQ(dom.cross_tab.ct.nrows, rl.size());
      EXPECT_EQ(dom.cross_tab.ct.ncols, ql.size());
      EXPECT_EQ(dom.cross_tab.ct.row_ptr, want_t.row_ptr);
      EXPECT_EQ(dom.cross_tab.ct.col_idx, want_t.col_idx);
      EXPECT_EQ(dom.cross_tab.ct.values, want_t.values);
      EXPECT_EQ(dom.diagonals.diag_q, dq);
      EXPECT_EQ(dom.diagonals.diag_r, dr);
    }
  }
}

// A large graph of many components (chains of levels joined across the
// rows, isolated levels, marked levels cutting chains), found by unions in
// jobs, against a breadth-first search: the same components, in order of
// their smallest node, each with its levels increasing.
TEST(BipartiteComponents, UnionsInJobsMatchASearch) {
  // Node numbers put all first-factor levels first (0 .. n_q - 1), then second-factor level b at
  // n_q + b. Component order is compared in this numbering.
  const std::size_t n_q = 60000, n_r = 30000;
  CrossTab tab;
  tab.c.nrows = n_q;
  tab.c.ncols = n_r;
  tab.c.row_ptr.push_back(0);
  std::uint64_t s = 99;
  // A fixed-seed linear congruential generator keeps the graph the same on every run. The low bits
  // are shifted away.
  auto next = [&s] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return s >> 11;
  };
  for (std::size_t a = 0; a < n_q; ++a) {
    if (a % 13 != 0) {  // every 13th first-factor level has no entry
      // Levels of a block of 300 join only columns of their block's range.
      const std::size_t base = (a / 300) * 150;
      u32s cols;
      // Three draws fall in [base, base + 140). After sort and unique, a row holds one to three
      // distinct, increasing columns. Columns base + 140 .. base + 149 are never drawn and so stay
      // isolated. There are 200 blocks of 150 columns, exactly n_r.
      for (int k = 0; k < 3; ++k) cols.push_back(static_cast<std::uint32_t>(base + next() % 140));
      std::sort(cols.begin(), cols.end());
      cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
      for (const std::uint32_t b : cols) {
        tab.c.col_idx.push_back(b);
        tab.c.values.push_back(1.0);
      }
    }
    tab.c.row_ptr.push_back(static_cast<std::uint32_t>(tab.c.col_idx.size()));
  }
  tab.ct = tab.c.transpose();
  const std::size_t n = n_q + n_r;
  std::vector<std::uint8_t> marks(n, 0);
  // Marks every 1009th node from node 5, spread over both factors.
  for (std::size_t v = 5; v < n; v += 1009) marks[v] = 1;

  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked);
    const std::span<const std::uint8_t> apart =
        marked ? std::span<const std::uint8_t>(marks) : std::span<const std::uint8_t>();
    std::vector<std::pair<Levels, Levels>> want;
    std::vector<std::uint8_t> seen(n, 0);
    // Roots are scanned in increasing order and every smaller node is already seen. So each new
    // component starts at its smallest node, which gives the required component order.
    for (std::size_t root = 0; root < n; ++root) {
      if (seen[root]) continue;
      seen[root] = 1;
      std::vector<std::size_t> nodes{root};
      // A marked root is never expanded: it forms a component of its own.
      for (std::size_t h = 0; h < nodes.size() && !(marked && marks[root]); ++h) {
        const std::size_t v = nodes[h];
        const CsrBlock& rows = v < n_q ? tab.c : tab.ct;
        const std::size_t row = v < n_q ? v : v - n_q;
        for (std::size_t k = rows.row_ptr[row]; k < rows.row_ptr[row + 1]; ++k) {
          // Rows of c hold second-factor levels, hence the n_q offset. Rows of ct hold
          // first-factor levels, which need none.
          const std::size_t u = (v < n_q ? n_q : 0) + rows.col_idx[k];
          // Marked neighbours are skipped here and reached later as their own single-node roots.
          if (seen[u] || (marked && marks[u])) continue;
          seen[u] = 1;
          nodes.push_back(u);
        }
      }
      std::sort(nodes.begin(), nodes.end());
      std::pair<Levels, Levels> comp;
      for (const std::size_t v : nodes) (v < n_q ? comp.first : comp.second).push_back(v < n_q ? v : v - n_q);
      want.push_back(std::move(comp));
    }
    const auto got = quorin::domain::cross_tab::bipartite_components(tab, apart);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].q_levels, want[k].first) << k;
      EXPECT_EQ(got[k].r_levels, want[k].second) << k;
    }
  }
}

TEST(SplitIntoSubdomains, SingleComponentKeepsTheTablesItWasGiven) {
  Pair p = make_pair_tables({1, 1, 0, 1}, 2, 2);
  // The buffer addresses are recorded before the move. Equal addresses afterwards show that a
  // single component hands its tables and diagonals on without copying them.
  const double* c_values = p.tab.c.values.data();
  const double* ct_values = p.tab.ct.values.data();
  const double* dq = p.diag.diag_q.data();
  const u32s dofs = {0, 1, 10, 11};
  const auto domains = quorin::domain::factor_pairs::split_into_subdomains(
      std::move(p.tab), std::move(p.diag), dofs, 2);
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_EQ(domains[0].core.global_indices(), dofs);
  EXPECT_EQ(domains[0].cross_tab.c.values.data(), c_values);
  EXPECT_EQ(domains[0].cross_tab.ct.values.data(), ct_values);
  EXPECT_EQ(domains[0].diagonals.diag_q.data(), dq);
}

TEST(SplitIntoSubdomains, MarkedLevelsAndLevelsLeftAloneGetTheirOwnDiagonal) {
  // q0: r0 1, r1 2; q1: r1 3, r2 4; q2: r2 5. Nodes q0 q1 q2 r0 r1 r2 are
  // 0 .. 5; domains come in order of their smallest node.
  struct Case {
    std::string name;
    std::vector<std::uint8_t> marks;
    std::vector<std::pair<Levels, Levels>> components;  // cut from the tables
    std::vector<std::size_t> own;                       // own-diagonal nodes, in place
    std::vector<int> order;                             // >= 0: component, < 0: own node
  };
  // Marking r1 leaves q0-r0 and {q1, q2}-r2 connected, and r1 becomes its own domain (node 4,
  // after components starting at nodes 0 and 1). Marking r0 and r1 gives own-diagonal nodes 0, 3
  // and 4 around the component starting at node 1.
  const Case cases[] = {
      {"r1 marked", {0, 0, 0, 0, 1, 0}, {{{0}, {0}}, {{1, 2}, {2}}}, {4}, {0, 1, -1}},
      // q0 loses both its neighbours: a domain of its own diagonal too.
      {"r0 and r1 marked", {0, 0, 0, 1, 1, 0}, {{{1, 2}, {2}}}, {0, 3, 4}, {-1, 0, -1, -1}},
  };
  for (const Case& sc : cases) {
    SCOPED_TRACE(sc.name);
    Pair p = make_pair_tables({1, 2, 0, 0, 3, 4, 0, 0, 5}, 3, 3);
    const u32s dofs = {7, 9, 11, 50, 51, 52};
    const BlockDiagonals diag = p.diag;
    const auto domains = quorin::domain::factor_pairs::split_into_subdomains(
        p.tab, p.diag, dofs, 3, sc.marks);
    ASSERT_EQ(domains.size(), sc.order.size());
    std::size_t next_own = 0;
    for (std::size_t d = 0; d < domains.size(); ++d) {
      const LocalDomain& dom = domains[d];
      if (sc.order[d] >= 0) {
        const auto& [ql, rl] = sc.components[static_cast<std::size_t>(sc.order[d])];
        u32s g;
        for (std::size_t a : ql) g.push_back(dofs[a]);
        for (std::size_t b : rl) g.push_back(dofs[3 + b]);
        EXPECT_EQ(dom.core.global_indices(), g) << d;
        continue;
      }
      const std::size_t node = sc.own[next_own++];
      // Examples from the diagonals of make_pair_tables: q0 gives 1 + 2 = 3, r0 gives 1, and r1
      // gives 2 + 3 + 100 = 105.
      const double w = node < 3 ? diag.diag_q[node] : diag.diag_r[node - 3];
      // An own-diagonal domain holds its DOF twice and a 1x1 table whose one value is the level's
      // diagonal, in c, ct and both diagonals.
      EXPECT_EQ(dom.core.global_indices(), (u32s{dofs[node], dofs[node]})) << d;
      EXPECT_EQ(dom.cross_tab.c.values, std::vector<double>{w}) << d;
      EXPECT_EQ(dom.cross_tab.ct.values, std::vector<double>{w}) << d;
      EXPECT_EQ(dom.diagonals.diag_q, std::vector<double>{w}) << d;
      EXPECT_EQ(dom.diagonals.diag_r, std::vector<double>{w}) << d;
    }
  }
}

LocalDomain bare_domain(u32s indices) {
  // Only the indices are set: the partition weight tests need no tables or diagonals.
  return LocalDomain{SubdomainCore(std::move(indices)), CrossTab{}, BlockDiagonals{}};
}

std::vector<std::uint64_t> weight_bits(const LocalDomain& d) {
  std::vector<std::uint64_t> out;
  // Uniform weights give an empty vector, so an expected Explicit weight list cannot match them.
  if (const auto* e = d.core.partition_weights().get_if<PartitionWeights::Explicit>())
    for (double w : e->weights) out.push_back(bits(w));
  return out;
}

TEST(PartitionWeights, SharedDofsGetInverseSquareRootOfTheirCount) {
  std::vector<LocalDomain> domains;
  domains.push_back(bare_domain({0, 1}));
  domains.push_back(bare_domain({1, 2, 6}));
  domains.push_back(bare_domain({2, 3, 4}));
  domains.push_back(bare_domain({5}));
  domains.push_back(bare_domain({6, 2}));
  domains.push_back(bare_domain({}));
  // Weights held before are replaced, by Uniform where nothing is shared.
  (void)domains[3].core.set_partition_weights(PartitionWeights::Explicit{{0.25}});
  // DOF counts here: 1, 6 -> 2, 2 -> 3, 0, 3, 4, 5 -> 1, 7 -> 0. Each entry gets 1/sqrt(count) in
  // the domain's own index order, as domain 4 ({6, 2}) shows.
  quorin::compute_partition_weights(domains, 8);

  const double h = 1.0 / std::sqrt(2.0);
  const double t = 1.0 / std::sqrt(3.0);
  auto b = [](std::vector<double> v) {
    std::vector<std::uint64_t> out;
    for (double w : v) out.push_back(bits(w));
    return out;
  };
  EXPECT_EQ(weight_bits(domains[0]), b({1.0, h}));
  EXPECT_EQ(weight_bits(domains[1]), b({h, t, h}));
  EXPECT_EQ(weight_bits(domains[2]), b({t, 1.0, 1.0}));
  EXPECT_EQ(weight_bits(domains[4]), b({h, t}));
  for (const std::size_t d : {std::size_t{3}, std::size_t{5}}) {
    const auto* u = domains[d].core.partition_weights().get_if<PartitionWeights::Uniform>();
    ASSERT_NE(u, nullptr) << d;
    // Domain 5 has no indices, so a count of 0 is expected.
    EXPECT_EQ(u->count, domains[d].core.index_count());
  }
}

TEST(PartitionWeights, AnOwnDiagonalDomainCountsItsDofOnceAndCarriesItsScale) {
  std::vector<LocalDomain> domains;
  // DOF 4 appears twice in domain 0 but counts once. With domain 1 that makes a count of 2, hence
  // h. DOF 6, alone in domain 2, gets Uniform despite being listed twice.
  domains.push_back(bare_domain({4, 4}));
  domains.push_back(bare_domain({4, 5}));
  domains.push_back(bare_domain({6, 6}));
  domains.push_back(bare_domain({7, 7}));
  domains.back().scale_exponent = 3;  // tables 4^3 times the weight sums
  quorin::compute_partition_weights(domains, 8);
  const double h = 1.0 / std::sqrt(2.0);
  EXPECT_EQ(weight_bits(domains[0]), (std::vector<std::uint64_t>{bits(h), bits(h)}));
  EXPECT_EQ(weight_bits(domains[1]), (std::vector<std::uint64_t>{bits(h), bits(1.0)}));
  EXPECT_NE(domains[2].core.partition_weights().get_if<PartitionWeights::Uniform>(), nullptr);
  // 8.0 = 2^3 is the square root of the 4^3 table scale. DOF 7 is not shared, so nothing else
  // enters.
  EXPECT_EQ(weight_bits(domains[3]), (std::vector<std::uint64_t>{bits(8.0), bits(8.0)}));
}

TEST(PartitionWeights, FollowFactorCount) {
  // Every present level lies in one domain of each of the k - 1 pairs of its
  // factor: two factors share nothing, three share every DOF twice.
  const std::vector<std::vector<std::uint32_t>> codes = {
      {0, 1, 2, 0, 3, 4}, {1, 0, 2, 2, 4, 4}, {0, 0, 1, 1, 2, 3}};
  // Row 1 has weight 0.0.
  const std::vector<double> w = {1.0, 0.0, 2.0, 1.0, 0.5, 3.0};
  for (const std::size_t k : {std::size_t{2}, std::size_t{3}}) {
    // The first k factor columns of the six-row code table.
    std::vector<std::vector<std::uint32_t>> cols(codes.begin(), codes.begin() + k);
    const auto design = *quorin::Design<quorin::FactorMajorStore>::from_store(
        *quorin::FactorMajorStore::create(cols, 6));
    auto domains = quorin::build_local_domains(design, std::span<const double>(w));
    ASSERT_FALSE(domains.empty());
    quorin::compute_partition_weights(domains, design.n_dofs);
    for (const LocalDomain& d : domains) {
      if (k == 2) {
        EXPECT_NE(d.core.partition_weights().get_if<PartitionWeights::Uniform>(), nullptr);
      } else {
        // The weights are compared bit for bit, so this literal must be exactly the double
        // computed for a count of two.
        EXPECT_EQ(weight_bits(d), std::vector<std::uint64_t>(d.core.index_count(),
                                                             bits(0.7071067811865475)));
      }
    }
  }
}

TEST(PartitionWeights, EmptyListAndOutOfRangeIndex) {
  std::vector<LocalDomain> none;
  // An empty list is accepted without a throw.
  quorin::compute_partition_weights(none, 5);
  std::vector<LocalDomain> domains;
  domains.push_back(bare_domain({0, 1}));
  domains.push_back(bare_domain({2, 5}));
  // DOF 5 is outside [0, 5), so the call throws FatalError.
  EXPECT_THROW(quorin::compute_partition_weights(domains, 5), common::FatalError);
}

}  // namespace
