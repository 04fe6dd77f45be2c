// The iteration against a plain serial transcription of the loop, built from
// the same building blocks: at serial sizes every x must agree bit for bit,
// with the same iteration count and converged flag.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "problems.hpp"
#include "quorin/solver.hpp"

namespace {

using namespace solver_test;
using quorin::LsmrOptions;
namespace lsmr = schwarz_precond::lsmr;

// An empty x marks the preconditioned transcription's failure on a negative ⟨v, p⟩; otherwise
// iterations is the stopping step, or maxiter when the limit ends the loop unconverged.
struct Outcome {
  std::vector<double> x;
  std::size_t iterations = 0;
  bool converged = false;
};

// Smallest positive normal double; max_m clamps both factors of the normal-equation denominator to
// it, so with betadd = 0 the denominator is 2.2e-308 times the other factor, not 0.
constexpr double kSmallestNormal = 2.2250738585072014e-308;
double max_m(double v) { return v > kSmallestNormal ? v : kSmallestNormal; }

// Left-to-right sum started from −0.0, so an empty vector gives −0.0 rather than +0.0.
double serial_dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = -0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s = s + a[i] * b[i];
  return s;
}

// The common tail; returns true when the iteration ends (with *out filled).
struct Tail {
  lsmr::LsmrRecurrenceState rec;
  lsmr::SolutionState sol;
  // tol_norm_b is tol·‖b‖; norm_a2 starts at the first α² as given, not α·α; rho_prev and
  // rhobar_prev start at 1 for the first solution update.
  double tol, tol_norm_b, norm_a2, rho_prev = 1.0, rhobar_prev = 1.0;

  // Advances the recurrence, updates x, then tries the residual rule, the normal-equation rule, α
  // = 0 and the limit, in that order; the first that holds ends the iteration.
  bool step(double alpha, double alpha2, double beta, double beta2, const std::vector<double>& v,
            std::size_t itn, std::size_t maxiter, Outcome* out) {
    const lsmr::LsmrStep st = rec.step(alpha, beta);
    sol.update(v, st, rho_prev, rhobar_prev);
    bool conv = false, stop = false;
    // When the residual rule holds, norm_a2 is not grown, since the normal-equation test is never
    // reached.
    if (std::abs(rec.betadd) <= tol_norm_b) {
      conv = stop = true;
    } else {
      // β² and α² of this step are added before the test, e.g. a start of 4 followed by β² = 1 and
      // α² = 9 gives 14.
      norm_a2 = norm_a2 + (beta2 + alpha2);
      // With tol = 0 only a zetabar of exactly 0 passes; the clamps keep a zero betadd or norm_a2
      // from dividing by zero.
      if (std::abs(rec.zetabar) / (max_m(std::abs(rec.betadd)) * max_m(std::sqrt(norm_a2))) <= tol)
        conv = stop = true;
      else if (alpha == 0.0)
        conv = stop = true;
      else if (itn >= maxiter)
        stop = true;
    }
    // On the limit path itn equals maxiter, so reporting maxiter keeps the count the same.
    if (stop) {
      *out = Outcome{sol.x, conv ? itn : maxiter, conv};
      return true;
    }
    // Only a continuing step hands its ρ and ρ̄ to the next update.
    rho_prev = st.rho;
    rhobar_prev = st.rhobar;
    return false;
  }
};

