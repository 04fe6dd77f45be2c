// One fixed effect in closed form: with one factor DᵀWD is diagonal, and the
// coefficients are the weighted level means x_l = Σ_l w y / Σ_l w (0 for a
// level of no weight), which the additive configuration's solves take at once.
//
// Scales: a response is read as ys = y·2^-e, its largest |y| over rows of
// positive weight in [1, 2); the weights with the heaviest at 2^kWeightTop,
// so that a level 2^kSpreadExponent lighter still takes every normal ys to a
// normal product, and sums over 2^40 rows stay far from overflow; weights
// further apart level by level, each level's heaviest at 2^kWeightTop.
//
// Exactness: every product w·ys in two words (Dekker) into sums in two words
// (Knuth) over runs of rows fixed by the sizes alone, joined in run order;
// the quotient corrected once by the sums' residual. x is the exact mean to
// about an ulp plus ε² of Σ|w ys| / Σw, within the largest |ys|, the same
// bits at every thread count and from every entry point.
//
// Passes: Σw per level at construction over owned codes (else in the first
// pass of the solve); per solve, each response once for its range, the codes
// once for the sums of up to kColumnsPerPass responses (on the pool by runs
// of rows, a single run by responses, or by blocks of levels for one), and
// once for their demeaned values (by chunks of rows).
//
// Verdict: h = Σw ys − Σw·x per level gives the reported residual; an x this
// close to the exact mean is converged where x, the demeaned response and the
// residual are finite. maxiter 0 returns x = 0.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "common/memory_limit.hpp"
#include "common/pool.hpp"
#include "quorin/domain.hpp"
#include "quorin/memory_needs.hpp"
#include "quorin/observation.hpp"
#include "quorin/operator/design.hpp"
#include "quorin/solver/level_passes.hpp"
#include "quorin/solver/options.hpp"
#include "quorin/solver/response.hpp"
#include "quorin/solver/result.hpp"
#include "quorin/solver/timing.hpp"
#include "quorin/solver/two_word.hpp"
#include "quorin/solver/verdict.hpp"
#include "quorin/solver/weights.hpp"
#include "schwarz_precond/error.hpp"
#include "schwarz_precond/lsmr.hpp"

namespace quorin::solver {

/// What a solver of one factor keeps to take the level means: the weights'
/// scale, with weights scaled level by level each level's scale against the
/// heaviest level's, and Σw per level where its codes are its own.
class LevelMeans {
 public:
  /// The binary exponent of the heaviest weight as read.
  static constexpr int kWeightTop = 950;
  /// Weights further apart than this power of two are scaled level by level.
  static constexpr int kSpreadExponent = 950;
  /// Responses a pass over the codes takes at most.
  static constexpr std::size_t kColumnsPerPass = 16;

  /// Checks the weights (length, then values, as check_weights), then that
  /// the design's solves fit in memory, and prepares the solver's own copy
  /// of the weights (scaled in place where they are read level by level).
  /// With keep_sums, takes Σw per level.
  template <ObservationStore S>
  static std::expected<LevelMeans, BuildError> create(const Design<S>& design,
                                                      std::optional<std::span<double>> weights,
                                                      bool keep_sums) {
    LevelMeans m;
    WeightRange range;
    if (weights) {
      auto checked = check_weights(*weights, design.n_obs);
      if (!checked) return std::unexpected(std::move(checked.error()));
      range = *checked;
    }
    // Reckoned as a Diagonal solve, which holds more (schwarz::preconditioning).
    memory::ensure_room(design, memory::Preconditioning::Diagonal);
    if (weights) {
      m.zero_ = range.zero;
      if (range.heaviest > 0.0) {
        const int top = std::ilogb(range.heaviest);
        if (top - std::ilogb(range.lightest) <= kSpreadExponent) {
          // 2^(kWeightTop - top) as two doubles: the first at most 2^1023.
          const int k = kWeightTop - top, first = std::min(k, 1023);
          m.read_ = {std::ldexp(1.0, first), std::ldexp(1.0, k - first)};
        } else
          m.scale_levels(design, *weights, top);
      }
    }
    if (keep_sums) {
      const std::optional<std::span<const double>> w(weights);
      detail::LevelSlots<TwoWordSum> slots = m.sums(design, w, {}, true);
      m.weight_sums_ = joined(slots, 0);
    }
    return m;
  }

