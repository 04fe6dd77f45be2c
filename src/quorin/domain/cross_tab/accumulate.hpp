// Accumulation of a factor pair's cross table from the observations.
//
// Only levels that some observation carries take part; they are numbered
// compactly in increasing code order. Every observation adds its weight (1.0
// without weights) into its cell and into both diagonals, in observation
// order, so a cell and a diagonal entry reached by the same observations get
// the same bits whichever accumulation runs.
//
// On a pool of several threads a large pair is accumulated by jobs that own
// ranges of levels. The rows are first split among the jobs by a stable
// counting sort, once by the owner of their first-factor level and once by
// that of their second; each job then reads only its own rows, adding those
// of its first-factor levels into their cells and diag_q and those of its
// second-factor levels into diag_r. Every sum thus still takes its
// observations one by one in observation order, and the bits do not depend
// on the number of jobs.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/fatal.hpp"
#include "common/huge_pages.hpp"
#include "common/number_format.hpp"
#include "common/pool.hpp"
#include "common/values.hpp"
#include "quorin/csr_block.hpp"
#include "quorin/domain.hpp"
#include "quorin/domain/cross_tab.hpp"
#include "quorin/observation.hpp"

namespace quorin::domain::cross_tab::accumulate {

using Weights = std::optional<std::span<const double>>;

/// Per factor, one byte per level code: 1 when some observation carries the
/// code (whatever its weight), else 0. A factor's contiguous run of many
/// codes is marked in jobs of rows on the pool; a code beyond the levels is
/// reported as the first such code in observation order.
template <ObservationStore S>
std::vector<std::vector<std::uint8_t>> presence_masks(const Design<S>& design) {
  std::vector<std::vector<std::uint8_t>> masks;
  masks.reserve(design.factors.size());
  for (std::size_t f = 0; f < design.factors.size(); ++f) {
    std::vector<std::uint8_t> mask(design.factors[f].n_levels, 0);
    auto mark = [&](std::uint32_t code) {
      if (code >= mask.size()) cross_tab::detail::index_error("level code", code, mask.size());
      mask[code] = 1;
    };
    const auto column = design.store.factor_column(f);
    if (column && column->size() >= (std::size_t{1} << 16) && pool::thread_count() > 1) {
      // A byte is written only while it reads 0, so that the threads do not
      // keep taking the cache lines of frequent codes from each other.
      std::atomic<bool> beyond{false};
      const std::uint32_t* const codes = column->data();
      std::uint8_t* const m = mask.data();
      const std::size_t n_levels = mask.size();
      pool::for_chunks(column->size(), std::size_t{1} << 15, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
          const std::uint32_t code = codes[i];
          if (code >= n_levels) [[unlikely]] {
            beyond.store(true, std::memory_order_relaxed);
            return;
          }
          std::atomic_ref<std::uint8_t> seen(m[code]);
          if (seen.load(std::memory_order_relaxed) == 0) seen.store(1, std::memory_order_relaxed);
        }
      });
      if (beyond.load())
        for (const std::uint32_t code : *column) mark(code);
    } else if (column) {
      for (const std::uint32_t code : *column) mark(code);
    } else {
      for (std::size_t i = 0; i < design.n_obs; ++i) mark(design.store.level(i, f));
    }
    masks.push_back(std::move(mask));
  }
  return masks;
}

/// Compact indices of the present levels of a pair (kAbsent for the others)
/// and the global DOF of every present level, the first factor's first.
struct CompactMapping {
  std::vector<std::uint32_t> map_q;
  std::vector<std::uint32_t> map_r;
  std::vector<std::uint32_t> dofs;
  std::size_t n_q = 0;
  std::size_t n_r = 0;
};

namespace detail {
inline std::size_t number_present(std::span<const std::uint8_t> mask,
                                  std::vector<std::uint32_t>& map) {
  map.assign(mask.size(), kAbsent);
  std::size_t n = 0;
  for (std::size_t l = 0; l < mask.size(); ++l) {
    if (!mask[l]) continue;
    // Compact indices stay below the absence marker.
    if (n >= kAbsent) common::fatal_u32_overflow();
    map[l] = static_cast<std::uint32_t>(n++);
  }
  return n;
}

inline void append_dofs(std::span<const std::uint8_t> mask, std::size_t offset,
                        std::vector<std::uint32_t>& dofs) {
  for (std::size_t l = 0; l < mask.size(); ++l) {
    if (!mask[l]) continue;
    const std::size_t g = offset + l;
    if (g < offset || g > UINT32_MAX) common::fatal_u32_overflow();
    dofs.push_back(static_cast<std::uint32_t>(g));
  }
}
}  // namespace detail

/// The mapping of the pair, or nothing when either factor has no present
/// level. A DOF above the 32-bit range is fatal.
inline std::optional<CompactMapping> build_compact_mapping(std::span<const std::uint8_t> mask_q,
                                                           std::span<const std::uint8_t> mask_r,
                                                           std::size_t offset_q,
                                                           std::size_t offset_r) {
  CompactMapping m;
  m.n_q = detail::number_present(mask_q, m.map_q);
  m.n_r = detail::number_present(mask_r, m.map_r);
  if (m.n_q == 0 || m.n_r == 0) return std::nullopt;
  m.dofs.reserve(m.n_q + m.n_r);
  detail::append_dofs(mask_q, offset_q, m.dofs);
  detail::append_dofs(mask_r, offset_r, m.dofs);
  return m;
}

