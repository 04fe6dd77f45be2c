#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "approx_chol/builder.hpp"
#include "block_elim/fixtures.hpp"
#include "quorin/block_elim/solver.hpp"

namespace {

using namespace block_elim_test;
using quorin::BuildError;
using quorin::block_elim::AnchoredDenseCholesky;
using quorin::block_elim::BlockElimSolver;
using quorin::block_elim::ReducedFactor;

BlockElimSolver build_ok(const Subdomain& sd, const LocalSolverParams& p) {
  auto s = BlockElimSolver::build(sd.cross_tab(), sd.diagonals(), p);
  if (!s) throw std::runtime_error(s.error().to_string());
  return std::move(*s);
}

/// Runs one local solve with slices of scratch_size (+ extra) entries whose
/// scratch is filled with garbage.
std::vector<double> solve(const BlockElimSolver& s, const std::vector<double>& b,
                          bool parallel = false, std::size_t extra = 3) {
  const std::size_t len = s.scratch_size() + extra;
  std::vector<double> work(len, 1e300);
  std::vector<double> out(len, std::numeric_limits<double>::quiet_NaN());
  std::copy(b.begin(), b.end(), work.begin());
  auto r = s.solve_local(work, out, parallel);
  if (!r) throw std::runtime_error(r.error().to_string());
  out.resize(s.n_local());
  return out;
}

TEST(BlockElimBuild, WorkedExampleEliminatesTheLargerSecondBlock) {
  const BlockElimSolver s = build_ok(worked_example(), params(24));
  EXPECT_FALSE(s.eliminate_q());
  EXPECT_EQ(s.inv_d_elim().size(), 3u);
  EXPECT_EQ(std::vector<double>(s.inv_d_elim().begin(), s.inv_d_elim().end()),
            (std::vector<double>{1.0, 0.5, 1.0}));
  EXPECT_EQ(s.n_local(), 5u);
  EXPECT_EQ(s.n_reduced(), 2u);
  EXPECT_EQ(s.scratch_size(), 7u);
  EXPECT_EQ(s.inner_work(), 0u);
  const auto* dense = s.reduced_factor().get_if<AnchoredDenseCholesky>();
  ASSERT_NE(dense, nullptr);
  EXPECT_EQ(dense->n, 2u);
  EXPECT_EQ(dense->l, std::vector<double>{std::sqrt(0.5)});
}

TEST(BlockElimSolve, WorkedExample) {
  // The eliminated (second-factor) weight sums are [1, 2, 1]: the right-hand
  // side [1, 0, 0, 0, 0] is made to sum to zero as [1, 0, -0.25, -0.5, -0.25]
  // (negated variables), the system is solved, and the solution taken of zero
  // weighted mean over the eliminated levels.
  const BlockElimSolver s = build_ok(worked_example(), params(24));
  const std::vector<double> x = solve(s, {1, 0, 0, 0, 0});
  const std::vector<double> expected = {0.75, -0.25, -0.5, 0.0, 0.5};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(x[i], expected[i], 1e-15) << i;
}

struct BlockCase {
  const char* name;
  std::size_t n_q, n_r;
  bool eliminate_q;
};

TEST(BlockElimBuild, LargerBlockIsEliminatedFirstFactorOnATie) {
  const std::vector<BlockCase> cases = {
      {"tie", 4, 4, true}, {"q larger", 6, 3, true}, {"r larger", 3, 6, false},
      {"single r", 3, 1, true}, {"single q", 1, 3, false}};
  for (const BlockCase& c : cases) {
    const BlockElimSolver s = build_ok(dense_mesh(c.n_q, c.n_r), params(24));
    EXPECT_EQ(s.eliminate_q(), c.eliminate_q) << c.name;
    EXPECT_EQ(s.inv_d_elim().size(), std::max(c.n_q, c.n_r)) << c.name;
    EXPECT_EQ(s.n_reduced(), std::min(c.n_q, c.n_r)) << c.name;
    EXPECT_EQ(s.n_local(), c.n_q + c.n_r) << c.name;
  }
}

struct ZeroDiagCase {
  const char* name;
  std::size_t n_q, n_r;
  std::vector<double> diag_q, diag_r;
  const char* label;
  std::size_t index;
};

TEST(BlockElimBuild, UnusableEliminatedDiagonalIsVariant4WithTheFirstIndex) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The cross table only has to have the right shape; the diagonals decide.
  const std::vector<ZeroDiagCase> cases = {
      {"tie eliminates q", 2, 2, {1.0, 0.0}, {1.0, 1.0}, "q (elim)", 1},
      {"lone q level", 1, 0, {0.0}, {}, "q (elim)", 0},
      {"lone r level", 0, 1, {}, {0.0}, "r (elim)", 0},
      {"NaN like zero", 1, 3, {5.0}, {2.0, nan, 1.0}, "r (elim)", 1},
      {"negative", 3, 1, {1.0, 2.0, -1.0}, {4.0}, "q (elim)", 2},
      {"lowest bad index wins", 1, 4, {1.0}, {1.0, 0.0, nan, -2.0}, "r (elim)", 1},
      {"kept zero ignored, eliminated one reported", 3, 2, {1.0, 0.0, 1.0}, {0.0, 1.0}, "q (elim)", 1},
      // 1/d overflows: positive, yet as unusable as a zero.
      {"subnormal", 2, 1, {1.0, 1e-310}, {2.0}, "q (elim)", 1},
      {"smallest subnormal", 1, 2, {3.0}, {4.9406564584124654e-324, 1.0}, "r (elim)", 0},
  };
  for (const ZeroDiagCase& c : cases) {
    Subdomain sd{c.n_q, c.n_r, std::vector<double>(c.n_q * c.n_r, 1.0)};
    const auto s = BlockElimSolver::build(sd.cross_tab(), BlockDiagonals{c.diag_q, c.diag_r},
                                          params(24));
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().variant_number(), 4u) << c.name;
    EXPECT_EQ(s.error().to_string(),
              std::string("zero diagonal in ") + c.label + " block at index " +
                  std::to_string(c.index))
        << c.name;
  }
}