  /// The level means of every column (each of n_obs values, checked by the
  /// caller) under the weights create() prepared, with the demeaned
  /// responses and the reported residuals measured at them.
  template <ObservationStore S>
  std::expected<BatchSolveResult, SolveError> solve(
      const Design<S>& design, std::optional<std::span<const double>> weights,
      std::span<const std::span<const double>> columns, const LsmrOptions& options) const {
    const std::size_t n = design.n_obs, n_levels = design.factors[0].n_levels;
    const std::size_t k = columns.size();
    BatchSolveResult out;
    out.n_dofs = n_levels;
    out.n_obs = n;
    if (k == 0) return out;
    // The checks of the iteration's entry, in its order: the tolerance, then
    // the first entry of b = √w ⊙ y that is not finite.
    if (!(std::isfinite(options.tol) && options.tol >= 0.0))
      return std::unexpected(schwarz_precond::lsmr::tolerance_error(options.tol));
    const double* w = weights ? weights->data() : nullptr;
    std::vector<Column> cols(k);
    for (std::size_t j = 0; j < k; ++j) {
      const Clock::time_point t = Clock::now();
      // Where every weight is positive, the range need not read them.
      const ResponseRange r = response_range(columns[j], zero_ ? w : nullptr);
      if (r.first_bad < n) {
        const std::size_t i = r.first_bad;
        const double y = columns[j][i];
        return std::unexpected(
            schwarz_precond::lsmr::nonfinite_rhs_error(i, w ? y * std::sqrt(w[i]) : y));
      }
      // e at least -1023, so that 2^-e and 2^e are doubles.
      const int e = r.largest == 0.0 ? 0 : std::max(std::ilogb(r.largest), -1023);
      cols[j] = Column{columns[j], std::ldexp(1.0, -e), std::ldexp(1.0, e),
                       std::ldexp(r.largest, -e), seconds_since(t),
                       r.unweighted || r.largest >= 0x1p1022};
    }

    const std::size_t per_pass = columns_per_pass(design, k);
    out.x.resize(n_levels * k);
    out.demeaned.resize(n * k);
    out.converged.resize(k);
    out.iterations.resize(k);
    out.residual.resize(k);
    out.time_solve.resize(k);
    out.warning.resize(k);
    out.at_limit.resize(k);
    std::vector<TwoWordSum> taken;  // Σw, where the first pass takes it
    for (std::size_t j0 = 0; j0 < k; j0 += per_pass) {
      const Clock::time_point t = Clock::now();
      const std::size_t g = std::min(per_pass, k - j0);
      const std::span<const Column> group(cols.data() + j0, g);
      const bool take = weight_sums_.empty() && j0 == 0;
      detail::LevelSlots<TwoWordSum> slots = sums(design, weights, group, take);
      if (take) taken = joined(slots, g);
      const std::span<const TwoWordSum> held(weight_sums_.empty() ? taken : weight_sums_);
      std::vector<double> level_major(g > 1 ? n_levels * g : 0);
      double* xt = g > 1 ? level_major.data() : out.x.data() + j0 * n_levels;
      const std::vector<Norm> norms =
          means(group, slots, held, weights.has_value(), options.maxiter == 0,
                out.x.data() + j0 * n_levels, xt);
      slots = detail::LevelSlots<TwoWordSum>(0, 0, 0);
      const std::uint64_t overflow = demean(design, group, xt, out.demeaned.data() + j0 * n);
      const double share = seconds_since(t) / static_cast<double>(g);
      for (std::size_t q = 0; q < g; ++q) {
        const std::size_t j = j0 + q;
        const bool zero = !norms[q].nonzero, limit = options.maxiter == 0 && !zero;
        out.residual[j] = reported_residual(std::sqrt(norms[q].h2), std::sqrt(norms[q].b2));
        out.converged[j] = !limit && ((overflow >> q) & 1) == 0 && std::isfinite(out.residual[j]);
        out.iterations[j] = zero || limit ? 0 : 1;
        out.at_limit[j] = limit;
        out.time_solve[j] = cols[j].time + share;
      }
    }
    return out;
  }

