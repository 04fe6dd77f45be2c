// Accumulation of a factor pair's cross table from the observations.
//
// Only levels that some observation carries take part; they are numbered
// compactly in increasing code order. Every observation adds its weight (1.0
// without weights) into its cell and into both diagonals, in observation
// order, so a cell and a diagonal entry reached by the same observations get
// the same bits whichever accumulation runs.
//
// On a pool of several threads a large pair is accumulated by jobs that own
// ranges of levels: each job reads every observation and adds those of its
// own first-factor levels into their cells and diag_q, those of its own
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
/// code (whatever its weight), else 0.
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
    if (const auto column = design.store.factor_column(f)) {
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
}  // namespace detail

/// The table through a zeroed n_q x n_r array of cell sums. `jobs` (0: by
/// the observation count) splits the levels among jobs on the pool.
template <ObservationStore S>
std::pair<CrossTab, BlockDiagonals> accumulate_dense(const PairReader<S>& reader,
                                                     const Weights& weights,
                                                     const CompactMapping& mapping,
                                                     std::size_t jobs = 0) {
  detail::check_weights_cover(reader, weights);
  const std::size_t n_q = mapping.n_q;
  const std::size_t n_r = mapping.n_r;
  BlockDiagonals diag{std::vector<double>(n_q, 0.0), std::vector<double>(n_r, 0.0)};
  if (jobs == 0) jobs = detail::accumulation_jobs(reader.n_obs());
  CsrBlock c;
  if (jobs > 1) {
    // Each job zeroes its own rows first, so the table's pages are first
    // touched on the pool.
    common::Values table(n_q * n_r);
    double* const tab = table.data();
    double* const dq = diag.diag_q.data();
    double* const dr = diag.diag_r.data();
    detail::run_jobs(jobs, [&](std::size_t t) {
      const std::size_t a0 = detail::part(n_q, t, jobs).first, a1 = detail::part(n_q, t, jobs).second;
      const std::size_t b0 = detail::part(n_r, t, jobs).first, b1 = detail::part(n_r, t, jobs).second;
      std::fill(tab + a0 * n_r, tab + a1 * n_r, 0.0);
      return detail::for_each_decoded(reader, weights, mapping,
                                      [&](std::uint32_t a, std::uint32_t b, double w) {
                                        if (a - a0 < a1 - a0) {
                                          dq[a] += w;
                                          tab[a * n_r + b] += w;
                                        }
                                        if (b - b0 < b1 - b0) dr[b] += w;
                                      });
    });
    c = CsrBlock::from_dense_table(std::span<const double>(tab, n_q * n_r), n_q, n_r);
  } else {
    std::vector<double> table(n_q * n_r, 0.0);
    const std::size_t n_obs = reader.n_obs();
    for (std::size_t i = 0; i < n_obs; ++i) {
      const auto d = decode_obs(reader, weights, mapping, i);
      if (!d) continue;
      diag.diag_q[d->a] += d->w;
      diag.diag_r[d->b] += d->w;
      table[d->a * n_r + d->b] += d->w;
    }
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

/// The sparse accumulation by `jobs` jobs that own ranges of levels. The
/// codes are read twice; a row that receives another number of entries
/// than counted ends it with a fatal error, and no job writes outside its
/// own rows' entries.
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

  // Row counts of 32 bits, then row starts: no count can wrap while each
  // job's total, and the sum of these, fits.
  std::vector<std::uint32_t> row_start(n_q + 1, 0);
  std::uint32_t* const counts = row_start.data() + 1;
  std::vector<std::uint64_t> totals(jobs, 0);
  run_jobs(jobs, [&](std::size_t t) {
    const std::size_t a0 = part(n_q, t, jobs).first, a1 = part(n_q, t, jobs).second;
    const std::size_t b0 = part(n_r, t, jobs).first, b1 = part(n_r, t, jobs).second;
    std::uint64_t total = 0;
    const auto fault =
        for_each_decoded(reader, weights, mapping, [&](std::uint32_t a, std::uint32_t b, double w) {
          if (a - a0 < a1 - a0) {
            dq[a] += w;
            ++counts[a];
            ++total;
          }
          if (b - b0 < b1 - b0) dr[b] += w;
        });
    totals[t] = total;
    return fault;
  });
  std::uint64_t total = 0;
  for (const std::uint64_t t : totals) total += t;
  if (total > UINT32_MAX) common::fatal_u32_overflow();
  for (std::size_t a = 0; a < n_q; ++a) row_start[a + 1] += row_start[a];
  const std::size_t n_entries = row_start[n_q];

  U32s entry_col(n_entries);
  common::Values entry_w(n_entries);
  std::vector<std::uint32_t> next(row_start.begin(), row_start.end() - 1);
  std::atomic<bool> changed{false};
  run_jobs(jobs, [&](std::size_t t) {
    const std::size_t a0 = part(n_q, t, jobs).first, a1 = part(n_q, t, jobs).second;
    bool beyond = false;
    const auto fault =
        for_each_decoded(reader, weights, mapping, [&](std::uint32_t a, std::uint32_t b, double w) {
          if (a - a0 >= a1 - a0) return;
          const std::uint32_t pos = next[a];
          // Only the row's own entries are written: a row that came to more
          // entries than counted stops at its end.
          if (pos >= row_start[a + 1]) [[unlikely]] {
            beyond = true;
            return;
          }
          entry_col[pos] = b;
          entry_w[pos] = w;
          next[a] = pos + 1;
        });
    for (std::size_t a = a0; a < a1 && !beyond; ++a) beyond = next[a] != row_start[a + 1];
    if (beyond) changed.store(true, std::memory_order_relaxed);
    return fault;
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
  if (jobs == 0) jobs = detail::accumulation_jobs(reader.n_obs());
  if (jobs > 1) return detail::accumulate_sparse_jobs(reader, weights, mapping, jobs);
  const std::size_t n_q = mapping.n_q;
  const std::size_t n_r = mapping.n_r;
  const std::size_t n_obs = reader.n_obs();
  BlockDiagonals diag{std::vector<double>(n_q, 0.0), std::vector<double>(n_r, 0.0)};

  // Row counts, then row starts, of 32 bits: no count can wrap while the
  // total number of entries fits.
  std::vector<std::uint32_t> row_start(n_q + 1, 0);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n_obs; ++i) {
    const auto d = decode_obs(reader, weights, mapping, i);
    if (!d) continue;
    diag.diag_q[d->a] += d->w;
    diag.diag_r[d->b] += d->w;
    ++row_start[d->a + 1];
    ++total;
  }
  if (total > UINT32_MAX) common::fatal_u32_overflow();
  for (std::size_t a = 0; a < n_q; ++a) row_start[a + 1] += row_start[a];
  const std::size_t n_entries = row_start[n_q];
  std::vector<std::uint32_t> entry_col(n_entries);
  std::vector<double> entry_w(n_entries);
  {
    // The codes are read again here, and a caller's array may have changed
    // since the first pass. Each position is compared with the end of the
    // lists, so no write leaves them; a row that receives another number of
    // entries than counted ends below or beyond its row end, which the
    // check after the loop finds.
    std::vector<std::uint32_t> next(row_start.begin(), row_start.end() - 1);
    for (std::size_t i = 0; i < n_obs; ++i) {
      const auto d = decode_obs(reader, weights, mapping, i);
      if (!d) continue;
      const std::uint32_t pos = next[d->a]++;
      if (pos >= n_entries) [[unlikely]]
        detail::codes_changed();
      entry_col[pos] = d->b;
      entry_w[pos] = d->w;
    }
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
