/*
 * Tests the LSMR building blocks in schwarz_precond::lsmr. LsmrRecurrenceState turns each
 * Golub–Kahan pair (alpha, beta) into an LsmrStep of rotation results, and SolutionState uses that
 * step, with the previous step's rho and rhobar, to update x, h and hbar. The recurrence tests pin
 * hand-worked values and the identity-rotation fallback for zero or NaN norms. The SolutionState
 * tests check the factors e, f and g, the zero factors from degenerate denominators, invariance
 * under scaling, and agreement with a plain per-entry loop. A small dense driver chains the pieces
 * and must reach the least-squares solution at any row scale.
 */
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "schwarz_precond/lsmr.hpp"

namespace {

namespace lsmr = schwarz_precond::lsmr;
using Vec = std::vector<double>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(LsmrRecurrence, ZeroScalarsFallBackToIdentityRotations) {
  // The fields are given as alphabar, betadd, cbar, sbar and zetabar, the order in which
  // HandCheckedStep later reads them back. With both inputs zero, rho is 0 and the rotation falls
  // back to c = 1, s = 0, so cbar stays 1.
  lsmr::LsmrRecurrenceState st{0.0, 0.0, 1.0, 0.0, 0.0};
  const auto s = st.step(0.0, 0.0);
  EXPECT_EQ(s.rho, 0.0);
  EXPECT_EQ(s.rhobar, 0.0);
  EXPECT_EQ(s.theta_next, 0.0);
  EXPECT_EQ(s.thetabar, 0.0);
  EXPECT_EQ(s.zeta, 0.0);
  EXPECT_EQ(st.cbar, 1.0);
  EXPECT_EQ(st.sbar, 0.0);
}

TEST(LsmrRecurrence, HandCheckedStep) {
  // rho = hypot(3, 4) = 5, so c = 0.6 and s = 0.8. The expected values follow from these:
  // theta_next = 0.8·2 = 1.6, alphabar = −0.6·2 = −1.2 and betadd = 0.8·10 = 8.
  lsmr::LsmrRecurrenceState st{3.0, 10.0, 1.0, 0.0, 6.0};
  const auto s = st.step(2.0, 4.0);
  // rhobar = hypot(cbar·rho, theta_next) = hypot(1·5, 1.6), since the old cbar is 1.
  const double rhobar = std::sqrt(25.0 + 1.6 * 1.6);
  EXPECT_EQ(s.rho, 5.0);
  EXPECT_DOUBLE_EQ(s.theta_next, 1.6);
  EXPECT_DOUBLE_EQ(st.alphabar, -1.2);
  EXPECT_DOUBLE_EQ(st.betadd, 8.0);
  EXPECT_DOUBLE_EQ(s.rhobar, rhobar);
  // thetabar is zero because it uses the old sbar, which starts at 0.
  EXPECT_EQ(s.thetabar, 0.0);
  EXPECT_DOUBLE_EQ(s.zeta, 5.0 / rhobar * 6.0);
  EXPECT_DOUBLE_EQ(st.zetabar, -(1.6 / rhobar * 6.0));
  EXPECT_DOUBLE_EQ(st.cbar, 5.0 / rhobar);
  EXPECT_DOUBLE_EQ(st.sbar, 1.6 / rhobar);

  // Second step: thetabar uses the old sbar, zeta the old zetabar.
  const double sbar = st.sbar, zetabar = st.zetabar, alphabar = st.alphabar;
  const auto s2 = st.step(1.0, 1.0);
  EXPECT_DOUBLE_EQ(s2.rho, std::hypot(alphabar, 1.0));
  EXPECT_DOUBLE_EQ(s2.thetabar, sbar * s2.rho);
  EXPECT_DOUBLE_EQ(s2.zeta, st.cbar * zetabar);
}

TEST(LsmrRecurrence, NanNormFallsBackToIdentityRotation) {
  // A NaN alphabar makes rho NaN. The rotation falls back to c = 1, s = 0 instead of spreading NaN
  // into theta_next and betadd.
  lsmr::LsmrRecurrenceState st{nan, 2.0, 1.0, 0.0, 1.0};
  const auto s = st.step(3.0, 1.0);
  EXPECT_TRUE(std::isnan(s.rho));
  EXPECT_EQ(s.theta_next, 0.0);  // s = 0
  EXPECT_EQ(st.alphabar, -3.0);  // c = 1
  EXPECT_EQ(st.betadd, 0.0);
}

// One update on values worked out by hand:
// e = 8/(2*4) = 1, f = (3*2)/(1*3) = 2, g = 1/2.
TEST(SolutionState, HandCheckedUpdate) {
  // init gives zero x and hbar, and h takes a copy of the given vector, here (1, 2).
  auto st = lsmr::SolutionState::init(Vec{1.0, 2.0});
  EXPECT_EQ(st.x, (Vec{0.0, 0.0}));
  EXPECT_EQ(st.hbar, (Vec{0.0, 0.0}));
  st.hbar = {0.5, -1.0};
  st.x = {10.0, 20.0};
  // The step is {rho, rhobar, theta_next, thetabar, zeta}. The new hbar is h − 2·hbar = (1, 2) −
  // 2·(0.5, −1) = (0, 4). Then x = (10, 20) + 1·(0, 4), and the new h is v − 0.5·(1, 2) = (0.5,
  // 0).
  st.update(Vec{1.0, 1.0}, lsmr::LsmrStep{2.0, 4.0, 1.0, 3.0, 8.0}, 1.0, 3.0);
  EXPECT_EQ(st.hbar, (Vec{0.0, 4.0}));   // h - f*hbar
  EXPECT_EQ(st.x, (Vec{10.0, 24.0}));    // x + e*hbar
  EXPECT_EQ(st.h, (Vec{0.5, 0.0}));      // v - g*h_old
  EXPECT_EQ(std::move(st).into_x(), (Vec{10.0, 24.0}));
}

TEST(SolutionState, OnlyDegenerateDenominatorsGiveZeroFactors) {
  struct Case {
    const char* name;
    lsmr::LsmrStep step;
    double rho_old, rhobar_old;
    Vec x, hbar, h;  // expected, from h = (1, 2), hbar = (1, 1), x = 0, v = (5, 5)
  };
  // A factor whose denominator is zero, NaN or infinite comes out as 0. For "zero previous",
  // rho_old = 0 gives f = 0, so hbar = h = (1, 2). e = 1/(1·1) moves x to (1, 2), and g = 2/1
  // gives h = (5, 5) − 2·(1, 2) = (3, 1).
  const Case cases[] = {
      // rho*rhobar = 1e-17 is tiny but valid: x moves by e = 1e-17/1e-17 = 1.
      {"tiny product", {1e-9, 1e-8, 0.0, 0.0, 1e-17}, 1.0, 1.0, {1, 2}, {1, 2}, {5, 5}},
      {"zero rho", {0.0, 1.0, 1.0, 1.0, 1.0}, 1.0, 1.0, {0, 0}, {1, 2}, {5, 5}},
      {"nan rho_old", {1.0, 1.0, 0.0, 1.0, 1.0}, nan, 1.0, {1, 2}, {1, 2}, {5, 5}},
      {"inf product", {1.0, inf, 0.0, 0.0, 1.0}, 1.0, 1.0, {0, 0}, {1, 2}, {5, 5}},
      {"zero previous", {1.0, 1.0, 2.0, 1.0, 1.0}, 0.0, 5.0, {1, 2}, {1, 2}, {3, 1}},
  };
  // Each case starts from a fresh state, so the cases do not affect one another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = lsmr::SolutionState::init(Vec{1.0, 2.0});
    st.hbar = {1.0, 1.0};
    st.update(Vec{5.0, 5.0}, c.step, c.rho_old, c.rhobar_old);
    EXPECT_EQ(st.x, c.x);
    EXPECT_EQ(st.hbar, c.hbar);
    EXPECT_EQ(st.h, c.h);
  }
}

