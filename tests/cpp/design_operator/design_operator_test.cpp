#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fatal.hpp"
#include "common/pool.hpp"
#include "quorin/domain.hpp"
#include "quorin/operator/design.hpp"
#include "quorin/operator/owned_levels.hpp"

namespace {

using quorin::ArrayStore;
using quorin::Design;
using quorin::FactorMajorStore;
using quorin::operators::DesignOperator;
using quorin::operators::gather_apply;
namespace design_op = quorin::operators::design;
using Vec = std::vector<double>;
using Codes = std::vector<std::vector<std::uint32_t>>;  // factor-major

// Random codes; the last observation carries the top level so that the
// design has exactly `levels[f]` levels per factor.
Codes random_codes(std::size_t n_obs, const std::vector<std::uint32_t>& levels, unsigned seed) {
  std::mt19937_64 rng(seed);
  Codes codes(levels.size(), std::vector<std::uint32_t>(n_obs));
  for (std::size_t f = 0; f < levels.size(); ++f) {
    std::uniform_int_distribution<std::uint32_t> dist(0, levels[f] - 1);
    for (auto& c : codes[f]) c = dist(rng);
    codes[f][n_obs - 1] = levels[f] - 1;
  }
  return codes;
}

std::vector<std::size_t> offsets_of(const Codes& codes, std::size_t* n_dofs) {
  std::vector<std::size_t> off;
  std::size_t total = 0;
  for (const auto& col : codes) {
    off.push_back(total);
    std::uint32_t mx = 0;
    for (auto c : col) mx = std::max(mx, c);
    total += std::size_t{mx} + 1;
  }
  *n_dofs = total;
  return off;
}

// Plain loops in the operator's order: per row, factors in order from zero,
// one multiplication by √w at the end; per level, observations in order.
Vec ref_apply(const Codes& codes, const Vec& x, const std::optional<Vec>& w, std::size_t n_obs) {
  std::size_t n_dofs;
  const auto off = offsets_of(codes, &n_dofs);
  Vec out(n_obs, 0.0);
  for (std::size_t i = 0; i < n_obs; ++i) {
    double s = 0.0;
    for (std::size_t f = 0; f < codes.size(); ++f) s = s + x[off[f] + codes[f][i]];
    out[i] = w ? s * std::sqrt((*w)[i]) : s;
  }
  return out;
}

Vec ref_adjoint(const Codes& codes, const Vec& y, const std::optional<Vec>& w) {
  std::size_t n_dofs;
  const auto off = offsets_of(codes, &n_dofs);
  Vec out(n_dofs, 0.0);
  for (std::size_t f = 0; f < codes.size(); ++f)
    for (std::size_t i = 0; i < y.size(); ++i) {
      const double v = w ? std::sqrt((*w)[i]) * y[i] : y[i];
      out[off[f] + codes[f][i]] = v + out[off[f] + codes[f][i]];
    }
  return out;
}

void expect_same_bits(std::span<const double> a, std::span<const double> b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i]))
        << "entry " << i << ": " << a[i] << " vs " << b[i];
}

// The same codes in the store layouts the operator reads.
struct Layouts {
  std::vector<std::uint32_t> f_order, c_order, reversed;
  std::size_t n_obs, n_factors;
  explicit Layouts(const Codes& codes) : n_obs(codes.at(0).size()), n_factors(codes.size()) {
    for (const auto& col : codes) f_order.insert(f_order.end(), col.begin(), col.end());
    for (std::size_t i = 0; i < n_obs; ++i)
      for (std::size_t f = 0; f < n_factors; ++f) c_order.push_back(codes[f][i]);
    for (std::size_t i = n_obs; i-- > 0;)
      for (std::size_t f = 0; f < n_factors; ++f) reversed.push_back(codes[f][i]);
  }
  std::vector<ArrayStore> stores() const {
    const auto nf = static_cast<std::ptrdiff_t>(n_factors);
    return {ArrayStore(f_order.data(), n_obs, n_factors, 1, static_cast<std::ptrdiff_t>(n_obs)),
            ArrayStore(c_order.data(), n_obs, n_factors, nf, 1),
            ArrayStore(reversed.data() + (n_obs - 1) * n_factors, n_obs, n_factors, -nf, 1)};
  }
};

