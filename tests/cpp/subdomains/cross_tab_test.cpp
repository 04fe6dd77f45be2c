#include "quorin/domain/cross_tab.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/fatal.hpp"
#include "quorin/domain.hpp"
#include "quorin/domain/cross_tab/accumulate.hpp"
#include "quorin/domain/factor_pairs.hpp"
#include "quorin/observation.hpp"

namespace {

using quorin::ArrayStore;
using quorin::CrossTab;
using quorin::CsrBlock;
using quorin::Design;
using quorin::FactorMajorStore;
using quorin::LocalDomain;
namespace acc = quorin::domain::cross_tab::accumulate;
using u32s = std::vector<std::uint32_t>;
constexpr std::uint32_t kAbsent = 4294967295u;

std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

std::vector<std::uint64_t> bits(const std::vector<double>& v) {
  std::vector<std::uint64_t> out;
  for (double d : v) out.push_back(bits(d));
  return out;
}

void expect_same_block(const CsrBlock& a, const CsrBlock& b) {
  EXPECT_EQ(a.nrows, b.nrows);
  EXPECT_EQ(a.ncols, b.ncols);
  EXPECT_EQ(a.row_ptr, b.row_ptr);
  EXPECT_EQ(a.col_idx, b.col_idx);
  EXPECT_EQ(bits(a.values), bits(b.values));
}

void expect_same_domains(const std::vector<LocalDomain>& a, const std::vector<LocalDomain>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t d = 0; d < a.size(); ++d) {
    EXPECT_EQ(a[d].core.global_indices(), b[d].core.global_indices()) << d;
    expect_same_block(a[d].cross_tab.c, b[d].cross_tab.c);
    expect_same_block(a[d].cross_tab.ct, b[d].cross_tab.ct);
    EXPECT_EQ(bits(a[d].diagonals.diag_q), bits(b[d].diagonals.diag_q));
    EXPECT_EQ(bits(a[d].diagonals.diag_r), bits(b[d].diagonals.diag_r));
  }
}

// Codes of n_obs observations in k factors, as the three stores see them.
struct Problem {
  std::vector<std::vector<std::uint32_t>> columns;  // per factor
  std::vector<double> weights;
  std::vector<std::uint32_t> f_order, c_order;

  Problem(std::vector<std::vector<std::uint32_t>> cols, std::vector<double> w)
      : columns(std::move(cols)), weights(std::move(w)) {
    for (const auto& col : columns) f_order.insert(f_order.end(), col.begin(), col.end());
    for (std::size_t i = 0; i < n_obs(); ++i)
      for (const auto& col : columns) c_order.push_back(col[i]);
  }
  std::size_t n_obs() const { return columns[0].size(); }
  std::size_t k() const { return columns.size(); }
  Design<FactorMajorStore> factor_major() const {
    return *Design<FactorMajorStore>::from_store(*FactorMajorStore::create(columns, n_obs()));
  }
  Design<ArrayStore> f_design() const {
    return *quorin::into_design(ArrayStore(f_order.data(), n_obs(), k(), 1,
                                           static_cast<std::ptrdiff_t>(n_obs())));
  }
  Design<ArrayStore> c_design() const {
    return *quorin::into_design(
        ArrayStore(c_order.data(), n_obs(), k(), static_cast<std::ptrdiff_t>(k()), 1));
  }
};

// Three factors; codes 3 of factor 0 and 1 of factor 2 occur nowhere; level
// 4 of factor 0 and level 0 of factor 2 occur only with weight 0; repeated
// level combinations add up.
Problem three_factor_problem() {
  return Problem({{0, 1, 0, 2, 4, 1, 0, 5, 2, 5, 4},
                  {1, 0, 1, 2, 0, 3, 3, 2, 2, 3, 0},
                  {2, 2, 2, 3, 0, 4, 2, 3, 4, 4, 0}},
                 {2.0, 0.5, 3.0, 1.25, 0.0, 4.0, 0.75, 1.5, 0.1, 0.3, 0.0});
}

