// Solver construction: the weight checks and their order, the choice and
// check of the preconditioner, and the diagonal preconditioner's build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "problems.hpp"
#include "quorin/solver.hpp"

namespace {

using namespace solver_test;
using quorin::PreconditionerParams;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

Problem grid(std::size_t n_obs, std::size_t n_factors) {
  Problem p;
  p.n_obs = n_obs;
  p.n_factors = n_factors;
  p.codes.resize(n_obs * n_factors);
  for (std::size_t f = 0; f < n_factors; ++f)
    for (std::size_t i = 0; i < n_obs; ++i) p.codes[f * n_obs + i] = (i + f) % 3;
  p.y.assign(n_obs, 1.0);
  return p;
}

std::string build_error(const Problem& p, quorin::PreconditionerInput input = {}) {
  auto s = quorin::Solver<quorin::ArrayStore>::create(p.store(), p.weights, std::move(input));
  return s ? std::string("ok") : s.error().to_string();
}

TEST(Construction, WeightChecks) {
  struct Case {
    std::vector<double> weights;
    std::string text;
  };
  const std::vector<Case> cases{
      {{1, 0, -0.0, 2.5e-320}, "ok"},
      {{1, -1, kNaN, 1}, "weight at index 1 must be finite and non-negative, got -1"},
      {{1, kNaN, 1, 1}, "weight at index 1 must be finite and non-negative, got NaN"},
      {{1, 1, kInf, 1}, "weight at index 2 must be finite and non-negative, got inf"},
      {{1, 1, 1, -2.5}, "weight at index 3 must be finite and non-negative, got -2.5"},
      {{1, 1, 1}, "weights has length 3, expected 4"},
      {{1, -1, 1}, "weights has length 3, expected 4"},  // length before values
  };
  for (const Case& c : cases) {
    Problem p = grid(4, 2);
    p.weights = c.weights;
    EXPECT_EQ(build_error(p, PreconditionerParams::diagonal()), c.text);
  }
}

TEST(Construction, WeightsAreScaledByThePowerOfFourThatBringsTheLargestIntoOneToFour) {
  const double kMax = std::numeric_limits<double>::max();
  const double kTiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    std::vector<double> weights;
    int k;
  };
  const std::vector<Case> cases{
      {{}, 0},
      {{0.0, -0.0}, 0},
      {{1.0, 0.5}, 0},
      {{3.9999999999999996, 0.1}, 0},
      {{4.0, 0.0}, 1},
      {{0.5}, -1},
      {{0.25, 1e-3}, -1},
      {{0.2}, -2},
      {{kMax, 1.0}, 511},
      {{kTiny, 0.0}, -537},             // scaled up by 2^1074, beyond any one factor
      {{1e-320, 3e-321}, -532},
      {{1e300, 1e-300, 4.9e-324}, 498},  // the smallest weights underflow to 0
  };
  for (const Case& c : cases) {
    std::vector<double> w = c.weights;
    EXPECT_EQ(quorin::solver::normalize_weights(w, quorin::solver::weight_range(w)), c.k) << c.k;
    double largest = 0.0;
    for (std::size_t i = 0; i < w.size(); ++i) {
      EXPECT_EQ(w[i], std::ldexp(c.weights[i], -2 * c.k)) << c.k << " weight " << i;
      largest = std::max(largest, w[i]);
    }
    if (largest > 0.0) {
      EXPECT_GE(largest, 1.0) << c.k;
      EXPECT_LT(largest, 4.0) << c.k;
    }
  }
}

