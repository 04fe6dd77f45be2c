// Exact scaling by powers of two: the solver brings weights and responses to
// a fixed range this way, so that inputs differing by a power of two give
// bit-identical solves.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

namespace quorin::solver {

/// v_i·2^k for every entry: exact wherever the result is a normal number.
/// One multiplication per entry when 2^k is a double, else ldexp.
inline void scale_by_power_of_two(std::span<double> v, int k) noexcept {
  if (k == 0) return;
  if (k >= -1074 && k <= 1023) {
    const double factor = std::ldexp(1.0, k);
    for (double& x : v) x = x * factor;
  } else {
    for (double& x : v) x = std::ldexp(x, k);
  }
}

/// The binary exponent (ilogb) of the largest finite |v_i|, over the rows of
/// positive weight where weights are given (as many as v); 0 when no such
/// entry is finite and non-zero.
inline int magnitude_exponent(std::span<const double> v,
                              std::span<const double> weights = {}) noexcept {
  double largest = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!weights.empty() && !(weights[i] > 0.0)) continue;
    const double m = std::abs(v[i]);
    if (m > largest && m <= 1.7976931348623157e308) largest = m;
  }
  return largest == 0.0 ? 0 : std::ilogb(largest);
}

}  // namespace quorin::solver