// rho, rhobar, theta_next, thetabar scale with the operator (by k), zeta by
// k²; the update must not depend on k.
TEST(SolutionState, UpdateIsScaleInvariant) {
  const lsmr::LsmrStep base{0.7, 1.3, 0.4, 0.9, 1.1};
  const double rho_old = 0.8, rhobar_old = 1.7;
  auto run = [&](double k) {
    auto st = lsmr::SolutionState::init(Vec{0.3, -0.6, 0.2});
    st.hbar = {0.5, 0.25, -1.0};
    // e = zeta/(rho·rhobar) gives k²/k², f gives k·k/(k·k) and g gives k/k. Every factor is free
    // of k.
    const lsmr::LsmrStep s{base.rho * k, base.rhobar * k, base.theta_next * k,
                           base.thetabar * k, base.zeta * k * k};
    st.update(Vec{0.1, 0.2, 0.3}, s, rho_old * k, rhobar_old * k);
    // The second update takes the first step's rho and rhobar as its previous values, as the
    // iteration does.
    st.update(Vec{-0.4, 0.5, 0.6}, s, s.rho, s.rhobar);
    return st;
  };
  const auto ref = run(1.0);
  for (int p = -15; p <= 15; ++p) {
    SCOPED_TRACE(p);
    const auto st = run(std::pow(10.0, p));
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(st.x[i], ref.x[i], 1e-14);
      EXPECT_NEAR(st.h[i], ref.h[i], 1e-14);
      EXPECT_NEAR(st.hbar[i], ref.hbar[i], 1e-14);
    }
  }
  for (int p : {-120, -60, 60, 120}) {
    // Multiplying by a power of two only changes the exponent. Within ±120, k² stays a normal
    // double, so the results must match bit for bit.
    const auto st = run(std::ldexp(1.0, p));  // exact scaling
    EXPECT_EQ(st.x, ref.x) << p;
  }
}