// Every store layout gives exactly the serial reference (small problems).
TEST(DesignOperator, SmallProblemsMatchReferenceInEveryLayout) {
  struct Case {
    std::size_t n_obs;
    std::vector<std::uint32_t> levels;
    bool weighted;
  };
  const Case cases[] = {{1, {1}, false},          {7, {3}, true},
                        {50, {4, 9}, false},      {50, {4, 9}, true},
                        {300, {20, 5, 40}, true}, {1000, {30, 2, 17, 60}, true}};
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n_obs << " obs, " << c.levels.size() << " factors");
    const Codes codes = random_codes(c.n_obs, c.levels, seed++);
    std::mt19937_64 rng(seed++);
    std::uniform_real_distribution<double> dist(-2.0, 2.0);
    std::size_t n_dofs;
    offsets_of(codes, &n_dofs);
    Vec x(n_dofs), y(c.n_obs);
    for (double& v : x) v = dist(rng);
    for (double& v : y) v = dist(rng);
    std::optional<Vec> w;
    if (c.weighted) {
      w = Vec(c.n_obs);
      for (std::size_t i = 0; i < c.n_obs; ++i) w->at(i) = i % 5 == 0 ? 0.0 : dist(rng) + 2.5;
    }
    const auto weights = w ? std::optional<std::span<const double>>(*w) : std::nullopt;
    const Vec ax = ref_apply(codes, x, w, c.n_obs);
    const Vec aty = ref_adjoint(codes, y, w);

    auto check = [&](const auto& design) {
      ASSERT_EQ(design.n_dofs, n_dofs);
      const DesignOperator op(design, weights);
      EXPECT_EQ(op.nrows(), c.n_obs);
      EXPECT_EQ(op.ncols(), n_dofs);
      Vec out(c.n_obs, 99.0), back(n_dofs, 99.0);
      ASSERT_TRUE(op.apply(x, out));
      ASSERT_TRUE(op.apply_adjoint(y, back));
      expect_same_bits(out, ax);
      expect_same_bits(back, aty);
      // The unweighted gather gives D x whatever the operator's weights.
      Vec dx(c.n_obs, 99.0);
      gather_apply(design, x, dx, std::nullopt);
      expect_same_bits(dx, ref_apply(codes, x, std::nullopt, c.n_obs));
    };
    check(*Design<FactorMajorStore>::from_store(*FactorMajorStore::create(codes, c.n_obs)));
    const Layouts layouts(codes);
    for (const ArrayStore& s : layouts.stores()) check(*quorin::into_design(s));
  }
}

TEST(DesignOperator, WeightsOfOneZeroAndUnusedLevels) {
  // Codes {0, 5, 2}: levels 1, 3, 4 unused.
  const Codes codes = {{0, 5, 2}};
  const auto design = *Design<FactorMajorStore>::from_store(*FactorMajorStore::create(codes, 3));
  const Vec x{1, 2, 3, 4, 5, 6}, y{1.5, 2.5, 3.5};
  const Vec ones(3, 1.0), zero_mid{4.0, 0.0, 9.0};

  const DesignOperator plain(design, std::nullopt), unit(design, ones), zw(design, zero_mid);
  Vec a(3), b(3), c(3);
  ASSERT_TRUE(plain.apply(x, a));
  ASSERT_TRUE(unit.apply(x, b));
  ASSERT_TRUE(zw.apply(x, c));
  EXPECT_EQ(a, (Vec{1, 6, 3}));
  expect_same_bits(a, b);
  EXPECT_EQ(c, (Vec{2, 0, 9}));  // one factor: (0 + x[c]) * √w

  Vec ta(6), tb(6), tc(6);
  ASSERT_TRUE(plain.apply_adjoint(y, ta));
  ASSERT_TRUE(unit.apply_adjoint(y, tb));
  ASSERT_TRUE(zw.apply_adjoint(y, tc));
  EXPECT_EQ(ta, (Vec{1.5, 0, 3.5, 0, 0, 2.5}));
  expect_same_bits(ta, tb);
  EXPECT_EQ(tc, (Vec{3.0, 0, 10.5, 0, 0, 0}));
}

