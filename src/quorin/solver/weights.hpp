// The acceptance test of observation weights, shared by the solver's
// construction and the preconditioner build, and the solver's normalisation
// of their overall scale.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>

#include "quorin/error.hpp"
#include "quorin/solver/power_of_two.hpp"

namespace quorin::solver {

/// +0, -0 and every positive finite value (subnormals included) are
/// acceptable; negatives, infinities and NaN are not. Tested on the bit
/// pattern: sign cleared is 0, or 1 <= bits <= largest finite double.
inline bool weight_acceptable(double w) noexcept {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(w);
  return (bits & 0x7FFFFFFFFFFFFFFFull) == 0 || (bits >= 1 && bits <= 0x7FEFFFFFFFFFFFFFull);
}

/// Length against n_obs first, then the first unacceptable value.
inline std::expected<void, BuildError> check_weights(std::span<const double> weights,
                                                     std::size_t n_obs) {
  if (weights.size() != n_obs)
    return std::unexpected(
        BuildError(BuildError::WeightsLength{.expected = n_obs, .actual = weights.size()}));
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (!weight_acceptable(weights[i]))
      return std::unexpected(BuildError(BuildError::WeightValue{.index = i, .value = weights[i]}));
  }
  return {};
}

/// The k for which a weight of binary exponent e times 4^-k lies in [1, 4).
constexpr int order_one_exponent(int e) noexcept { return e >= 0 ? e / 2 : -((1 - e) / 2); }

/// The k for which the largest weight times 4^-k lies in [1, 4); 0 without a
/// positive weight.
inline int order_one_exponent(std::span<const double> weights) noexcept {
  return order_one_exponent(magnitude_exponent(weights));  // exact for subnormals too
}

/// The j >= 0 for which 4^j lifts the lightest of a set of weights (or of
/// weight sums), of binary exponent `lightest`, to 2^-958 or above: 2^64
/// above the normal range, since the iteration multiplies a weight by
/// further factors below 1 (a response entry over the response's norm) and
/// a product below the normal range loses its digits. As far as the
/// heaviest, of exponent `heaviest`, stays below 2^128 (so that sums of
/// squares stay finite).
inline int subnormal_lift_exponent(int lightest, int heaviest) noexcept {
  const int want = (-958 - lightest + 1) / 2;
  const int room = (127 - heaviest) / 2;
  return std::max(0, std::min(want, room));
}

/// The k by which the solver scales its weights, by 4^-k: order_one_exponent,
/// lowered by subnormal_lift_exponent where a positive weight would
/// otherwise be subnormal. A weight that even so underflows to 0 lies beyond
/// the range of a double from the largest and counts as 0. Expects accepted
/// weights.
inline int weight_scale_exponent(std::span<const double> weights) noexcept {
  const int k = order_one_exponent(weights);
  double lightest = std::numeric_limits<double>::infinity();
  for (const double w : weights)
    if (w > 0.0 && w < lightest) lightest = w;
  const double scaled = std::ldexp(lightest, -2 * k);
  if (!(scaled > 0.0 && scaled < std::numeric_limits<double>::min())) return k;
  return k - subnormal_lift_exponent(std::ilogb(lightest) - 2 * k,
                                     magnitude_exponent(weights) - 2 * k);
}

/// Multiplies accepted weights by 4^-k so that the largest lies in [1, 4)
/// (above it when that keeps a light weight out of the subnormal range).
/// Weighted least squares does not change when every weight is scaled alike,
/// but the preconditioner's absolute thresholds are meant for weights of
/// order one. A power of four keeps every √w exact, so weights that differ by
/// a power of four give bit-identical solves. Returns k.
inline int normalize_weights(std::span<double> weights) {
  const int k = weight_scale_exponent(weights);
  scale_by_power_of_two(weights, -2 * k);
  return k;
}

}  // namespace quorin::solver
