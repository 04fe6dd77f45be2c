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
// Exactness: every product w·ys in two words (its error by a fused
// multiply-add where the processor has one, else by Dekker's product) into
// sums in two words (Knuth) over runs of rows fixed by the sizes alone,
// joined in run order. The quotient is taken at the response's scale and
// corrected once by the sums' residual; where the sum, the quotient or the
// mean come near underflow at that scale, it is taken with both sums'
// exponents out, corrected once, and its power of two applied once. x is
// the exact mean of the products to about an ulp plus ε² of Σ|w ys| / Σw,
// within the largest |y| (a subnormal mean rounded once), the same bits at
// every thread count and from every entry point and pass. The products are
// exact while they stay normal doubles; a y more than 2^1022 below the
// largest |y|, or a row so light against the heaviest weight it is scaled
// with that w·ys falls below 2^-1022, is rounded to the subnormal grid, and
// a mean that rests on such rows loses digits with them.
//
// Passes: Σw per level at construction over owned codes. Per solve, each
// response once for its range; then (plan) for one response, and where the
// runs of rows keep the pool busy and a group's sums fit a core's cache, by
// groups of up to kColumnsPerPass responses, each pass shared out on the
// pool: the codes once for the group's sums (by runs of rows, a single run
// by responses, or by blocks of levels for one; Σw with the first group
// where it is not kept), and once for its demeaned values (by chunks of
// rows). Elsewhere a group a task, the tasks spread over the pool: its sums
// on the task's thread, its means and demeaned values on the pool (Σw by a
// pass of its own first where it is not kept).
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
#include <new>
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
#include "quorin/solver/power_of_two.hpp"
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
    if (keep_sums) m.weight_sums_ = m.sums_of_weights(design, weights);
    return m;
  }

  /// How a batch goes: by groups of up to per_pass responses, each group's
  /// passes shared out on the pool (by runs of rows, by responses or by
  /// blocks of levels); or, with by_task, groups of up to per_pass
  /// responses a task, each task's passes (sums, means, demeaned values) on
  /// its own thread, the tasks spread over the pool. bytes: what the call
  /// then holds.
  struct Plan {
    bool by_task = false;
    std::size_t per_pass = 1;
    memory::BatchBytes bytes{};
  };

  /// A run's sums (16 bytes a level and response) up to this size stay in a
  /// core's cache. Measured over 3M rows by 1k to 500k levels and 4 to 16
  /// responses at 1 and 4 threads: a pass whose sums fit took up to 40% less
  /// than one whose sums did not; where even one response's sums do not
  /// fit, one pass of many responses cost least on one thread, and one
  /// response a task on several.
  static constexpr std::uint64_t kCacheBytes = std::uint64_t{1} << 20;

  /// The plan of a batch of k responses over n_obs rows and n_levels
  /// levels on a pool of `threads`. Groups on the pool for one response, on
  /// one thread, and where the runs keep the pool busy and a full group's
  /// sums (Σw with them) fit kCacheBytes: as many responses a group as fit
  /// (as many as a pass takes where even one does not). Else groups a task,
  /// as many responses as fit kCacheBytes and leave every thread a task (one
  /// where even one does not fit), and no more than hold more at once than
  /// groups on the pool would. Where the whole does not fit in
  /// `allocatable`, groups of fewer responses, and last one response at a
  /// time on the pool. What holds: the demeaned responses, the coefficients,
  /// Σw where it is not kept (sums_kept false), and the sums and level-major
  /// copies of the groups that run at once. Where nothing fits, the smallest
  /// need, to be refused.
  static std::expected<Plan, memory::BatchBytes> plan(std::size_t n_obs, std::size_t n_levels,
                                                      std::size_t k, std::size_t threads,
                                                      bool sums_kept,
                                                      std::optional<std::uint64_t> allocatable) {
    using memory::detail::saturating_add;
    using memory::detail::saturating_mul;
    const std::uint64_t levels = n_levels;
    const std::size_t runs = detail::row_runs(n_obs, n_levels);
    const std::uint64_t run_sums = saturating_mul(16 * runs, levels);  // a sum a level, all runs
    const std::uint64_t taken = sums_kept ? 0 : 16 * levels;
    const memory::BatchBytes base{k, n_levels, n_obs, saturating_mul(8 * std::uint64_t{n_obs}, k),
                                  saturating_mul(8 * levels, k), 0, allocatable};
    // The sums and level-major copy of one group of g.
    const auto group_bytes = [&](std::size_t g) {
      return saturating_add(saturating_mul(run_sums, g), g > 1 ? saturating_mul(8 * levels, g) : 0);
    };
    const auto make = [&](bool by_task, std::size_t g) {
      Plan p{by_task, g, base};
      const std::size_t at_once = by_task ? std::min(threads, (k + g - 1) / g) : 1;
      const std::uint64_t groups = saturating_mul(group_bytes(g), at_once);
      // Σw: with the first group's sums, or by a pass of its own first.
      const std::uint64_t with_w = sums_kept ? 0 : by_task ? std::max(run_sums, groups) - groups
                                                          : run_sums;
      p.bytes.sums = saturating_add(saturating_add(groups, with_w), taken);
      return p;
    };
    const std::size_t most = std::min(k, kColumnsPerPass);
    const auto fits_cache = [&](std::size_t g) { return 16 * levels * g <= kCacheBytes; };
    std::size_t cached = most;
    while (cached > 0 && !fits_cache(cached)) --cached;
    const std::size_t even = (k + threads - 1) / threads;  // every thread a task
    bool on_pool = k == 1 || threads == 1 || (runs >= threads && fits_cache(most + 1));
    std::size_t first = on_pool ? (fits_cache(most + 1) || cached == 0 ? most : cached)
                                : (cached > 0 ? std::min(cached, even) : 1);
    // Groups a task hold no more at once than groups on the pool would.
    const auto more = [&](std::size_t g) {
      return make(true, g).bytes.sums > make(false, most).bytes.sums;
    };
    while (!on_pool && first > 1 && more(first)) --first;
    if (!on_pool && more(first)) {
      on_pool = true;
      first = most;
    }
    std::vector<Plan> plans;
    for (std::size_t g = first; g >= 1; g /= 2) plans.push_back(make(!on_pool, g));
    // Tasks hold sums a thread; one response at a time on the pool, the
    // least any plan holds, is the last resort.
    if (!on_pool) plans.push_back(make(false, 1));
    const Plan* least = &plans.front();
    for (const Plan& p : plans) {
      if (!allocatable || p.bytes.total() <= *allocatable) return p;
      if (p.bytes.total() < least->bytes.total()) least = &p;
    }
    return std::unexpected(least->bytes);
  }

  /// The level means of every column (each of n_obs values, checked by the
  /// caller) under the weights create() prepared, with the demeaned
  /// responses and the reported residuals measured at them. Throws
  /// memory::BatchShortfall where the batch does not fit.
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
      cols[j] = Column{columns[j], std::ldexp(1.0, -e), std::ldexp(1.0, e), e, r.largest,
                       seconds_since(t), r.zero_weight_y || r.largest >= 0x1p1022};
    }

    // Planned against what the process can still get where the plan holds
    // enough for the look-up to cost little beside the work. A plan that
    // runs out of memory all the same gives way to the next that holds less,
    // down to the least; should that run out too, the batch is refused.
    const std::size_t threads = pool::thread_count();
    const bool kept = !weight_sums_.empty();
    auto chosen = plan(n, n_levels, k, threads, kept, std::nullopt);
    if (chosen->bytes.total() >= memory::kBatchUncheckedBytes)
      chosen = plan(n, n_levels, k, threads, kept, common::allocatable_bytes());
    if (!chosen) throw memory::BatchShortfall(chosen.error());
    std::vector<Outcome> outcomes(k);
    for (;;) {
      try {
        out.x.resize(n_levels * k);
        out.demeaned.resize(n * k);
        solve_groups(design, weights, cols, options, *chosen, out, outcomes);
        break;
      } catch (const std::bad_alloc&) {
        out.x = common::Values();
        out.demeaned = common::Values();
      }
      const memory::BatchBytes ran_out = chosen->bytes;
      chosen = plan(n, n_levels, k, threads, kept, ran_out.total() - 1);
      if (!chosen) {
        memory::BatchBytes bytes = ran_out;
        const auto allocatable = common::allocatable_bytes();
        bytes.allocatable =
            allocatable && *allocatable < bytes.total() ? allocatable : std::nullopt;
        throw memory::BatchShortfall(bytes);
      }
    }

    out.converged.resize(k);
    out.iterations.resize(k);
    out.residual.resize(k);
    out.time_solve.resize(k);
    out.warning.resize(k);
    out.at_limit.resize(k);
    for (std::size_t j = 0; j < k; ++j) {
      const Outcome& o = outcomes[j];
      const bool zero = !o.norm.nonzero, limit = options.maxiter == 0 && !zero;
      out.residual[j] = reported_residual(std::sqrt(o.norm.h2), std::sqrt(o.norm.b2));
      out.converged[j] = !limit && !o.overflow && std::isfinite(out.residual[j]);
      out.iterations[j] = zero || limit ? 0 : 1;
      out.at_limit[j] = limit;
      out.time_solve[j] = cols[j].time + o.seconds;
    }
    return out;
  }

 private:
  // A response of a solve: ys = y·2^-e, its largest |y| over rows of
  // positive weight and the time its range took.
  struct Column {
    std::span<const double> y;
    double down = 1.0;     // 2^-e
    double up = 1.0;       // 2^e
    int e = 0;
    double largest = 0.0;  // the largest |y|
    double time = 0.0;
    bool watch = false;    // some y may overflow when demeaned
  };

  // Per response: Σ h² and Σ (Σw ys)² over levels, at the scale of weights
  // of order one, and whether some level's Σw ys is not 0.
  struct Norm {
    double h2 = 0.0, b2 = 0.0;
    bool nonzero = false;
  };

  // What a response's passes measured.
  struct Outcome {
    Norm norm;
    bool overflow = false;
    double seconds = 0.0;
  };

  // Σw per level, by a pass of its own.
  template <ObservationStore S>
  std::vector<TwoWordSum> sums_of_weights(const Design<S>& design,
                                          std::optional<std::span<const double>> weights) const {
    const std::size_t n_levels = design.factors[0].n_levels;
    detail::LevelSlots<TwoWordSum> slots(detail::row_runs(design.n_obs, n_levels), n_levels, 1);
    add_sums(design, weights, {}, true, true, slots);
    return joined(slots, 0);
  }

  // Value k of every level, joined over the runs.
  static std::vector<TwoWordSum> joined(const detail::LevelSlots<TwoWordSum>& slots, std::size_t k) {
    std::vector<TwoWordSum> v(slots.levels());
    pool::for_vector(v.size(), [&](std::size_t lo, std::size_t hi) {
      for (std::size_t c = lo; c < hi; ++c) v[c] = slots.joined(static_cast<std::uint32_t>(c), k);
    });
    return v;
  }

  // The passes of one group into zeroed slots: its sums (on the pool with
  // spread_sums, else on the calling thread; with `take`, Σw after them,
  // joined into *take and read as held), its means into x and xt (level
  // after level, a group of several) and its demeaned values into d, both
  // on the pool, and its outcomes.
  template <ObservationStore S>
  void solve_group(const Design<S>& design, std::optional<std::span<const double>> weights,
                   std::span<const Column> group, detail::LevelSlots<TwoWordSum>& slots,
                   std::vector<TwoWordSum>* take, std::span<const TwoWordSum> held, bool limit,
                   bool spread_sums, double* x, double* xt, double* d, Clock::time_point start,
                   std::span<Outcome> outcomes) const {
    add_sums(design, weights, group, take != nullptr, spread_sums, slots);
    if (take) {
      *take = joined(slots, group.size());
      held = *take;
    }
    const std::vector<Norm> norms =
        means(group, slots, held, weights.has_value(), limit, x, xt);
    // Slots of a group on the pool go before its demeaned values are first
    // written; a task's are its thread's for the next group.
    if (spread_sums) slots = detail::LevelSlots<TwoWordSum>(0, 0, 0);
    const std::uint64_t overflow = demean(design, group, xt, d);
    const double share = seconds_since(start) / static_cast<double>(group.size());
    for (std::size_t q = 0; q < group.size(); ++q)
      outcomes[q] = Outcome{norms[q], ((overflow >> q) & 1) != 0, share};
  }

  // The groups of the plan. Without by_task, groups of up to per_pass
  // responses one after another, each group's passes on the pool, Σw (where
  // it is not kept) with the first group's sums. With by_task, groups of up
  // to per_pass responses a task, the tasks spread over the pool, each
  // task's sums on its thread into that thread's slots (the runs one after
  // another), Σw by a pass of its own first.
  template <ObservationStore S>
  void solve_groups(const Design<S>& design, std::optional<std::span<const double>> weights,
                    std::span<const Column> cols, const LsmrOptions& options, const Plan& plan,
                    BatchSolveResult& out, std::span<Outcome> outcomes) const {
    const std::size_t n = design.n_obs, n_levels = design.factors[0].n_levels, k = cols.size();
    const std::size_t runs = detail::row_runs(n, n_levels), per = plan.per_pass;
    const bool limit = options.maxiter == 0;
    std::vector<TwoWordSum> taken;
    if (!plan.by_task) {
      for (std::size_t j0 = 0; j0 < k; j0 += per) {
        const Clock::time_point start = Clock::now();
        const std::size_t g = std::min(per, k - j0);
        const bool take = weight_sums_.empty() && j0 == 0;
        detail::LevelSlots<TwoWordSum> slots(runs, n_levels, g + (take ? 1 : 0));
        std::vector<double> level_major(g > 1 ? n_levels * g : 0);
        double* x = out.x.data() + j0 * n_levels;
        solve_group(design, weights, cols.subspan(j0, g), slots, take ? &taken : nullptr,
                    weight_sums_.empty() ? taken : weight_sums_, limit, true, x,
                    g > 1 ? level_major.data() : x, out.demeaned.data() + j0 * n, start,
                    outcomes.subspan(j0, g));
      }
      return;
    }
    if (weight_sums_.empty()) taken = sums_of_weights(design, weights);
    const std::span<const TwoWordSum> held(weight_sums_.empty() ? taken : weight_sums_);
    struct Scratch {
      detail::LevelSlots<TwoWordSum> sums;  // zero between tasks
      std::vector<double> level_major;
    };
    pool::PerWorker<Scratch> per_thread([&] {
      return Scratch{{runs, n_levels, per}, std::vector<double>(per > 1 ? n_levels * per : 0)};
    });
    // A task's means and demeaned values go on the pool too, so that the
    // last tasks leave no thread idle; isolated, so that a thread waiting
    // for them takes no other task that would use its slots.
    pool::for_each_index((k + per - 1) / per, [&](std::size_t t) {
      pool::isolated([&] {
        const Clock::time_point start = Clock::now();
        Scratch& scratch = per_thread.local();
        const std::size_t j0 = t * per, g = std::min(per, k - j0);
        double* x = out.x.data() + j0 * n_levels;
        solve_group(design, weights, cols.subspan(j0, g), scratch.sums, nullptr, held, limit,
                    false, x, g > 1 ? scratch.level_major.data() : x, out.demeaned.data() + j0 * n,
                    start, outcomes.subspan(j0, g));
        scratch.sums.clear();
      });
    });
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
        design, runs, true, [&](std::size_t j, std::uint32_t c) { detail::fetch(heaviest.at(j, c)); },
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

  // One pass over the codes into zeroed slots: per run and level, Σ w ys of
  // every column of the group in two words, then (with take_w) Σw. On the
  // pool, or with on_pool false on the calling thread.
  template <ObservationStore S>
  void add_sums(const Design<S>& design, std::optional<std::span<const double>> weights,
                std::span<const Column> group, bool take_w, bool on_pool,
                detail::LevelSlots<TwoWordSum>& slots) const {
    const std::size_t g = group.size();
    const double* w = weights ? weights->data() : nullptr;
    const bool fused = has_fused_multiply_add();
    // Columns [q0, q1) of every row, and Σw with `with_w`.
    const auto pass = [&](std::size_t runs, bool spread, std::size_t q0, std::size_t q1,
                          bool with_w) {
      const std::size_t from = q0 * sizeof(TwoWordSum), bytes = (q1 - q0) * sizeof(TwoWordSum);
      const auto ahead = [&](std::size_t j, std::uint32_t c) {
        detail::fetch(reinterpret_cast<const char*>(slots.at(j, c)) + from, bytes);
      };
      if (!w) {
        detail::for_rows(design, runs, spread, ahead,
                         [&](std::size_t j, std::size_t i, std::uint32_t c) {
                           TwoWordSum* s = slots.at(j, c);
                           for (std::size_t q = q0; q < q1; ++q)
                             s[q].add(group[q].y[i] * group[q].down);
                           if (with_w) s[g].add(1.0);
                         });
        return;
      }
      const auto weighted = [&]<bool Fused>() {
        detail::for_rows(design, runs, spread, ahead,
                         [&](std::size_t j, std::size_t i, std::uint32_t c) {
                           const double wi = w[i] * read_[0] * read_[1];
                           if (!(wi > 0.0)) return;
                           TwoWordSum* s = slots.at(j, c);
                           if constexpr (Fused) {
                             for (std::size_t q = q0; q < q1; ++q)
                               s[q].add(two_product_fused(wi, group[q].y[i] * group[q].down));
                           } else {
                             const Split ws = split(wi);
                             for (std::size_t q = q0; q < q1; ++q)
                               s[q].add(two_product(ws, split(group[q].y[i] * group[q].down)));
                           }
                           if (with_w) s[g].add(wi);
                         });
      };
      if (fused)
        weighted.template operator()<true>();
      else
        weighted.template operator()<false>();
    };
    // A single run of many rows and several columns goes on the pool by
    // columns: each part reads every row, in order, for its own columns.
    const bool single =
        on_pool && slots.runs() == 1 && design.n_obs > operators::design::serial_max_obs;
    const std::size_t parts = single ? std::min(pool::thread_count(), g) : 1;
    if (parts < 2) {
      pass(slots.runs(), on_pool, 0, g, take_w);
    } else {
      pool::for_each_index(parts, [&](std::size_t p) {
        pass(1, false, g * p / parts, g * (p + 1) / parts, take_w && p == 0);
      });
    }
  }

  // N/W as m0 + rm/W: the quotient m0 = N·inv (inv = 1/W rounded) and the
  // residual N − m0·W in two words, rounded (whi = split(W.hi) where the
  // product's error is not fused).
  struct Quotient {
    double m0, rm;
  };
  static Quotient quotient(TwoWordSum r, const TwoWordSum& w, double inv, const Split& whi,
                           bool fused) noexcept {
    const double m0 = r.hi * inv;
    const TwoWordSum p = fused ? two_product_fused(m0, w.hi) : two_product(split(m0), whi);
    r.add(-p.hi);
    r.add(-p.lo);
    r.add(-(m0 * w.lo));
    return {m0, r.value()};
  }

  // Every level's mean for every column of the group, from Σw ys (slots) and
  // Σw (held): x into x (column after column) and, for a group of several,
  // xt (level after level), and the group's norms, over the pool's pieces
  // of the levels joined in piece order. The quotient is taken at the
  // response's scale; one that would come near underflow there is taken
  // with the exponents of both sums out and the power of two applied once
  // (scaled_sum), so that a mean far below its response's largest |y| keeps
  // the digits its sums hold.
  std::vector<Norm> means(std::span<const Column> group,
                          const detail::LevelSlots<TwoWordSum>& slots,
                          std::span<const TwoWordSum> held, bool weighted, bool limit,
                          double* x, double* xt) const {
    const std::size_t g = group.size(), n_levels = held.size();
    std::vector<Norm> parts(pool::vector_pieces(n_levels) * g);
    const int to_norm = weighted ? -kWeightTop : 0;  // weights of order one
    const double common = std::ldexp(1.0, to_norm);
    const bool fused = has_fused_multiply_add();
    pool::for_vector_pieces(n_levels, [&](std::size_t piece, std::size_t lo, std::size_t hi) {
      Norm* part = &parts[piece * g];
      for (std::size_t c = lo; c < hi; ++c) {
        const TwoWordSum ws = held[c];
        const double sw = ws.value(), inv = 1.0 / sw;
        const bool has_mean = sw > 0.0 && !limit;
        const Split whi = fused || !has_mean ? Split{} : split(ws.hi);
        const double scale = shift_.empty() ? common : power_of_two(shift_[c] + to_norm);
        for (std::size_t q = 0; q < g; ++q) {
          const Column& col = group[q];
          const TwoWordSum wy = slots.joined(static_cast<std::uint32_t>(c), q).normalized();
          double m = 0.0, h = wy.hi;
          if (has_mean && wy.hi != 0.0) {
            // At the response's scale where the sum, the quotient and the
            // mean are normal doubles far from underflow; else with both
            // sums' exponents out and the power of two applied once. The
            // two give the same bits where both apply.
            const Quotient f = quotient(wy, ws, inv, whi, fused);
            const double ms = f.m0 + f.rm * inv, xs = ms * col.up;
            if (std::abs(wy.hi) >= 0x1p-900 && std::abs(ms) >= 0x1p-900 &&
                std::abs(xs) >= 0x1p-1022) {
              m = std::clamp(xs, -col.largest, col.largest);
              h = f.rm - (m * col.down - f.m0) * sw;
            } else {
              const int ew = binary_exponent(ws.hi), en = binary_exponent(wy.hi);
              const int at = en - ew + col.e;
              const TwoWordSum wn{times_power_of_two(ws.hi, -ew), times_power_of_two(ws.lo, -ew)};
              const double swn = wn.value(), invn = 1.0 / swn;
              const Quotient u = quotient(
                  {times_power_of_two(wy.hi, -en), times_power_of_two(wy.lo, -en)}, wn, invn,
                  fused ? Split{} : split(wn.hi), fused);
              m = std::clamp(scaled_sum(u.m0, u.rm * invn, at), -col.largest, col.largest);
              h = times_power_of_two(u.rm - (times_power_of_two(m, -at) - u.m0) * swn, en);
            }
          }
          x[q * n_levels + c] = m;
          if (g > 1) xt[c * g + q] = m;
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

  // The demeaned responses of the group, y − x of the row's level (xt level
  // after level), into d (column after column); bit q of the result is set
  // where column q's overflowed.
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

  std::array<double, 2> read_{1.0, 1.0};  // weights scaled as one are read times both
  bool zero_ = false;  // some weight is 0
  // Where weights are scaled level by level: log2 of a level's scale over
  // the heaviest level's (≤ 0); empty where they are read as one.
  std::vector<int> shift_;
  std::vector<TwoWordSum> weight_sums_;  // Σw per level, where kept
};

}  // namespace quorin::solver