TEST(Construction, WeightsThatWouldBeSubnormalAreLiftedAsFarAsTheLargestAllows) {
  const double kTiny = std::numeric_limits<double>::denorm_min();  // 2^-1074
  struct Case {
    std::vector<double> weights;
    int k;
  };
  // The lightest positive weight is brought to 2^-958 or above where that
  // keeps the largest below 2^128; a weight below 2^-1074 of the [1, 4)
  // scale underflows to 0 whatever is done.
  const std::vector<Case> cases{
      {{1.0, kTiny}, -58},                 // 2^-1074 → 2^-958, the largest 2^116
      {{3.0, 1e-310, 0.0}, -36},           // 1e-310, of binary exponent -1030, by 4^36
      {{1.0, std::ldexp(1.0, -1022)}, 0},  // the smallest normal: left alone
      {{std::ldexp(1.0, 100), std::ldexp(1.0, -960)}, -1},  // k = 50 lowered by 51
      {{2551.0, kTiny}, 5},               // beyond 2^1076 below the largest: counts as 0
  };
  for (const Case& c : cases) {
    std::vector<double> w = c.weights;
    EXPECT_EQ(quorin::solver::normalize_weights(w, quorin::solver::weight_range(w)), c.k) << c.k;
    double largest = 0.0;
    double lightest = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < w.size(); ++i) {
      EXPECT_EQ(w[i], std::ldexp(c.weights[i], -2 * c.k)) << c.k << " weight " << i;
      largest = std::max(largest, w[i]);
      if (w[i] > 0.0) lightest = std::min(lightest, w[i]);
    }
    EXPECT_LT(largest, std::ldexp(1.0, 128)) << c.k;
    if (c.weights.back() > 0.0 && w.back() > 0.0) {
      EXPECT_GE(lightest, std::numeric_limits<double>::min()) << c.k;
    }
  }
}

TEST(Construction, ChecksInOrder) {
  // No observations before the weights.
  Problem empty = grid(0, 2);
  empty.weights = std::vector<double>{1, 2};
  EXPECT_EQ(build_error(empty), "no observations provided");
  // Weights before the pre-built preconditioner's shape.
  Problem p = grid(4, 2);
  p.weights = std::vector<double>{1, -1, 1, 1};
  EXPECT_EQ(build_error(p, quorin::Preconditioner(
                               quorin::DiagonalPreconditioner(std::vector<double>(2, 1.0)))),
            "weight at index 1 must be finite and non-negative, got -1");
}

TEST(Construction, PrebuiltPreconditionerShape) {
  Problem p = grid(9, 3);  // 3 levels per factor: 9 DOFs
  EXPECT_EQ(build_error(p, quorin::Preconditioner(
                               quorin::DiagonalPreconditioner(std::vector<double>(7, 1.0)))),
            "prebuilt preconditioner shape (7x7) does not match design DOF count 9");
  // The right size is adopted as given, sharing its data.
  const quorin::Preconditioner pre(quorin::DiagonalPreconditioner(std::vector<double>(9, 2.0)));
  const auto solver = p.solver(pre);
  ASSERT_TRUE(solver.preconditioner());
  const auto* held = solver.preconditioner()->get_if<quorin::DiagonalPreconditioner>();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->inv_diag().data(),
            pre.get_if<quorin::DiagonalPreconditioner>()->inv_diag().data());
}

// Two factors of three levels, fully crossed: 9 observations, DOFs 0-2 and
// 3-5; `light` rows (those of level `level` of factor `factor`) weigh `w`.
Problem crossed(std::size_t factor, std::uint32_t level, double w) {
  Problem p;
  p.n_obs = 9;
  p.n_factors = 2;
  p.codes = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 0, 0, 1, 1, 1, 2, 2, 2};
  p.weights = std::vector<double>(9, 1.0);
  for (std::size_t i = 0; i < 9; ++i)
    if (p.codes[factor * 9 + i] == level) (*p.weights)[i] = w;
  p.y.assign(9, 1.0);
  return p;
}

TEST(Construction, PrebuiltAdditiveMustHoldEveryWeightedLevel) {
  struct Case {
    std::size_t factor;
    std::uint32_t level;
    std::size_t dof;
  };
  // Level 2 of factor 1 is the last DOF: weightless, only a one-level
  // subdomain holds it, which never moves it.
  for (const Case c : {Case{1, 2, 5}, Case{0, 0, 0}, Case{1, 0, 3}}) {
    const Problem built = crossed(c.factor, c.level, 0.0);
    const quorin::Preconditioner pre = *built.solver().preconditioner();
    ASSERT_NE(pre.held_dofs(), nullptr);
    for (std::size_t m = 0; m < 6; ++m) EXPECT_EQ(pre.held_dofs()->holds(m), m != c.dof) << m;

    Problem reused = built;
    reused.weights.reset();
    EXPECT_EQ(build_error(reused, pre),
              common::fill("prebuilt preconditioner does not cover level {} of factor {}, which "
                           "has positive weight in this solve; build the preconditioner from "
                           "these categories and weights",
                           std::to_string(c.level), std::to_string(c.factor)));
    // The weights it was built for need nothing more.
    EXPECT_EQ(build_error(built, pre), "ok");
  }
}

