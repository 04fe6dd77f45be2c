// The passes over the rows of one factor that the level means make: the
// one row loop (read the code, check it, prefetch what a row ahead will
// touch), runs of rows fixed by the sizes alone, a single run shared out by
// blocks of levels on a pool of several threads, the per-level slots of a
// run, and the pass over fixed chunks of rows. Every level's rows are added
// in row order by one task, so that every thread count gives the same bits.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "common/fatal.hpp"
#include "common/pool.hpp"
#include "quorin/domain.hpp"
#include "quorin/observation.hpp"
#include "quorin/operator/design.hpp"

namespace quorin::solver::detail {

/// The runs of rows of a pass over one factor: one up to the serial limit of
/// the design's products, else one per 8 levels' worth of rows (at least
/// 2^16 rows each), at most 64. Fixed by the sizes alone, so that every
/// thread count adds the same numbers in the same order. Several runs hold
/// at most 2 bytes of slots (16 bytes a level and sum) a row and sum; a
/// single run over many levels may hold more than its rows (16 bytes a
/// level however few rows).
inline std::size_t row_runs(std::size_t n_obs, std::size_t n_levels) {
  if (n_obs <= operators::design::serial_max_obs) return 1;
  const std::size_t per_run = std::max<std::size_t>(8 * n_levels, std::size_t{1} << 16);
  return std::clamp<std::size_t>(n_obs / per_run, 1, 64);
}

/// A single run over this many levels or more is shared out on a pool of
/// several threads by blocks of levels, one a thread: its rows are first
/// partitioned by block, then each block's rows are added by one task.
inline constexpr std::size_t shared_min_levels = std::size_t{1} << 15;
/// Rows per chunk of the partitioning.
inline constexpr std::size_t partition_rows = std::size_t{1} << 16;

/// From this many levels on, a run fetches the slots of the rows ahead: its
/// slots then outgrow the core's caches, and each row's is a random one.
inline constexpr std::size_t prefetch_min_levels = std::size_t{1} << 16;
/// How many rows ahead.
inline constexpr std::size_t prefetch_rows = 32;

/// Fetches the bytes [p, p + bytes) a row ahead will touch, a cache line
/// at a time.
inline void fetch(const void* p, std::size_t bytes = 1) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  for (std::size_t k = 0; k < bytes; k += 64)
    operators::design::detail::prefetch_for_write(at + k);
}

[[noreturn]] inline void codes_changed() {
  common::fatal("the level codes of factor 0 changed while a solve read them");
}

/// The row loop: row(i, c) for rows [lo, hi) in order, c the code of row
/// i; over many levels, ahead(c) with the code of the row prefetch_rows
/// ahead. A code the caller's array holds beyond the factor's levels (it
/// may change under a one-shot solve) is recorded in fault and ends the
/// loop (false); it is never used as an index.
template <class CodeOf, class Ahead, class Row>
bool each_row(CodeOf& code_of, std::size_t n_levels, std::size_t lo, std::size_t hi,
              Ahead& ahead, Row& row, operators::design::detail::CodeFault& fault) {
  const bool fetch_ahead = n_levels >= prefetch_min_levels;
  for (std::size_t i = lo; i < hi; ++i) {
    if (fetch_ahead && i + prefetch_rows < hi) {
      const std::uint32_t next = code_of(i + prefetch_rows);
      if (next < n_levels) ahead(next);
    }
    const std::uint32_t c = code_of(i);
    if (c >= n_levels) [[unlikely]] {
      fault.record(c, 0, n_levels);
      return false;
    }
    row(i, c);
  }
  return true;
}

/// The rows of a single run, by `blocks` blocks of levels: the rows of
/// every block listed in row order (counted, then placed, by chunks of rows
/// on the pool), then row(0, i, c) for each block's rows in that order, the
/// blocks on the pool. Every level's rows are still added in row order by
/// one task, as in one pass, whatever the number of blocks. Codes are read
/// three times; a code that changes in between (a caller's array may) ends
/// the pass with a fatal error before any position it would misplace is
/// used.
template <class CodeOf, class Row>
void for_level_blocks(std::size_t n, std::size_t n_levels, std::size_t blocks, CodeOf& code_of,
                      Row& row, operators::design::detail::CodeFault& fault) {
  const std::size_t block_levels = (n_levels + blocks - 1) / blocks;
  const std::size_t chunks = (n + partition_rows - 1) / partition_rows;
  // Rows of chunk k in block b: at[k * blocks + b], then where they go.
  std::vector<std::size_t> at(chunks * blocks, 0), end(chunks * blocks);
  std::atomic<bool> bad{false};
  pool::for_each_index(chunks, [&](std::size_t k) {
    std::size_t* count = &at[k * blocks];
    for (std::size_t i = k * partition_rows, e = std::min(n, i + partition_rows); i < e; ++i) {
      const std::uint32_t c = code_of(i);
      if (c >= n_levels) [[unlikely]] {
        fault.record(c, 0, n_levels);
        bad.store(true, std::memory_order_relaxed);
        return;
      }
      ++count[c / block_levels];
    }
  });
  if (bad.load()) return;
  std::vector<std::size_t> first(blocks + 1, 0);
  std::size_t p = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    first[b] = p;
    for (std::size_t k = 0; k < chunks; ++k) {
      const std::size_t count = at[k * blocks + b];
      at[k * blocks + b] = p;
      p += count;
      end[k * blocks + b] = p;
    }
  }
  first[blocks] = p;
  const auto order = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  pool::for_each_index(chunks, [&](std::size_t k) {
    std::size_t* next = &at[k * blocks];
    const std::size_t* stop = &end[k * blocks];
    for (std::size_t i = k * partition_rows, e = std::min(n, i + partition_rows); i < e; ++i) {
      const std::uint32_t c = code_of(i);
      const std::size_t b = c / block_levels;
      if (c >= n_levels || next[b] == stop[b]) [[unlikely]] {
        bad.store(true, std::memory_order_relaxed);
        return;
      }
      order[next[b]++] = static_cast<std::uint32_t>(i);
    }
  });
  for (std::size_t q = 0; q < at.size() && !bad.load(); ++q) bad = at[q] != end[q];
  if (bad.load()) codes_changed();
  pool::for_each_index(blocks, [&](std::size_t b) {
    const std::size_t lo = b * block_levels, hi = std::min(n_levels, lo + block_levels);
    for (std::size_t q = first[b]; q < first[b + 1]; ++q) {
      const std::size_t i = order[q];
      const std::uint32_t c = code_of(i);
      if (c < lo || c >= hi) [[unlikely]] {
        bad.store(true, std::memory_order_relaxed);
        return;
      }
      row(std::size_t{0}, i, c);
    }
  });
  if (bad.load()) codes_changed();
}