TEST(DesignOperator, DesignWithoutFactors) {
  const std::uint32_t none[1] = {0};
  const auto design = *quorin::into_design(ArrayStore(none, 4, 0, 1, 4));
  const Vec w{1, 2, 3, 4};
  const DesignOperator op(design, w);
  EXPECT_TRUE(op.scratch().empty());
  Vec out(4, 7.0), back;
  ASSERT_TRUE(op.apply(Vec{}, out));
  EXPECT_EQ(out, Vec(4, 0.0));
  ASSERT_TRUE(op.apply_adjoint(Vec{1, 2, 3, 4}, back));
  EXPECT_TRUE(back.empty());
}

TEST(DesignOperator, WeightsOfWrongLengthAreFatal) {
  const Codes codes = {{0, 1, 2, 3}};
  const auto design = *Design<FactorMajorStore>::from_store(*FactorMajorStore::create(codes, 4));
  try {
    DesignOperator op(design, Vec{1, 2, 3});
    FAIL() << "no fatal error";
  } catch (const common::FatalError& e) {
    EXPECT_EQ(e.message(), "weights length 3 does not match design.n_obs 4");
  }
}

TEST(DesignOperator, MinimumJobLength) {
  EXPECT_EQ(design_op::min_job_length(20000, 8), 2500u);
  EXPECT_EQ(design_op::min_job_length(20000, 64), 1024u);
  EXPECT_EQ(design_op::min_job_length(20000, 0), 20000u);
  EXPECT_EQ(design_op::min_job_length(100, 4), 1024u);
}

// Around the serial limit (10000 observations) and the atomic limit (100000
// levels), on integer-valued data every path sums exactly, so all of them
// must reproduce the serial reference bit for bit. The scratch shows which
// adjoint path ran: only the atomic one leaves its sums there.
TEST(DesignOperator, ThresholdsGiveIdenticalResults) {
  struct Case {
    std::size_t n_obs;
    std::vector<std::uint32_t> levels;
    bool atomic_expected;
  };
  const Case cases[] = {
      {10000, {100000, 7}, false}, {10001, {100000, 7}, true}, {10001, {99999, 7}, false},
      {10000, {99999, 7}, false},  {30000, {3, 100000, 1000}, true}, {30000, {99999, 1000}, false},
  };
  unsigned seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n_obs << " obs, levels " << c.levels[0]);
    const Codes codes = random_codes(c.n_obs, c.levels, seed++);
    std::size_t n_dofs;
    const auto off = offsets_of(codes, &n_dofs);
    Vec x(n_dofs), y(c.n_obs), w(c.n_obs);
    for (std::size_t k = 0; k < n_dofs; ++k) x[k] = static_cast<double>(static_cast<int>(k % 9) - 4);
    for (std::size_t i = 0; i < c.n_obs; ++i) {
      y[i] = static_cast<double>(static_cast<int>(i % 11) - 5);
      w[i] = static_cast<double>((i % 3) * (i % 3));  // 0, 1, 4: exact roots
    }
    const Layouts layouts(codes);
    const auto design = *quorin::into_design(layouts.stores()[0]);
    const auto row_major = *quorin::into_design(layouts.stores()[1]);
    for (const auto* d : {&design, &row_major}) {
      const DesignOperator op(*d, w);
      Vec out(c.n_obs), back(n_dofs);
      ASSERT_TRUE(op.apply(x, out));
      ASSERT_TRUE(op.apply_adjoint(y, back));
      expect_same_bits(out, ref_apply(codes, x, w, c.n_obs));
      const Vec expected = ref_adjoint(codes, y, w);
      expect_same_bits(back, expected);
      // A pool of one thread adds in the same order without the swaps.
      const bool atomic = c.atomic_expected && pool::thread_count() > 1;
      bool scratch_used = false;
      for (auto word : op.scratch()) scratch_used = scratch_used || word != 0;
      EXPECT_EQ(scratch_used, atomic);
      if (atomic) {
        // The scratch keeps the sums of the (last) atomic factor.
        std::size_t f = 0;
        while (c.levels[f] < 100000) ++f;
        for (std::size_t k = 0; k < c.levels[f]; ++k)
          ASSERT_EQ(std::bit_cast<double>(op.scratch()[k]), expected[off[f] + k]);
      }
    }
  }
}