TEST(SolutionState, ChunkedUpdateMatchesEntrywiseLoop) {
  // Three sizes are used, including ones that are not round numbers.
  for (std::size_t n : {9999u, 10000u, 12289u}) {
    std::mt19937_64 rng(n);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    Vec v0(n), h(n), hbar(n), x(n), v(n);
    for (std::size_t i = 0; i < n; ++i) {
      v0[i] = dist(rng);
      hbar[i] = dist(rng);
      x[i] = dist(rng);
      v[i] = dist(rng);
    }
    auto st = lsmr::SolutionState::init(v0);
    st.hbar = hbar;
    st.x = x;
    const lsmr::LsmrStep s{0.9, 1.1, 0.3, 0.7, 0.5};
    st.update(v, s, 1.2, 0.8);
    // These are the update's factors written out: e = zeta/(rho·rhobar), f =
    // thetabar·rho/(rho_old·rhobar_old) and g = theta_next/rho.
    const double e = 0.5 / (0.9 * 1.1), f = (0.7 * 0.9) / (1.2 * 0.8), g = 0.3 / 0.9;
    for (std::size_t i = 0; i < n; ++i) {
      // The reference uses the same operations in the same order as the update, so ASSERT_EQ can
      // demand exact equality.
      const double t = v0[i] - hbar[i] * f;
      ASSERT_EQ(st.hbar[i], t) << n << " " << i;
      ASSERT_EQ(st.x[i], t * e + x[i]) << n << " " << i;
      ASSERT_EQ(st.h[i], v[i] - g * v0[i]) << n << " " << i;
    }
  }
}