TEST(BlockElimBuild, InfiniteEliminatedDiagonalIsAcceptedWithInverseZero) {
  Subdomain sd{2, 1, {1.0, 1.0}};
  const double inf = std::numeric_limits<double>::infinity();
  const auto s = BlockElimSolver::build(sd.cross_tab(), BlockDiagonals{{inf, 1.0}, {2.0}}, params(24));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->inv_d_elim()[0], 0.0);
  EXPECT_EQ(s->inv_d_elim()[1], 1.0);
  // A subnormal diagonal whose reciprocal is still finite is accepted.
  const auto t = BlockElimSolver::build(sd.cross_tab(), BlockDiagonals{{1e-308, 1.0}, {2.0}}, params(24));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->inv_d_elim()[0], 1.0 / 1e-308);
}

struct PathCase {
  const char* name;
  Subdomain sd;
  std::size_t dense_threshold;
  bool dense;
};

TEST(BlockElimBuild, DensePathUpToTheThresholdOtherwiseApproximate) {
  const std::vector<PathCase> cases = {
      {"n_keep = threshold", dense_mesh(9, 5), 5, true},
      {"n_keep = threshold + 1", dense_mesh(9, 5), 4, false},
      {"threshold 0 disables even n_keep = 1", dense_mesh(1, 4), 0, false},
      {"n_keep = 1 dense", dense_mesh(1, 4), 24, true},
  };
  for (const PathCase& c : cases) {
    const BlockElimSolver s = build_ok(c.sd, params(c.dense_threshold));
    const std::size_t n_keep = std::min(c.sd.n_q, c.sd.n_r);
    if (c.dense) {
      const auto* d = s.reduced_factor().get_if<AnchoredDenseCholesky>();
      ASSERT_NE(d, nullptr) << c.name;
      EXPECT_EQ(d->n, n_keep) << c.name;
      EXPECT_EQ(d->l.size(), (n_keep - 1) * (n_keep - 1)) << c.name;
      EXPECT_EQ(s.n_reduced(), n_keep) << c.name;
    } else {
      const auto* a = s.reduced_factor().get_if<ReducedFactor::Approx>();
      ASSERT_NE(a, nullptr) << c.name;
      EXPECT_EQ(a->n, n_keep) << c.name;
      EXPECT_GE(a->n_total, n_keep) << c.name;
      EXPECT_EQ(s.n_reduced(), a->n_total) << c.name;
    }
  }
}

