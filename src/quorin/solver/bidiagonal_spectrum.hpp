// The smallest singular value of the Golub–Kahan bidiagonal an iteration has
// built, an estimate from above of the smallest non-zero singular value of
// the (preconditioned) operator: the Ritz values of BₖᵀBₖ lie inside the
// spectrum of ÃᵀÃ and approach its ends as the iteration goes on.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

#include "quorin/solver/power_of_two.hpp"
#include "quorin/solver/thresholds.hpp"

namespace quorin::solver {

/// λ_min(BₖᵀBₖ) for the lower bidiagonal Bₖ ((k+1) × k) with diagonal
/// alpha[0..k) and subdiagonal beta[0..k) (beta[j] below alpha[j]):
/// BₖᵀBₖ is tridiagonal with diagonal α_j² + β_j² and off-diagonal
/// α_{j+1} β_j, at least kRitzFloor times its largest diagonal entry.
/// Bisection on Sturm counts, to a relative 1e-3 (an estimate needs no
/// more); 0 for k = 0, a non-finite entry or a bidiagonal of zeros.
///
/// The count runs on Bₖ scaled by the power of two that brings its largest
/// entry into [1, 2), so that no square, product or bisection point under-
/// or overflows whatever the scale of the operator: the bracket then lies
/// in [2^-36, 8], and the search takes a bounded number of steps. Scaling by
/// a power of two changes no rounding, so the result is the one the same
/// search gives unscaled wherever that stays in range.
inline double smallest_ritz_value(std::span<const double> alpha, std::span<const double> beta) {
  const std::size_t k = alpha.size();
  if (k == 0 || beta.size() != k) return 0.0;
  double m = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    if (!std::isfinite(alpha[j]) || !std::isfinite(beta[j])) return 0.0;
    m = std::max({m, std::abs(alpha[j]), std::abs(beta[j])});
  }
  if (m == 0.0) return 0.0;
  const int e = std::ilogb(m);
  const PowerOfTwo down(-e);
  const auto a = [&](std::size_t j) { return down(alpha[j]); };
  const auto b = [&](std::size_t j) { return down(beta[j]); };

  double hi = INFINITY, largest = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    const double d = a(j) * a(j) + b(j) * b(j);
    hi = d < hi ? d : hi;  // λ_min is at most the smallest diagonal entry
    largest = d > largest ? d : largest;
  }

  // The number of eigenvalues below x, from the signs of the pivots of
  // T − xI (a zero pivot is nudged, as usual).
  const auto below = [&](double x) {
    std::size_t count = 0;
    double pivot = 1.0;
    for (std::size_t j = 0; j < k; ++j) {
      const double diag = a(j) * a(j) + b(j) * b(j) - x;
      const double off = j == 0 ? 0.0 : a(j) * b(j - 1);
      pivot = diag - (j == 0 ? 0.0 : off * off / pivot);
      if (pivot == 0.0) pivot = -1e-300;
      if (pivot < 0.0) ++count;
    }
    return count;
  };
  const auto unscaled = [&](double v) { return std::ldexp(v, 2 * e); };  // once, at the end
  const double floor = kRitzFloor * largest;
  if (hi <= floor || below(floor) >= 1) return unscaled(floor);
  // Down by factors of 100 to a point below λ_min, then geometric bisection;
  // both end within a few dozen steps on a bracket inside [2^-36, 8], and
  // the caps only guard that bound.
  double lo = hi;
  for (int step = 0; step < 64 && lo > floor && below(lo) >= 1; ++step) {
    hi = lo;
    lo = std::max(lo * 1e-2, floor);
  }
  for (int step = 0; step < 128 && hi > 1.001 * lo; ++step) {
    const double mid = std::sqrt(lo * hi);
    if (below(mid) >= 1)
      hi = mid;
    else
      lo = mid;
  }
  return unscaled(hi);
}

}  // namespace quorin::solver
