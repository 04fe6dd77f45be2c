// The acceptance test of observation weights, shared by the solver's
// construction and the preconditioner build.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "quorin/error.hpp"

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

}  // namespace quorin::solver