TEST(BlockElimBuild, MinorThatIsNotPositiveDefiniteFallsBackToTheApproximateFactor) {
  // Two separate edges in one subdomain: eliminating q leaves kept levels
  // with Schur complement [[0, 0], [0, 0]], whose minor [0] is refused.
  const Subdomain sd{2, 2, {1.0, 0.0, 0.0, 1.0}};
  const BlockElimSolver s = build_ok(sd, params(24));
  const auto* a = s.reduced_factor().get_if<ReducedFactor::Approx>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(s.n_reduced(), a->n_total);
  EXPECT_EQ(s.inv_d_elim().size(), 2u);
}

TEST(BlockElimBuild, FactorizationErrorsAreVariant5WithTheirPrefix) {
  const auto p = params(24, ApproxSchurConfig{0, 1}, ApproxCholConfig{0, 0});
  // Reaches the factorization: fails with the nested texts.
  const Subdomain big = dense_mesh(40, 30);
  const auto s = BlockElimSolver::build(big.cross_tab(), big.diagonals(), p);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().variant_number(), 5u);
  EXPECT_EQ(s.error().to_string(),
            "local solver build failed: failed Schur complement factorization: invalid "
            "factorization config: split_merge must be >= 1 (got 0)");
  // The same settings on the dense path never factor approximately.
  EXPECT_TRUE(BlockElimSolver::build(dense_mesh(9, 5).cross_tab(), dense_mesh(9, 5).diagonals(), p)
                  .has_value());
}

struct ReferenceCase {
  const char* name;
  Subdomain sd;
  LocalSolverParams p;
  double tol;
};

TEST(BlockElimSolve, MatchesTheDenseSolutionOfTheLocalSystem) {
  // Dense factors are exact; on chains every Schur complement is a path,
  // which the exact and sampled assemblies and the approximate factorization
  // all reproduce exactly, so every path must match the reference.
  const std::vector<ReferenceCase> cases = {
      {"dense, q eliminated", dense_mesh(9, 6), params(24), 1e-12},
      {"dense, r eliminated", dense_mesh(5, 11), params(24), 1e-12},
      {"dense, tie", dense_mesh(7, 7), params(24), 1e-12},
      {"dense, chain", chain(8), params(24), 1e-12},
      {"exact Schur + AC, chain q", chain(12), params(0, std::nullopt, {3, std::nullopt}), 1e-10},
      {"exact Schur + AC2, chain r", chain(12, false), params(0, std::nullopt, {3, 2}), 1e-10},
      {"sampled Schur + AC2, chain q", chain(15), params(0, ApproxSchurConfig{5, 1}), 1e-10},
      {"sampled split 3, chain r", chain(15, false), params(0, ApproxSchurConfig{5, 3}), 1e-10},
  };
  for (const ReferenceCase& c : cases) {
    const BlockElimSolver s = build_ok(c.sd, c.p);
    for (std::uint64_t salt = 0; salt < 3; ++salt) {
      const std::vector<double> b = some_rhs(c.sd.n_local(), salt);
      const std::vector<double> x = solve(s, b);
      const std::vector<double> ref = reference_solution(c.sd, b);
      EXPECT_LT(max_abs_diff(x, ref), c.tol * std::max(1.0, max_abs(ref))) << c.name;
    }
  }
}