/// The codes of the factors q and r of a store: read from the factors'
/// contiguous runs when the store has them, else observation by observation.
template <ObservationStore S>
class PairReader {
 public:
  PairReader(const S& store, std::size_t q, std::size_t r)
      : store_(&store), q_(q), r_(r), column_q_(store.factor_column(q)),
        column_r_(store.factor_column(r)) {}

  std::size_t n_obs() const noexcept { return store_->n_obs(); }
  std::uint32_t code_q(std::size_t i) const {
    return column_q_ ? (*column_q_)[i] : store_->level(i, q_);
  }
  std::uint32_t code_r(std::size_t i) const {
    return column_r_ ? (*column_r_)[i] : store_->level(i, r_);
  }

  /// Calls f(code_of_q, code_of_r) once with two callables i -> code, each
  /// reading its factor's run directly when the store has one: for loops
  /// that read many codes without asking for the run every time.
  template <class F>
  decltype(auto) with_codes(F&& f) const {
    const S* store = store_;
    const std::size_t q = q_, r = r_;
    auto by_level_q = [store, q](std::size_t i) { return store->level(i, q); };
    auto by_level_r = [store, r](std::size_t i) { return store->level(i, r); };
    if (column_q_ && column_r_) {
      const std::uint32_t* cq = column_q_->data();
      const std::uint32_t* cr = column_r_->data();
      return f([cq](std::size_t i) { return cq[i]; }, [cr](std::size_t i) { return cr[i]; });
    }
    if (column_q_) {
      const std::uint32_t* cq = column_q_->data();
      return f([cq](std::size_t i) { return cq[i]; }, by_level_r);
    }
    if (column_r_) {
      const std::uint32_t* cr = column_r_->data();
      return f(by_level_q, [cr](std::size_t i) { return cr[i]; });
    }
    return f(by_level_q, by_level_r);
  }

 private:
  const S* store_;
  std::size_t q_;
  std::size_t r_;
  std::optional<std::span<const std::uint32_t>> column_q_;
  std::optional<std::span<const std::uint32_t>> column_r_;
};

struct DecodedObs {
  std::uint32_t a;  // compact level of the first factor
  std::uint32_t b;  // compact level of the second factor
  double w;
};

/// Observation i in compact levels with its weight, or nothing when either
/// level is absent from the mapping.
template <ObservationStore S>
std::optional<DecodedObs> decode_obs(const PairReader<S>& reader, const Weights& weights,
                                     const CompactMapping& mapping, std::size_t i) {
  const std::uint32_t code_q = reader.code_q(i);
  const std::uint32_t code_r = reader.code_r(i);
  if (code_q >= mapping.map_q.size()) [[unlikely]]
    cross_tab::detail::index_error("level code", code_q, mapping.map_q.size());
  if (code_r >= mapping.map_r.size()) [[unlikely]]
    cross_tab::detail::index_error("level code", code_r, mapping.map_r.size());
  const std::uint32_t a = mapping.map_q[code_q];
  const std::uint32_t b = mapping.map_r[code_r];
  if (a == kAbsent || b == kAbsent) return std::nullopt;
  return DecodedObs{a, b, weights ? (*weights)[i] : 1.0};
}

/// Whether the pair is accumulated in a dense n_q x n_r table: always up to
/// 5000000 cells, above that only when the sparse path's scratch (12 bytes
/// per observation) would be at least the table's 8 bytes per cell.
inline bool use_dense_accumulation(std::size_t n_q, std::size_t n_r, std::size_t n_obs) noexcept {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const std::size_t cells = n_r != 0 && n_q > kMax / n_r ? kMax : n_q * n_r;
  if (cells <= 5000000) return true;
  const std::size_t table_bytes = cells > kMax / 8 ? kMax : 8 * cells;
  if (n_obs > kMax / 12) return true;
  return 12 * n_obs >= table_bytes;
}

namespace detail {
template <ObservationStore S>
void check_weights_cover(const PairReader<S>& reader, const Weights& weights) {
  if (weights && weights->size() < reader.n_obs())
    cross_tab::detail::index_error("weight count", weights->size(), reader.n_obs());
}

// A pass that reads the codes again finds other rows than the pass that
// counted them: the codes changed in between.
[[noreturn]] inline void codes_changed() {
  common::fatal("level codes changed during the cross-table accumulation");
}
}  // namespace detail