std::string diagonal_refusal(const std::string& value, std::size_t level, std::size_t factor) {
  return common::fill(
      "prebuilt diagonal preconditioner has inverse diagonal {} at level {} of factor {}, which "
      "has positive weight in this solve; build the preconditioner from these categories and "
      "weights",
      value, std::to_string(level), std::to_string(factor));
}

TEST(Construction, PrebuiltDiagonalMustBePositiveOnEveryWeightedLevel) {
  // crossed(): DOFs 0-2 are factor 0, 3-5 factor 1; level 1 of factor 1
  // (DOF 4) is weightless in the solve with weights.
  struct Case {
    double value;  // the inverse diagonal at DOF 4, 1 elsewhere
    std::string unweighted;
    std::string weighted;
  };
  const std::vector<Case> cases{
      {0.5, "ok", "ok"},
      {0.0, diagonal_refusal("0", 1, 1), "ok"},
      {-0.0, diagonal_refusal("-0", 1, 1), "ok"},
      {-2.0, diagonal_refusal("-2", 1, 1), "ok"},
      {kNaN, diagonal_refusal("NaN", 1, 1), "ok"},
      {kInf, diagonal_refusal("inf", 1, 1), "ok"},
  };
  for (const Case& c : cases) {
    std::vector<double> inv(6, 1.0);
    inv[4] = c.value;
    const quorin::Preconditioner pre{quorin::DiagonalPreconditioner(inv)};
    Problem weighted = crossed(1, 1, 0.0);
    Problem unweighted = weighted;
    unweighted.weights.reset();
    EXPECT_EQ(build_error(unweighted, pre), c.unweighted) << c.value;
    EXPECT_EQ(build_error(weighted, pre), c.weighted) << c.value;
  }
  // One built where a level is weightless holds 0 there: refused for a solve
  // that weighs the level, kept for the weights it was built for.
  const Problem built = crossed(0, 2, 0.0);
  const quorin::Preconditioner pre =
      *built.solver(PreconditionerParams::diagonal()).preconditioner();
  Problem reused = built;
  reused.weights.reset();
  EXPECT_EQ(build_error(reused, pre), diagonal_refusal("0", 2, 0));
  EXPECT_EQ(build_error(built, pre), "ok");
}

// Two factors in two blocks: factor 0 levels 0-2 meet factor 1 levels 0-1,
// levels 3-5 meet levels 2-3, every pair of a block at least once; then the
// rows `links` across the blocks. Response: a level effect plus noise.
Problem two_blocks(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& links) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
  for (std::uint32_t block = 0; block < 2; ++block)
    for (std::uint32_t a = 0; a < 3; ++a)
      for (std::uint32_t b = 0; b < 2; ++b) rows.emplace_back(3 * block + a, 2 * block + b);
  rows.insert(rows.end(), links.begin(), links.end());
  Problem p;
  p.n_obs = rows.size();
  p.n_factors = 2;
  p.codes.resize(2 * p.n_obs);
  p.y.resize(p.n_obs);
  for (std::size_t i = 0; i < p.n_obs; ++i) {
    p.codes[i] = rows[i].first;
    p.codes[p.n_obs + i] = rows[i].second;
    p.y[i] = 0.3 * rows[i].first - 1.1 * rows[i].second + std::sin(3.0 * static_cast<double>(i));
  }
  return p;
}

// The same rows with a third factor, codes i mod k.
Problem with_third_factor(const Problem& two, std::uint32_t k) {
  Problem p = two;
  p.n_factors = 3;
  for (std::size_t i = 0; i < p.n_obs; ++i)
    p.codes.push_back(static_cast<std::uint32_t>(i % k));
  return p;
}

std::vector<double> link_weights(const Problem& p, std::size_t n_links, double link) {
  std::vector<double> w(p.n_obs, 1.0);
  for (std::size_t i = p.n_obs - n_links; i < p.n_obs; ++i) w[i] = link;
  return w;
}