/// ‖x − ref‖_L / ‖ref‖_L in the energy norm of the flipped Laplacian.
double energy_error(const Subdomain& sd, const std::vector<double>& x,
                    const std::vector<double>& ref) {
  const std::size_t n = sd.n_local();
  const std::vector<double> l = laplacian(sd);
  auto energy = [&](std::vector<double> v) {
    for (std::size_t i = sd.n_q; i < n; ++i) v[i] = -v[i];
    double e = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) e += v[i] * l[i * n + j] * v[j];
    return std::sqrt(e);
  };
  std::vector<double> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = x[i] - ref[i];
  return energy(d) / energy(ref);
}

TEST(BlockElimSolve, ApproximatePathsAreCloseToTheDenseSolve) {
  // With cycles and larger stars the approximate factor is no longer exact,
  // but it is a good approximate inverse.
  const Subdomain sd = dense_mesh(14, 10);
  const BlockElimSolver dense = build_ok(sd, params(24));
  const std::vector<LocalSolverParams> approx = {
      params(0, std::nullopt, {0, std::nullopt}),  // exact Schur, AC
      params(0, std::nullopt, {0, 2}),             // exact Schur, AC2
      params(0),                                   // the default sampled Schur, AC2
      params(0, ApproxSchurConfig{9, 4}, {1, 1}),
  };
  for (std::uint64_t salt = 0; salt < 3; ++salt) {
    const std::vector<double> b = some_rhs(sd.n_local(), salt);
    const std::vector<double> ref = solve(dense, b);
    for (std::size_t k = 0; k < approx.size(); ++k) {
      const std::vector<double> x = solve(build_ok(sd, approx[k]), b);
      EXPECT_LT(energy_error(sd, x, ref), 0.5) << k;
    }
  }
}

TEST(BlockElimSolve, EliminatedWeightSumsGiveZeroAndOutputHasZeroWeightedMean) {
  // In the negated variables the solve annihilates u, the eliminated levels'
  // weight sums (0 on the kept ones), and returns solutions x with Σ u·x = 0.
  for (const auto& p : {params(24), params(0)}) {
    for (const Subdomain& sd : {dense_mesh(9, 6), dense_mesh(4, 8)}) {
      const BlockElimSolver s = build_ok(sd, p);
      const BlockDiagonals d = sd.diagonals();
      const bool q_elim = sd.n_q >= sd.n_r;
      std::vector<double> b(sd.n_local(), 0.0);
      for (std::size_t i = 0; i < sd.n_q; ++i) b[i] = q_elim ? 2.5 * d.diag_q[i] : 0.0;
      for (std::size_t j = 0; j < sd.n_r; ++j) b[sd.n_q + j] = q_elim ? 0.0 : -2.5 * d.diag_r[j];
      for (const double v : solve(s, b)) EXPECT_NEAR(v, 0.0, 1e-14);

      const std::vector<double> x = solve(s, some_rhs(sd.n_local(), 4));
      double weighted = 0.0, scale = 0.0;
      for (std::size_t i = 0; i < sd.n_q; ++i)
        if (q_elim) weighted += d.diag_q[i] * x[i];
      for (std::size_t j = 0; j < sd.n_r; ++j)
        if (!q_elim) weighted -= d.diag_r[j] * x[sd.n_q + j];
      for (const double v : x) scale = std::max(scale, std::fabs(v));
      EXPECT_NEAR(weighted, 0.0, 1e-13 * scale * sd.n_local());
    }
  }
}