// Reference by plain cross-tabulation over global DOFs: the summed weight of
// every (DOF of factor q, DOF of factor r) cell of every pair q < r, and the
// summed weight of every DOF, both in observation order.
struct Reference {
  std::map<std::pair<std::uint32_t, std::uint32_t>, double> cells;
  std::map<std::uint32_t, double> diag;
  std::map<std::uint32_t, int> present;
};

template <class S>
Reference reference(const Design<S>& design, const Problem& p, bool weighted) {
  Reference ref;
  for (std::size_t i = 0; i < p.n_obs(); ++i) {
    const double w = weighted ? p.weights[i] : 1.0;
    for (std::size_t q = 0; q < p.k(); ++q) {
      const auto gq = static_cast<std::uint32_t>(design.factors[q].offset + p.columns[q][i]);
      ref.diag[gq] += w;
      ref.present[gq] = 1;
      for (std::size_t r = q + 1; r < p.k(); ++r) {
        const auto gr = static_cast<std::uint32_t>(design.factors[r].offset + p.columns[r][i]);
        ref.cells[{gq, gr}] += w;
      }
    }
  }
  return ref;
}

// Checks the domains against the reference: every stored entry is a
// non-zero reference cell, every non-zero cell is stored once, ct is the
// transpose of c, the diagonals are the level totals, every present DOF of
// positive total weight lies in k - 1 domains, and a DOF whose observations
// all weigh 0 lies in none.
template <class S>
void check_against_reference(const std::vector<LocalDomain>& domains, const Design<S>& design,
                             const Reference& ref) {
  std::size_t stored = 0;
  std::map<std::uint32_t, std::size_t> holders;
  for (const LocalDomain& d : domains) {
    const auto& g = d.core.global_indices();
    const CsrBlock& c = d.cross_tab.c;
    ASSERT_EQ(g.size(), c.nrows + c.ncols);
    ASSERT_EQ(d.diagonals.diag_q.size(), c.nrows);
    ASSERT_EQ(d.diagonals.diag_r.size(), c.ncols);
    expect_same_block(d.cross_tab.ct, c.transpose());
    for (std::size_t i = 0; i < c.nrows; ++i) {
      EXPECT_EQ(bits(d.diagonals.diag_q[i]), bits(ref.diag.at(g[i])));
      for (std::size_t k = c.row_ptr[i]; k < c.row_ptr[i + 1]; ++k) {
        const auto cell = std::make_pair(g[i], g[c.nrows + c.col_idx[k]]);
        ASSERT_TRUE(ref.cells.contains(cell));
        EXPECT_EQ(bits(c.values[k]), bits(ref.cells.at(cell)));
        ++stored;
      }
    }
    for (std::size_t j = 0; j < c.ncols; ++j)
      EXPECT_EQ(bits(d.diagonals.diag_r[j]), bits(ref.diag.at(g[c.nrows + j])));
    for (const std::uint32_t x : g) ++holders[x];
  }
  std::size_t non_zero = 0;
  for (const auto& [cell, v] : ref.cells) non_zero += v != 0.0;
  EXPECT_EQ(stored, non_zero);
  for (std::uint32_t dof = 0; dof < design.n_dofs; ++dof) {
    const bool weighed = ref.present.contains(dof) && ref.diag.at(dof) != 0.0;
    const std::size_t expected = weighed ? design.factors.size() - 1 : 0;
    EXPECT_EQ(holders[dof], expected) << "DOF " << dof;
  }
}

TEST(CrossTab, DomainsMatchDenseCrossTabulationInEveryStoreLayout) {
  const Problem p = three_factor_problem();
  const auto fm = p.factor_major();
  const auto fd = p.f_design();
  const auto cd = p.c_design();
  ASSERT_TRUE(fd.store.factor_column(0).has_value());
  ASSERT_FALSE(cd.store.factor_column(0).has_value());
  for (const bool weighted : {true, false}) {
    SCOPED_TRACE(weighted ? "weighted" : "unweighted");
    const std::optional<std::span<const double>> w =
        weighted ? std::optional<std::span<const double>>(p.weights) : std::nullopt;
    const auto domains = quorin::build_local_domains(fm, w);
    check_against_reference(domains, fm, reference(fm, p, weighted));
    expect_same_domains(domains, quorin::build_local_domains(fd, w));
    expect_same_domains(domains, quorin::build_local_domains(cd, w));
  }
}