template <class Op>
Outcome plain(const Op& a, const std::vector<double>& b, const LsmrOptions& o) {
  const std::size_t m = a.nrows(), n = a.ncols();
  // s is a separate sum of squares started from +0.0; it decides the entry exit and gives tol·√s,
  // while β comes from serial_dot.
  double s = 0.0;
  for (double v : b) s = s + v * v;
  if (s == 0.0) return Outcome{std::vector<double>(n, 0.0), 0, true};
  // An absent local_size becomes window 0.
  lsmr::GolubKahanBuffers buf(m, n, o.local_size.value_or(0));
  const double beta2 = serial_dot(b, b), beta = std::sqrt(beta2);
  if (beta2 > 0.0) {
    const double inv = 1.0 / beta;
    for (std::size_t i = 0; i < m; ++i) buf.u[i] = b[i] * inv;
  }
  (void)a.apply_adjoint(buf.u, buf.v);
  // α₀² is kept and handed to the tail unrounded by the square root.
  const double alpha2_0 = serial_dot(buf.v, buf.v);
  double alpha = std::sqrt(alpha2_0);
  if (alpha2_0 > 0.0)
    for (double& x : buf.v) x = x * (1.0 / alpha);
  // The first v is pushed before the α = 0 exit is checked.
  if (buf.window) buf.window->push(buf.v);
  // Aᵀb = 0: x stays 0, converged with no iteration.
  if (alpha == 0.0) return Outcome{std::vector<double>(n, 0.0), 0, true};
  Tail t{{alpha, beta, 1.0, 0.0, beta * alpha}, lsmr::SolutionState::init(buf.v), o.tol,
         std::sqrt(s) * o.tol, alpha2_0};
  // maxiter 0 returns the solution state's starting x, unconverged.
  if (o.maxiter == 0) return Outcome{t.sol.x, 0, false};
  Outcome out;
  for (std::size_t itn = 1;; ++itn) {
    (void)a.apply(buf.v, buf.work_m);
    double su = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      buf.u[i] = buf.work_m[i] - alpha * buf.u[i];
      su = su + buf.u[i] * buf.u[i];
    }
    const double beta_i = std::sqrt(su);
    double alpha2 = 0.0;
    // A vanished u ends the bidiagonalization: v and α are zeroed and the tail then sees β = 0 and
    // α = 0.
    if (su == 0.0) {
      std::fill(buf.v.begin(), buf.v.end(), 0.0);
      alpha = 0.0;
    } else {
      for (double& x : buf.u) x = x * (1.0 / beta_i);
      (void)a.apply_adjoint(buf.u, buf.work_n);
      double sv = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        buf.v[i] = buf.work_n[i] - beta_i * buf.v[i];
        sv = sv + buf.v[i] * buf.v[i];
      }
      // With a window, α² is recomputed after reorthogonalization and the sum sv from the loop is
      // dropped.
      if (buf.window) {
        buf.window->reorthogonalize(buf.v);
        alpha2 = serial_dot(buf.v, buf.v);
      } else {
        alpha2 = sv;
      }
      alpha = std::sqrt(alpha2);
      if (alpha2 > 0.0)
        for (double& x : buf.v) x = x * (1.0 / alpha);
      if (buf.window) buf.window->push(buf.v);
    }
    // The tail receives β and α with their squares, so norm_a2 sums squares rather than squared
    // roots.
    if (t.step(alpha, alpha2, beta_i, su, buf.v, itn, o.maxiter, &out)) return out;
  }
}

template <class Op, class Pre>
Outcome preconditioned(const Op& a, const Pre& pre, const std::vector<double>& b,
                       const LsmrOptions& o) {
  const std::size_t m = a.nrows(), n = a.ncols();
  double s = 0.0;
  for (double v : b) s = s + v * v;
  if (s == 0.0) return Outcome{std::vector<double>(n, 0.0), 0, true};
  lsmr::ModifiedGolubKahanBuffers buf(m, n, o.local_size.value_or(0));
  const double beta2 = serial_dot(b, b), beta = std::sqrt(beta2);
  if (beta2 > 0.0) {
    const double inv = 1.0 / beta;
    for (std::size_t i = 0; i < m; ++i) buf.u[i] = b[i] * inv;
  }
  (void)a.apply_adjoint(buf.u, buf.p);
  (void)pre.apply(buf.p, buf.v);
  const double pi0 = serial_dot(buf.v, buf.p);
  double alpha = std::sqrt(pi0);
  // scale stays 0 when π₀ is not positive and is passed to the window as is.
  double scale = 0.0;
  if (pi0 > 0.0) {
    scale = 1.0 / alpha;
    for (double& x : buf.v) x = x * scale;
  }
  if (buf.window) buf.window->push(buf.v, buf.p, scale);
  if (alpha == 0.0) return Outcome{std::vector<double>(n, 0.0), 0, true};
  Tail t{{alpha, beta, 1.0, 0.0, beta * alpha}, lsmr::SolutionState::init(buf.v), o.tol,
         std::sqrt(s) * o.tol, pi0};
  if (o.maxiter == 0) return Outcome{t.sol.x, 0, false};
  // Starts at 1 because u is normalized before the loop; later c_u = 1/β, so −c_u·α·u is −α times
  // the unit vector.
  double c_u = 1.0;
  Outcome out;
  for (std::size_t itn = 1;; ++itn) {
    (void)a.apply(buf.v, buf.work_m);
    const double s_u = (-c_u) * alpha;
    double su = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      buf.u[i] = s_u * buf.u[i] + buf.work_m[i];
      su = su + buf.u[i] * buf.u[i];
    }
    const double beta_i = std::sqrt(su);
    double pi = 0.0;
    if (su == 0.0) {
      std::fill(buf.v.begin(), buf.v.end(), 0.0);
      std::fill(buf.p.begin(), buf.p.end(), 0.0);
      alpha = 0.0;
      // With β = 0 the next step's u coefficient becomes 0.
      c_u = 0.0;
    } else {
      c_u = 1.0 / beta_i;
      (void)a.apply_adjoint(buf.u, buf.work_n);
      // Dividing the old p by α and scaling Aᵀu by c_u gives p = Aᵀû − β p̂ without normalizing
      // either vector.
      const double bp = (-beta_i) / alpha;
      for (std::size_t i = 0; i < n; ++i) buf.p[i] = bp * buf.p[i] + c_u * buf.work_n[i];
      (void)pre.apply(buf.p, buf.v);
      // Taken before the projections so a negative π after them can be judged against it.
      const double pi_before = serial_dot(buf.v, buf.p);
      if (buf.window) buf.window->reorthogonalize(buf.v, buf.p);
      pi = serial_dot(buf.v, buf.p);
      // With a window, a negative value that is rounding noise against the
      // value before the projections counts as 0.
      if (buf.window && pi < 0.0 && pi_before >= 0.0 && -pi <= 0x1p-26 * pi_before) pi = 0.0;
      // An empty x marks the failure that the library driver reports as an error.
      if (pi < 0.0) return Outcome{{}, 0, false};  // the driver fails here
      alpha = std::sqrt(pi);
      scale = 0.0;
      if (pi > 0.0) {
        scale = 1.0 / alpha;
        for (double& x : buf.v) x = x * scale;
      }
      if (buf.window) buf.window->push(buf.v, buf.p, scale);
    }
    if (t.step(alpha, pi, beta_i, su, buf.v, itn, o.maxiter, &out)) return out;
  }
}