TEST(BlockElimSolve, LevelsFarLighterThanTheirNeighboursKeepTheirDigits) {
  // An eliminated level (q2) and, on the dense path, a kept one (r3) whose
  // weights and right-hand side entries are scaled by t. Once t is far below
  // rounding, no entry of the solution depends on t: a light level's value
  // is its own b over its own weight plus the mean of its heavy neighbours.
  // Rounding of the heavy entries spread evenly over all levels, as an
  // ordinary mean does, would reach the light ones. (The approximate path
  // cannot hold a light kept level; the assembly holds such levels out.)
  struct Case {
    LocalSolverParams p;
    bool light_kept;
  };
  for (const Case& c : {Case{params(24), true}, Case{params(0, std::nullopt), false},
                        Case{params(0), false}}) {
    std::vector<std::vector<double>> solutions;
    for (const double t : {1e-30, 1e-100, 1e-200}) {
      Subdomain sd = dense_mesh(9, 6);
      for (std::size_t a = 0; a < sd.n_q; ++a)
        for (std::size_t b = 0; b < sd.n_r; ++b)
          if (a == 2 || (c.light_kept && b == 3)) sd.table[a * sd.n_r + b] *= t;
      const BlockElimSolver s = build_ok(sd, c.p);
      std::vector<double> b = some_rhs(sd.n_local(), 7);
      b[2] *= t;
      if (c.light_kept) b[sd.n_q + 3] *= t;
      solutions.push_back(solve(s, b));
    }
    for (std::size_t k = 1; k < solutions.size(); ++k)
      for (std::size_t i = 0; i < solutions[0].size(); ++i)
        EXPECT_NEAR(solutions[k][i], solutions[0][i],
                    1e-12 * std::max(1.0, std::fabs(solutions[0][i])))
            << c.p.dense_threshold << " " << k << " " << i;
  }
}

TEST(BlockElimSolve, SingleKeptLevelGivesTheEliminatedScaledRightHandSide) {
  // n_keep = 1 on the dense path: the kept solution is 0 and every
  // eliminated value is y_e = b_e / d_e − s / Σd_e (s the sum of the flipped
  // b) before the solution is taken of zero d_e-weighted mean.
  const Subdomain sd = dense_mesh(1, 4);  // r eliminated, one q level kept
  const BlockElimSolver s = build_ok(sd, params(24));
  const std::vector<double> b = some_rhs(5, 2);
  std::vector<double> f = b;
  for (std::size_t i = 1; i < 5; ++i) f[i] = -f[i];
  const BlockDiagonals d = sd.diagonals();
  double sum = 0.0, total = 0.0;
  for (double v : f) sum += v;
  for (double v : d.diag_r) total += v;
  std::vector<double> expect(5, 0.0);
  for (std::size_t i = 1; i < 5; ++i) expect[i] = f[i] / d.diag_r[i - 1] - sum / total;
  double level = 0.0;
  for (std::size_t i = 1; i < 5; ++i) level += d.diag_r[i - 1] * expect[i] / total;
  for (double& v : expect) v -= level;
  for (std::size_t i = 1; i < 5; ++i) expect[i] = -expect[i];
  const std::vector<double> x = solve(s, b);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(x[i], expect[i], 1e-14) << i;
}

/// An approximate factor with a ground vertex: the Schur-like matrix
/// [[0.6, −0.5], [−0.5, 0.6]] has excess diagonal 0.1 in both rows.
approx_chol::Factorization grounded_factor() {
  const std::vector<std::uint32_t> rp = {0, 2, 4}, ci = {0, 1, 0, 1};
  const std::vector<double> vals = {0.6, -0.5, -0.5, 0.6};
  auto f = approx_chol::factorize(rp, ci, vals, 2, approx_chol::ApproxCholConfig{0, std::nullopt});
  if (!f || f->n_total != 3) throw std::runtime_error("expected a ground vertex");
  return std::move(*f);
}