TEST(CrossTab, DomainsComeInPairOrder) {
  const Problem p = three_factor_problem();
  const auto design = p.factor_major();
  const auto domains = quorin::build_local_domains(design, std::nullopt);
  auto factor_of = [&](std::uint32_t dof) {
    std::size_t f = 0;
    while (f + 1 < design.factors.size() && dof >= design.factors[f + 1].offset) ++f;
    return f;
  };
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  for (const LocalDomain& d : domains) {
    const auto& g = d.core.global_indices();
    ASSERT_GT(d.cross_tab.c.nrows, 0u);  // unweighted: no isolated levels
    const auto pair = std::make_pair(factor_of(g.front()), factor_of(g.back()));
    if (seen.empty() || seen.back() != pair) seen.push_back(pair);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {0, 2}, {1, 2}}));
}

TEST(CrossTab, FewerThanTwoFactorsGiveNoDomain) {
  const Problem one({{0, 3, 1}}, {1.0, 1.0, 1.0});
  EXPECT_TRUE(quorin::build_local_domains(one.factor_major(), std::nullopt).empty());
  const std::uint32_t none[1] = {0};
  const auto no_factors = *quorin::into_design(ArrayStore(none, 2, 0, 1, 2));
  EXPECT_TRUE(quorin::build_local_domains(no_factors, std::nullopt).empty());
}

TEST(CrossTab, CompactMappingNumbersPresentLevels) {
  const std::vector<std::uint8_t> mask_q = {1, 0, 1, 1, 0};
  const std::vector<std::uint8_t> mask_r = {0, 1, 0};
  const auto m = acc::build_compact_mapping(mask_q, mask_r, 0, 5);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->map_q, (u32s{0, kAbsent, 1, 2, kAbsent}));
  EXPECT_EQ(m->map_r, (u32s{kAbsent, 0, kAbsent}));
  EXPECT_EQ(m->dofs, (u32s{0, 2, 3, 6}));
  EXPECT_EQ(m->n_q, 3u);
  EXPECT_EQ(m->n_r, 1u);

  const std::vector<std::uint8_t> empty = {0, 0};
  EXPECT_FALSE(acc::build_compact_mapping(mask_q, empty, 0, 5).has_value());
  EXPECT_FALSE(acc::build_compact_mapping(empty, mask_r, 0, 2).has_value());
}

TEST(CrossTab, DofBeyondThirtyTwoBitsIsFatal) {
  // A later factor whose offset has passed 2^32 - 1: the present level's DOF
  // no longer fits in 32 bits. The largest DOF that fits is accepted.
  const std::vector<std::uint8_t> mask_q = {1};
  const std::vector<std::uint8_t> mask_r = {0, 1};
  const auto fits = acc::build_compact_mapping(mask_q, mask_r, 0, 4294967294u);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->dofs, (u32s{0, 4294967295u}));
  try {
    (void)acc::build_compact_mapping(mask_q, mask_r, 0, 4294967295u);
    FAIL() << "expected a fatal error";
  } catch (const common::FatalError& e) {
    EXPECT_STREQ(e.what(), "CSR index exceeds u32::MAX");
  }
}

