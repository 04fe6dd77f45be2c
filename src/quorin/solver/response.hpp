// The response a solve runs on: y scaled by a power of two, and weighted.
//
// The solve runs on ys = y·2^-e, the largest finite |y_i| of the rows of
// positive weight brought into [1, 2), and scales x and the demeaned
// response back: responses that differ by a power of two give the same
// iteration, and a finite y never overflows in the weighted right-hand side
// b = √w ⊙ ys. A row of weight 0 steers nothing: its finite y reads 0 until
// the demeaned response is formed (a y that is not finite still fails the
// solve, as b then holds NaN there). ys and b are formed from y wherever a
// pass reads them, never stored.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "common/pool.hpp"
#include "quorin/solver/measure.hpp"
#include "quorin/solver/power_of_two.hpp"

namespace quorin::solver {

/// The range of a response: the largest finite |y_i| over the rows of
/// positive weight (all rows without weights), the first row whose y is not
/// finite (n where there is none), and whether a row of weight 0 holds a y
/// other than 0.
struct ResponseRange {
  double largest = 0.0;
  std::size_t first_bad = 0;
  bool zero_weight_y = false;
};

namespace detail {

using Pair = double __attribute__((vector_size(16)));
using PairMask = std::int64_t __attribute__((vector_size(16)));

inline Pair load_pair(const double* p) noexcept {
  Pair v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

// The range of y over rows [lo, hi), two rows a step: without a branch,
// for weights or without (Weighted).
template <bool Weighted>
ResponseRange range_of_rows(const double* y, const double* w, std::size_t lo, std::size_t hi,
                            std::size_t n) {
  constexpr double top = std::numeric_limits<double>::max();
  const PairMask magnitude = {0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF};
  Pair largest = {0.0, 0.0};
  PairMask bad = {0, 0}, zero_weight_y = {0, 0};
  const auto take = [&](Pair v, Pair wv) {
    const Pair a = (Pair)((PairMask)v & magnitude);
    const PairMask finite = a <= top;
    PairMask keep = finite;
    if constexpr (Weighted) {
      const PairMask weighs = wv > 0.0;
      zero_weight_y |= ~weighs & (v != 0.0);
      keep &= weighs;
    }
    bad |= ~finite;
    const Pair m = (Pair)((PairMask)a & keep);
    largest = m > largest ? m : largest;
  };
  std::size_t i = lo;
  for (; i + 2 <= hi; i += 2) take(load_pair(y + i), Weighted ? load_pair(w + i) : Pair{});
  if (i < hi) take(Pair{y[i], 0.0}, Weighted ? Pair{w[i], 0.0} : Pair{});
  ResponseRange r{std::max(largest[0], largest[1]), n, (zero_weight_y[0] | zero_weight_y[1]) != 0};
  if ((bad[0] | bad[1]) != 0) {
    for (i = lo; i < hi; ++i)
      if (!(std::abs(y[i]) <= top)) {
        r.first_bad = i;
        break;
      }
  }
  return r;
}

}  // namespace detail

/// One pass on the pool over y and w (the weights or their square roots,
/// of which only the sign is read; none: every row weighs), two rows a
/// step without a branch. A chunk with a value that is not finite is read
/// again for its first one.
inline ResponseRange response_range(std::span<const double> y, const double* w) {
  const std::size_t n = y.size();
  const auto join = [](ResponseRange l, const ResponseRange& r) {
    return ResponseRange{std::max(l.largest, r.largest), std::min(l.first_bad, r.first_bad),
                         l.zero_weight_y || r.zero_weight_y};
  };
  return pool::fold_vector<ResponseRange>(
      n, [n] { return ResponseRange{0.0, n, false}; },
      [&](ResponseRange& out, std::size_t lo, std::size_t hi) {
        out = join(out, w ? detail::range_of_rows<true>(y.data(), w, lo, hi, n)
                          : detail::range_of_rows<false>(y.data(), w, lo, hi, n));
      },
      join);
}

/// Σ b_i² two ways: in index order from +0 (serial), and
/// as the vector kernels' dot product ⟨b, b⟩ sums it (chunked: below
/// pool::vector_parallel_min in index order from -0, else every chunk of
/// pool::vector_chunk in index order from +0 and the chunks' sums joined as
/// pool::sum_chunks joins them).
struct RhsSums {
  double serial = 0.0;
  double chunked = 0.0;
};

/// The range of y (as response_range) and Σ c_i² of c_i = y_i·sw_i (y_i
/// without weights), in one serial pass over the chunks of
/// pool::vector_chunk: in index order from +0 (serial), and each chunk's in
/// index order from +0 (parts, one a chunk), with the smallest |c_i| and
/// |y_i| other than 0.
struct RangeAndSquares {
  ResponseRange range;
  double serial = 0.0;
  std::vector<double> parts;
  double smallest = std::numeric_limits<double>::infinity();
  double smallest_y = std::numeric_limits<double>::infinity();
};

inline RangeAndSquares range_and_squares(std::span<const double> y, const double* sw) {
  const std::size_t n = y.size();
  constexpr std::size_t chunk = pool::vector_chunk;
  RangeAndSquares out;
  out.range = ResponseRange{0.0, n, false};
  out.parts.resize((n + chunk - 1) / chunk);
  const double* yp = y.data();
  double s = 0.0, smallest = out.smallest, smallest_y = out.smallest_y;
  for (std::size_t c = 0; c < out.parts.size(); ++c) {
    const std::size_t lo = c * chunk, hi = std::min(n, lo + chunk);
    const ResponseRange r = sw ? detail::range_of_rows<true>(yp, sw, lo, hi, n)
                               : detail::range_of_rows<false>(yp, sw, lo, hi, n);
    out.range.largest = std::max(out.range.largest, r.largest);
    out.range.first_bad = std::min(out.range.first_bad, r.first_bad);
    out.range.zero_weight_y = out.range.zero_weight_y || r.zero_weight_y;
    double part = 0.0;
    for (std::size_t i = lo; i < hi; ++i) {
      const double ci = sw ? yp[i] * sw[i] : yp[i];
      const double t = ci * ci;
      s = s + t;
      part = part + t;
      const double a = std::abs(ci);
      smallest = a != 0.0 && a < smallest ? a : smallest;
      const double ay = std::abs(yp[i]);
      smallest_y = ay != 0.0 && ay < smallest_y ? ay : smallest_y;
    }
    out.parts[c] = part;
  }
  out.serial = s;
  out.smallest = smallest;
  out.smallest_y = smallest_y;
  return out;
}

/// A response's rows where no row of weight 0 reads 0 and 2^-e and 2^e are
/// doubles: the same values as the response gives, without its general
/// cases (see Response::with_rows).
template <bool Weighted>
struct PlainRows {
  const double* y;
  const double* sw;
  double down;  // 2^-e
  double up;    // 2^e
  double ys(std::size_t i) const noexcept { return y[i] * down; }
  double b(std::size_t i) const noexcept {
    if constexpr (Weighted) return ys(i) * sw[i];
    return ys(i);
  }
  double weigh(std::size_t i, double v) const noexcept {
    if constexpr (Weighted) return sw[i] * v;
    return v;
  }
  // d·1 is d: 2^0 needs no case of its own.
  double demeaned(std::size_t, double d) const noexcept { return d * up; }
};

/// The response of one solve, read from y row by row where it is needed:
/// ys_i = y_i·2^-e, the largest finite |y_i| of the rows of positive weight
/// brought into [1, 2) (0 for a finite y on a row of weight 0 where some such
/// row holds a y other than 0), and b_i = √w_i·ys_i (ys_i without weights).
/// Every read of a row gives the same bits, so nothing of it is stored.
class Response {
 public:
  /// The range of y under the square roots of the weights sw (none: every
  /// row weighs); y and sw must outlive the response.
  //
  // From pool::vector_parallel_min rows on, the pass that ranges y also sums
  // the squares of c = b·2^e. Where every c_i² other than 0, b_i² and their
  // sums are normal and finite, scaling by the power of two commutes with
  // every rounding, and b's sums (rhs_sums) are c's scaled back: the same
  // bits, without a pass over b.
  Response(std::span<const double> y, std::optional<std::span<const double>> sw)
      : y_(y.data()), n_(y.size()), sw_(sw ? sw->data() : nullptr), down_(0), up_(0) {
    ResponseRange range;
    RangeAndSquares joint;
    const bool with_squares = n_ >= pool::vector_parallel_min;
    if (with_squares) {
      joint = range_and_squares(y, sw_);
      range = joint.range;
    } else {
      range = response_range(y, sw_);
    }
    e_ = range.largest == 0.0 ? 0 : std::ilogb(range.largest);
    zeroed_ = range.zero_weight_y;
    first_bad_ = range.first_bad;
    down_ = PowerOfTwo(-e_);
    up_ = PowerOfTwo(e_);
    // ys_i = y_i·2^-e is exact at the largest, and scaling keeps the order.
    if (range.largest > 0.0) y_scale_ = std::ldexp(range.largest, -e_);
    // |c_i| ≥ 2^-511 keeps c_i² normal, |y_i|·2^-e normal keeps ys_i exact,
    // |c_i|·2^-e ≥ 2^-511 keeps b_i and b_i² normal; c's sum of squares
    // finite keeps every partial sum finite (b's are below 4 n).
    constexpr double floor = 0x1p-511;
    if (with_squares && std::isfinite(joint.serial) && joint.smallest >= floor &&
        std::ldexp(joint.smallest, -e_) >= floor &&
        std::ldexp(joint.smallest_y, -e_) >= std::numeric_limits<double>::min()) {
      const int k = -2 * e_;
      RhsSums sums;
      sums.serial = std::ldexp(joint.serial, k);
      for (double& part : joint.parts) part = std::ldexp(part, k);
      constexpr std::size_t chunk = pool::vector_chunk;
      sums.chunked = pool::sum_chunks(
          n_, chunk, [&](std::size_t lo, std::size_t) { return joint.parts[lo / chunk]; });
      sums_ = sums;
    }
  }