namespace detail {
/// Pairs of fewer observations are accumulated by one job.
inline constexpr std::size_t kParallelMinObs = std::size_t{1} << 16;

/// The jobs an accumulation of n_obs observations runs: one per pool thread
/// from kParallelMinObs observations on, else one.
inline std::size_t accumulation_jobs(std::size_t n_obs) {
  return n_obs < kParallelMinObs ? 1 : pool::thread_count();
}

/// Part t of [0, n) cut into k parts of nearly equal length.
inline std::pair<std::size_t, std::size_t> part(std::size_t n, std::size_t t, std::size_t k) {
  return {n / k * t + std::min(t, n % k), n / k * (t + 1) + std::min(t + 1, n % k)};
}

/// A code beyond its map, as a job found it.
struct CodeFault {
  std::uint32_t code;
  std::size_t bound;
};

/// Calls f(a, b, w) for every observation, in order, that decodes to the
/// compact levels (a, b) with weight w. Stops at the first code beyond its
/// map and returns it.
template <ObservationStore S, class F>
std::optional<CodeFault> for_each_decoded(const PairReader<S>& reader, const Weights& weights,
                                          const CompactMapping& mapping, F&& f) {
  const std::size_t n_obs = reader.n_obs();
  const std::uint32_t* const map_q = mapping.map_q.data();
  const std::uint32_t* const map_r = mapping.map_r.data();
  const std::size_t len_q = mapping.map_q.size();
  const std::size_t len_r = mapping.map_r.size();
  return reader.with_codes([&](auto code_q, auto code_r) {
    const auto run = [&](auto weight_of) -> std::optional<CodeFault> {
      for (std::size_t i = 0; i < n_obs; ++i) {
        const std::uint32_t cq = code_q(i);
        const std::uint32_t cr = code_r(i);
        if (cq >= len_q) [[unlikely]]
          return CodeFault{cq, len_q};
        if (cr >= len_r) [[unlikely]]
          return CodeFault{cr, len_r};
        const std::uint32_t a = map_q[cq];
        const std::uint32_t b = map_r[cr];
        if (a == kAbsent || b == kAbsent) continue;
        f(a, b, weight_of(i));
      }
      return std::nullopt;
    };
    if (weights) {
      const double* const w = weights->data();
      return run([w](std::size_t i) { return w[i]; });
    }
    return run([](std::size_t) { return 1.0; });
  });
}

/// The job whose part of n levels (part t of k) holds level a.
inline std::size_t owner_of(std::size_t a, std::size_t n, std::size_t k) noexcept {
  const std::size_t q = n / k, r = n % k;
  if (a < r * (q + 1)) return a / (q + 1);
  return r + (a - r * (q + 1)) / q;
}

/// Marks a code without an owner: its level is absent.
inline constexpr std::uint16_t kNoOwner = UINT16_MAX;

/// For every code of a factor, the job owning its compact level (of n), or
/// kNoOwner when the level is absent.
inline std::vector<std::uint16_t> code_owners(std::span<const std::uint32_t> map, std::size_t n,
                                              std::size_t jobs) {
  std::vector<std::uint16_t> owner(map.size());
  for (std::size_t code = 0; code < map.size(); ++code)
    owner[code] = map[code] == kAbsent || map[code] >= n
                      ? kNoOwner
                      : static_cast<std::uint16_t>(owner_of(map[code], n, jobs));
  return owner;
}

using RowList = std::vector<std::uint32_t, common::DefaultInit<std::uint32_t>>;

/// The observations of a pair that decode to present levels, split among
/// jobs by the owner of their first-factor level (q) and, when asked, of
/// their second (r). Each job's rows are in observation order.
struct OwnedRows {
  RowList q_rows;
  RowList r_rows;
  std::vector<std::size_t> q_start;  // jobs + 1: job t's rows are q_start[t] .. q_start[t + 1]
  std::vector<std::size_t> r_start;

