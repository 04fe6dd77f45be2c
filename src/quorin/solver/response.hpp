// The response a solve runs on: y scaled by a power of two, and weighted.
//
// The solve runs on ys = y·2^-e, the largest finite |y_i| of the rows of
// positive weight brought into [1, 2), and scales x and the demeaned
// response back: responses that differ by a power of two give the same
// iteration, and a finite y never overflows in the weighted right-hand side
// b = √w ⊙ ys. A row of weight 0 steers nothing: its finite y reads 0 until
// the demeaned response is formed (a y that is not finite still fails the
// solve, as b then holds NaN there).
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

/// The scaled response of one solve. ys and b view y itself where no
/// scaling, zeroing or weighting applies, and its own vectors elsewhere: it
/// moves (a vector keeps its storage) but is never copied.
struct ScaledResponse {
  ScaledResponse() = default;
  ScaledResponse(ScaledResponse&&) = default;
  ScaledResponse(const ScaledResponse&) = delete;
  ScaledResponse& operator=(const ScaledResponse&) = delete;

  std::vector<double> scaled;    // ys, where it is not y itself
  std::vector<double> weighted;  // b, with weights
  std::span<const double> ys;
  std::span<const double> b;
  double sum_b2 = 0.0;           // Σ b_i², serially in index order
  int e = 0;                     // ys = y·2^-e
  double y_scale = 1.0;          // max |ys_i| over rows of positive weight; 1 where 0
  bool zeroed = false;           // rows of weight 0 read 0 in ys

  /// The demeaned value of a row of weight 0 is y_i − (D x)_i: given the
  /// demeaned response ys − D x scaled back, the rows that read 0 get y_i
  /// added.
  void restore_zeroed(std::span<const double> y, std::optional<std::span<const double>> sw,
                      std::span<double> demeaned) const {
    if (!zeroed) return;
    double* d = demeaned.data();
    pool::for_vector(y.size(), [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i)
        if (!((*sw)[i] > 0.0)) d[i] = y[i] + d[i];
    });
  }
};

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

/// ys and b for y under the square roots of the weights sw (none: b = ys).
inline ScaledResponse scale_response(std::span<const double> y,
                                     std::optional<std::span<const double>> sw) {
  const std::size_t n = y.size();
  ScaledResponse r;
  const ResponseRange range = response_range(y, sw ? sw->data() : nullptr);
  r.e = range.largest == 0.0 ? 0 : std::ilogb(range.largest);
  r.zeroed = range.zero_weight_y;
  r.ys = y;
  r.b = y;
  // ys where it differs from y, and b with weights, in one pass.
  const bool scale = r.e != 0 || r.zeroed;
  if (scale) r.scaled.resize(n);
  if (sw) r.weighted.resize(n);
  if (scale || sw) {
    const PowerOfTwo times(-r.e);
    const bool zeroed = r.zeroed;
    double* ys = scale ? r.scaled.data() : nullptr;
    double* b = sw ? r.weighted.data() : nullptr;
    pool::for_vector(n, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        double v = y[i];
        if (ys != nullptr) {
          v = times(zeroed && !((*sw)[i] > 0.0) && std::isfinite(v) ? 0.0 : v);
          ys[i] = v;
        }
        if (b != nullptr) b[i] = v * (*sw)[i];
      }
    });
    if (scale) r.ys = r.scaled;
    r.b = sw ? std::span<const double>(r.weighted) : r.ys;
  }
  // Σb² > 0 wherever y is not 0 on a row of positive weight: that row's
  // |ys| lies in [1, 2) and its √w is at least 2^-537, so its b² is at least
  // the smallest subnormal.
  r.sum_b2 = sum_of_squares(r.b);
  // ys_i = y_i·2^-e is exact at the largest, and scaling keeps the order.
  if (range.largest > 0.0) r.y_scale = std::ldexp(range.largest, -r.e);
  return r;
}

}  // namespace quorin::solver