// A code changed behind the design's back (another thread writing the
// caller's array) must end the product with a fatal error naming the code
// and the factor, in every path, before anything is written out of range.
TEST(DesignOperator, OutOfRangeCodeIsFatalInEveryPath) {
  struct Case {
    std::size_t n_obs;
    std::vector<std::uint32_t> levels;
    std::size_t bad_factor;
    std::uint32_t bad_code;
  };
  const Case cases[] = {
      {100, {5, 8}, 0, 5},                   // serial, not the last factor
      {100, {5, 8}, 1, 4000000000u},         // serial, last factor
      {20000, {5, 8}, 0, 6},                 // parallel gather, fold-reduce scatter
      {20000, {5, 100000}, 1, 100000},       // atomic scatter
      {20000, {100000, 3}, 1, 4000000000u},  // far out of range
  };
  for (const Case& c : cases) {
    for (bool row_major : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.n_obs << " obs, factor " << c.bad_factor
                                      << (row_major ? " row-major" : " column-major"));
      const Codes codes = random_codes(c.n_obs, c.levels, 5);
      Layouts layouts(codes);
      const auto design = *quorin::into_design(layouts.stores()[row_major ? 1 : 0]);
      const std::size_t i_bad = c.n_obs / 2 + 3;
      (row_major ? layouts.c_order[i_bad * codes.size() + c.bad_factor]
                 : layouts.f_order[c.bad_factor * c.n_obs + i_bad]) = c.bad_code;
      const std::string message = "level code " + std::to_string(c.bad_code) +
                                  " out of range for factor " + std::to_string(c.bad_factor) +
                                  " with " + std::to_string(c.levels[c.bad_factor]) + " levels";
      const DesignOperator op(design, std::nullopt);
      // Outputs sit inside larger buffers whose tails must stay untouched.
      Vec out_buf(c.n_obs + 64, -1.0), back_buf(design.n_dofs + 64, -1.0);
      const Vec x(design.n_dofs, 1.0), y(c.n_obs, 1.0);
      auto expect_fatal = [&](auto&& product) {
        try {
          product();
          ADD_FAILURE() << "no fatal error";
        } catch (const common::FatalError& e) {
          EXPECT_EQ(e.message(), message);
        }
      };
      expect_fatal([&] { (void)op.apply(x, std::span(out_buf).first(c.n_obs)); });
      expect_fatal([&] { (void)op.apply_adjoint(y, std::span(back_buf).first(design.n_dofs)); });
      for (std::size_t k = c.n_obs; k < out_buf.size(); ++k) ASSERT_EQ(out_buf[k], -1.0);
      for (std::size_t k = design.n_dofs; k < back_buf.size(); ++k) ASSERT_EQ(back_buf[k], -1.0);
    }
  }
}

