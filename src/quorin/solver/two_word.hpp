// Sums and products carried in two words: the rounded value and its
// rounding error, for sums exact to about ε² of their terms.
#pragma once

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

/// a·b in two words: the rounded product and its error, exact wherever no
/// part under- or overflows (|a|, |b| below 2^995).
inline TwoWordSum two_product(const Split& a, const Split& b) noexcept {
  const double p = a.value * b.value;
  return {p, ((a.hi * b.hi - p) + a.hi * b.lo + a.lo * b.hi) + a.lo * b.lo};
}

inline TwoWordSum two_product(double a, double b) noexcept {
  return two_product(split(a), split(b));
}

}  // namespace quorin::solver