  std::span<const std::uint32_t> q_of(std::size_t t) const {
    return {q_rows.data() + q_start[t], q_start[t + 1] - q_start[t]};
  }
  std::span<const std::uint32_t> r_of(std::size_t t) const {
    return {r_rows.data() + r_start[t], r_start[t + 1] - r_start[t]};
  }
};

/// The jobs that run an accumulation asked of `jobs` (0: by the
/// observation count): rows are listed by 32-bit indices and jobs numbered
/// below kNoOwner, else one job runs it.
inline std::size_t usable_jobs(std::size_t jobs, std::size_t n_obs) {
  if (jobs == 0) jobs = accumulation_jobs(n_obs);
  if (n_obs > UINT32_MAX) return 1;
  return std::min<std::size_t>(jobs, kNoOwner);
}

/// Runs job(t) for t in [0, jobs) on the pool; the first code fault any job
/// returns (which one of several is not fixed) ends it with the index error
/// a serial pass raises.
template <class Job>
void run_jobs(std::size_t jobs, Job&& job) {
  std::atomic<bool> faulted{false};
  std::vector<std::optional<CodeFault>> faults(jobs);
  pool::for_each_index(jobs, [&](std::size_t t) {
    faults[t] = job(t);
    if (faults[t]) faulted.store(true, std::memory_order_relaxed);
  });
  if (faulted.load())
    for (const auto& f : faults)
      if (f) cross_tab::detail::index_error("level code", f->code, f->bound);
}

/// Rows are split a block of this many at a time, so that the lists take
/// little room beside the table.
inline constexpr std::size_t kSplitBlockRows = std::size_t{1} << 19;

/// Calls f(i0, i1) for the blocks of rows [i0, i1) of [0, n_obs), in order.
template <class F>
void for_row_blocks(std::size_t n_obs, F&& f) {
  for (std::size_t i0 = 0; i0 < n_obs; i0 += kSplitBlockRows)
    f(i0, std::min(n_obs, i0 + kSplitBlockRows));
}

/// Splits the rows [first, last) by a stable counting sort on their owners
/// (those of the second factor's levels only `by_r`): runs of rows, one a
/// job, count their rows per owner, then place them. A code beyond its map
/// ends it with an index error; rows placed otherwise than counted (the
/// codes changed in between) with a fatal error.
template <ObservationStore S>
OwnedRows split_rows(const PairReader<S>& reader, const CompactMapping& mapping,
                     std::size_t jobs, bool by_r, std::size_t first, std::size_t last) {
  const std::vector<std::uint16_t> own_q = code_owners(mapping.map_q, mapping.n_q, jobs);
  const std::vector<std::uint16_t> own_r = code_owners(mapping.map_r, mapping.n_r, jobs);
  const std::uint16_t* const oq = own_q.data();
  const std::uint16_t* const orr = own_r.data();
  const std::size_t len_q = own_q.size(), len_r = own_r.size();
  // Counts, then places, of run c and owner o at [c * jobs + o].
  std::vector<std::size_t> at_q(jobs * jobs, 0), at_r(jobs * jobs, 0);
  // Calls f(i, owner_q, owner_r) for the rows of run c with both levels
  // present; stops at the first code beyond its map.
  const auto each_row = [&](std::size_t c, auto&& f) -> std::optional<CodeFault> {
    const auto [p0, p1] = part(last - first, c, jobs);
    const std::size_t i0 = first + p0, i1 = first + p1;
    return reader.with_codes([&](auto code_q, auto code_r) -> std::optional<CodeFault> {
      for (std::size_t i = i0; i < i1; ++i) {
        const std::uint32_t cq = code_q(i);
        const std::uint32_t cr = code_r(i);
        if (cq >= len_q) [[unlikely]]
          return CodeFault{cq, len_q};
        if (cr >= len_r) [[unlikely]]
          return CodeFault{cr, len_r};
        const std::uint16_t tq = oq[cq], tr = orr[cr];
        if (tq == kNoOwner || tr == kNoOwner) continue;
        f(i, tq, tr);
      }
      return std::nullopt;
    });
  };
  run_jobs(jobs, [&](std::size_t c) {
    // Counted apart, then stored: the runs' counts share cache lines.
    std::vector<std::size_t> nq(jobs, 0), nr(jobs, 0);
    const auto fault = each_row(c, [&](std::size_t, std::uint16_t tq, std::uint16_t tr) {
      ++nq[tq];
      if (by_r) ++nr[tr];
    });
    std::copy(nq.begin(), nq.end(), at_q.begin() + c * jobs);
    std::copy(nr.begin(), nr.end(), at_r.begin() + c * jobs);
    return fault;
  });
  OwnedRows rows;
  // Each owner's rows run after run; the place of every run's first row, and
  // past the last run of an owner, its end.
  const auto places = [jobs](std::vector<std::size_t>& at, std::vector<std::size_t>& start) {
    start.assign(jobs + 1, 0);
    std::size_t total = 0;
    for (std::size_t o = 0; o < jobs; ++o) {
      start[o] = total;
      for (std::size_t c = 0; c < jobs; ++c) {
        const std::size_t n = at[c * jobs + o];
        at[c * jobs + o] = total;
        total += n;
      }
    }
    start[jobs] = total;
    return total;
  };
  common::resize_advised(rows.q_rows, places(at_q, rows.q_start));
  common::resize_advised(rows.r_rows, places(at_r, rows.r_start));
  // A run's rows of an owner end where the next run's (or the next owner's)
  // begin.
  const auto end_of = [&](const std::vector<std::size_t>& at, const std::vector<std::size_t>& start,
                          std::size_t c, std::size_t o) {
    return c + 1 < jobs ? at[(c + 1) * jobs + o] : start[o + 1];
  };
  std::atomic<bool> changed{false};
  run_jobs(jobs, [&](std::size_t c) {
    std::vector<std::size_t> next_q(at_q.begin() + c * jobs, at_q.begin() + (c + 1) * jobs);
    std::vector<std::size_t> next_r(at_r.begin() + c * jobs, at_r.begin() + (c + 1) * jobs);
    std::vector<std::size_t> end_q(jobs), end_r(jobs);
    for (std::size_t o = 0; o < jobs; ++o) {
      end_q[o] = end_of(at_q, rows.q_start, c, o);
      end_r[o] = end_of(at_r, rows.r_start, c, o);
    }
    std::uint32_t* const rq = rows.q_rows.data();
    std::uint32_t* const rr = rows.r_rows.data();
    bool beyond = false;
    const auto fault = each_row(c, [&](std::size_t i, std::uint16_t tq, std::uint16_t tr) {
      // Only the run's own places are written.
      if (next_q[tq] == end_q[tq] || (by_r && next_r[tr] == end_r[tr])) [[unlikely]] {
        beyond = true;
        return;
      }
      rq[next_q[tq]++] = static_cast<std::uint32_t>(i);
      if (by_r) rr[next_r[tr]++] = static_cast<std::uint32_t>(i);
    });
    for (std::size_t o = 0; o < jobs && !beyond; ++o)
      beyond = next_q[o] != end_q[o] || next_r[o] != end_r[o];
    if (beyond) changed.store(true, std::memory_order_relaxed);
    return fault;
  });
  if (changed.load()) codes_changed();
  return rows;
}

/// Calls f(a, b, w) for the rows of a list, in order, each decoded again.
/// Stops at a code beyond its map (returned) or at a row whose levels are
/// absent or whose first-factor level lies outside [a0, a1) (`changed` set).
template <ObservationStore S, class F>
std::optional<CodeFault> for_each_listed(const PairReader<S>& reader, const Weights& weights,
                                         const CompactMapping& mapping,
                                         std::span<const std::uint32_t> list, std::size_t a0,
                                         std::size_t a1, bool& changed, F&& f) {
  const std::uint32_t* const map_q = mapping.map_q.data();
  const std::uint32_t* const map_r = mapping.map_r.data();
  const std::size_t len_q = mapping.map_q.size();
  const std::size_t len_r = mapping.map_r.size();
  return reader.with_codes([&](auto code_q, auto code_r) {
    const auto run = [&](auto weight_of) -> std::optional<CodeFault> {
      for (const std::uint32_t i : list) {
        const std::uint32_t cq = code_q(i);
        const std::uint32_t cr = code_r(i);
        if (cq >= len_q) [[unlikely]]
          return CodeFault{cq, len_q};
        if (cr >= len_r) [[unlikely]]
          return CodeFault{cr, len_r};
        const std::uint32_t a = map_q[cq];
        const std::uint32_t b = map_r[cr];
        if (a - a0 >= a1 - a0 || b == kAbsent) [[unlikely]] {
          changed = true;
          return std::nullopt;
        }
        f(a, b, weight_of(i));
      }
      return std::nullopt;
    };
    if (weights) {
      const double* const w = weights->data();
      return run([w](std::size_t i) { return w[i]; });
    }
    return run([](std::size_t) { return 1.0; });
  });
}

/// Adds the weights of job t's rows listed by their second-factor level
/// into diag_r, in observation order.
template <ObservationStore S>
std::optional<CodeFault> add_diag_r(const PairReader<S>& reader, const Weights& weights,
                                    const CompactMapping& mapping, const OwnedRows& rows,
                                    std::size_t t, std::size_t jobs, double* dr, bool& changed) {
  const auto [b0, b1] = part(mapping.n_r, t, jobs);
  const std::uint32_t* const map_r = mapping.map_r.data();
  const std::size_t len_r = mapping.map_r.size();
  const std::span<const std::uint32_t> list = rows.r_of(t);
  return reader.with_codes([&](auto, auto code_r) -> std::optional<CodeFault> {
    for (const std::uint32_t i : list) {
      const std::uint32_t cr = code_r(i);
      if (cr >= len_r) [[unlikely]]
        return CodeFault{cr, len_r};
      const std::uint32_t b = map_r[cr];
      if (b - b0 >= b1 - b0) [[unlikely]] {
        changed = true;
        return std::nullopt;
      }
      dr[b] += weights ? (*weights)[i] : 1.0;
    }
    return std::nullopt;
  });
}

/// Whether diag_r is summed by jobs over rows split by their second-factor
/// level. Unweighted, it holds counts, whole numbers that every order of
/// addition gives exactly: each job then counts the second-factor levels of
/// its own rows instead, where these counts (n_r a job) take no more room
/// than the split's list of rows.
inline bool split_by_r(const Weights& weights, std::size_t jobs, std::size_t n_r,
                       std::size_t n_obs) noexcept {
  return weights.has_value() || n_r > n_obs / jobs;
}

/// d[b] = the sum over jobs of counts[t * n + b] (n = counts / jobs), as
/// whole numbers.
inline void add_counts(std::span<const std::uint32_t> counts, std::size_t jobs, double* d) {
  const std::size_t n = counts.size() / jobs;
  for (std::size_t b = 0; b < n; ++b) {
    std::uint64_t total = 0;
    for (std::size_t t = 0; t < jobs; ++t) total += counts[t * n + b];
    d[b] = static_cast<double>(total);
  }
}

}  // namespace detail

