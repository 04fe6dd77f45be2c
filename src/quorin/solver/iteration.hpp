// The LSMR iteration, plain (`lsmr`) and preconditioned (`mlsmr`), for any
// operator A with an adjoint and any preconditioner M (only M's apply is
// used).
//
// Beyond the textbook method:
//  - a non-finite α, β or rotation value stops the iteration at once, not
//    converged, with the last finite estimate of x;
//  - with a window, a ⟨z, p⟩ that only rounding made negative counts as 0;
//  - a preconditioner that maps a non-zero p to a z with ⟨z, p⟩ = 0 is a
//    breakdown, not a solution: the iteration stops, not converged, with the
//    last x;
//  - once its estimates come near the rounding floor, the true residual
//    quantities are measured at every iterate; when they no longer follow
//    the estimates the iteration stops with the best iterate measured
//    (floor_watch.hpp), claiming nothing: the caller's verdict on it reads
//    the true values at it;
//  - a caller's judge may reject a tolerance test's claim after assessing
//    x as it assesses the answer returned; the iteration then goes on with
//    tighter tests.
// The caller brings b into range: Σb² underflowing to 0 ends the iteration
// at once with x = 0, as for a zero b (the solver's b never underflows so).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/number_format.hpp"
#include "quorin/solver/bidiagonal_spectrum.hpp"
#include "quorin/solver/floor_watch.hpp"
#include "quorin/solver/options.hpp"
#include "schwarz_precond/error.hpp"
#include "schwarz_precond/lsmr.hpp"
#include "schwarz_precond/operator.hpp"

namespace quorin::solver {

using schwarz_precond::SolveError;

/// Which rule ended an iteration.
enum class LsmrExit {
  ZeroRhs,          // b is zero: x = 0 solves it exactly
  Residual,         // |β̈| ≤ tol·‖b‖
  NormalEquations,  // |ζ̄| / (|β̈|·‖Ã‖) ≤ tol
  Exhausted,        // α exactly 0: the Krylov space is exhausted
  Floor,            // the attainable accuracy is reached before the tolerance
  Limit,            // maxiter
  Breakdown,        // a non-finite step or an annihilated direction
};

/// Whether a tolerance test ended the iteration: its claim is what a judge
/// measures and assesses.
constexpr bool tolerance_claim(LsmrExit exit) noexcept {
  return exit == LsmrExit::Residual || exit == LsmrExit::NormalEquations;
}

/// Whether an exit claims convergence: a tolerance test or an exact one.
constexpr bool claims_convergence(LsmrExit exit) noexcept {
  return tolerance_claim(exit) || exit == LsmrExit::ZeroRhs || exit == LsmrExit::Exhausted;
}

/// What the iteration knows of the operator: ‖Ã‖ (the running
/// √(Σ α² + β²), 0 before the loop), ‖L‖ from below (1 without a
/// preconditioner) and λ_min of BₖᵀBₖ, the iteration's bidiagonal, an
/// estimate from above of the smallest squared singular value of Ã (0 before
/// the loop, during it, and where the judge does not weigh rows: it serves
/// only their warning).
struct IterationScale {
  double norm_a = 0.0;
  double norm_l = 1.0;
  double ritz_min = 0.0;
};

/// How an iteration ended: the coefficients, the iteration count, whether a
/// convergence test (or an exact early exit) claimed it converged and which
/// rule ended it (the verdict on x is the solver's, measured at x), with the
/// iteration's scale.
struct LsmrOutcome {
  std::vector<double> x;
  std::size_t iterations = 0;
  bool claimed = false;
  LsmrExit exit = LsmrExit::Limit;
  IterationScale scale;
};

namespace detail {

namespace lsmr = schwarz_precond::lsmr;

inline constexpr double smallest_normal = 2.2250738585072014e-308;

// max(v, smallest normal); NaN gives the smallest normal.
inline double at_least_normal(double v) { return v > smallest_normal ? v : smallest_normal; }

inline bool all_finite(const lsmr::LsmrStep& s) {
  return std::isfinite(s.rho) && std::isfinite(s.rhobar) && std::isfinite(s.theta_next) &&
         std::isfinite(s.thetabar) && std::isfinite(s.zeta);
}

// Iteration state shared by both variants from the first right vector on:
// the rotations, the solution update and the tolerance tests.
class Tail {
 public:
  /// alpha2 is the value whose square root gave alpha (not alpha·alpha).
  /// With spectrum, the bidiagonal is kept for the smallest Ritz value
  /// (room reserved for maxiter iterations, up to 2^14).
  Tail(double alpha, double alpha2, double beta, std::span<const double> v, double norm_b,
       double tol, bool spectrum = false, std::size_t maxiter = 0)
      : rec_{alpha, beta, 1.0, 0.0, beta * alpha},
        sol_(lsmr::SolutionState::init(v)),
        tol_(tol),
        norm_b_(norm_b),
        tol_norm_b_(norm_b * tol),
        norm_a2_(alpha2),
        spectrum_(spectrum) {
    if (!spectrum_) return;
    const std::size_t expected = std::min<std::size_t>(maxiter, 1u << 14) + 1;
    alphas_.reserve(expected);
    betas_.reserve(expected);
    alphas_.push_back(alpha);
  }