TEST(CrossTab, RepeatedCellsAndZeroWeightLevels) {
  // Observations 0 and 1 share (q0, r0) with weights 2 and 3; level r2 is
  // carried only with weight 0; q2 and q3 are unused codes.
  const Problem p({{0, 0, 1, 1, 4}, {0, 0, 1, 2, 1}}, {2.0, 3.0, 1.0, 0.0, 0.5});
  const auto design = p.factor_major();
  const auto masks = acc::presence_masks(design);
  const auto m = *acc::build_compact_mapping(masks[0], masks[1], 0, 5);
  EXPECT_EQ(m.map_q, (u32s{0, 1, kAbsent, kAbsent, 2}));
  const acc::PairReader reader(design.store, 0, 1);
  const auto [tab, diag] = acc::accumulate_pair(reader, p.weights, m);
  EXPECT_EQ(tab.c.row_ptr, (u32s{0, 1, 2, 3}));
  EXPECT_EQ(tab.c.col_idx, (u32s{0, 1, 1}));
  EXPECT_EQ(tab.c.values, (std::vector<double>{5.0, 1.0, 0.5}));
  EXPECT_EQ(diag.diag_q, (std::vector<double>{5.0, 1.0, 0.5}));
  // r2 is present with a compact index and a DOF, an empty column and
  // diagonal 0.
  EXPECT_EQ(m.dofs, (u32s{0, 1, 4, 5, 6, 7}));
  EXPECT_EQ(diag.diag_r, (std::vector<double>{5.0, 1.5, 0.0}));
  EXPECT_EQ(tab.ct.row_ptr, (u32s{0, 1, 3, 3}));
}

TEST(CrossTab, DenseAndSparseAccumulationsAgreeBitForBit) {
  // Weights of mixed magnitude so that the order of additions shows, zero
  // weights, and cells that cancel to zero and then receive more weight (the
  // accumulation itself does not forbid negative values).
  std::vector<std::uint32_t> cq, cr;
  std::vector<double> w;
  std::uint64_t s = 99;
  for (int i = 0; i < 3000; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    cq.push_back(static_cast<std::uint32_t>((s >> 33) % 35));
    cr.push_back(static_cast<std::uint32_t>((s >> 17) % 21));
    const int kind = static_cast<int>((s >> 5) % 8);
    w.push_back(kind == 0 ? 0.0 : std::ldexp(static_cast<double>(s >> 40), kind * 7 - 40));
  }
  for (const double x : {1.0, -1.0, 0.0, 2.5, -2.5, 7.0}) {  // cell (36, 22): 7
    cq.push_back(36);
    cr.push_back(22);
    w.push_back(x);
  }
  for (const double x : {3.0, -3.0}) {  // a cell (35, 21) that cancels
    cq.push_back(35);
    cr.push_back(21);
    w.push_back(x);
  }
  const auto design = *Design<FactorMajorStore>::from_store(
      *FactorMajorStore::create({cq, cr}, cq.size()));
  const auto masks = acc::presence_masks(design);
  const auto m = *acc::build_compact_mapping(masks[0], masks[1], 0, 37);
  const acc::PairReader reader(design.store, 0, 1);
  for (const bool weighted : {true, false}) {
    const std::optional<std::span<const double>> ws =
        weighted ? std::optional<std::span<const double>>(w) : std::nullopt;
    const auto [dt, dd] = acc::accumulate_dense(reader, ws, m);
    const auto [st, sd] = acc::accumulate_sparse(reader, ws, m);
    expect_same_block(dt.c, st.c);
    expect_same_block(dt.ct, st.ct);
    EXPECT_EQ(bits(dd.diag_q), bits(sd.diag_q));
    EXPECT_EQ(bits(dd.diag_r), bits(sd.diag_r));
  }
  const auto [tab, diag] = acc::accumulate_sparse(reader, w, m);
  const auto& c = tab.c;
  // Row 36 stores its one cell once, with 7; the cancelled cell of row 35 is
  // not stored.
  ASSERT_EQ(c.row_ptr.size(), 38u);
  EXPECT_EQ(c.row_ptr[35], c.row_ptr[36]);
  ASSERT_EQ(c.row_ptr[37], c.row_ptr[36] + 1);
  EXPECT_EQ(c.col_idx[c.row_ptr[36]], 22u);
  EXPECT_EQ(c.values[c.row_ptr[36]], 7.0);
  for (std::size_t i = 0; i < c.nrows; ++i)
    for (std::size_t k = c.row_ptr[i] + 1; k < c.row_ptr[i + 1]; ++k)
      EXPECT_LT(c.col_idx[k - 1], c.col_idx[k]);
}

