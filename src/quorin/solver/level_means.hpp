// One fixed effect in closed form. With one factor DᵀWD is diagonal, so the
// least-squares coefficients are the weighted level means
// x_l = Σ_{i∈l} w_i y_i / Σ_{i∈l} w_i (0 for a level of no weight), which
// the additive configuration's solves take at once.
//
// Every level is solved within the range of a double: the weights are
// scaled by the power of four that brings the largest into [1, 4), and
// where they lie so far apart that the lightest would then leave the normal
// range, each level's weights by the power of four that brings that level's
// heaviest into [1, 4) instead, which leaves its mean as it is. A level of
// positive weight is never lost, however light beside the others. The sums
// are carried in two words (the rounded sum and the error of every
// addition), over runs of rows fixed by the sizes alone and joined in run
// order: a mean is the same at every thread count, and within a unit or so
// of the exact one over millions of rows.
//
// A solve makes three passes over the rows, each on the pool: the
// response's range, the sums Σ w y and Σ w of every level, and at x the
// demeaned response with ‖r‖. The normal residual h = DᵀW (y − D x) of
// every level is Σ w y − Σ w · x, from the sums in two words. `converged` is
// the tolerance test in true values (verdict.hpp) with ‖Ã‖ = 1 and
// ‖M½‖ = max 1/√Σw exactly, M being the exact inverse of DᵀWD, or, for a
// tolerance below what double precision reaches, ‖Ãᵀr‖ within the rounding
// that level means carry. The reported residual weighs the levels as the
// user's weights do.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "common/pool.hpp"
#include "quorin/memory_needs.hpp"
#include "quorin/domain.hpp"
#include "quorin/observation.hpp"
#include "quorin/operator/design.hpp"
#include "quorin/solver/measure.hpp"
#include "quorin/solver/level_passes.hpp"
#include "quorin/solver/options.hpp"
#include "quorin/solver/power_of_two.hpp"
#include "quorin/solver/result.hpp"
#include "quorin/solver/thresholds.hpp"
#include "quorin/solver/timing.hpp"
#include "quorin/solver/two_word.hpp"
#include "quorin/solver/verdict.hpp"
#include "quorin/solver/weights.hpp"
#include "schwarz_precond/error.hpp"
#include "schwarz_precond/lsmr.hpp"

