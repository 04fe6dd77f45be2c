// Sums and products carried in two words: the rounded value and its
// rounding error, for sums exact to about ε² of their terms.
#pragma once

#include <cmath>

#include "quorin/solver/power_of_two.hpp"

namespace quorin::solver {

/// A sum in two words: the rounded sum and the accumulated error of its
/// additions (Knuth's two-sum), exact to about ε² of Σ|v| before the last
/// rounding.
struct TwoWordSum {
  double hi = 0.0;
  double lo = 0.0;

  void add(double v) noexcept {
    const double s = hi + v;
    const double bv = s - hi;
    lo = lo + ((hi - (s - bv)) + (v - bv));
    hi = s;
  }
  void add(const TwoWordSum& other) noexcept {
    add(other.hi);
    lo = lo + other.lo;
  }
  double value() const noexcept { return hi + lo; }
  /// The same sum as value() and its rounding error: further additions then
  /// round at the scale of the sum, not of its first word's.
  TwoWordSum normalized() const noexcept {
    TwoWordSum s;
    s.add(hi);
    s.add(lo);
    return s;
  }
};

/// A factor of Dekker's product, split once into halves of 26 bits: a
/// factor shared by several products is split once for all.
struct Split {
  double value, hi, lo;
};

inline Split split(double a) noexcept {
  constexpr double factor = 134217729.0;  // 2^27 + 1
  const double ca = factor * a, hi = ca - (ca - a);
  return {a, hi, a - hi};
}

/// a·b in two words: the rounded product and its error, exact where both
/// factors lie below 2^996 (split stays finite) and |a·b| within 2^-969
/// and 2^1023 (the product and its error normal doubles).
inline TwoWordSum two_product(const Split& a, const Split& b) noexcept {
  const double p = a.value * b.value;
  return {p, ((a.hi * b.hi - p) + a.hi * b.lo + a.lo * b.hi) + a.lo * b.lo};
}

/// Whether the processor has a fused multiply-add, one rounding for a·b + c:
/// then a product's error takes one instruction rather than Dekker's split.
/// Asked once a process.
inline bool has_fused_multiply_add() noexcept {
#if defined(__x86_64__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") != 0;
  }();
  return has;
#elif defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

/// a·b in two words by a fused multiply-add, on a processor that has one
/// (has_fused_multiply_add): exact wherever the product's error is a double,
/// and then the same two words as two_product.
inline TwoWordSum two_product_fused(double a, double b) noexcept {
  const double p = a * b;
#if defined(__x86_64__)
  double e = p;
  asm("vfmsub231sd %2, %1, %0" : "+x"(e) : "x"(a), "x"(b));  // e = a·b − e, rounded once
  return {p, e};
#else
  return {p, std::fma(a, b, -p)};
#endif
}

/// (m + t)·2^k rounded once, for a sum m + t whose t lies far below m
/// (a quotient and its correction): where the result is a normal double the
/// sum rounds and the power of two is exact; below that the power of two
/// rounds it onto the subnormal grid, and a tie there is broken by what the
/// sum dropped.
inline double scaled_sum(double m, double t, int k) noexcept {
  const double s = m + t;
  if (s == 0.0 || binary_exponent(s) + k >= -1022 || k < -1080) return times_power_of_two(s, k);
  const double dropped = (m - s) + t;
  const double v = times_power_of_two(s, k);
  // s less v at s's scale: exact, a multiple of s's ulp, within half the
  // grid; at half the grid exactly, the dropped part decides the side.
  const double d = s - times_power_of_two(v, -k), half = power_of_two(-1075 - k);
  if (dropped != 0.0 && std::abs(d) == half && (d > 0.0) == (dropped > 0.0))
    return std::nextafter(v, d > 0.0 ? HUGE_VAL : -HUGE_VAL);
  return v;
}

}  // namespace quorin::solver