TEST(BlockElimSolve, GroundVertexSlotIsSetWhateverTheSlicesHeld) {
  // With eliminate_q false the reduced window starts at out[0] and its ground
  // slot is out[n_keep], the first eliminated entry; with eliminate_q true it
  // is out[n_local], beyond the solution. Neither may leak the slices'
  // previous content into the result.
  for (const bool eliminate_q : {false, true}) {
    const Subdomain sd = eliminate_q ? Subdomain{3, 2, {1, 0, 1, 1, 0, 1}} : worked_example();
    const BlockDiagonals d = sd.diagonals();
    std::vector<double> inv;
    for (const double v : eliminate_q ? d.diag_q : d.diag_r) inv.push_back(1.0 / v);
    approx_chol::Factorization f = grounded_factor();
    auto s = BlockElimSolver::from_parts(
        std::make_shared<const CrossTab>(sd.cross_tab()), inv,
        ReducedFactor(ReducedFactor::Approx{f.n_total, f.n, std::move(f.sequence)}), eliminate_q,
        5, 3);
    ASSERT_TRUE(s.has_value()) << s.error();
    const std::vector<double> b = {0.3, -1.0, 0.7, 0.2, -0.4};
    std::vector<std::vector<double>> results;
    for (const double garbage : {std::numeric_limits<double>::quiet_NaN(), 123.0, -0.0}) {
      std::vector<double> work(8, garbage), out(8, garbage);
      std::copy(b.begin(), b.end(), work.begin());
      ASSERT_TRUE(s->solve_local(work, out, false).has_value());
      out.resize(5);
      for (const double v : out) EXPECT_TRUE(std::isfinite(v)) << eliminate_q;
      results.push_back(out);
    }
    EXPECT_EQ(results[0], results[1]) << eliminate_q;
    EXPECT_EQ(results[0], results[2]) << eliminate_q;
  }
}

TEST(BlockElimSolve, ReducedWindowSmallerThanTheFactorIsAnError) {
  // An approximate factor of a Schur complement with excess diagonal has a
  // ground vertex (n_total = n + 1); a record claiming n_reduced = n cannot
  // hold its window.
  const Subdomain sd{1, 1, {1.0}};
  const std::vector<std::uint32_t> rp = {0, 1}, ci = {0};
  const std::vector<double> vals = {0.5};
  auto f = approx_chol::factorize(rp, ci, vals, 1, approx_chol::ApproxCholConfig{0, std::nullopt});
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->n_total, 2u);
  auto s = BlockElimSolver::from_parts(
      std::make_shared<const CrossTab>(sd.cross_tab()), {1.0},
      ReducedFactor(ReducedFactor::Approx{f->n_total, f->n, f->sequence}), true, 2, 1);
  ASSERT_TRUE(s.has_value()) << s.error();
  std::vector<double> work = {1.0, 2.0, 0.0}, out(3, 0.0);
  const auto r = s->solve_local(work, out, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "quorin.local.block_elim.reduced_approx: work buffer too small: got 1, need at least 2");
}

TEST(BlockElimSolve, ShortSlicesAreFatal) {
  const BlockElimSolver s = build_ok(worked_example(), params(24));
  std::vector<double> ok(7, 0.0), short_(6, 0.0);
  EXPECT_THROW((void)s.solve_local(short_, ok, false), common::FatalError);
  EXPECT_THROW((void)s.solve_local(ok, short_, false), common::FatalError);
}

TEST(BlockElimBuild, SameSeedsGiveTheSameSolverOtherSeedsAnother) {
  const Subdomain sd = dense_mesh(30, 22);
  const auto p = params(0, ApproxSchurConfig{11, 1}, {4, 2});
  const BlockElimSolver a = build_ok(sd, p);
  const BlockElimSolver b = build_ok(sd, p);
  const auto& sa = a.reduced_factor().get_if<ReducedFactor::Approx>()->sequence;
  const auto& sb = b.reduced_factor().get_if<ReducedFactor::Approx>()->sequence;
  EXPECT_EQ(sa.pivots, sb.pivots);
  EXPECT_EQ(sa.rows, sb.rows);
  EXPECT_EQ(sa.fvals, sb.fvals);
  EXPECT_EQ(sa.inv_d, sb.inv_d);
  const std::vector<double> b0 = some_rhs(sd.n_local(), 6);
  EXPECT_EQ(solve(a, b0), solve(b, b0));

  for (const auto& other : {params(0, ApproxSchurConfig{12, 1}, {4, 2}),
                            params(0, ApproxSchurConfig{11, 1}, {5, 2})}) {
    const BlockElimSolver c = build_ok(sd, other);
    EXPECT_NE(solve(c, b0), solve(a, b0));
  }
}