namespace quorin::solver {

namespace detail {

// The largest finite |y_i| over the rows of positive weight, and the first
// row whose y is not finite (n where there is none).
struct ResponseScan {
  double largest = 0.0;
  std::size_t first_bad;
};

// The scan of rows [lo, hi) into out. The loops compare magnitudes as bit
// patterns (which order them for non-negative doubles), keep their maxima
// in four lanes and have no branch; a run with a value that is not finite is
// read again for its first one.
inline void scan_rows(std::span<const double> y, const double* w, std::size_t lo, std::size_t hi,
                      ResponseScan& out) {
  constexpr std::uint64_t magnitude = 0x7FFFFFFFFFFFFFFFull, top = 0x7FEFFFFFFFFFFFFFull;
  std::uint64_t largest[4] = {std::bit_cast<std::uint64_t>(out.largest), 0, 0, 0};
  bool bad = false;
  const auto take = [&](std::size_t i, bool weighted, std::uint64_t& lane) {
    const std::uint64_t m = std::bit_cast<std::uint64_t>(y[i]) & magnitude;
    bad = bad | (m > top);
    const std::uint64_t v = weighted && m <= top ? m : 0;
    lane = v > lane ? v : lane;
  };
  std::size_t i = lo;
  if (w != nullptr) {
    for (; i + 4 <= hi; i += 4)
      for (std::size_t k = 0; k < 4; ++k) take(i + k, w[i + k] > 0.0, largest[k]);
    for (; i < hi; ++i) take(i, w[i] > 0.0, largest[0]);
  } else {
    for (; i + 4 <= hi; i += 4)
      for (std::size_t k = 0; k < 4; ++k) take(i + k, true, largest[k]);
    for (; i < hi; ++i) take(i, true, largest[0]);
  }
  out.largest = std::bit_cast<double>(
      std::max(std::max(largest[0], largest[1]), std::max(largest[2], largest[3])));
  if (!bad) return;
  for (i = lo; i < hi; ++i) {
    if (!(std::abs(y[i]) <= std::numeric_limits<double>::max())) {
      out.first_bad = std::min(out.first_bad, i);
      return;
    }
  }
}

inline ResponseScan scan_response(std::span<const double> y, const double* w) {
  const std::size_t n = y.size();
  return pool::fold_vector<ResponseScan>(
      n, [n] { return ResponseScan{0.0, n}; },
      [&](ResponseScan& out, std::size_t lo, std::size_t hi) { scan_rows(y, w, lo, hi, out); },
      [](ResponseScan l, ResponseScan r) {
        return ResponseScan{std::max(l.largest, r.largest), std::min(l.first_bad, r.first_bad)};
      });
}

// Whether every weight is acceptable (weight_acceptable), and the binary exponents
// of the heaviest and the lightest positive one (0 and 0 without one). One
// pass on the bit patterns, in four lanes without a branch: a positive
// finite weight is a pattern in [1, largest finite], and patterns order
// positive doubles.
struct WeightRange {
  bool acceptable = true;
  int heaviest = 0;
  int lightest = 0;
};

inline WeightRange weight_range(std::span<const double> w) {
  constexpr std::uint64_t top = 0x7FEFFFFFFFFFFFFFull;
  struct Bits {
    std::uint64_t lo = ~std::uint64_t{0};
    std::uint64_t hi = 0;
    bool bad = false;
  };
  const Bits r = pool::fold_vector<Bits>(
      w.size(), [] { return Bits{}; },
      [&](Bits& out, std::size_t b, std::size_t e) {
        Bits lane[4] = {out, {}, {}, {}};
        const auto take = [&](std::size_t i, Bits& l) {
          const std::uint64_t u = std::bit_cast<std::uint64_t>(w[i]);
          const bool positive = u - 1 < top;
          l.bad = l.bad | !weight_acceptable(w[i]);
          l.lo = positive && u < l.lo ? u : l.lo;
          l.hi = positive && u > l.hi ? u : l.hi;
        };
        std::size_t i = b;
        for (; i + 4 <= e; i += 4)
          for (std::size_t k = 0; k < 4; ++k) take(i + k, lane[k]);
        for (; i < e; ++i) take(i, lane[0]);
        for (std::size_t k = 1; k < 4; ++k)
          lane[0] = Bits{std::min(lane[0].lo, lane[k].lo), std::max(lane[0].hi, lane[k].hi),
                         lane[0].bad || lane[k].bad};
        out = lane[0];
      },
      [](Bits a, Bits b) {
        return Bits{std::min(a.lo, b.lo), std::max(a.hi, b.hi), a.bad || b.bad};
      });
  if (r.hi == 0) return WeightRange{!r.bad, 0, 0};
  return WeightRange{!r.bad, std::ilogb(std::bit_cast<double>(r.hi)),
                     std::ilogb(std::bit_cast<double>(r.lo))};
}

}  // namespace detail

/// What a solver of one factor keeps to take the level means: with weights
/// scaled level by level, by how much each level's scale lies below the
/// heaviest level's.
class LevelMeans {
 public:
  /// Weights further apart than this power of two are scaled level by
  /// level: scaled as one, the lightest would come within 2^64 of the
  /// subnormal range, and its products with the response below it.
  static constexpr int kSpreadExponent = 956;