  /// Takes ⟨z, p⟩ / ⟨p, p⟩ of a preconditioned direction into the estimate
  /// of ‖M‖.
  void observe_rayleigh(double zp, double pp) noexcept {
    if (zp > 0.0 && pp > 0.0) {
      const double q = zp / pp;
      if (q > norm_l2_) norm_l2_ = q;
    }
  }
  double norm_l2() const noexcept { return norm_l2_; }

  /// The common tail of iteration itn with the new α (α² given) and β (β²
  /// given) and the new normalised right vector v: the exit that ends the
  /// iteration here, if any (the floor and the limit are the caller's).
  std::optional<LsmrExit> step(double alpha, double alpha2, double beta, double beta2,
                               std::span<const double> v) {
    if (spectrum_) {
      betas_.push_back(beta);
      alphas_.push_back(alpha);
    }
    const lsmr::LsmrStep st = rec_.step(alpha, beta);
    if (!all_finite(st)) return LsmrExit::Breakdown;
    sol_.update(v, st, rho_prev_, rhobar_prev_);
    rho_prev_ = st.rho;
    rhobar_prev_ = st.rhobar;
    pending_norm_a2_ = beta2 + alpha2;
    if (std::abs(rec_.betadd) <= tol_norm_b_) return LsmrExit::Residual;
    take_pending_norm_a2();
    test2_ = std::abs(rec_.zetabar) /
             (at_least_normal(std::abs(rec_.betadd)) * at_least_normal(std::sqrt(norm_a2_)));
    gated_ = (test2_ <= floor_gate || std::abs(rec_.betadd) <= floor_gate * norm_b_) ? gated_ + 1
                                                                                      : 0;
    if (test2_ <= tol_) return LsmrExit::NormalEquations;
    if (alpha == 0.0) return LsmrExit::Exhausted;
    return std::nullopt;
  }

  /// Whether the estimates have come near the rounding floor: the
  /// normal-equation test or |β̈| / ‖b‖ at most floor_gate, in this
  /// iteration and the one before (a run that meets an ordinary tolerance
  /// right after crossing the gate measures nothing).
  bool near_floor() const noexcept { return gated_ >= 2; }
  /// Whether a tolerance test is within ten times its tolerance: the last
  /// decade before a claim.
  bool within_decade() const noexcept {
    return std::abs(rec_.betadd) <= 10.0 * tol_norm_b_ || test2_ <= 10.0 * tol_;
  }
  double zetabar() const noexcept { return std::abs(rec_.zetabar); }
  /// The running estimates of ‖Ã‖ and of ‖L‖ from below.
  IterationScale scale() const noexcept {
    return IterationScale{std::sqrt(norm_a2_), std::sqrt(norm_l2_), 0.0};
  }
  std::span<const double> x() const noexcept { return sol_.x; }

  /// Goes on past a tolerance test whose claim the returned x would not
  /// bear, with both tests tightened tenfold.
  void tighten() noexcept {
    take_pending_norm_a2();
    tol_ = tol_ * 0.1;
    tol_norm_b_ = norm_b_ * tol_;
  }