/// One pass over the rows of the factor: row(j, i, c) for every row i in
/// order within its run j, c the code of row i. On the pool, several runs go
/// one task each, and on a pool of several threads a single run of many rows
/// over many levels by blocks of levels (for_level_blocks); with on_pool
/// false the runs go one after another on the calling thread. ahead(j, c) as
/// in each_row. A code beyond the factor's levels ends its run and, once
/// every run is done, the pass with a fatal error.
template <ObservationStore S, class Ahead, class Row>
void for_rows(const Design<S>& design, std::size_t runs, bool on_pool, Ahead&& ahead, Row&& row) {
  const std::size_t n = design.n_obs;
  const std::size_t n_levels = design.factors[0].n_levels;
  const auto column = design.store.factor_column(0);
  operators::design::detail::CodeFault fault;
  operators::design::detail::with_codes(design.store, column, 0, [&](auto code_of) {
    const std::size_t threads = on_pool ? pool::thread_count() : 1;
    if (runs == 1 && threads > 1 && n > operators::design::serial_max_obs &&
        n_levels >= shared_min_levels && n <= std::numeric_limits<std::uint32_t>::max()) {
      for_level_blocks(n, n_levels, threads, code_of, row, fault);
      return;
    }
    const auto one = [&](std::size_t j) {
      const std::size_t r0 = n / runs * j + std::min(j, n % runs);
      const std::size_t r1 = r0 + n / runs + (j < n % runs ? 1 : 0);
      auto ahead_j = [&](std::uint32_t c) { ahead(j, c); };
      auto row_j = [&](std::size_t i, std::uint32_t c) { row(j, i, c); };
      each_row(code_of, n_levels, r0, r1, ahead_j, row_j, fault);
    };
    if (runs > 1 && on_pool)
      pool::for_each_index(runs, one);
    else
      for (std::size_t j = 0; j < runs; ++j) one(j);
  });
  fault.raise_if_recorded();
}

/// row(i, c) for every row, over the fixed chunks of the pool's vector
/// split in parallel: for work whose rows are independent of one another.
/// ahead(c) and a code beyond the levels as in for_rows.
template <ObservationStore S, class Ahead, class Row>
void for_row_chunks(const Design<S>& design, Ahead&& ahead, Row&& row) {
  const std::size_t n_levels = design.factors[0].n_levels;
  const auto column = design.store.factor_column(0);
  operators::design::detail::CodeFault fault;
  operators::design::detail::with_codes(design.store, column, 0, [&](auto code_of) {
    pool::for_vector(design.n_obs, [&](std::size_t lo, std::size_t hi) {
      each_row(code_of, n_levels, lo, hi, ahead, row, fault);
    });
  });
  fault.raise_if_recorded();
}

/// Per-level slots of `width` values of T for each run of a pass: run j's
/// values of level c at at(j, c).
template <class T>
class LevelSlots {
 public:
  LevelSlots(std::size_t runs, std::size_t n_levels, std::size_t width)
      : runs_(runs), n_levels_(n_levels), width_(width), slots_(runs * n_levels * width) {}

  std::size_t runs() const noexcept { return runs_; }
  std::size_t levels() const noexcept { return n_levels_; }
  T* at(std::size_t run, std::uint32_t c) noexcept {
    return &slots_[(run * n_levels_ + c) * width_];
  }

  /// Value k of level c over the runs, joined in run order by join(acc, v).
  template <class Join>
  T joined(std::uint32_t c, std::size_t k, Join&& join) const noexcept {
    T acc = slots_[c * width_ + k];
    for (std::size_t j = 1; j < runs_; ++j) join(acc, slots_[(j * n_levels_ + c) * width_ + k]);
    return acc;
  }
  /// The same for sums, joined by their own add.
  T joined(std::uint32_t c, std::size_t k) const noexcept {
    return joined(c, k, [](T& acc, const T& v) { acc.add(v); });
  }
  /// Every slot back to T{}.
  void clear() { std::fill(slots_.begin(), slots_.end(), T{}); }

 private:
  std::size_t runs_;
  std::size_t n_levels_;
  std::size_t width_;
  std::vector<T> slots_;
};

}  // namespace quorin::solver::detail