TEST(Construction, PrebuiltAdditiveOnTwoFactorsMustNotSplitAWeightedRow) {
  // Rows 12 and 13 join the blocks; weightless when the preconditioner is
  // built, its subdomains are the two blocks.
  Problem built = two_blocks({{1, 3}, {4, 0}});
  built.weights = link_weights(built, 2, 0.0);
  const quorin::Preconditioner pre = *built.solver().preconditioner();
  const auto* subdomains = pre.dof_subdomains();
  ASSERT_NE(subdomains, nullptr);
  for (std::size_t m = 0; m < 10; ++m) {
    const bool first_block = m < 3 || m == 6 || m == 7;
    EXPECT_EQ(subdomains->of(m), subdomains->of(first_block ? 0 : 3)) << m;
  }
  EXPECT_NE(subdomains->of(0), subdomains->of(3));
  EXPECT_EQ(subdomains->of(10), quorin::operators::schwarz::DofSubdomains::kNone);

  const auto split = [](std::size_t row, std::size_t a, std::size_t b) {
    return common::fill(
        "prebuilt preconditioner holds level {} of factor 0 and level {} of factor 1 in "
        "different subdomains, but observation {} joins them with positive weight in this "
        "solve; build the preconditioner from these categories and weights",
        std::to_string(a), std::to_string(b), std::to_string(row));
  };
  struct Case {
    std::optional<std::vector<double>> weights;
    std::string text;
  };
  const std::vector<Case> cases{
      {std::nullopt, split(12, 1, 3)},
      {link_weights(built, 2, 1e-300), split(12, 1, 3)},
      {std::vector<double>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 2}, split(13, 4, 0)},
      {link_weights(built, 2, 0.0), "ok"},
      {link_weights(built, 2, -0.0), "ok"},
  };
  for (const Case& c : cases) {
    Problem reused = built;
    reused.weights = c.weights;
    EXPECT_EQ(build_error(reused, pre), c.text);
  }
  // A row-major array has no contiguous factor columns: the check reads the
  // codes one at a time, to the same answer.
  std::vector<std::uint32_t> row_major(2 * built.n_obs);
  for (std::size_t i = 0; i < built.n_obs; ++i)
    for (std::size_t f = 0; f < 2; ++f) row_major[2 * i + f] = built.codes[f * built.n_obs + i];
  const quorin::ArrayStore rows(row_major.data(), built.n_obs, 2, 2, 1);
  const auto by_rows = quorin::Solver<quorin::ArrayStore>::create(rows, std::nullopt, pre);
  ASSERT_FALSE(by_rows);
  EXPECT_EQ(by_rows.error().to_string(), split(12, 1, 3));
}

TEST(Construction, SplitRowOfManyRowsIsTheFirstWhateverTheThreads) {
  // 60000 rows in two blocks (factor 0 levels 0-49 with factor 1 levels 0-9,
  // levels 50-99 with 10-19); rows 20001, 40000 and 59999 link the blocks and
  // weigh 0 when the preconditioner is built.
  constexpr std::size_t n = 60000;
  const std::vector<std::size_t> links{59999, 40000, 20001};
  Problem built;
  built.n_obs = n;
  built.n_factors = 2;
  built.codes.resize(2 * n);
  built.y.assign(n, 1.0);
  built.weights = std::vector<double>(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t block = i % 2;
    built.codes[i] = static_cast<std::uint32_t>(50 * block + (i / 2) % 50);
    built.codes[n + i] = static_cast<std::uint32_t>(10 * block + (i / 7) % 10);
  }
  for (const std::size_t i : links) {
    built.codes[n + i] = built.codes[n + i] < 10 ? 15 : 5;
    (*built.weights)[i] = 0.0;
  }
  const quorin::Preconditioner pre = *built.solver().preconditioner();
  struct Case {
    std::vector<std::size_t> weightless;  // rows of weight 0 in the solve
    std::size_t reported;
  };
  for (const Case& c : {Case{{}, 20001}, Case{{20001}, 40000}, Case{{20001, 40000}, 59999}}) {
    Problem reused = built;
    reused.weights = std::vector<double>(n, 1.0);
    for (const std::size_t i : c.weightless) (*reused.weights)[i] = 0.0;
    const auto s = quorin::Solver<quorin::ArrayStore>::create(reused.store(), reused.weights, pre);
    ASSERT_FALSE(s);
    const auto* split = s.error().get_if<quorin::BuildError::PrebuiltSplit>();
    ASSERT_NE(split, nullptr) << s.error().to_string();
    EXPECT_EQ(split->observation, c.reported);
    EXPECT_EQ(split->level_a, reused.codes[c.reported]);
    EXPECT_EQ(split->level_b, reused.codes[n + c.reported]);
  }
  EXPECT_EQ(build_error(built, pre), "ok");
}