  LsmrOutcome finish(std::size_t iterations, LsmrExit exit) && {
    return std::move(*this).finish_with(std::move(sol_).into_x(), iterations, exit);
  }
  /// The same with another iterate in place of the current one.
  LsmrOutcome finish_with(std::vector<double> x, std::size_t iterations, LsmrExit exit) && {
    const std::size_t k = betas_.size();
    const double ritz =
        spectrum_ ? smallest_ritz_value(std::span<const double>(alphas_).first(k), betas_) : 0.0;
    return LsmrOutcome{std::move(x), iterations, claims_convergence(exit), exit,
                       IterationScale{std::sqrt(norm_a2_), std::sqrt(norm_l2_), ritz}};
  }

 private:
  // normA² grows by β² + α² of every iteration the residual test did not end.
  void take_pending_norm_a2() noexcept {
    norm_a2_ = norm_a2_ + pending_norm_a2_;
    pending_norm_a2_ = 0.0;
  }

  lsmr::LsmrRecurrenceState rec_;
  lsmr::SolutionState sol_;
  double tol_;
  double norm_b_;
  double tol_norm_b_;
  double norm_a2_;
  double pending_norm_a2_ = 0.0;
  double test2_ = std::numeric_limits<double>::infinity();
  int gated_ = 0;  // consecutive iterations near the floor
  bool spectrum_;
  double norm_l2_ = 1.0;
  double rho_prev_ = 1.0;
  double rhobar_prev_ = 1.0;
  // With spectrum_, the bidiagonal: α_1, α_2, … and β_2, β_3, … of the
  // iterations so far.
  std::vector<double> alphas_, betas_;
};

/// What a judge says of one measured iterate: whether it is converged (a
/// claim there stands only if it is), and the score by which the best
/// iterate is chosen (smaller is better, after every iterate whose rows are
/// within their target where this one's are outside it).
struct Assessment {
  bool converged = true;
  double score = 0.0;
  bool outside = false;
  double rows = 0.0;  // the rows' whole estimate, where the judge weighs rows
};

/// Accepts every convergence claim without measuring anything; iterates
/// measured near the floor score by ‖Aᵀr‖.
struct AcceptClaims {
  static constexpr bool active() noexcept { return false; }
  static constexpr bool weighs_rows() noexcept { return false; }
  static constexpr bool wants_decade() noexcept { return false; }
  static constexpr void decade(std::span<const double>, double) noexcept {}
  template <class Res>
  std::expected<Assessment, SolveError> assess(std::span<const double>, const TrueResidual& t,
                                               const Res&, const IterationScale&, bool,
                                               bool) const {
    return Assessment{true, t.norm_h};
  }
};

// What follows the step of iteration itn (exit: what the step's tests gave):
// nothing while the iteration goes on, else the outcome.
//  - With an active judge, a tolerance claim is measured and assessed as the
//    answer returned would be; a claim at an x that is not converged is
//    withdrawn and both tests are tightened tenfold.
//  - Near the floor every iterate is measured and recorded; the floor ends
//    the iteration with the best iterate recorded.
//  - At the limit the current iterate is measured too when any was, and the
//    best of them returned.
//  - Where the judge weighs rows, an answer cut short (floor or limit) also
//    competes with x = 0, so that no answer is returned that the judge
//    scores as further from the least-squares one than the response itself.
template <class Watch, class Judge>
std::expected<std::optional<LsmrOutcome>, SolveError> decide(Tail& tail, Watch& watch,
                                                             Judge& judge,
                                                             std::optional<LsmrExit> exit,
                                                             std::size_t itn,
                                                             std::size_t maxiter) {
  const bool claim = exit && tolerance_claim(*exit);
  const bool check = claim && judge.active();
  const auto record = [&](std::span<const double> x, const TrueResidual& t, bool claimed)
      -> std::expected<Assessment, SolveError> {
    auto q = judge.assess(x, t, watch.residuals(), tail.scale(), claimed, solver::all_finite(x));
    if (!q) return std::unexpected(std::move(q.error()));
    watch.record(x, Score{q->score, q->outside}, t, q->rows);
    return static_cast<const Assessment&>(*q);
  };
  // A judge that weighs rows reads how far they move over the last decade
  // of the tolerance test before a claim: the iterate where that decade
  // begins is measured (the first time only; a withdrawn claim begins the
  // next).
  const bool decade = !claim && judge.wants_decade() && tail.within_decade();
  const auto take = [&]() -> std::expected<TrueResidual, SolveError> {
    auto t = watch.measure(tail.x(), itn);
    if (!t) return t;
    const auto q = record(tail.x(), *t, check);
    if (!q) return std::unexpected(q.error());
    if (decade) judge.decade(tail.x(), q->rows);
    if (check && !q->converged) {
      judge.decade(tail.x(), q->rows);
      tail.tighten();
      exit.reset();
    }
    return t;
  };
  const auto offer_zero = [&]() -> std::expected<void, SolveError> {
    const std::vector<double> zero(tail.x().size(), 0.0);
    const auto t = watch.residuals().measure(zero);
    if (!t) return std::unexpected(t.error());
    if (const auto q = record(zero, *t, false); !q) return std::unexpected(q.error());
    return {};
  };
  if (check || decade || (!exit && tail.near_floor())) {
    const auto t = take();
    if (!t) return std::unexpected(t.error());
    if (!exit && tail.near_floor() && watch.at_floor(*t, tail.zetabar())) {
      if (judge.weighs_rows()) {
        if (auto z = offer_zero(); !z) return std::unexpected(z.error());
      }
      return std::move(tail).finish_with(std::move(watch).take_best(), itn, LsmrExit::Floor);
    }
  }
  if (exit) return std::move(tail).finish(itn, *exit);
  if (itn < maxiter) return std::nullopt;
  if (watch.recorded_any() || judge.weighs_rows()) {
    if (watch.measured_itn() != itn) {
      if (const auto t = take(); !t) return std::unexpected(t.error());
    }
    if (judge.weighs_rows()) {
      if (auto z = offer_zero(); !z) return std::unexpected(z.error());
      return std::move(tail).finish_with(std::move(watch).take_best(), maxiter, LsmrExit::Limit);
    }
    if (!watch.last_is_best())
      return std::move(tail).finish_with(std::move(watch).take_best(), maxiter, LsmrExit::Limit);
  }
  return std::move(tail).finish(maxiter, LsmrExit::Limit);
}

inline LsmrOutcome zeros(std::size_t n, LsmrExit exit) {
  return LsmrOutcome{std::vector<double>(n, 0.0), 0, claims_convergence(exit), exit,
                     IterationScale{}};
}

// Whether a negative ⟨z, p⟩ (z = M p) is rounding noise rather than a sign of
// an indefinite M: its size is below 2^-26 of what the products it comes from
// can carry, max(‖M‖ ‖p‖², ‖z‖ ‖p‖), with ‖M‖ estimated from below (norm_l2;
// 0 when there is no estimate yet). Only called on the rare negative value.
inline bool rounding_negative(double zp, std::span<const double> z, double pp, double norm_l2) {
  const double zz = lsmr::dot(z, z);
  const double scale = std::max(norm_l2 * pp, std::sqrt(zz) * std::sqrt(pp));
  return -zp <= reorthogonalization_noise * scale;
}

// u ← b / β with β = √⟨b, b⟩ (one reciprocal, a product per entry; u stays
// zero for β = 0); returns β.
inline double first_u(std::span<const double> b, std::span<double> u) {
  const double beta2 = lsmr::dot(b, b);
  const double beta = std::sqrt(beta2);
  if (beta2 > 0.0) {
    const double inv = 1.0 / beta;
    double* out = u.data();
    const double* in = b.data();
    pool::for_vector(u.size(), [=](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) out[i] = in[i] * inv;
    });
  }
  return beta;
}

inline SolveError not_positive_definite() {
  return SolveError::invalid_input("mlsmr", "preconditioner not positive definite (⟨v, Mv⟩ < 0)");
}

// The plain variant from its first left vector on: u (m) holds b/β0 for a b
// whose sum of squares s is finite and positive (b(i) gives its entries), v
// (n) holds Aᵀu; wm (m) and wn (n) are work vectors (wm also holds the
// residuals the iteration measures). Nothing of them is read before it is
// written but u and v.
template <schwarz_precond::AdjointOperator Op, class Judge, class Rhs>
std::expected<LsmrOutcome, SolveError> lsmr_iterate(const Op& a, Rhs b, double beta0, double s,
                                                    const LsmrOptions& opt, Judge& judge,
                                                    std::span<double> u, std::span<double> v,
                                                    std::span<double> wm, std::span<double> wn) {
  const std::size_t m = a.nrows();
  const std::size_t n = a.ncols();
  std::optional<lsmr::WindowRing<1>> window =
      lsmr::detail::make_window<1>(m, n, opt.local_size.value_or(0));

  const double alpha2_0 = lsmr::dot(v, v);
  double alpha = std::sqrt(alpha2_0);
  if (alpha2_0 > 0.0) lsmr::scale_in_place(v, 1.0 / alpha);
  if (window) window->push(v);
  if (alpha == 0.0) return zeros(n, LsmrExit::Exhausted);
  if (!std::isfinite(alpha) || !std::isfinite(beta0)) return zeros(n, LsmrExit::Breakdown);

  Tail tail(alpha, alpha2_0, beta0, v, std::sqrt(s), opt.tol, judge.weighs_rows(), opt.maxiter);
  if (opt.maxiter == 0) return std::move(tail).finish(0, LsmrExit::Limit);
  const NoPreconditioner none;
  FloorWatch<Op, NoPreconditioner, Rhs> watch(a, none, b, wm);

  for (std::size_t itn = 1;; ++itn) {
    if (auto r = a.apply(v, wm); !r) return std::unexpected(std::move(r.error()));
    const double sigma_u = lsmr::xpby(u, -alpha, wm);
    const double beta = std::sqrt(sigma_u);
    if (!std::isfinite(beta)) return std::move(tail).finish(itn, LsmrExit::Breakdown);
    double alpha2 = 0.0;
    if (sigma_u == 0.0) {
      std::fill(v.begin(), v.end(), 0.0);
      alpha = 0.0;
    } else {
      lsmr::scale_in_place(u, 1.0 / beta);
      if (auto r = a.apply_adjoint(u, wn); !r) return std::unexpected(std::move(r.error()));
      const double sigma_v = lsmr::xpby(v, -beta, wn);
      if (window) {
        window->reorthogonalize(v);
        alpha2 = lsmr::dot(v, v);
      } else {
        alpha2 = sigma_v;
      }
      alpha = std::sqrt(alpha2);
      if (alpha2 > 0.0) lsmr::scale_in_place(v, 1.0 / alpha);
      if (window) window->push(v);
      if (!std::isfinite(alpha)) return std::move(tail).finish(itn, LsmrExit::Breakdown);
    }
    auto out = decide(tail, watch, judge, tail.step(alpha, alpha2, beta, sigma_u, v), itn,
                      opt.maxiter);
    if (!out) return std::unexpected(std::move(out.error()));
    if (*out) return std::move(**out);
  }
}

// The plain variant for a b held in memory whose sum of squares s is finite
// and positive: its vectors, the first left vector and Aᵀ of it, then the
// iteration.
template <schwarz_precond::AdjointOperator Op, class Judge>
std::expected<LsmrOutcome, SolveError> lsmr_from(const Op& a, std::span<const double> b,
                                                 double s, const LsmrOptions& opt,
                                                 Judge& judge) {
  std::vector<double> u(a.nrows(), 0.0), wm(a.nrows()), v(a.ncols()), wn(a.ncols());
  const double beta0 = first_u(b, u);
  if (auto r = a.apply_adjoint(u, v); !r) return std::unexpected(std::move(r.error()));
  return lsmr_iterate(a, StoredRhs{b}, beta0, s, opt, judge, std::span<double>(u),
                      std::span<double>(v), std::span<double>(wm), std::span<double>(wn));
}

// The same for the preconditioned variant, from u = b/β0 and p = Aᵀu (n);
// v (n) is a work vector. u stays unnormalised after the first iteration;
// c_u carries its pending 1/β.
template <schwarz_precond::AdjointOperator Op, schwarz_precond::Operator Pre, class Judge,
          class Rhs>
std::expected<LsmrOutcome, SolveError> mlsmr_iterate(const Op& a, const Pre& pre, Rhs b,
                                                     double beta0, double s,
                                                     const LsmrOptions& opt, Judge& judge,
                                                     std::span<double> u, std::span<double> v,
                                                     std::span<double> p, std::span<double> wm,
                                                     std::span<double> wn) {
  const std::size_t m = a.nrows();
  const std::size_t n = a.ncols();
  std::optional<lsmr::WindowRing<2>> window =
      lsmr::detail::make_window<2>(m, n, opt.local_size.value_or(0));

  if (auto r = pre.apply(p, v); !r) return std::unexpected(std::move(r.error()));
  const double pi0 = lsmr::dot(v, p);
  const double pp0 = lsmr::dot(p, p);
  if (pi0 < 0.0) {
    // Aᵀb at the level of rounding noise: x = 0 is as far as it goes.
    if (rounding_negative(pi0, v, pp0, 0.0)) return zeros(n, LsmrExit::Floor);
    return std::unexpected(not_positive_definite());
  }
  double alpha = std::sqrt(pi0);
  double scale = 0.0;
  if (pi0 > 0.0) {
    scale = 1.0 / alpha;
    lsmr::scale_in_place(v, scale);
  }
  if (window) window->push(v, p, scale);
  // α = 0 solves the problem only when Aᵀb itself is 0.
  if (alpha == 0.0) {
    if (all_zero(p)) return zeros(n, LsmrExit::Exhausted);
    return zeros(n, LsmrExit::Breakdown);
  }
  if (!std::isfinite(alpha) || !std::isfinite(beta0)) return zeros(n, LsmrExit::Breakdown);

  Tail tail(alpha, pi0, beta0, v, std::sqrt(s), opt.tol, judge.weighs_rows(), opt.maxiter);
  tail.observe_rayleigh(pi0, pp0);
  if (opt.maxiter == 0) return std::move(tail).finish(0, LsmrExit::Limit);
  FloorWatch<Op, Pre, Rhs> watch(a, pre, b, wm);

  double c_u = 1.0;
  for (std::size_t itn = 1;; ++itn) {
    if (auto r = a.apply(v, wm); !r) return std::unexpected(std::move(r.error()));
    const double sigma_u = lsmr::xpby(u, (-c_u) * alpha, wm);
    const double beta = std::sqrt(sigma_u);
    if (!std::isfinite(beta)) return std::move(tail).finish(itn, LsmrExit::Breakdown);
    double pi = 0.0;
    if (sigma_u == 0.0) {
      std::fill(v.begin(), v.end(), 0.0);
      std::fill(p.begin(), p.end(), 0.0);
      alpha = 0.0;
      c_u = 0.0;
    } else {
      c_u = 1.0 / beta;
      if (auto r = a.apply_adjoint(u, wn); !r) return std::unexpected(std::move(r.error()));
      lsmr::axpby(c_u, wn, (-beta) / alpha, p);
      if (auto r = pre.apply(p, v); !r) return std::unexpected(std::move(r.error()));
      // ⟨z, p⟩ before any projection: 0 for a non-zero p is a breakdown.
      const double pi_before = lsmr::dot(v, p);
      if (pi_before == 0.0 && !all_zero(p))
        return std::move(tail).finish(itn, LsmrExit::Breakdown);
      if (window) {
        window->reorthogonalize(v, p);
        pi = lsmr::dot(v, p);
        if (pi < 0.0 && pi_before >= 0.0 && -pi <= reorthogonalization_noise * pi_before) pi = 0.0;
      } else {
        pi = pi_before;
      }
      const double pp = lsmr::dot(p, p);
      if (pi < 0.0) {
        // p is rounding noise: the previous x is as far as the iteration goes.
        if (rounding_negative(pi, v, pp, tail.norm_l2()))
          return std::move(tail).finish(itn, LsmrExit::Floor);
        return std::unexpected(not_positive_definite());
      }
      tail.observe_rayleigh(pi, pp);
      alpha = std::sqrt(pi);
      scale = 0.0;
      if (pi > 0.0) {
        scale = 1.0 / alpha;
        lsmr::scale_in_place(v, scale);
      }
      if (window) window->push(v, p, scale);
      if (!std::isfinite(alpha)) return std::move(tail).finish(itn, LsmrExit::Breakdown);
    }
    auto out = decide(tail, watch, judge, tail.step(alpha, pi, beta, sigma_u, v), itn,
                      opt.maxiter);
    if (!out) return std::unexpected(std::move(out.error()));
    if (*out) return std::move(**out);
  }
}

// The preconditioned variant for a b held in memory (as lsmr_from).
template <schwarz_precond::AdjointOperator Op, schwarz_precond::Operator Pre, class Judge>
std::expected<LsmrOutcome, SolveError> mlsmr_from(const Op& a, const Pre& pre,
                                                  std::span<const double> b, double s,
                                                  const LsmrOptions& opt, Judge& judge) {
  std::vector<double> u(a.nrows(), 0.0), wm(a.nrows()), v(a.ncols()), p(a.ncols()),
      wn(a.ncols());
  const double beta0 = first_u(b, u);
  if (auto r = a.apply_adjoint(u, p); !r) return std::unexpected(std::move(r.error()));
  return mlsmr_iterate(a, pre, StoredRhs{b}, beta0, s, opt, judge, std::span<double>(u),
                       std::span<double>(v), std::span<double>(p), std::span<double>(wm),
                       std::span<double>(wn));
}

}  // namespace detail