  /// Σ b_i² both ways (see RhsSums), where the pass that ranged y could
  /// take them.
  const std::optional<RhsSums>& sums() const noexcept { return sums_; }

  std::size_t size() const noexcept { return n_; }
  /// ys = y·2^-e.
  int exponent() const noexcept { return e_; }
  /// max |ys_i| over rows of positive weight; 1 where that is 0.
  double y_scale() const noexcept { return y_scale_; }
  /// The first row whose y is not finite (size() where there is none): b
  /// is finite exactly where y is.
  std::size_t first_bad() const noexcept { return first_bad_; }
  std::optional<std::span<const double>> sqrt_weights() const noexcept {
    if (sw_ == nullptr) return std::nullopt;
    return std::span<const double>(sw_, n_);
  }

  double ys(std::size_t i) const noexcept {
    const double v = y_[i];
    return down_(zeroed_ && !(sw_[i] > 0.0) && std::isfinite(v) ? 0.0 : v);
  }
  double b(std::size_t i) const noexcept { return sw_ != nullptr ? ys(i) * sw_[i] : ys(i); }
  double operator()(std::size_t i) const noexcept { return b(i); }
  /// √w_i·v, or v without weights.
  double weigh(std::size_t i, double v) const noexcept {
    return sw_ != nullptr ? sw_[i] * v : v;
  }