/// The table through a zeroed n_q x n_r array of cell sums. `jobs` (0: by
/// the observation count) splits the levels among jobs on the pool, each
/// reading its own rows as split_rows lists them.
template <ObservationStore S>
std::pair<CrossTab, BlockDiagonals> accumulate_dense(const PairReader<S>& reader,
                                                     const Weights& weights,
                                                     const CompactMapping& mapping,
                                                     std::size_t jobs = 0) {
  detail::check_weights_cover(reader, weights);
  const std::size_t n_q = mapping.n_q;
  const std::size_t n_r = mapping.n_r;
  BlockDiagonals diag{std::vector<double>(n_q, 0.0), std::vector<double>(n_r, 0.0)};
  jobs = detail::usable_jobs(jobs, reader.n_obs());
  CsrBlock c;
  if (jobs > 1) {
    // Each job zeroes its own rows first, so the table's pages are first
    // touched on the pool, then adds its own rows, block after block.
    const bool by_r = detail::split_by_r(weights, jobs, n_r, reader.n_obs());
    std::vector<std::uint32_t> r_counts(by_r ? 0 : jobs * n_r, 0);
    common::Values table;
    common::resize_advised(table, n_q * n_r);
    double* const tab = table.data();
    double* const dq = diag.diag_q.data();
    double* const dr = diag.diag_r.data();
    pool::for_each_index(jobs, [&](std::size_t t) {
      const auto [a0, a1] = detail::part(n_q, t, jobs);
      std::fill(tab + a0 * n_r, tab + a1 * n_r, 0.0);
    });
    detail::for_row_blocks(reader.n_obs(), [&](std::size_t first, std::size_t last) {
      const detail::OwnedRows rows = detail::split_rows(reader, mapping, jobs, by_r, first, last);
      std::atomic<bool> changed{false};
      detail::run_jobs(jobs, [&](std::size_t t) -> std::optional<detail::CodeFault> {
        const auto [a0, a1] = detail::part(n_q, t, jobs);
        bool moved = false;
        std::uint32_t* const counts = by_r ? nullptr : r_counts.data() + t * n_r;
        auto fault = detail::for_each_listed(reader, weights, mapping, rows.q_of(t), a0, a1, moved,
                                             [&](std::uint32_t a, std::uint32_t b, double w) {
                                               dq[a] += w;
                                               tab[a * n_r + b] += w;
                                               if (!by_r) ++counts[b];
                                             });
        if (by_r && !fault && !moved)
          fault = detail::add_diag_r(reader, weights, mapping, rows, t, jobs, dr, moved);
        if (moved) changed.store(true, std::memory_order_relaxed);
        return fault;
      });
      if (changed.load()) detail::codes_changed();
    });
    if (!by_r) detail::add_counts(r_counts, jobs, dr);
    c = CsrBlock::from_dense_table(std::span<const double>(tab, n_q * n_r), n_q, n_r);
  } else {
    std::vector<double> table;
    common::resize_advised(table, n_q * n_r);
    double* const tab = table.data();
    double* const dq = diag.diag_q.data();
    double* const dr = diag.diag_r.data();
    const auto fault = detail::for_each_decoded(reader, weights, mapping,
                                                [&](std::uint32_t a, std::uint32_t b, double w) {
                                                  dq[a] += w;
                                                  dr[b] += w;
                                                  tab[a * n_r + b] += w;
                                                });
    if (fault) cross_tab::detail::index_error("level code", fault->code, fault->bound);
    c = CsrBlock::from_dense_table(table, n_q, n_r);
  }
  CsrBlock ct = c.transpose();
  return {CrossTab{std::move(c), std::move(ct)}, std::move(diag)};
}

