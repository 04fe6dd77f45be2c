// Sums and products carried in two words: the rounded value and its
// rounding error, for sums exact to about ε² of their terms.
#pragma once

namespace quorin::solver {

/// A sum in two words: the rounded sum and the accumulated error of its
/// additions (Knuth's two-sum), exact to about ε² of Σ|v| before the last
/// rounding. Its values never overflow here: every addend is at most 8.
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
};

/// a·b in two words: the rounded product and its error (Dekker's split;
/// exact wherever no part under- or overflows).
inline TwoWordSum two_product(double a, double b) noexcept {
  constexpr double split = 134217729.0;  // 2^27 + 1
  const double p = a * b;
  const double ca = split * a, ah = ca - (ca - a), al = a - ah;
  const double cb = split * b, bh = cb - (cb - b), bl = b - bh;
  return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

}  // namespace quorin::solver