 private:
  // A response of a solve: ys = y·2^-e, its largest |ys| (in [1, 2), or 0)
  // and the time its range took.
  struct Column {
    std::span<const double> y;
    double down = 1.0;     // 2^-e
    double up = 1.0;       // 2^e
    double largest = 0.0;  // the largest |ys|
    double time = 0.0;
    bool watch = false;    // some y may overflow when demeaned
  };

  // Per response: Σ h² and Σ (Σw ys)² over levels, at the scale of weights
  // of order one, and whether some level's Σw ys is not 0.
  struct Norm {
    double h2 = 0.0, b2 = 0.0;
    bool nonzero = false;
  };

  static void add(TwoWordSum& a, const TwoWordSum& b) noexcept { a.add(b); }

  // Value k of every level, joined over the runs.
  static std::vector<TwoWordSum> joined(const detail::LevelSlots<TwoWordSum>& slots, std::size_t k) {
    std::vector<TwoWordSum> v(slots.levels());
    pool::for_vector(v.size(), [&](std::size_t lo, std::size_t hi) {
      for (std::size_t c = lo; c < hi; ++c) v[c] = slots.joined(static_cast<std::uint32_t>(c), k, add);
    });
    return v;
  }

  // Scales every row's weight in place by the power of two that brings its
  // level's heaviest to 2^kWeightTop, and keeps each level's scale against
  // the heaviest level's (of exponent top). A row more than 2^2024 below
  // its level's heaviest counts as 0.
  template <ObservationStore S>
  void scale_levels(const Design<S>& design, std::span<double> weights, int top) {
    const std::size_t n_levels = design.factors[0].n_levels;
    const std::size_t runs = detail::row_runs(design.n_obs, n_levels);
    detail::LevelSlots<double> heaviest(runs, n_levels, 1);
    double* w = weights.data();
    detail::for_rows(
        design, runs, [&](std::size_t j, std::uint32_t c) { detail::fetch(heaviest.at(j, c)); },
        [&](std::size_t j, std::size_t i, std::uint32_t c) {
          double& h = *heaviest.at(j, c);
          h = w[i] > h ? w[i] : h;
        });
    std::vector<int> by(n_levels);
    shift_.assign(n_levels, 0);
    for (std::size_t c = 0; c < n_levels; ++c) {
      const double h =
          heaviest.joined(static_cast<std::uint32_t>(c), 0, [](double& a, double b) {
            a = std::max(a, b);
          });
      by[c] = h > 0.0 ? kWeightTop - std::ilogb(h) : 0;
      shift_[c] = h > 0.0 ? std::ilogb(h) - top : 0;
    }
    detail::for_row_chunks(design, [](std::uint32_t) {}, [&](std::size_t i, std::uint32_t c) {
      w[i] = std::ldexp(w[i], by[c]);
    });
  }