  /// Checks the weights (length, then values, as check_weights), then that
  /// the design's solves fit in memory, and prepares the solver's own copy:
  /// where the weights lie within kSpreadExponent of one another they are
  /// read times 4^-k, the heaviest then in [1, 4); further apart, each
  /// level's are scaled in place by the power of four that brings its
  /// heaviest into [1, 4), and a row further than 2^1076 below the heaviest
  /// of its level counts as 0 there.
  template <ObservationStore S>
  static std::expected<LevelMeans, BuildError> create(const Design<S>& design,
                                                      std::optional<std::span<double>> weights) {
    LevelMeans m;
    detail::WeightRange range;
    if (weights) {
      range = weights->size() == design.n_obs ? detail::weight_range(*weights)
                                              : detail::WeightRange{false};
      if (!range.acceptable) {
        if (auto ok = check_weights(*weights, design.n_obs); !ok)
          return std::unexpected(std::move(ok.error()));
      }
    }
    // Reckoned as a Diagonal solve, which holds more (schwarz::preconditioning).
    memory::ensure_room(design, memory::Preconditioning::Diagonal);
    if (!weights) return m;
    if (range.heaviest - range.lightest <= kSpreadExponent) {
      m.read_ = PowerOfTwo(-2 * order_one_exponent(range.heaviest));
      return m;
    }
    // Every level's heaviest weight, then its power of four 4^k, applied as
    // two factors 2^-k, each a double.
    const std::size_t n_levels = design.factors[0].n_levels;
    const std::size_t runs = detail::row_runs(design.n_obs, n_levels);
    std::vector<double> half(runs * n_levels, 0.0);
    const double* w = weights->data();
    detail::for_rows(
        design, runs,
        [&](std::size_t j, std::uint32_t c) { detail::fetch_for_write(&half[j * n_levels + c]); },
        [&](std::size_t j, std::size_t i, std::uint32_t c) {
          double& h = half[j * n_levels + c];
          h = w[i] > h ? w[i] : h;
        });
    for (std::size_t c = 0; c < n_levels; ++c)
      for (std::size_t j = 1; j < runs; ++j) half[c] = std::max(half[c], half[j * n_levels + c]);
    half.resize(n_levels);
    m.shift_.assign(n_levels, 0);
    const int top = 2 * order_one_exponent(range.heaviest);
    for (std::size_t c = 0; c < n_levels; ++c) {
      const int k = half[c] > 0.0 ? order_one_exponent(std::ilogb(half[c])) : 0;
      m.shift_[c] = half[c] > 0.0 ? 2 * k - top : 0;
      half[c] = std::ldexp(1.0, -k);
    }
    double* wm = weights->data();
    detail::for_rows(design, runs, [](std::size_t, std::uint32_t) {},
                     [&](std::size_t, std::size_t i, std::uint32_t c) {
                       wm[i] = wm[i] * half[c] * half[c];
                     });
    return m;
  }

  /// The level means of y (n_obs values, checked by the caller) under the
  /// weights build scaled, with the demeaned response, the reported
  /// residual and the verdict measured at them. maxiter 0 returns x = 0.
  template <ObservationStore S>
  std::expected<SolveResult, SolveError> solve(const Design<S>& design,
                                               std::optional<std::span<const double>> weights,
                                               std::span<const double> y,
                                               const LsmrOptions& options) const {
    const Clock::time_point t1 = Clock::now();
    const std::size_t n = design.n_obs;
    const std::size_t n_levels = design.factors[0].n_levels;
    const double* w = weights ? weights->data() : nullptr;

    // The checks of the iteration's entry, in its order: the tolerance, then
    // the first entry of b = √w ⊙ y that is not finite.
    if (!(std::isfinite(options.tol) && options.tol >= 0.0))
      return std::unexpected(schwarz_precond::lsmr::tolerance_error(options.tol));
    const detail::ResponseScan scan = detail::scan_response(y, w);
    if (scan.first_bad < n) {
      const std::size_t i = scan.first_bad;
      return std::unexpected(schwarz_precond::lsmr::nonfinite_rhs_error(
          i, w ? y[i] * std::sqrt(w[i]) : y[i]));
    }
    // ys = y·2^-e, the largest |y_i| of the rows of positive weight in [1, 2).
    const int e = scan.largest == 0.0 ? 0 : std::ilogb(scan.largest);
    const PowerOfTwo down(-e), up(e);

    // Σ w ys (Aᵀb) and Σ w per level.
    detail::LevelSlots slots(detail::row_runs(n, n_levels), n_levels);
    const auto ahead = [&](std::size_t j, std::uint32_t c) {
      detail::fetch_for_write(&slots.at(j, c));
    };
    detail::for_rows(design, slots.runs(), ahead,
                     [&](std::size_t j, std::size_t i, std::uint32_t c) {
                       const double wi = w ? read_(w[i]) : 1.0;
                       if (wi > 0.0) {
                         detail::LevelSlot& s = slots.at(j, c);
                         s.wy.add(wi * down(y[i]));
                         s.w.add(wi);
                       }
                     });
    // x, the weight sums, and h = Aᵀb − AᵀA x = Σw y − Σw · x per level,
    // from the sums in two words: the normal residual at x to about ε² of
    // its terms.
    std::vector<double> x(n_levels), sums(n_levels), h(n_levels);
    for (std::uint32_t c = 0; c < n_levels; ++c) h[c] = slots.wy(c).value();
    const double norm_atb = norm2(h);
    const double reported_atb = shift_.empty() ? norm_atb : at_common_scale(h);
    const bool zero = !(norm_atb > 0.0);
    const bool limit = options.maxiter == 0 && !zero;
    pool::for_vector(n_levels, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t k = lo; k < hi; ++k) {
        const auto c = static_cast<std::uint32_t>(k);
        const TwoWordSum wy = slots.wy(c), ws = slots.w(c);
        sums[c] = ws.value();
        x[c] = sums[c] > 0.0 && !limit ? wy.value() / sums[c] : 0.0;
        TwoWordSum r = wy;
        const TwoWordSum p = two_product(x[c], ws.hi);
        r.add(-p.hi);
        r.add(-p.lo);
        r.add(-(x[c] * ws.lo));
        h[c] = r.value();
      }
    });
    slots = detail::LevelSlots(0, 0);