  /// The demeaned value of row i from d = ys_i − (D x)_i: d·2^e, and on a
  /// row of weight 0 that read 0, y_i − (D x)_i.
  double demeaned(std::size_t i, double d) const noexcept {
    if (e_ != 0) d = up_(d);
    if (zeroed_ && !(sw_[i] > 0.0)) d = y_[i] + d;
    return d;
  }
  /// f(rows), rows giving ys(i), b(i), weigh(i, v) and demeaned(i, d) as
  /// this response does: PlainRows where they apply (a pass over them then
  /// reads no case per row), else the response itself.
  template <class F>
  decltype(auto) with_rows(F&& f) const {
    if (!zeroed_ && down_.factor() != 0.0 && up_.factor() != 0.0) {
      if (sw_ != nullptr) return f(PlainRows<true>{y_, sw_, down_.factor(), up_.factor()});
      return f(PlainRows<false>{y_, nullptr, down_.factor(), up_.factor()});
    }
    return f(*this);
  }
  /// Whether the demeaned value and the unweighted residual are d itself.
  bool demeaned_is_d() const noexcept { return e_ == 0 && !zeroed_ && sw_ == nullptr; }

 private:
  const double* y_;
  std::size_t n_;
  const double* sw_;
  PowerOfTwo down_, up_;
  int e_ = 0;
  bool zeroed_ = false;
  std::size_t first_bad_ = 0;
  double y_scale_ = 1.0;
  std::optional<RhsSums> sums_;
};

/// Σ b_i² both ways, as RhsSums says, in one serial pass.
template <class B>
RhsSums rhs_sums(std::size_t n, const B& b) {
  RhsSums out;
  if (n < pool::vector_parallel_min) {
    double s = 0.0, d = -0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double t = b(i);
      s = s + t * t;
      d = d + t * t;
    }
    return RhsSums{s, d};
  }
  constexpr std::size_t chunk = pool::vector_chunk;
  std::vector<double> parts((n + chunk - 1) / chunk);
  double s = 0.0;
  for (std::size_t c = 0; c < parts.size(); ++c) {
    const std::size_t end = std::min(n, (c + 1) * chunk);
    double part = 0.0;
    for (std::size_t i = c * chunk; i < end; ++i) {
      const double t = b(i);
      s = s + t * t;
      part = part + t * t;
    }
    parts[c] = part;
  }
  out.serial = s;
  out.chunked =
      pool::sum_chunks(n, chunk, [&](std::size_t lo, std::size_t) { return parts[lo / chunk]; });
  return out;
}

}  // namespace quorin::solver