  // One pass over the codes: per run and level, Σ w ys of every column of
  // the group in two words, then (with take_w) Σw.
  template <ObservationStore S>
  detail::LevelSlots<TwoWordSum> sums(const Design<S>& design,
                                      std::optional<std::span<const double>> weights,
                                      std::span<const Column> group, bool take_w) const {
    const std::size_t n_levels = design.factors[0].n_levels;
    const std::size_t g = group.size(), width = g + (take_w ? 1 : 0);
    detail::LevelSlots<TwoWordSum> slots(detail::row_runs(design.n_obs, n_levels), n_levels,
                                         width);
    const double* w = weights ? weights->data() : nullptr;
    // Columns [q0, q1) of every row, and Σw with `with_w`.
    const auto pass = [&](std::size_t runs, std::size_t q0, std::size_t q1, bool with_w) {
      const std::size_t from = q0 * sizeof(TwoWordSum), bytes = (q1 - q0) * sizeof(TwoWordSum);
      const auto ahead = [&](std::size_t j, std::uint32_t c) {
        detail::fetch(reinterpret_cast<const char*>(slots.at(j, c)) + from, bytes);
      };
      if (!w) {
        detail::for_rows(design, runs, ahead, [&](std::size_t j, std::size_t i, std::uint32_t c) {
          TwoWordSum* s = slots.at(j, c);
          for (std::size_t q = q0; q < q1; ++q) s[q].add(group[q].y[i] * group[q].down);
          if (with_w) s[g].add(1.0);
        });
        return;
      }
      detail::for_rows(design, runs, ahead, [&](std::size_t j, std::size_t i, std::uint32_t c) {
        const double wi = w[i] * read_[0] * read_[1];
        if (!(wi > 0.0)) return;
        TwoWordSum* s = slots.at(j, c);
        const Split ws = split(wi);
        for (std::size_t q = q0; q < q1; ++q)
          s[q].add(two_product(ws, split(group[q].y[i] * group[q].down)));
        if (with_w) s[g].add(wi);
      });
    };
    // A single run of many rows and several columns goes on the pool by
    // columns: each part reads every row, in order, for its own columns.
    const bool single = slots.runs() == 1 && design.n_obs > operators::design::serial_max_obs;
    const std::size_t parts = single ? std::min(pool::thread_count(), g) : 1;
    if (parts < 2) {
      pass(slots.runs(), 0, g, take_w);
    } else {
      pool::for_each_index(parts, [&](std::size_t p) {
        pass(0, g * p / parts, g * (p + 1) / parts, take_w && p == 0);
      });
    }
    return slots;
  }

  // Every level's mean for every column of the group, from Σw ys (slots) and
  // Σw (held): x at the response's scale into x (column after column) and
  // xt (level after level), and the group's norms, over fixed chunks of
  // levels on the pool joined in chunk order.
  std::vector<Norm> means(std::span<const Column> group, detail::LevelSlots<TwoWordSum>& slots,
                          std::span<const TwoWordSum> held, bool weighted, bool limit,
                          double* x, double* xt) const {
    const std::size_t g = group.size(), n_levels = held.size();
    const std::size_t chunk_len = n_levels < pool::vector_parallel_min ? n_levels : pool::vector_chunk;
    std::vector<Norm> parts(((n_levels + chunk_len - 1) / chunk_len) * g);
    const int to_norm = weighted ? -kWeightTop : 0;  // weights of order one
    const double common = std::ldexp(1.0, to_norm);
    pool::for_vector(n_levels, [&](std::size_t lo, std::size_t hi) {
      Norm* part = &parts[lo / chunk_len * g];
      for (std::size_t c = lo; c < hi; ++c) {
        const TwoWordSum ws = held[c];
        const double sw = ws.value(), inv = 1.0 / sw;
        const Split whi = split(ws.hi);
        const double scale = shift_.empty() ? common : std::ldexp(1.0, shift_[c] + to_norm);
        for (std::size_t q = 0; q < g; ++q) {
          const TwoWordSum wy = slots.joined(static_cast<std::uint32_t>(c), q, add).normalized();
          double m = 0.0, h = wy.hi;
          if (sw > 0.0 && !limit) {
            // The quotient corrected once by N − m·W in two words; the
            // residual at the mean from that one, to about ε of its size.
            const double m0 = wy.hi * inv;
            TwoWordSum r = wy;
            const TwoWordSum p = two_product(split(m0), whi);
            r.add(-p.hi);
            r.add(-p.lo);
            r.add(-(m0 * ws.lo));
            const double rm = r.value();
            m = std::clamp(m0 + rm * inv, -group[q].largest, group[q].largest);
            h = rm - (m - m0) * sw;
          }
          x[q * n_levels + c] = xt[c * g + q] = m * group[q].up;
          part[q].h2 = part[q].h2 + (h * scale) * (h * scale);
          part[q].b2 = part[q].b2 + (wy.hi * scale) * (wy.hi * scale);
          part[q].nonzero = part[q].nonzero || wy.hi != 0.0;
        }
      }
    });
    std::vector<Norm> norms(g);
    for (std::size_t k = 0; k < parts.size(); ++k) {
      Norm& n = norms[k % g];
      n = Norm{n.h2 + parts[k].h2, n.b2 + parts[k].b2, n.nonzero || parts[k].nonzero};
    }
    return norms;
  }