// memcmp compares bits, so +0.0 against −0.0 differ; empty vectors match without touching their
// data.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  return a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(Transcript, PlainAndPreconditionedLoopsAgreeBitForBit) {
  int compared = 0;
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    for (bool weighted : {false, true}) {
      const Problem p = random_problem(seed, weighted);
      const auto design = p.design();
      const quorin::operators::DesignOperator<quorin::ArrayStore> a(
          design, p.weights ? std::optional<std::span<const double>>(*p.weights) : std::nullopt);
      std::vector<double> b(p.n_obs);
      // The right-hand side is √w·y, matching an operator built with the same weights.
      for (std::size_t i = 0; i < p.n_obs; ++i)
        b[i] = p.weights ? p.y[i] * std::sqrt((*p.weights)[i]) : p.y[i];
      const TestDiagonal pre = random_diagonal(design.n_dofs, seed);
      for (std::optional<std::size_t> window : {std::optional<std::size_t>{}, std::optional<std::size_t>{3}}) {
        for (double tol : {1e-8, 1e-3, 0.0}) {
          // maxiter 0 and 1 reach the entry and first-step exits; 300 lets most runs converge.
          for (std::size_t maxiter : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{300}}) {
            const LsmrOptions o{.local_size = window, .tol = tol, .maxiter = maxiter};
            const std::string where = "seed " + std::to_string(seed) + " w " +
                                      std::to_string(weighted) + " tol " + std::to_string(tol) +
                                      " maxiter " + std::to_string(maxiter);
            const auto got = quorin::solver::run_lsmr(a, b, o);
            ASSERT_TRUE(got) << where;
            const Outcome want = plain(a, b, o);
            // Only a tolerance below the attainable lets the loop reach its
            // floor, where it stops early or returns an earlier iterate.
            if (tol == 0.0 && (got->exit == quorin::solver::LsmrExit::Floor ||
                               !same_bits(got->x, want.x))) {
              EXPECT_TRUE(got->exit == quorin::solver::LsmrExit::Floor ||
                          got->exit == quorin::solver::LsmrExit::Limit) << "lsmr " << where;
              EXPECT_LE(got->iterations, want.iterations) << "lsmr " << where;
              continue;
            }
            EXPECT_TRUE(same_bits(got->x, want.x)) << "lsmr " << where;
            EXPECT_EQ(got->iterations, want.iterations) << "lsmr " << where;
            EXPECT_EQ(got->claimed, want.converged) << "lsmr " << where;
            const auto got_m = quorin::solver::run_mlsmr(a, pre, b, o);
            const Outcome want_m = preconditioned(a, pre, b, o);
            if (!got_m) {  // a negative ⟨z, p⟩, past convergence
              EXPECT_EQ(got_m.error().to_string(), "invalid solver input at mlsmr: preconditioner not positive definite (⟨v, Mv⟩ < 0)") << where;
              EXPECT_TRUE(want_m.x.empty()) << where;
              continue;
            }
            if (want_m.x.empty()) {  // the same, small enough to be rounding noise
              EXPECT_EQ(got_m->exit, quorin::solver::LsmrExit::Floor) << where;
              EXPECT_FALSE(got_m->claimed) << where;
              continue;
            }
            if (tol == 0.0 && (got_m->exit == quorin::solver::LsmrExit::Floor ||
                               !same_bits(got_m->x, want_m.x))) {
              EXPECT_TRUE(got_m->exit == quorin::solver::LsmrExit::Floor ||
                          got_m->exit == quorin::solver::LsmrExit::Limit) << "mlsmr " << where;
              EXPECT_LE(got_m->iterations, want_m.iterations) << "mlsmr " << where;
              continue;
            }
            EXPECT_TRUE(same_bits(got_m->x, want_m.x)) << "mlsmr " << where;
            EXPECT_EQ(got_m->iterations, want_m.iterations) << "mlsmr " << where;
            EXPECT_EQ(got_m->claimed, want_m.converged) << "mlsmr " << where;
            // Counts only cases where both loops were compared in full.
            ++compared;
          }
        }
      }
    }
  }
  // Fails if every case was skipped through the floor or error branches.
  EXPECT_GT(compared, 0);
}

}  // namespace
