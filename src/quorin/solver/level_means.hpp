// One fixed effect in closed form. With one factor DᵀWD is diagonal, so the
// least-squares coefficients are the weighted level means
// x_l = Σ_{i∈l} w_i y_i / Σ_{i∈l} w_i (0 for a level of no weight), which
// the additive configuration's solves take at once.
//
// Each level is solved at its own scale: the solver divides the weights of a
// level by the power of four that brings its heaviest row into [1, 4), which
// leaves its mean as it is. A level of positive weight is then never lost,
// however light beside the others, and its sum never leaves the range of a
// double. The sums are carried in two words (the rounded sum and the error
// of every addition), over runs of rows fixed by the sizes alone and joined
// in run order: a mean is the same at every thread count, and within a unit
// or so of the exact one over millions of rows.
//
// The answer is measured as any other: the demeaned response, the normal
// residual h = DᵀW (y − D x) of every level and ‖r‖ come from one pass at x,
// and `converged` is the tolerance test in true values (verdict.hpp) with
// ‖Ã‖ = 1 and ‖M½‖ = max 1/√Σw exactly, M being the exact inverse of DᵀWD,
// or, for a tolerance below what double precision reaches, ‖Ãᵀr‖ within
// the rounding that level means carry.
// The reported residual weighs the levels as the user's weights do.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "common/number_format.hpp"
#include "common/pool.hpp"
#include "quorin/domain.hpp"
#include "quorin/observation.hpp"
#include "quorin/operator/design.hpp"
#include "quorin/solver/measure.hpp"
#include "quorin/solver/options.hpp"
#include "quorin/solver/power_of_two.hpp"
#include "quorin/solver/result.hpp"
#include "quorin/solver/timing.hpp"
#include "quorin/solver/verdict.hpp"
#include "quorin/solver/weights.hpp"
#include "schwarz_precond/error.hpp"

namespace quorin::solver {

/// A sum in two words: the rounded sum and the accumulated error of its
/// additions (Knuth's two-sum), exact to about ε² of Σ|v| before the last
/// rounding. Its values never overflow here: every addend is at most 16.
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

namespace detail {

/// The runs of rows of a pass over one factor: one up to the serial limit of
/// the design's products, else one per 8 levels' worth of rows (at least
/// 2^16 rows each), at most 64. Fixed by the sizes alone, so that every
/// thread count adds the same numbers in the same order; a run's
/// accumulators (16 bytes a level) then hold at most 2 bytes a row.
inline std::size_t row_runs(std::size_t n_obs, std::size_t n_levels) {
  if (n_obs <= operators::design::serial_max_obs) return 1;
  const std::size_t per_run = std::max<std::size_t>(8 * n_levels, std::size_t{1} << 16);
  return std::clamp<std::size_t>(n_obs / per_run, 1, 64);
}

/// Calls run(r0, r1, code_of, level) for each run of rows [r0, r1), in
/// parallel, with level(i) the checked code of row i: a code the caller's
/// array holds beyond the factor's levels (it may change under a one-shot
/// solve) ends the run and, once every run is done, the pass with a fatal
/// error; it is never used as an index. run returns false to stop early.
template <ObservationStore S, class Run>
void for_row_runs(const Design<S>& design, std::size_t runs, Run&& run) {
  const std::size_t n = design.n_obs;
  const std::size_t n_levels = design.factors[0].n_levels;
  const auto column = design.store.factor_column(0);
  operators::design::detail::CodeFault fault;
  operators::design::detail::with_codes(design.store, column, 0, [&](auto code_of) {
    const auto one = [&](std::size_t j) {
      const std::size_t r0 = n / runs * j + std::min(j, n % runs);
      const std::size_t r1 = r0 + n / runs + (j < n % runs ? 1 : 0);
      for (std::size_t i = r0; i < r1; ++i) {
        const std::uint32_t c = code_of(i);
        if (c >= n_levels) [[unlikely]] {
          fault.record(c, 0, n_levels);
          return;
        }
        if (!run(j, i, c)) return;
      }
    };
    if (runs == 1)
      one(0);
    else
      pool::for_each_index(runs, one);
  });
  fault.raise_if_recorded();
}

/// Per-level two-word sums of one pass, a block of levels for each run,
/// and a scalar total per run.
class LevelSums {
 public:
  LevelSums(std::size_t runs, std::size_t n_levels)
      : n_levels_(n_levels), levels_(runs * n_levels), totals_(runs) {}

  TwoWordSum& level(std::size_t run, std::uint32_t c) noexcept {
    return levels_[run * n_levels_ + c];
  }
  TwoWordSum& total(std::size_t run) noexcept { return totals_[run]; }

  /// Every level's sum over the runs, joined in run order, into out.
  void levels(std::span<double> out) const {
    const std::size_t runs = totals_.size();
    for (std::size_t c = 0; c < n_levels_; ++c) {
      TwoWordSum s = levels_[c];
      for (std::size_t j = 1; j < runs; ++j) s.add(levels_[j * n_levels_ + c]);
      out[c] = s.value();
    }
  }
  double total() const noexcept {
    TwoWordSum s;
    for (const TwoWordSum& t : totals_) s.add(t);
    return s.value();
  }