    // At x, on the pool: the demeaned response and Σ w r².
    SolveResult result;
    result.time_solve = seconds_since(t1);
    result.demeaned.resize(n);
    double* d = result.demeaned.data();
    const detail::RowTotals rows = detail::demean(design, [&](std::size_t i, std::uint32_t c,
                                                              detail::RowTotals& out) {
      const double wi = w ? read_(w[i]) : 1.0;
      if (wi > 0.0) {
        const double r = down(y[i]) - x[c];
        d[i] = up(r);
        out.squares = out.squares + wi * r * r;
      } else {
        d[i] = y[i] - up(x[c]);
      }
      out.overflow = out.overflow | !(std::abs(d[i]) <= std::numeric_limits<double>::max());
    });
    const bool overflow = rows.overflow;
    const double sum_r2 = rows.squares;

    // The quantities the verdict reads.
    TrueResidual t;
    t.norm_h = norm2(h);
    double atr2 = 0.0, ax2 = 0.0, xh = 0.0, largest = 0.0;
    double smallest = std::numeric_limits<double>::infinity();
    for (std::uint32_t c = 0; c < n_levels; ++c) {
      if (!(sums[c] > 0.0)) continue;
      atr2 = atr2 + h[c] * h[c] / sums[c];
      ax2 = ax2 + sums[c] * x[c] * x[c];
      xh = xh + x[c] * h[c];
      largest = std::max(largest, sums[c]);
      smallest = std::min(smallest, sums[c]);
    }
    t.norm_r = std::sqrt(sum_r2);
    t.norm_atr = std::sqrt(atr2);
    // ‖b‖² = ‖r‖² + ‖A x‖² + 2 xᵀh (b = r + A x): no term cancels the others.
    const double norm_b = std::sqrt(std::max(0.0, sum_r2 + ax2 + 2.0 * xh));
    // ‖Ã‖ = 1 and ‖M½‖ = 1/√min Σw where a level has weight; ‖A‖ = √max Σw.
    const bool any = largest > 0.0;
    const SolveScale scale{norm_b, norm_atb, any ? 1.0 : 0.0,
                           any ? 1.0 / std::sqrt(smallest) : 1.0, std::sqrt(largest), norm2(x)};
    // Past the tolerance test, the rounding floor of level means: x_l within
    // half a unit of the exact mean leaves h_l at up to ε Σw |x_l| / 2, so
    // ‖Ãᵀr‖ at up to ε ‖A x‖ / 2, and the sums add ε² of their terms (with
    // ‖r‖, the floor the design's products would leave).
    constexpr double eps = std::numeric_limits<double>::epsilon();
    const bool met = tolerance_met(t, scale, options.tol) ||
                     t.norm_atr <= kFloorSlack * eps * (std::sqrt(ax2) + t.norm_r);
    result.residual =
        reported_residual(shift_.empty() ? t.norm_h : at_common_scale(h), reported_atb);
    scale_by_power_of_two(x, e);
    result.converged = met && !overflow && std::isfinite(result.residual) && all_finite(x);
    result.x = std::move(x);
    result.iterations = zero || limit ? 0 : 1;
    result.at_limit = limit;
    return result;
  }

 private:
  // ‖v‖ over the levels, each entry taken to the scale of the heaviest
  // level, as the user's weights weigh it.
  double at_common_scale(std::span<const double> v) const {
    return norm2_of(v.size(), [&](std::size_t c) { return std::ldexp(v[c], shift_[c]); });
  }

  // Where weights are scaled level by level: log2 of a level's scale over
  // the heaviest level's (≤ 0); empty where they are read as one, times:
  PowerOfTwo read_{0};
  std::vector<int> shift_;
};

}  // namespace quorin::solver