/// Plain LSMR on A x ≈ b: validation (context "lsmr"), then the iteration.
/// judge.assess(x, true residual, residuals, iteration scale, claimed,
/// finite) assesses measured iterates: a tolerance test's claim stands only
/// at an x it finds
/// converged, and its score ranks them (see decide); the default accepts
/// every claim. sum_b2: Σ b_i² (serially, in index order) where the caller
/// has it.
template <schwarz_precond::AdjointOperator Op, class Judge = detail::AcceptClaims>
std::expected<LsmrOutcome, SolveError> run_lsmr(const Op& a, std::span<const double> b,
                                                const LsmrOptions& opt, Judge&& judge = {},
                                                std::optional<double> sum_b2 = {}) {
  if (auto ok = schwarz_precond::lsmr::validate_lsmr_inputs(a.nrows(), b, opt.tol); !ok)
    return std::unexpected(std::move(ok.error()));
  const double s = sum_b2 ? *sum_b2 : sum_of_squares(b);
  if (s == 0.0) return detail::zeros(a.ncols(), LsmrExit::ZeroRhs);
  return detail::lsmr_from(a, b, s, opt, judge);
}

/// Preconditioned LSMR with M = pre: validation, the preconditioner's shape
/// (context "lsmr"), then the iteration; a negative ⟨p, M p⟩ fails with
/// context "mlsmr" unless it is rounding noise. judge as for run_lsmr.
template <schwarz_precond::AdjointOperator Op, schwarz_precond::Operator Pre,
          class Judge = detail::AcceptClaims>
std::expected<LsmrOutcome, SolveError> run_mlsmr(const Op& a, const Pre& pre,
                                                 std::span<const double> b,
                                                 const LsmrOptions& opt, Judge&& judge = {},
                                                 std::optional<double> sum_b2 = {}) {
  if (auto ok = schwarz_precond::lsmr::validate_lsmr_inputs(a.nrows(), b, opt.tol); !ok)
    return std::unexpected(std::move(ok.error()));
  const std::size_t dim = pre.nrows();
  if (dim != a.ncols()) {
    return std::unexpected(SolveError::invalid_input(
        "lsmr", common::fill("preconditioner shape {}x{} must match operator column count {}",
                             common::format_number(dim), common::format_number(dim),
                             common::format_number(a.ncols()))));
  }
  const double s = sum_b2 ? *sum_b2 : sum_of_squares(b);
  if (s == 0.0) return detail::zeros(a.ncols(), LsmrExit::ZeroRhs);
  return detail::mlsmr_from(a, pre, b, s, opt, judge);
}

}  // namespace quorin::solver
