// The acceptance test of observation weights, shared by the solver's
// construction and the preconditioner build, the one pass that checks them
// and finds their range, and the solver's normalisation of their overall
// scale.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>

#include "common/pool.hpp"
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

/// Whether every weight is acceptable, the heaviest and the lightest
/// positive one (0 and 0 without one), and whether some weight is 0.
struct WeightRange {
  bool acceptable = true;
  double heaviest = 0.0;
  double lightest = 0.0;
  bool zero = false;
};

/// One pass on the bit patterns, on the pool, in four lanes without a
/// branch: a positive finite weight is a pattern in [1, largest finite], and
/// patterns order positive doubles.
inline WeightRange weight_range(std::span<const double> w) {
  constexpr std::uint64_t top = 0x7FEFFFFFFFFFFFFFull;
  struct Bits {
    std::uint64_t lo = ~std::uint64_t{0};
    std::uint64_t hi = 0;
    bool bad = false;
    bool zero = false;
  };
  const auto join = [](Bits a, Bits b) {
    return Bits{std::min(a.lo, b.lo), std::max(a.hi, b.hi), a.bad || b.bad, a.zero || b.zero};
  };
  const Bits r = pool::fold_vector<Bits>(
      w.size(), [] { return Bits{}; },
      [&](Bits& out, std::size_t b, std::size_t e) {
        Bits lane[4] = {out, {}, {}, {}};
        const auto take = [&](std::size_t i, Bits& l) {
          const std::uint64_t u = std::bit_cast<std::uint64_t>(w[i]);
          const bool positive = u - 1 < top;
          l.bad = l.bad | !weight_acceptable(w[i]);
          l.zero = l.zero | ((u << 1) == 0);
          l.lo = positive && u < l.lo ? u : l.lo;
          l.hi = positive && u > l.hi ? u : l.hi;
        };
        std::size_t i = b;
        for (; i + 4 <= e; i += 4)
          for (std::size_t k = 0; k < 4; ++k) take(i + k, lane[k]);
        for (; i < e; ++i) take(i, lane[0]);
        out = join(join(lane[0], lane[1]), join(lane[2], lane[3]));
      },
      join);
  if (r.hi == 0) return WeightRange{!r.bad, 0.0, 0.0, r.zero};
  return WeightRange{!r.bad, std::bit_cast<double>(r.hi), std::bit_cast<double>(r.lo), r.zero};
}

/// Length against n_obs first, then the first unacceptable value; the range
/// of weights that pass.
inline std::expected<WeightRange, BuildError> check_weights(std::span<const double> weights,
                                                            std::size_t n_obs) {
  if (weights.size() != n_obs)
    return std::unexpected(
        BuildError(BuildError::WeightsLength{.expected = n_obs, .actual = weights.size()}));
  const WeightRange range = weight_range(weights);
  for (std::size_t i = 0; !range.acceptable && i < weights.size(); ++i) {
    if (!weight_acceptable(weights[i]))
      return std::unexpected(BuildError(BuildError::WeightValue{.index = i, .value = weights[i]}));
  }
  return range;
}

/// The k for which a weight of binary exponent e times 4^-k lies in [1, 4).
constexpr int order_one_exponent(int e) noexcept { return e >= 0 ? e / 2 : -((1 - e) / 2); }

/// The k for which the heaviest of accepted weights times 4^-k lies in
/// [1, 4); 0 without a positive weight.
inline int order_one_exponent(std::span<const double> weights) {
  const double heaviest = weight_range(weights).heaviest;
  return heaviest == 0.0 ? 0 : order_one_exponent(std::ilogb(heaviest));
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

/// The k by which the solver scales accepted weights of range r, by 4^-k:
/// the k that brings the heaviest into [1, 4), lowered by
/// subnormal_lift_exponent where a positive weight would otherwise be
/// subnormal. A weight that even so underflows to 0 lies beyond the range
/// of a double from the largest and counts as 0.
inline int weight_scale_exponent(const WeightRange& r) noexcept {
  if (r.heaviest == 0.0) return 0;
  const int heaviest = std::ilogb(r.heaviest);  // exact for subnormals too
  const int k = order_one_exponent(heaviest);
  const double scaled = std::ldexp(r.lightest, -2 * k);
  if (!(scaled > 0.0 && scaled < std::numeric_limits<double>::min())) return k;
  return k - subnormal_lift_exponent(std::ilogb(r.lightest) - 2 * k, heaviest - 2 * k);
}

/// Multiplies accepted weights by 4^-k so that the largest lies in [1, 4)
/// (above it when that keeps a light weight out of the subnormal range).
/// Weighted least squares does not change when every weight is scaled alike,
/// but the preconditioner's absolute thresholds are meant for weights of
/// order one. A power of four keeps every √w exact, so weights that differ by
/// a power of four give bit-identical solves. Returns k.
inline int normalize_weights(std::span<double> weights, const WeightRange& range) {
  const int k = weight_scale_exponent(range);
  scale_by_power_of_two(weights, -2 * k);
  return k;
}

}  // namespace quorin::solver
