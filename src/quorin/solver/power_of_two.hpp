// Exact scaling by powers of two: the solver brings weights and responses to
// a fixed range this way, so that inputs differing by a power of two give
// bit-identical solves.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

#include "common/pool.hpp"

namespace quorin::solver {

/// x·2^k: exact wherever the result is a normal number. One multiplication
/// when 2^k is a double, else ldexp.
class PowerOfTwo {
 public:
  explicit PowerOfTwo(int k) noexcept
      : k_(k), factor_(k >= -1074 && k <= 1023 ? std::ldexp(1.0, k) : 0.0) {}
  double operator()(double x) const noexcept {
    return factor_ != 0.0 ? x * factor_ : std::ldexp(x, k_);
  }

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