// The pieces assembled into the plain iteration on a small dense matrix must
// reach the least-squares solution, whatever the scale of the problem.
Vec plain_lsmr(const std::vector<Vec>& a, const Vec& b, std::size_t iters) {
  // a is row-major with m rows of n entries. The local size 0 leaves the buffers without a
  // reorthogonalization window.
  const std::size_t m = a.size(), n = a[0].size();
  lsmr::GolubKahanBuffers buf(m, n, 0);
  auto av = [&](const Vec& v, Vec& out) {
    for (std::size_t i = 0; i < m; ++i) {
      out[i] = 0.0;
      for (std::size_t j = 0; j < n; ++j) out[i] += a[i][j] * v[j];
    }
  };
  auto atu = [&](const Vec& u, Vec& out) {
    for (std::size_t j = 0; j < n; ++j) {
      out[j] = 0.0;
      for (std::size_t i = 0; i < m; ++i) out[j] += a[i][j] * u[i];
    }
  };
  // The start is beta1·u = b and alpha·v = Aᵀu.
  const double beta1 = std::sqrt(lsmr::dot(b, b));
  for (std::size_t i = 0; i < m; ++i) buf.u[i] = b[i] * (1.0 / beta1);
  atu(buf.u, buf.v);
  double alpha = std::sqrt(lsmr::dot(buf.v, buf.v));
  lsmr::scale_in_place(buf.v, 1.0 / alpha);
  // The recurrence starts with alphabar = alpha, betadd = beta1, an identity rotation and zetabar
  // = alpha·beta1.
  lsmr::LsmrRecurrenceState rec{alpha, beta1, 1.0, 0.0, alpha * beta1};
  auto sol = lsmr::SolutionState::init(buf.v);
  // Since the starting sbar is 0, the first step's thetabar is 0, so f = 0 whatever these
  // placeholder values are.
  double rho_prev = 1.0, rhobar_prev = 1.0;
  for (std::size_t it = 0; it < iters; ++it) {
    av(buf.v, buf.work_m);
    // The value returned by xpby is square-rooted to give beta, and u is then normalised by it.
    const double beta = std::sqrt(lsmr::xpby(buf.u, -alpha, buf.work_m));
    // If beta is 0, dividing by it would be undefined, so the loop stops before the update.
    if (beta == 0.0) break;
    lsmr::scale_in_place(buf.u, 1.0 / beta);
    atu(buf.u, buf.work_n);
    alpha = std::sqrt(lsmr::xpby(buf.v, -beta, buf.work_n));
    // If alpha is 0, v is left unscaled, one last update is applied, and the loop stops.
    if (alpha > 0.0) lsmr::scale_in_place(buf.v, 1.0 / alpha);
    const auto step = rec.step(alpha, beta);
    sol.update(buf.v, step, rho_prev, rhobar_prev);
    rho_prev = step.rho;
    rhobar_prev = step.rhobar;
    if (alpha == 0.0) break;
  }
  return std::move(sol).into_x();
}

TEST(LsmrPieces, AssembledIterationSolvesLeastSquaresAtAnyScale) {
  // 6 x 3, full column rank; x solves the normal equations AᵀA x = Aᵀb.
  const std::vector<Vec> a0 = {{1, 0, 1}, {1, 1, 0}, {0, 1, 1}, {2, 0, 1}, {1, 3, 0}, {0, 1, 4}};
  const Vec b0 = {1, -2, 3, 0.5, 4, -1};
  // Ten iterations are well above the 3 columns.
  const Vec ref = plain_lsmr(a0, b0, 10);
  // Normal-equation residual of the reference.
  Vec r(6), g(3, 0.0);
  for (std::size_t i = 0; i < 6; ++i) {
    r[i] = b0[i];
    for (std::size_t j = 0; j < 3; ++j) r[i] -= a0[i][j] * ref[j];
  }
  for (std::size_t j = 0; j < 3; ++j)
    for (std::size_t i = 0; i < 6; ++i) g[j] += a0[i][j] * r[i];
  for (double gj : g) EXPECT_NEAR(gj, 0.0, 1e-12);

  // Rows scaled by √w with w = 10^p: the same solution.
  for (int p : {-30, -18, -6, 6, 18, 30}) {
    SCOPED_TRACE(p);
    // Scaling A and b by the same s leaves the least-squares solution unchanged. w ranges over
    // 1e-30 to 1e30, so s ranges over 1e-15 to 1e15.
    const double s = std::sqrt(std::pow(10.0, p));
    auto a = a0;
    Vec b = b0;
    for (std::size_t i = 0; i < 6; ++i) {
      for (double& v : a[i]) v *= s;
      b[i] *= s;
    }
    const Vec x = plain_lsmr(a, b, 10);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(x[j], ref[j], 1e-10 * std::abs(ref[j]) + 1e-12);
  }
}

}  // namespace