TEST(Construction, PrebuiltAdditiveOnThreeFactorsReachesTheJoinedSolution) {
  // The blocks joined only in the solve, as above: with a third factor every
  // weighted row of the build ties its levels across all three pairs, so the
  // preconditioner still reaches the whole solution.
  for (const std::uint32_t k : {2u, 5u}) {
    Problem built = with_third_factor(two_blocks({{1, 3}, {4, 0}, {5, 1}}), k);
    built.weights = link_weights(built, 3, 0.0);
    const quorin::Preconditioner pre = *built.solver().preconditioner();
    Problem reused = built;
    reused.weights.reset();
    const auto r = reused.solver(pre).solve(reused.y, {.local_size = {}, .tol = 1e-12,
                                                       .maxiter = 1000});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->converged) << k;
    EXPECT_LT(relative_gap(r->demeaned, dense_demeaned(reused), reused.y), 1e-9) << k;
  }
}

TEST(DofSubdomains, FirstSubdomainOfTwoOrMoreDofs) {
  struct Core {
    std::vector<std::uint32_t> g;
    const std::vector<std::uint32_t>& global_indices() const { return g; }
  };
  struct Entry {
    Core c;
    const Core& core() const { return c; }
  };
  constexpr std::uint32_t kNone = quorin::operators::schwarz::DofSubdomains::kNone;
  constexpr std::uint32_t kOwn = quorin::operators::schwarz::DofSubdomains::kOwnDiagonal;
  struct Case {
    std::vector<std::vector<std::uint32_t>> entries;
    std::vector<std::uint32_t> want;  // per DOF, n_dofs = want.size()
  };
  const std::vector<Case> cases{
      {{}, {kNone, kNone}},
      {{{0, 2}, {1, 3}}, {0, 1, 0, 1}},
      // A one-DOF subdomain holds nothing, but keeps its number.
      {{{3}, {0, 1}, {2, 3}}, {1, 1, 2, 2}},
      // DOFs listed by several subdomains, or twice by one: the first wins.
      {{{0, 1}, {1, 2}, {2, 2, 0}}, {0, 0, 1}},
      // A subdomain of one DOF's own diagonal (listed twice) marks it as
      // such, unless a subdomain of distinct DOFs holds it too.
      {{{2, 2}, {0, 1}, {1, 1}, {3, 3}, {3, 0}}, {1, 1, kOwn, 4}},
  };
  for (const Case& c : cases) {
    std::vector<Entry> entries;
    for (const auto& g : c.entries) entries.push_back(Entry{Core{g}});
    const quorin::operators::schwarz::DofSubdomains map(entries, c.want.size());
    ASSERT_EQ(map.n_dofs(), c.want.size());
    for (std::size_t m = 0; m < c.want.size(); ++m) EXPECT_EQ(map.of(m), c.want[m]) << m;
    EXPECT_EQ(map.of(c.want.size()), kNone);
  }
  // A row is apart when its DOFs lie in different subdomains, or one in none;
  // never when either is held by its own diagonal only.
  std::vector<Entry> entries{Entry{Core{{0, 1}}}, Entry{Core{{2, 3}}}, Entry{Core{{4, 4}}}};
  const quorin::operators::schwarz::DofSubdomains map(entries, 6);
  EXPECT_FALSE(map.apart(0, 1));
  EXPECT_TRUE(map.apart(1, 2));
  EXPECT_TRUE(map.apart(3, 5));
  EXPECT_FALSE(map.apart(4, 0));
  EXPECT_FALSE(map.apart(3, 4));
  EXPECT_FALSE(map.apart(4, 5));
}

TEST(Construction, WhichPreconditionerIsBuilt) {
  EXPECT_FALSE(grid(6, 1).solver().preconditioner());  // default, one factor
  EXPECT_FALSE(grid(6, 2).solver(PreconditionerParams::off()).preconditioner());
  EXPECT_FALSE(grid(6, 1).solver(PreconditionerParams::additive()).preconditioner());
  EXPECT_TRUE(grid(6, 2).solver(PreconditionerParams::diagonal()).preconditioner());
}