 private:
  std::size_t n_levels_;
  std::vector<TwoWordSum> levels_;
  std::vector<TwoWordSum> totals_;
};

// The largest finite |y_i| over the rows of positive weight, and the first
// row whose y is not finite (n where there is none).
struct ResponseScan {
  double largest = 0.0;
  std::size_t first_bad;
};

inline ResponseScan scan_response(std::span<const double> y,
                                  std::optional<std::span<const double>> w) {
  const std::size_t n = y.size();
  return pool::fold_vector<ResponseScan>(
      n, [n] { return ResponseScan{0.0, n}; },
      [&](ResponseScan& out, std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
          const double m = std::abs(y[i]);
          if (!(m <= 1.7976931348623157e308)) {
            out.first_bad = std::min(out.first_bad, i);
            continue;
          }
          if ((!w || (*w)[i] > 0.0) && m > out.largest) out.largest = m;
        }
      },
      [](ResponseScan l, ResponseScan r) {
        return ResponseScan{std::max(l.largest, r.largest), std::min(l.first_bad, r.first_bad)};
      });
}

}  // namespace detail

/// What a solver of one factor keeps to take the level means: every level's
/// weight sum at its own scale and, with weights, by how much that scale
/// lies below the heaviest level's.
class LevelMeans {
 public:
  /// Scales the accepted weights (the solver's own copy) level by level so
  /// that every level's heaviest row lies in [1, 4), and sums them. A row
  /// further than 2^1076 below its level's heaviest counts as 0 there.
  /// Without weights every row weighs 1.
  template <ObservationStore S>
  static LevelMeans build(const Design<S>& design, std::optional<std::span<double>> weights) {
    const std::size_t n_levels = design.factors[0].n_levels;
    const std::size_t runs = detail::row_runs(design.n_obs, n_levels);
    LevelMeans m;
    m.sums_.resize(n_levels);
    if (weights) {
      // Every level's heaviest weight, then its power of four 4^k, applied
      // as two factors 2^-k, each a double.
      std::vector<double> half(runs * n_levels, 0.0);
      const double* w = weights->data();
      detail::for_row_runs(design, runs, [&](std::size_t j, std::size_t i, std::uint32_t c) {
        double& h = half[j * n_levels + c];
        h = w[i] > h ? w[i] : h;
        return true;
      });
      for (std::size_t c = 0; c < n_levels; ++c)
        for (std::size_t j = 1; j < runs; ++j) half[c] = std::max(half[c], half[j * n_levels + c]);
      half.resize(n_levels);
      m.shift_.assign(n_levels, 0);
      int top = std::numeric_limits<int>::min();
      for (std::size_t c = 0; c < n_levels; ++c) {
        const int k = half[c] > 0.0 ? order_one_exponent(std::ilogb(half[c])) : 0;
        if (half[c] > 0.0) top = std::max(top, 2 * k);
        m.shift_[c] = 2 * k;
        half[c] = std::ldexp(1.0, -k);
      }
      for (int& s : m.shift_) s = top == std::numeric_limits<int>::min() ? 0 : s - top;
      detail::LevelSums sums(runs, n_levels);
      double* wm = weights->data();
      detail::for_row_runs(design, runs, [&](std::size_t j, std::size_t i, std::uint32_t c) {
        wm[i] = wm[i] * half[c] * half[c];
        sums.level(j, c).add(wm[i]);
        return true;
      });
      sums.levels(m.sums_);
    } else {
      detail::LevelSums sums(runs, n_levels);
      detail::for_row_runs(design, runs, [&](std::size_t j, std::size_t, std::uint32_t c) {
        sums.level(j, c).add(1.0);
        return true;
      });
      sums.levels(m.sums_);
    }
    double largest = 0.0, smallest = std::numeric_limits<double>::infinity();
    for (const double s : m.sums_) {
      if (!(s > 0.0)) continue;
      largest = std::max(largest, s);
      smallest = std::min(smallest, s);
    }
    m.norm_a_bound_ = std::sqrt(largest);
    m.norm_l_ = largest > 0.0 ? 1.0 / std::sqrt(smallest) : 1.0;
    m.norm_a_ = largest > 0.0 ? 1.0 : 0.0;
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
    const std::size_t runs = detail::row_runs(n, n_levels);
    const double* w = weights ? weights->data() : nullptr;

    // The checks of the iteration's entry, in its order: the tolerance, then
    // the first entry of b = √w ⊙ y that is not finite.
    if (!(std::isfinite(options.tol) && options.tol >= 0.0)) {
      return std::unexpected(SolveError::invalid_input(
          "lsmr", common::fill("tolerance must be finite and nonnegative, got {}",
                               common::format_number(options.tol))));
    }
    const detail::ResponseScan scan = detail::scan_response(y, weights);
    if (scan.first_bad < n) {
      const std::size_t i = scan.first_bad;
      const double b = w ? y[i] * std::sqrt(w[i]) : y[i];
      return std::unexpected(SolveError::invalid_input(
          "lsmr", common::fill("rhs entry {} must be finite, got {}", common::format_number(i),
                               common::format_number(b))));
    }
    // ys = y·2^-e, the largest |y_i| of the rows of positive weight in [1, 2).
    const int e = scan.largest == 0.0 ? 0 : std::ilogb(scan.largest);
    const PowerOfTwo down(-e), up(e);

    // Σ w ys per level (Aᵀb, then x in its place) and Σ w ys² (‖b‖²).
    std::vector<double> x(n_levels);
    double sum_b2;
    {
      detail::LevelSums wy(runs, n_levels);
      detail::for_row_runs(design, runs, [&](std::size_t j, std::size_t i, std::uint32_t c) {
        const double wi = w ? w[i] : 1.0;
        if (wi > 0.0) {
          const double v = wi * down(y[i]);
          wy.level(j, c).add(v);
          wy.total(j).add(v * down(y[i]));
        }
        return true;
      });
      wy.levels(x);
      sum_b2 = wy.total();
    }
    const double norm_atb = norm2(x), reported_atb = at_common_scale(x);
    const bool zero = !(sum_b2 > 0.0);
    const bool limit = options.maxiter == 0 && !zero;
    for (std::size_t c = 0; c < n_levels; ++c)
      x[c] = sums_[c] > 0.0 && !limit ? x[c] / sums_[c] : 0.0;

    // At x: the demeaned response, h per level and ‖r‖².
    SolveResult result;
    result.time_solve = seconds_since(t1);
    result.demeaned.resize(n);
    double* d = result.demeaned.data();
    std::vector<double> hl(n_levels);
    double sum_r2;
    {
      detail::LevelSums h(runs, n_levels);
      detail::for_row_runs(design, runs, [&](std::size_t j, std::size_t i, std::uint32_t c) {
        const double wi = w ? w[i] : 1.0;
        if (wi > 0.0) {
          const double r = down(y[i]) - x[c];
          d[i] = up(r);
          h.level(j, c).add(wi * r);
          h.total(j).add(wi * r * r);
        } else {
          d[i] = y[i] - up(x[c]);
        }
        return true;
      });
      h.levels(hl);
      sum_r2 = h.total();
    }

    TrueResidual t;
    t.norm_r = std::sqrt(sum_r2);
    t.norm_h = norm2(hl);
    double atr2 = 0.0;
    for (std::size_t c = 0; c < n_levels; ++c)
      if (sums_[c] > 0.0) atr2 = atr2 + hl[c] * hl[c] / sums_[c];
    t.norm_atr = std::sqrt(atr2);
    const SolveScale s{std::sqrt(sum_b2), norm_atb, norm_a_, norm_l_, norm_a_bound_, norm2(x)};
    result.residual = reported_residual(at_common_scale(hl), reported_atb);
    const bool met = tolerance_met(t, s, options.tol) || at_rounding_floor(t, x);
    scale_by_power_of_two(x, e);
    result.converged = met && std::isfinite(result.residual) && all_finite(x) &&
                       all_finite(result.demeaned);
    result.x = std::move(x);
    result.iterations = zero || limit ? 0 : 1;
    result.at_limit = limit;
    return result;
  }