// Jobs that own ranges of levels sum every cell and diagonal entry in
// observation order, as one job does: the same bits from any job count, for
// codes in order and shuffled, a cell that takes a large share of the rows,
// weights of every magnitude with zeros among them, absent levels, and
// levels whose rows all weigh 0. Large enough for the blocks' own jobs.
TEST(CrossTab, JobsOverLevelRangesMatchOneJobBitForBit) {
  // More rows than one block of the jobs' split.
  constexpr std::size_t n = 600000;
  for (const bool sorted : {true, false}) {
    SCOPED_TRACE(sorted ? "codes in order" : "codes shuffled");
    std::uint64_t s = 12345;
    auto next = [&s] {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      return s >> 11;
    };
    u32s cq(n), cr(n);
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) {
      const bool hot = next() % 4 == 0;  // a quarter of the rows on one cell
      cq[i] = hot ? 7u : static_cast<std::uint32_t>(sorted ? i * 2999 / n : next() % 2999);
      cr[i] = hot ? 3u : static_cast<std::uint32_t>(next() % 401);
      const int kind = static_cast<int>(next() % 6);
      w[i] = kind == 0 ? 0.0 : std::ldexp(static_cast<double>(next() % 1000003), kind * 9 - 40);
    }
    // Level 2998 of the first factor and 400 of the second only in rows of
    // weight 0; every tenth first-factor code absent.
    for (std::size_t i = 0; i < n; i += 997) {
      cq[i] = 2998;
      cr[i] = 400;
      w[i] = 0.0;
    }
    for (std::uint32_t& c : cq)
      if (c % 10 == 5) c = c - 1;
    const auto design = *Design<FactorMajorStore>::from_store(
        *FactorMajorStore::create({cq, cr}, n));
    const auto masks = acc::presence_masks(design);
    const auto m = *acc::build_compact_mapping(masks[0], masks[1], 0, 2999);
    const acc::PairReader reader(design.store, 0, 1);
    for (const bool weighted : {true, false}) {
      const std::optional<std::span<const double>> ws =
          weighted ? std::optional<std::span<const double>>(w) : std::nullopt;
      const auto [dt, dd] = acc::accumulate_dense(reader, ws, m, 1);
      for (const std::size_t jobs : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE(jobs);
        const auto [pt, pd] = acc::accumulate_dense(reader, ws, m, jobs);
        const auto [st, sd] = acc::accumulate_sparse(reader, ws, m, jobs);
        for (const auto* got : {&pt, &st}) {
          expect_same_block(dt.c, got->c);
          expect_same_block(dt.ct, got->ct);
        }
        for (const auto* got : {&pd, &sd}) {
          EXPECT_EQ(bits(dd.diag_q), bits(got->diag_q));
          EXPECT_EQ(bits(dd.diag_r), bits(got->diag_r));
        }
      }
    }
  }
}

TEST(CrossTab, AccumulationChoiceFollowsTableSize) {
  struct Case {
    std::size_t n_q, n_r, n_obs;
    bool dense;
  };
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const Case cases[] = {
      {5000000, 1, 1, true},             // at most 5000000 cells: always dense
      {2500, 2000, 1, true},
      {5000001, 1, 3333333, false},      // 12 n_obs below 8 cells
      {5000001, 1, 3333334, true},       // 12 n_obs equal to 8 cells
      {kMax / 2, 3, 10, false},          // cells saturate
      {kMax / 4, 3, kMax / 12 + 1, true},  // 12 n_obs overflows
      {1u << 20, 1u << 20, 1000, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(acc::use_dense_accumulation(c.n_q, c.n_r, c.n_obs), c.dense)
        << c.n_q << " x " << c.n_r << ", " << c.n_obs << " observations";
}

}  // namespace
