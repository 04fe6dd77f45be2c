// Exact scaling by powers of two: the solver brings weights and responses to
// a fixed range this way, so that inputs differing by a power of two give
// bit-identical solves.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/pool.hpp"

namespace quorin::solver {

/// 2^k: from its bits where it is a normal double, else by ldexp.
inline double power_of_two(int k) noexcept {
  return k >= -1022 && k <= 1023 ? std::bit_cast<double>(std::uint64_t(k + 1023) << 52)
                                 : std::ldexp(1.0, k);
}

/// x·2^k rounded once, as std::ldexp: one multiplication where 2^k is a
/// normal double.
inline double times_power_of_two(double x, int k) noexcept {
  return k >= -1022 && k <= 1023 ? x * power_of_two(k) : std::ldexp(x, k);
}

/// The binary exponent of x, as std::ilogb: from its bits where x is a
/// normal double.
inline int binary_exponent(double x) noexcept {
  const int biased = static_cast<int>((std::bit_cast<std::uint64_t>(x) >> 52) & 0x7ff);
  return biased != 0 && biased != 0x7ff ? biased - 1023 : std::ilogb(x);
}

/// x·2^k: exact wherever the result is a normal number. One multiplication
/// when 2^k is a double, else ldexp.
class PowerOfTwo {
 public:
  explicit PowerOfTwo(int k) noexcept
      : k_(k), factor_(k >= -1074 && k <= 1023 ? std::ldexp(1.0, k) : 0.0) {}
  double operator()(double x) const noexcept {
    return factor_ != 0.0 ? x * factor_ : std::ldexp(x, k_);
  }
  /// 2^k where it is a double, else 0.
  double factor() const noexcept { return factor_; }

 private:
  int k_;
  double factor_;  // 2^k where it is a double, else 0
};

/// v_i·2^k for every entry (in parallel chunks for long vectors).
inline void scale_by_power_of_two(std::span<double> v, int k) {
  if (k == 0) return;
  const PowerOfTwo times(k);
  double* p = v.data();
  pool::for_vector(v.size(), [=](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) p[i] = times(p[i]);
  });
}

}  // namespace quorin::solver