namespace detail {
/// Merges the entries of rows [a0, a1), each in row_start[a] ..
/// row_start[a + 1] in observation order, into their cell sums in
/// increasing column order, written over the row's first entries; count[a]
/// receives the number of cells. acc (n_r zeros) is left zeroed.
inline void merge_rows(std::size_t a0, std::size_t a1, std::span<const std::uint32_t> row_start,
                       std::uint32_t* entry_col, double* entry_w, std::uint32_t* count,
                       std::vector<double>& acc, std::vector<std::uint32_t>& touched) {
  for (std::size_t a = a0; a < a1; ++a) {
    const std::size_t k0 = row_start[a], k1 = row_start[a + 1];
    for (std::size_t k = k0; k < k1; ++k) {
      const std::uint32_t b = entry_col[k];
      if (acc[b] == 0.0) touched.push_back(b);
      acc[b] = acc[b] + entry_w[k];
    }
    std::sort(touched.begin(), touched.end());
    std::size_t out = k0;
    for (const std::uint32_t b : touched) {
      // A column whose sum was back at zero when it came again is listed
      // twice; the first visit emits it and clears it.
      if (acc[b] != 0.0) {
        entry_col[out] = b;
        entry_w[out] = acc[b];
        ++out;
      }
      acc[b] = 0.0;
    }
    touched.clear();
    count[a] = static_cast<std::uint32_t>(out - k0);
  }
}

/// The sparse accumulation by `jobs` jobs that own ranges of levels, each
/// reading its own rows as split_rows lists them: once to count its rows'
/// entries, once to place them. A row that receives another number of
/// entries than counted ends it with a fatal error, and no job writes
/// outside its own rows' entries.
template <ObservationStore S>
std::pair<CrossTab, BlockDiagonals> accumulate_sparse_jobs(const PairReader<S>& reader,
                                                           const Weights& weights,
                                                           const CompactMapping& mapping,
                                                           std::size_t jobs) {
  using U32s = std::vector<std::uint32_t, common::DefaultInit<std::uint32_t>>;
  const std::size_t n_q = mapping.n_q;
  const std::size_t n_r = mapping.n_r;
  BlockDiagonals diag{std::vector<double>(n_q, 0.0), std::vector<double>(n_r, 0.0)};
  double* const dq = diag.diag_q.data();
  double* const dr = diag.diag_r.data();

  // Row counts of 32 bits, then row starts: no count can wrap while the
  // total, at most the observations' count, fits.
  const bool by_r = split_by_r(weights, jobs, n_r, reader.n_obs());
  std::vector<std::uint32_t> r_counts(by_r ? 0 : jobs * n_r, 0);
  std::vector<std::uint32_t> row_start(n_q + 1, 0);
  std::uint32_t* const counts = row_start.data() + 1;
  std::atomic<bool> changed{false};
  for_row_blocks(reader.n_obs(), [&](std::size_t first, std::size_t last) {
    const OwnedRows rows = split_rows(reader, mapping, jobs, by_r, first, last);
    run_jobs(jobs, [&](std::size_t t) -> std::optional<CodeFault> {
      const auto [a0, a1] = part(n_q, t, jobs);
      bool moved = false;
      std::uint32_t* const own_counts = by_r ? nullptr : r_counts.data() + t * n_r;
      auto fault = for_each_listed(reader, weights, mapping, rows.q_of(t), a0, a1, moved,
                                   [&](std::uint32_t a, std::uint32_t b, double w) {
                                     dq[a] += w;
                                     ++counts[a];
                                     if (!by_r) ++own_counts[b];
                                   });
      if (by_r && !fault && !moved)
        fault = add_diag_r(reader, weights, mapping, rows, t, jobs, dr, moved);
      if (moved) changed.store(true, std::memory_order_relaxed);
      return fault;
    });
    if (changed.load()) codes_changed();
  });
  if (!by_r) add_counts(r_counts, jobs, dr);
  for (std::size_t a = 0; a < n_q; ++a) row_start[a + 1] += row_start[a];
  const std::size_t n_entries = row_start[n_q];

  // The rows split again, block after block, to place their entries.
  U32s entry_col;
  common::Values entry_w;
  common::resize_advised(entry_col, n_entries);
  common::resize_advised(entry_w, n_entries);
  std::vector<std::uint32_t> next(row_start.begin(), row_start.end() - 1);
  for_row_blocks(reader.n_obs(), [&](std::size_t first, std::size_t last) {
    const OwnedRows rows = split_rows(reader, mapping, jobs, false, first, last);
    run_jobs(jobs, [&](std::size_t t) -> std::optional<CodeFault> {
      const auto [a0, a1] = part(n_q, t, jobs);
      bool beyond = false;
      auto fault = for_each_listed(reader, weights, mapping, rows.q_of(t), a0, a1, beyond,
                                   [&](std::uint32_t a, std::uint32_t b, double w) {
                                     const std::uint32_t pos = next[a];
                                     // Only the row's own entries are
                                     // written: a row that came to more
                                     // entries than counted stops at its end.
                                     if (pos >= row_start[a + 1]) [[unlikely]] {
                                       beyond = true;
                                       return;
                                     }
                                     entry_col[pos] = b;
                                     entry_w[pos] = w;
                                     next[a] = pos + 1;
                                   });
      if (beyond) changed.store(true, std::memory_order_relaxed);
      return fault;
    });
    if (changed.load()) codes_changed();
  });
  pool::for_each_index(jobs, [&](std::size_t t) {
    const auto [a0, a1] = part(n_q, t, jobs);
    for (std::size_t a = a0; a < a1; ++a)
      if (next[a] != row_start[a + 1]) changed.store(true, std::memory_order_relaxed);
  });
  if (changed.load()) codes_changed();
  next = {};

  // The rows merged in place by jobs of their own, each with an accumulator
  // of n_r entries: as many jobs as keep these within a quarter of the
  // entries' count.
  const std::size_t merge_jobs =
      std::max<std::size_t>(1, std::min(jobs, n_entries / std::max<std::size_t>(4 * n_r, 1)));
  std::vector<std::uint32_t> cells(n_q);
  pool::for_each_index(merge_jobs, [&](std::size_t t) {
    const std::size_t a0 = part(n_q, t, merge_jobs).first, a1 = part(n_q, t, merge_jobs).second;
    std::vector<double> acc(n_r, 0.0);
    std::vector<std::uint32_t> touched;
    merge_rows(a0, a1, row_start, entry_col.data(), entry_w.data(), cells.data(), acc, touched);
  });

  CsrBlock c;
  c.nrows = n_q;
  c.ncols = n_r;
  c.row_ptr.resize(n_q + 1);
  c.row_ptr[0] = 0;
  for (std::size_t a = 0; a < n_q; ++a) c.row_ptr[a + 1] = c.row_ptr[a] + cells[a];
  c.col_idx.resize(c.row_ptr[n_q]);
  c.values.resize(c.row_ptr[n_q]);
  pool::for_each_index(merge_jobs, [&](std::size_t t) {
    const std::size_t a0 = part(n_q, t, merge_jobs).first, a1 = part(n_q, t, merge_jobs).second;
    for (std::size_t a = a0; a < a1; ++a) {
      std::copy_n(entry_col.data() + row_start[a], cells[a], c.col_idx.data() + c.row_ptr[a]);
      std::copy_n(entry_w.data() + row_start[a], cells[a], c.values.data() + c.row_ptr[a]);
    }
  });
  entry_col = {};
  entry_w = {};
  CsrBlock ct = c.transpose();
  return {CrossTab{std::move(c), std::move(ct)}, std::move(diag)};
}
}  // namespace detail

