// The smallest singular value of the Golub–Kahan bidiagonal an iteration has
// built, an estimate from above of the smallest non-zero singular value of
// the (preconditioned) operator: the Ritz values of BₖᵀBₖ lie inside the
// spectrum of ÃᵀÃ and approach its ends as the iteration goes on.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

#include "quorin/solver/thresholds.hpp"

namespace quorin::solver {

/// λ_min(BₖᵀBₖ) for the lower bidiagonal Bₖ ((k+1) × k) with diagonal
/// alpha[0..k) and subdiagonal beta[0..k) (beta[j] below alpha[j]):
/// BₖᵀBₖ is tridiagonal with diagonal α_j² + β_j² and off-diagonal
/// α_{j+1} β_j, at least kRitzFloor times its largest diagonal entry.
/// Bisection on Sturm counts, to a relative 1e-3 (an estimate needs no
/// more); 0 for k = 0 or a non-finite entry.
inline double smallest_ritz_value(std::span<const double> alpha, std::span<const double> beta) {
  const std::size_t k = alpha.size();
  if (k == 0 || beta.size() != k) return 0.0;
  double hi = INFINITY, largest = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    const double d = alpha[j] * alpha[j] + beta[j] * beta[j];
    if (!std::isfinite(d)) return 0.0;
    hi = d < hi ? d : hi;  // λ_min is at most the smallest diagonal entry
    largest = d > largest ? d : largest;
  }

  // The number of eigenvalues below x, from the signs of the pivots of
  // T − xI (a zero pivot is nudged, as usual).
  const auto below = [&](double x) {
    std::size_t count = 0;
    double pivot = 1.0;
    for (std::size_t j = 0; j < k; ++j) {
      const double diag = alpha[j] * alpha[j] + beta[j] * beta[j] - x;
      const double off = j == 0 ? 0.0 : alpha[j] * beta[j - 1];
      pivot = diag - (j == 0 ? 0.0 : off * off / pivot);
      if (pivot == 0.0) pivot = -1e-300;
      if (pivot < 0.0) ++count;
    }
    return count;
  };
  const double floor = kRitzFloor * largest;
  if (hi <= floor || below(floor) >= 1) return floor;
  // Down by factors of 100 to a point below λ_min, then geometric bisection.
  double lo = hi;
  while (lo > floor && below(lo) >= 1) {
    hi = lo;
    lo = std::max(lo * 1e-2, floor);
  }
  while (hi > 1.001 * lo) {
    const double mid = std::sqrt(lo * hi);
    if (below(mid) >= 1)
      hi = mid;
    else
      lo = mid;
  }
  return hi;
}

}  // namespace quorin::solver