TEST(BlockElimSolve, InnerParallelismGivesTheSameBits) {
  // 10001 levels per factor: the kept block's product and the
  // back-substitution run in chunks when allowed; at 10000 they stay serial.
  for (const std::size_t k : {10000u, 10001u}) {
    const Subdomain sd = chain(k);  // n_q = k + 1 eliminated, n_r = k kept
    const BlockElimSolver s = build_ok(sd, params(24));
    EXPECT_TRUE(s.reduced_factor().get_if<ReducedFactor::Approx>() != nullptr);
    EXPECT_EQ(s.inner_work(), sd.n_local() + 2 * (2 * k));
    const std::vector<double> b = some_rhs(sd.n_local(), 7);
    const std::vector<double> serial = solve(s, b, false);
    const std::vector<double> parallel = solve(s, b, true);
    ASSERT_EQ(serial.size(), parallel.size());
    for (std::size_t i = 0; i < serial.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(serial[i]), std::bit_cast<std::uint64_t>(parallel[i]))
          << i;
  }
}

TEST(BlockElimSolver, InnerWorkCountsOnlyBlocksBeyond10000RowsOrColumns) {
  for (const auto& [n_q, n_r, work] :
       {std::tuple{std::size_t{10000}, std::size_t{1}, std::size_t{0}},
        std::tuple{std::size_t{10001}, std::size_t{1}, std::size_t{10002 + 2 * 10001}},
        std::tuple{std::size_t{1}, std::size_t{10001}, std::size_t{10002 + 2 * 10001}}}) {
    const Subdomain sd{n_q, n_r, std::vector<double>(n_q * n_r, 1.0)};
    EXPECT_EQ(build_ok(sd, params(24)).inner_work(), work) << n_q << "x" << n_r;
  }
}

struct PartsCase {
  const char* name;
  std::size_t n_local;
  std::size_t n_reduced;
  std::vector<double> inv_d;
  std::optional<ReducedFactor> factor;
  std::size_t bad_column;  // > 0: corrupt a column index of ct
};

TEST(BlockElimSolver, FromPartsRefusesRecordsThatWouldIndexOutside) {
  // The worked example's record (r eliminated, n_keep 2) with one field
  // broken at a time.
  const Subdomain sd = worked_example();
  const ReducedFactor good = ReducedFactor(AnchoredDenseCholesky{{std::sqrt(0.5)}, 2});
  approx_chol::EliminationSequence bad_seq;
  bad_seq.pivots = {0};
  bad_seq.col_ptr = {0, 1};
  bad_seq.rows = {5};
  bad_seq.fvals = {1.0};
  bad_seq.inv_d = {1.0};
  const std::vector<PartsCase> cases = {
      {"consistent", 5, 2, {1, 0.5, 1}, good, 0},
      {"n_local", 6, 2, {1, 0.5, 1}, good, 0},
      {"short inverse diagonal", 5, 2, {1, 0.5}, good, 0},
      {"n_reduced below n_keep", 5, 1, {1, 0.5, 1}, ReducedFactor(AnchoredDenseCholesky{{}, 1}), 0},
      {"dense n differs", 5, 3, {1, 0.5, 1}, good, 0},
      {"dense l size", 5, 2, {1, 0.5, 1}, ReducedFactor(AnchoredDenseCholesky{{1.0, 0.0}, 2}), 0},
      {"sequence row beyond n_total", 5, 2, {1, 0.5, 1},
       ReducedFactor(ReducedFactor::Approx{2, 2, bad_seq}), 0},
      {"block column", 5, 2, {1, 0.5, 1}, good, 1},
  };
  for (const PartsCase& c : cases) {
    CrossTab tab = sd.cross_tab();
    if (c.bad_column) tab.ct.col_idx[0] = 7;
    auto s = BlockElimSolver::from_parts(std::make_shared<const CrossTab>(std::move(tab)), c.inv_d,
                                         *c.factor, false, c.n_local, c.n_reduced);
    EXPECT_EQ(s.has_value(), std::string(c.name) == "consistent") << c.name;
  }
}

}  // namespace