 private:
  // Whether ‖Ãᵀr‖ is within kFloorSlack of what rounding leaves at the
  // level means: x_l within half a unit of the exact mean leaves Σw(y − x_l)
  // at up to ε Σw |x_l|, and forming r_i and w_i r_i rounds by ε |w_i r_i|,
  // which (the sums being exact to ε²) makes ‖Ãᵀr‖ at most ε (‖A x‖ + ‖r‖),
  // ‖A x‖² = Σ Σw x_l².
  bool at_rounding_floor(const TrueResidual& t, std::span<const double> x) const {
    double ax2 = 0.0;
    for (std::size_t c = 0; c < x.size(); ++c) ax2 = ax2 + sums_[c] * x[c] * x[c];
    constexpr double eps = std::numeric_limits<double>::epsilon();
    return t.norm_atr <= kFloorSlack * eps * (std::sqrt(ax2) + t.norm_r);
  }

  // ‖v‖ with each level's entry taken to the scale of the heaviest level, as
  // the user's weights weigh it.
  double at_common_scale(std::span<const double> v) const {
    if (shift_.empty()) return norm2(v);
    std::vector<double> scaled(v.size());
    for (std::size_t c = 0; c < v.size(); ++c) scaled[c] = std::ldexp(v[c], shift_[c]);
    return norm2(scaled);
  }

  std::vector<double> sums_;  // Σ w per level, at the level's scale
  std::vector<int> shift_;    // with weights: log2 of a level's scale over the heaviest's (≤ 0)
  double norm_a_ = 0.0;       // ‖Ã‖: 1 with a level of positive weight
  double norm_l_ = 1.0;       // ‖M½‖ = max 1/√Σw
  double norm_a_bound_ = 0.0; // ‖A‖ = max √Σw
};

}  // namespace quorin::solver