  // The demeaned responses of the group, y − x of the row's level, into d
  // (column after column); bit q of the result is set where column q's
  // overflowed.
  template <ObservationStore S>
  std::uint64_t demean(const Design<S>& design, std::span<const Column> group, const double* xt,
                       double* d) const {
    const std::size_t n = design.n_obs, g = group.size();
    const auto ahead = [&](std::uint32_t c) { detail::fetch(xt + c * g, g * sizeof(double)); };
    // |y − x| stays finite where no y reaches 2^1022 (x lies within the y of
    // positive weight); only a group with a larger y looks for an overflow.
    bool watch = false;
    for (const Column& col : group) watch = watch || col.watch;
    if (!watch) {
      detail::for_row_chunks(design, ahead, [&](std::size_t i, std::uint32_t c) {
        const double* xc = xt + c * g;
        for (std::size_t q = 0; q < g; ++q) d[q * n + i] = group[q].y[i] - xc[q];
      });
      return 0;
    }
    std::atomic<std::uint64_t> overflow{0};
    detail::for_row_chunks(design, ahead, [&](std::size_t i, std::uint32_t c) {
      const double* xc = xt + c * g;
      std::uint64_t bad = 0;
      for (std::size_t q = 0; q < g; ++q) {
        const double v = group[q].y[i] - xc[q];
        d[q * n + i] = v;
        bad |= std::uint64_t{!(std::abs(v) <= std::numeric_limits<double>::max())} << q;
      }
      if (bad != 0) [[unlikely]]
        overflow.fetch_or(bad, std::memory_order_relaxed);
    });
    return overflow.load();
  }

  // Columns a pass takes: kColumnsPerPass at most, fewer where their slots
  // and the batch's coefficients would not fit in what the process can
  // still get (a MemoryShortfall where one column does not).
  template <ObservationStore S>
  static std::size_t columns_per_pass(const Design<S>& design, std::size_t k) {
    const std::uint64_t n_levels = design.factors[0].n_levels;
    const std::uint64_t runs = detail::row_runs(design.n_obs, n_levels);
    // The coefficients, the slots, the level-major copy (g > 1) and Σw.
    const auto need = [&](std::uint64_t g) {
      return n_levels * (8 * k + 16 * runs * (g + 1) + (g > 1 ? 8 * g : 0) + 16);
    };
    std::size_t g = std::min(k, kColumnsPerPass);
    const auto room = need(g) < memory::kUncheckedBytes ? std::nullopt : common::allocatable_bytes();
    while (room && g > 1 && need(g) > *room) g = g / 2;
    if (room && need(g) > *room) {
      memory::CodeRange range = memory::code_range(design, memory::Preconditioning::Diagonal);
      range.bytes = memory::SolveBytes{need(g), need(g)};
      range.allocatable = room;
      throw memory::MemoryShortfall(range);
    }
    return g;
  }

  std::array<double, 2> read_{1.0, 1.0};  // weights scaled as one are read times both
  bool zero_ = false;  // some weight is 0
  // Where weights are scaled level by level: log2 of a level's scale over
  // the heaviest level's (≤ 0); empty where they are read as one.
  std::vector<int> shift_;
  std::vector<TwoWordSum> weight_sums_;  // Σw per level, where kept
};

}  // namespace quorin::solver