/// The table through per-row lists of (column, weight) in observation order,
/// merged row by row in one accumulator of n_r entries that is reset entry
/// by entry from the list of touched columns. The codes are read twice;
/// codes that change in between end it with a fatal error. `jobs` (0: by
/// the observation count) splits the levels among jobs on the pool.
template <ObservationStore S>
std::pair<CrossTab, BlockDiagonals> accumulate_sparse(const PairReader<S>& reader,
                                                      const Weights& weights,
                                                      const CompactMapping& mapping,
                                                      std::size_t jobs = 0) {
  detail::check_weights_cover(reader, weights);
  jobs = detail::usable_jobs(jobs, reader.n_obs());
  if (jobs > 1) return detail::accumulate_sparse_jobs(reader, weights, mapping, jobs);
  const std::size_t n_q = mapping.n_q;
  const std::size_t n_r = mapping.n_r;
  BlockDiagonals diag{std::vector<double>(n_q, 0.0), std::vector<double>(n_r, 0.0)};

  // Row counts, then row starts, of 32 bits: no count can wrap while the
  // total number of entries fits.
  std::vector<std::uint32_t> row_start(n_q + 1, 0);
  std::uint64_t total = 0;
  {
    double* const dq = diag.diag_q.data();
    double* const dr = diag.diag_r.data();
    std::uint32_t* const counts = row_start.data() + 1;
    const auto fault = detail::for_each_decoded(reader, weights, mapping,
                                                [&](std::uint32_t a, std::uint32_t b, double w) {
                                                  dq[a] += w;
                                                  dr[b] += w;
                                                  ++counts[a];
                                                  ++total;
                                                });
    if (fault) cross_tab::detail::index_error("level code", fault->code, fault->bound);
  }
  if (total > UINT32_MAX) common::fatal_u32_overflow();
  for (std::size_t a = 0; a < n_q; ++a) row_start[a + 1] += row_start[a];
  const std::size_t n_entries = row_start[n_q];
  detail::RowList entry_col;
  common::Values entry_w;
  common::resize_advised(entry_col, n_entries);
  common::resize_advised(entry_w, n_entries);
  {
    // The codes are read again here, and a caller's array may have changed
    // since the first pass. Each position is compared with the end of the
    // lists, so no write leaves them; a row that receives another number of
    // entries than counted ends below or beyond its row end, which the
    // check after the loop finds.
    std::vector<std::uint32_t> next(row_start.begin(), row_start.end() - 1);
    const auto fault = detail::for_each_decoded(reader, weights, mapping,
                                                [&](std::uint32_t a, std::uint32_t b, double w) {
                                                  const std::uint32_t pos = next[a]++;
                                                  if (pos >= n_entries) [[unlikely]]
                                                    detail::codes_changed();
                                                  entry_col[pos] = b;
                                                  entry_w[pos] = w;
                                                });
    if (fault) cross_tab::detail::index_error("level code", fault->code, fault->bound);
    for (std::size_t a = 0; a < n_q; ++a)
      if (next[a] != row_start[a + 1]) [[unlikely]]
        detail::codes_changed();
  }

  CsrBlock c;
  c.nrows = n_q;
  c.ncols = n_r;
  c.row_ptr.reserve(n_q + 1);
  c.row_ptr.push_back(0);
  std::vector<double> acc(n_r, 0.0);
  std::vector<std::uint32_t> touched;
  for (std::size_t a = 0; a < n_q; ++a) {
    for (std::size_t k = row_start[a]; k < row_start[a + 1]; ++k) {
      const std::uint32_t b = entry_col[k];
      if (acc[b] == 0.0) touched.push_back(b);
      acc[b] = acc[b] + entry_w[k];
    }
    std::sort(touched.begin(), touched.end());
    for (const std::uint32_t b : touched) {
      // A column whose sum was back at zero when it came again is listed
      // twice; the first visit emits it and clears it.
      if (acc[b] != 0.0) {
        c.col_idx.push_back(b);
        c.values.push_back(acc[b]);
      }
      acc[b] = 0.0;
    }
    touched.clear();
    if (c.col_idx.size() > UINT32_MAX) common::fatal_u32_overflow();
    c.row_ptr.push_back(static_cast<std::uint32_t>(c.col_idx.size()));
  }
  CsrBlock ct = c.transpose();
  return {CrossTab{std::move(c), std::move(ct)}, std::move(diag)};
}

/// The pair's cross table and diagonals, by the accumulation its size calls
/// for.
template <ObservationStore S>
std::pair<CrossTab, BlockDiagonals> accumulate_pair(const PairReader<S>& reader,
                                                    const Weights& weights,
                                                    const CompactMapping& mapping) {
  if (use_dense_accumulation(mapping.n_q, mapping.n_r, reader.n_obs()))
    return accumulate_dense(reader, weights, mapping);
  return accumulate_sparse(reader, weights, mapping);
}

}  // namespace quorin::domain::cross_tab::accumulate