// Rows grouped by a factor's level (a panel stored unit by unit) split into
// jobs whose level ranges do not meet, each boundary moved past the rows
// that repeat the level before it; rows in no order, or out of order at a
// boundary, do not split.
TEST(OwnedLevels, SplitsOnlyRowsGroupedByLevel) {
  namespace owned = quorin::operators::owned_levels;
  const auto split_of = [](const std::vector<std::uint32_t>& codes, std::size_t jobs) {
    return owned::find_split(codes.size(), jobs, [&](std::size_t i) { return codes[i]; });
  };
  std::vector<std::uint32_t> grouped;  // level k on 1 + k % 5 rows
  for (std::uint32_t k = 0; grouped.size() < 1000; ++k) grouped.insert(grouped.end(), 1 + k % 5, k);
  for (std::size_t jobs : {2u, 3u, 8u}) {
    const auto split = split_of(grouped, jobs);
    ASSERT_TRUE(split) << jobs;
    const auto& b = split->bounds;
    EXPECT_EQ(b.front(), 0u);
    EXPECT_EQ(b.back(), grouped.size());
    for (std::size_t j = 1; j + 1 < b.size(); ++j) {
      EXPECT_LT(b[j - 1], b[j]);
      EXPECT_NE(grouped[b[j]], grouped[b[j] - 1]) << "a level split between jobs";
    }
  }
  std::vector<std::uint32_t> shuffled = grouped;
  std::mt19937_64 rng(3);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  EXPECT_FALSE(split_of(shuffled, 4));
  // Grouped, but one job's range reaches into the next one's.
  std::vector<std::uint32_t> stray = grouped;
  stray[10] = grouped[900];
  EXPECT_FALSE(split_of(stray, 4));
  EXPECT_FALSE(split_of(grouped, 1));
  EXPECT_FALSE(split_of(std::vector<std::uint32_t>(1000, 7), 4));  // one level only
}

// On rows grouped by a factor of 100001 levels and values whose sums depend
// on their order, the adjoint adds each of its levels in observation order
// on any pool, and a code changed behind the design's back still ends it
// with the fatal error, before anything is written out of range.
TEST(DesignOperator, RowsGroupedByLevelScatterInObservationOrder) {
  const std::size_t n_obs = 250000;
  Codes codes(2, std::vector<std::uint32_t>(n_obs));
  std::mt19937_64 rng(11);
  for (std::size_t i = 0; i < n_obs; ++i) {
    codes[0][i] = static_cast<std::uint32_t>(std::min<std::size_t>(i * 100001 / n_obs, 100000));
    codes[1][i] = static_cast<std::uint32_t>(rng() % 9);
  }
  codes[0][n_obs - 1] = 100000;
  Vec y(n_obs), w(n_obs);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (std::size_t i = 0; i < n_obs; ++i) {
    y[i] = std::ldexp(unit(rng), static_cast<int>(rng() % 60) - 30);
    w[i] = 0.5 + unit(rng) * unit(rng);
  }
  Layouts layouts(codes);
  for (bool weighted : {false, true}) {
    const auto design = *quorin::into_design(layouts.stores()[0]);
    const std::optional<Vec> weights = weighted ? std::optional<Vec>(w) : std::nullopt;
    const DesignOperator op(design, weights);
    Vec back(design.n_dofs);
    ASSERT_TRUE(op.apply_adjoint(y, back));
    // The grouped factor's sums; the other factor's runs join as a tree.
    const Vec expected = ref_adjoint(codes, y, weights);
    expect_same_bits(std::span(back).first(100001), std::span(expected).first(100001));
  }
  const auto design = *quorin::into_design(layouts.stores()[0]);
  const DesignOperator op(design, std::nullopt);
  layouts.f_order[n_obs - 1] = 4000000000u;
  Vec back_buf(design.n_dofs + 64, -1.0);
  try {
    (void)op.apply_adjoint(y, std::span(back_buf).first(design.n_dofs));
    ADD_FAILURE() << "no fatal error";
  } catch (const common::FatalError& e) {
    EXPECT_EQ(e.message(), "level code 4000000000 out of range for factor 0 with 100001 levels");
  }
  for (std::size_t k = design.n_dofs; k < back_buf.size(); ++k) ASSERT_EQ(back_buf[k], -1.0);
}

}  // namespace
