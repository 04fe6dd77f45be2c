// The true residual quantities at the iterate, measured once the iteration's
// own estimates come near the rounding floor, and the best iterate seen.
//
// LSMR's estimates come from recurrences: |β̈| estimates ‖r‖ = ‖b − A x‖ and
// |ζ̄| estimates ‖Ãᵀr‖ = √⟨M Aᵀr, Aᵀr⟩ (Ã = A L, M = L Lᵀ; ‖Aᵀr‖ without a
// preconditioner). They follow the true values until the true ones reach
// what rounding lets any x show; from there on the estimates keep falling
// while x gains nothing, and without reorthogonalization the Golub–Kahan
// vectors soon lose their orthogonality and x diverges while the estimates
// still fall (or |ζ̄| stalls above a true value that only wanders). Before
// the floor the two agree to several digits, through long plateaus of slow
// progress too; once they lie more than floor_gap apart, either way, and
// the true values have stopped reaching new lows, the iteration has nothing
// left to gain, and the best iterate measured so far is the answer.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <expected>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "schwarz_precond/error.hpp"
#include "schwarz_precond/lsmr.hpp"

namespace quorin::solver {

using schwarz_precond::SolveError;

/// The true quantities at one iterate.
struct TrueResidual {
  double norm_r = 0.0;    // ‖b − A x‖
  double norm_atr = 0.0;  // ‖Ãᵀr‖: √⟨M Aᵀr, Aᵀr⟩, or ‖Aᵀr‖ without M
  double norm_h = 0.0;    // ‖Aᵀr‖, the numerator of the reported residual
};

namespace detail {

/// When the estimates count as near the floor: the normal-equation test or
/// |β̈| / ‖b‖ at most 2^-26. Above that no iteration is measured.
inline constexpr double floor_gate = 1.4901161193847656e-08;  // 2^-26
/// The true ‖Ãᵀr‖ and |ζ̄| further apart than this factor mark the floor,
/// once the best iterate is this many measurements old (just past the
/// floor the true values still wander to new lows now and then).
inline constexpr double floor_gap = 1.5;
inline constexpr std::size_t floor_patience = 5;

/// Stands for the preconditioner of the plain iteration.
struct NoPreconditioner {};

/// Measures b − A x, Aᵀ(b − A x) and M Aᵀ(b − A x) at an iterate, into
/// buffers made on the first measurement, and keeps the iterate of the
/// smallest ‖Aᵀr‖ (the residual a solve reports, which does not depend on
/// the preconditioner).
template <class Op, class Pre>
class FloorWatch {
  static constexpr bool preconditioned = !std::is_same_v<Pre, NoPreconditioner>;

 public:
  FloorWatch(const Op& a, const Pre& pre, std::span<const double> b) : a_(a), pre_(pre), b_(b) {}

  /// The true quantities at x; atr() then holds Aᵀ(b − A x). Without
  /// `preconditioned_norm` M is not applied and norm_atr is left 0.
  std::expected<TrueResidual, SolveError> measure(std::span<const double> x,
                                                  bool preconditioned_norm = true) {
    namespace lsmr = schwarz_precond::lsmr;
    if (r_.empty()) {
      r_.resize(a_.nrows());
      atr_.resize(a_.ncols());
      if constexpr (preconditioned) matr_.resize(a_.ncols());
    }
    if (auto e = a_.apply(x, r_); !e) return std::unexpected(std::move(e.error()));
    for (std::size_t i = 0; i < r_.size(); ++i) r_[i] = b_[i] - r_[i];
    if (auto e = a_.apply_adjoint(r_, atr_); !e) return std::unexpected(std::move(e.error()));
    TrueResidual t;
    t.norm_r = std::sqrt(lsmr::dot(r_, r_));
    t.norm_h = std::sqrt(lsmr::dot(atr_, atr_));
    if constexpr (preconditioned) {
      if (!preconditioned_norm) return t;
      if (auto e = pre_.apply(atr_, matr_); !e) return std::unexpected(std::move(e.error()));
      t.norm_atr = std::sqrt(std::max(0.0, lsmr::dot(matr_, atr_)));
    } else {
      t.norm_atr = std::sqrt(lsmr::dot(atr_, atr_));
    }
    return t;
  }

  std::span<const double> atr() const noexcept { return atr_; }

  /// Takes the iterate x measured as t into the record of the best; true
  /// when its true ‖Ãᵀr‖ and |ζ̄| (zetabar) lie more than floor_gap apart
  /// and no better iterate came in the last floor_patience measurements,
  /// that is, at the floor.
  bool at_floor(std::span<const double> x, const TrueResidual& t, double zetabar) {
    const bool best = best_x_.empty() || t.norm_h < best_.norm_h;
    if (best) {
      best_x_.assign(x.begin(), x.end());
      best_ = t;
    }
    current_is_best_ = best;
    since_best_ = best ? 0 : since_best_ + 1;
    const bool parted = t.norm_atr > floor_gap * zetabar || zetabar > floor_gap * t.norm_atr;
    return parted && since_best_ >= floor_patience;
  }

  /// Whether an iterate measured earlier was better than the one last taken
  /// into the record.
  bool better_kept() const noexcept { return !best_x_.empty() && !current_is_best_; }
  std::vector<double> take_best() && { return std::move(best_x_); }

 private:
  const Op& a_;
  const Pre& pre_;
  std::span<const double> b_;
  std::vector<double> r_, atr_, matr_, best_x_;
  TrueResidual best_;
  bool current_is_best_ = true;
  std::size_t since_best_ = 0;  // iterates measured since the best
};

}  // namespace detail
}  // namespace quorin::solver