// The inverse diagonal built for the weights exactly as given.
std::vector<double> inverse_diagonal(const Problem& p) {
  const auto design = p.design();
  std::optional<std::span<const double>> w;
  if (p.weights) w = std::span<const double>(*p.weights);
  auto pre = quorin::operators::schwarz::build_preconditioner(design, w,
                                                              PreconditionerParams::diagonal());
  if (!pre || !*pre) ADD_FAILURE() << "no diagonal preconditioner";
  if (!pre || !*pre) return {};
  const auto d = (*pre)->get_if<quorin::DiagonalPreconditioner>()->inv_diag();
  return {d.begin(), d.end()};
}

std::vector<double> solver_inverse_diagonal(const Problem& p) {
  const auto solver = p.solver(PreconditionerParams::diagonal());
  const auto d = solver.preconditioner()->get_if<quorin::DiagonalPreconditioner>()->inv_diag();
  return {d.begin(), d.end()};
}

TEST(DiagonalBuild, InverseOfTheWeightSums) {
  // Factor 0: level 0 has weights 2 and 0.5, level 1 has 4, level 2 only
  // weight 0, level 3 unused, level 4 has 1 (the largest code).
  Problem p;
  p.n_obs = 5;
  p.n_factors = 1;
  p.codes = {0, 0, 1, 2, 4};
  p.weights = std::vector<double>{2, 0.5, 4, 0, 1};
  p.y.assign(5, 1.0);
  EXPECT_EQ(inverse_diagonal(p), (std::vector<double>{0.4, 0.25, 0.0, 0.0, 1.0}));
  // The solver builds it for the weights divided by 4, the power of four
  // that brings the largest into [1, 4).
  EXPECT_EQ(solver_inverse_diagonal(p), (std::vector<double>{1.6, 1.0, 0.0, 0.0, 4.0}));
  // Without weights every observation counts 1.
  p.weights.reset();
  EXPECT_EQ(inverse_diagonal(p), (std::vector<double>{0.5, 1.0, 1.0, 0.0, 1.0}));
  EXPECT_EQ(solver_inverse_diagonal(p), inverse_diagonal(p));
}

TEST(DiagonalBuild, SubnormalAndOverflowingSums) {
  Problem p;
  p.n_obs = 4;
  p.n_factors = 1;
  p.codes = {0, 1, 2, 3};
  p.y.assign(4, 1.0);
  p.weights = std::vector<double>{1, 1, 1, 1e-310};
  // Built from these weights, the subnormal sum has no finite reciprocal.
  const auto design = p.design();
  const auto direct = quorin::operators::schwarz::build_preconditioner(
      design, std::span<const double>(*p.weights), PreconditionerParams::diagonal());
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().to_string(), "zero diagonal in diagonal block at index 3");
  // The solver lifts the weights out of the subnormal range first (by 4^36,
  // which brings the lightest to 2^-958 or above), so the reciprocal is
  // finite.
  EXPECT_EQ(build_error(p, PreconditionerParams::diagonal()), "ok");
  EXPECT_EQ(solver_inverse_diagonal(p)[3], 1.0 / std::ldexp(1e-310, 72));
  p.codes = {0, 1, 1, 2};
  p.weights = std::vector<double>{1, 1e308, 1e308, 1};
  EXPECT_EQ(inverse_diagonal(p)[1], 0.0);
  // Normalised by the solver, the same sums no longer overflow.
  EXPECT_GT(solver_inverse_diagonal(p)[1], 0.0);
}

TEST(DiagonalBuild, WeightsAreCheckedForEveryConfiguration) {
  Problem p = grid(4, 2);
  const auto design = p.design();
  const std::vector<double> w{1, 1, -2, 1};
  for (const auto& params : {PreconditionerParams::off(), PreconditionerParams::diagonal(),
                             PreconditionerParams::additive()}) {
    const auto r = quorin::operators::schwarz::build_preconditioner(
        design, std::span<const double>(w), std::optional<PreconditionerParams>(params));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "weight at index 2 must be finite and non-negative, got -2");
  }
}

TEST(DiagonalBuild, ApplyChecksLengths) {
  const quorin::DiagonalPreconditioner d(std::vector<double>{1, 2, 3, 4});
  std::vector<double> x(3, 1.0), y(4, 7.0);
  const auto r = d.apply(x, y);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid solver input at DiagonalPreconditioner::apply: x.len()=3, y.len()=4, "
            "expected n_dofs=4");
  EXPECT_EQ(y, std::vector<double>(4, 7.0));
}

}  // namespace
