// The weighted design operator A = diag(√w)·D, where D is the 0/1 design
// matrix (row i has a one in the column of each of observation i's levels).
//
// A x is a row gather: each row sums x over its levels in factor order from
// zero, then multiplies once by √w_i. Aᵀ y is a column scatter, factor by
// factor, of v_i = √w_i·y_i: serial up to 10000 observations; above that a
// factor with 100000 levels or more adds into the operator's scratch words by
// compare-and-swap (serially, without the swaps, on a pool of one thread; in
// jobs that own their levels, without the swaps, where the rows come grouped
// by level), a smaller one folds runs of observations into private
// accumulators joined left + right.
//
// Every code is compared once against its factor's level count before it is
// used. The codes may live in a caller's array that another thread can
// change during a product, so an out-of-range code ends the product with a
// fatal error and is never used as an index.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "common/fatal.hpp"
#include "common/number_format.hpp"
#include "common/pool.hpp"
#include "quorin/domain.hpp"
#include "quorin/observation.hpp"
#include "quorin/operator/owned_levels.hpp"
#include "schwarz_precond/operator.hpp"

namespace quorin::operators::design {

/// Products over this many observations or fewer run serially.
inline constexpr std::size_t serial_max_obs = 10000;
/// Rows per block of a parallel gather.
inline constexpr std::size_t row_block_len = 4096;
/// Factors with this many levels or more scatter atomically (parallel case).
inline constexpr std::size_t atomic_min_levels = 100000;

/// Shortest run of observations per accumulator in the parallel fold:
/// max(1024, n_obs / threads), a thread count of 0 counting as 1.
inline std::size_t min_job_length(std::size_t n_obs, std::size_t threads) {
  return std::max<std::size_t>(1024, n_obs / (threads == 0 ? 1 : threads));
}

/// Per factor, its codes as one contiguous run, when the store has them so.
using ColumnTable = std::vector<std::optional<std::span<const std::uint32_t>>>;

template <ObservationStore S>
ColumnTable column_table(const Design<S>& design) {
  ColumnTable table;
  table.reserve(design.factors.size());
  for (std::size_t f = 0; f < design.factors.size(); ++f)
    table.push_back(design.store.factor_column(f));
  return table;
}

namespace detail {

[[noreturn]] inline void code_out_of_range(std::uint32_t code, std::size_t factor,
                                          std::size_t n_levels) {
  common::fatal(common::fill("level code {} out of range for factor {} with {} levels",
                             common::format_number(code), common::format_number(factor),
                             common::format_number(n_levels)));
}

// First out-of-range code seen by any worker of a product; raised as a fatal
// error on the calling thread once the parallel loop has returned.
class CodeFault {
 public:
  void record(std::uint32_t code, std::size_t factor, std::size_t n_levels) noexcept {
    bool expected = false;
    if (claimed_.compare_exchange_strong(expected, true)) {
      code_ = code;
      factor_ = factor;
      n_levels_ = n_levels;
    }
  }
  void raise_if_recorded() const {
    if (claimed_.load()) code_out_of_range(code_, factor_, n_levels_);
  }

 private:
  std::atomic<bool> claimed_{false};
  std::uint32_t code_ = 0;
  std::size_t factor_ = 0;
  std::size_t n_levels_ = 0;
};

// Calls body(code_of) with code_of(i) = code of observation i in factor f,
// read from the contiguous run when there is one, else through the store.
template <ObservationStore S, class Body>
decltype(auto) with_codes(const S& store, const std::optional<std::span<const std::uint32_t>>& run,
                          std::size_t f, Body&& body) {
  if (run) {
    const std::uint32_t* p = run->data();
    return body([p](std::size_t i) -> std::uint32_t { return p[i]; });
  }
  return body([&store, f](std::size_t i) -> std::uint32_t { return store.level(i, f); });
}

// Calls body(value_of) with value_of(i) = √w_i·y_i, or y_i without weights.
template <class Body>
decltype(auto) with_values(std::span<const double> y,
                           std::optional<std::span<const double>> sqrt_weights, Body&& body) {
  const double* yp = y.data();
  if (sqrt_weights) {
    const double* sw = sqrt_weights->data();
    return body([yp, sw](std::size_t i) { return sw[i] * yp[i]; });
  }
  return body([yp](std::size_t i) { return yp[i]; });
}

// Asks for the cache line at `address` in a writable state ahead of an atomic
// update. A hint only: it never faults, so the address need not be checked.
inline void prefetch_for_write(std::uintptr_t address) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetchw (%0)" : : "r"(address));
#else
  __builtin_prefetch(reinterpret_cast<const void*>(address), 1, 3);
#endif
}

// Observations ahead whose scratch word is prefetched in the atomic loop.
inline constexpr std::size_t prefetch_distance = 16;

inline void check_length(const char* what, std::size_t got, std::size_t expected) {
  if (got != expected) {
    common::fatal(common::fill("{} has {} entries, expected {}", what,
                               common::format_number(got), common::format_number(expected)));
  }
}

}  // namespace detail

namespace detail {

// Rows [r0, r1) of out = D x, each multiplied by √w_i where sw is given:
// the block is zeroed, then each factor adds its levels' values in factor
// order. False (the fault recorded) at an out-of-range code.
template <ObservationStore S>
bool gather_block(const Design<S>& design, const ColumnTable& columns, const double* x,
                  double* o, const double* sw, CodeFault& fault, std::size_t r0,
                  std::size_t r1) {
  // The first factor's pass writes its rows as +0 + x, the bits of adding
  // to a zeroed row without zeroing it; the others add to the rows while
  // the block is in cache.
  const std::size_t n_factors = design.factors.size();
  const auto add_factor = [&](std::size_t f, auto first) {
    const std::size_t n_levels = design.factors[f].n_levels;
    const double* xf = x + design.factors[f].offset;
    const bool last = f + 1 == n_factors;
    const auto prior = [o](std::size_t i) {
      if constexpr (decltype(first)::value) {
        return 0.0;
      } else {
        return o[i];
      }
    };
    return with_codes(design.store, columns[f], f, [&](auto code_of) {
      if (!last) {
        for (std::size_t i = r0; i < r1; ++i) {
          const std::uint32_t c = code_of(i);
          if (c >= n_levels) [[unlikely]] {
            fault.record(c, f, n_levels);
            return false;
          }
          o[i] = xf[c] + prior(i);
        }
      } else if (sw != nullptr) {
        for (std::size_t i = r0; i < r1; ++i) {
          const std::uint32_t c = code_of(i);
          if (c >= n_levels) [[unlikely]] {
            fault.record(c, f, n_levels);
            return false;
          }
          o[i] = (prior(i) + xf[c]) * sw[i];
        }
      } else {
        for (std::size_t i = r0; i < r1; ++i) {
          const std::uint32_t c = code_of(i);
          if (c >= n_levels) [[unlikely]] {
            fault.record(c, f, n_levels);
            return false;
          }
          o[i] = prior(i) + xf[c];
        }
      }
      return true;
    });
  };
  if (n_factors == 0) {
    std::fill(o + r0, o + r1, 0.0);
    return true;
  }
  if (!add_factor(0, std::true_type{})) return false;
  for (std::size_t f = 1; f < n_factors; ++f)
    if (!add_factor(f, std::false_type{})) return false;
  return true;
}

}  // namespace detail

/// out = D x, each row multiplied by √w_i when sqrt_weights are given.
/// x has n_dofs entries, out (overwritten) n_obs. Once a block of rows
/// [r0, r1) holds its values, after(r0, r1) is called on it while it is
/// still in cache (the whole range at once where the product runs serially).
template <ObservationStore S, class After>
void gather_apply(const Design<S>& design, std::span<const double> x, std::span<double> out,
                  std::optional<std::span<const double>> sqrt_weights, After&& after) {
  const std::size_t n_obs = design.n_obs;
  detail::check_length("design gather input", x.size(), design.n_dofs);
  detail::check_length("design gather output", out.size(), n_obs);
  if (sqrt_weights) detail::check_length("design gather weights", sqrt_weights->size(), n_obs);
  if (design.factors.empty()) {
    std::fill(out.begin(), out.end(), 0.0);
    after(std::size_t{0}, n_obs);
    return;
  }

  const ColumnTable columns = column_table(design);
  detail::CodeFault fault;
  double* o = out.data();
  const double* sw = sqrt_weights ? sqrt_weights->data() : nullptr;
  auto block = [&](std::size_t r0, std::size_t r1) {
    if (detail::gather_block(design, columns, x.data(), o, sw, fault, r0, r1)) after(r0, r1);
  };
  if (n_obs <= serial_max_obs) {
    block(0, n_obs);
  } else {
    pool::for_chunks(n_obs, row_block_len, block);
  }
  fault.raise_if_recorded();
}

/// out = D x, each row multiplied by √w_i when sqrt_weights are given.
/// x has n_dofs entries, out (overwritten) n_obs.
template <ObservationStore S>
void gather_apply(const Design<S>& design, std::span<const double> x, std::span<double> out,
                  std::optional<std::span<const double>> sqrt_weights) {
  gather_apply(design, x, out, sqrt_weights, [](std::size_t, std::size_t) {});
}

/// The atomic path of the scatter for one factor: seg_k[c_i] += v_k(i) for
/// every observation i < n_obs and each of the K sums (v = value_of(i), an
/// array of K values), through the words of scratch[k] (each at least as
/// long as the segments) updated by 64-bit compare-and-swap on the f64 bit
/// patterns. The order of the additions to a word is the order in which its
/// swaps succeed. Where the rows split into jobs that own their levels
/// (owned_levels::find_split), each job adds its rows in order with plain
/// loads and stores: every word in observation order. The scratch keeps the
/// sums afterwards.
template <std::size_t K, class CodeOf, class ValueOf>
void scatter_atomic(std::size_t n_obs, std::size_t factor, CodeOf code_of, ValueOf value_of,
                    std::array<std::span<double>, K> seg,
                    std::array<std::span<std::uint64_t>, K> scratch) {
  const std::size_t n_levels = seg[0].size();
  for (std::size_t k = 0; k < K; ++k) {
    if (scratch[k].size() < n_levels) {
      common::fatal(common::fill("scatter scratch has {} words, factor {} needs {}",
                                 common::format_number(scratch[k].size()),
                                 common::format_number(factor),
                                 common::format_number(n_levels)));
    }
  }
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t c = 0; c < n_levels; ++c)
      scratch[k][c] = std::bit_cast<std::uint64_t>(seg[k][c]);
  detail::CodeFault fault;
  std::array<std::uint64_t*, K> words;
  for (std::size_t k = 0; k < K; ++k) words[k] = scratch[k].data();
  // Rows grouped by level split into jobs that each own their levels: each
  // word is then added to by one job, in observation order, as the swaps
  // would add it; plain loads and stores do it without the swaps' waits.
  if (const auto split = owned_levels::find_split(n_obs, pool::thread_count(), code_of)) {
    const std::vector<std::size_t>& bounds = split->bounds;
    pool::for_each_index(bounds.size() - 1, [&](std::size_t j) {
      for (std::size_t i = bounds[j]; i < bounds[j + 1]; ++i) {
        const std::uint32_t c = code_of(i);
        if (c >= n_levels) [[unlikely]] {
          fault.record(c, factor, n_levels);
          return;
        }
        const std::array<double, K> v = value_of(i);
        for (std::size_t k = 0; k < K; ++k) {
          std::atomic_ref<std::uint64_t> word(words[k][c]);
          word.store(std::bit_cast<std::uint64_t>(
                         std::bit_cast<double>(word.load(std::memory_order_relaxed)) + v[k]),
                     std::memory_order_relaxed);
        }
      }
    });
    fault.raise_if_recorded();
    for (std::size_t k = 0; k < K; ++k)
      for (std::size_t c = 0; c < n_levels; ++c)
        seg[k][c] = std::bit_cast<double>(scratch[k][c]);
    return;
  }
  pool::for_range(n_obs, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      // Each word is a random, often remote cache line: fetch it for writing
      // early, so that the swap below mostly finds it local.
      if (i + detail::prefetch_distance < i1) {
        const std::uint32_t ahead = code_of(i + detail::prefetch_distance);
        for (std::size_t k = 0; k < K; ++k)
          detail::prefetch_for_write(reinterpret_cast<std::uintptr_t>(words[k]) +
                                     sizeof(std::uint64_t) * ahead);
      }
      const std::uint32_t c = code_of(i);
      if (c >= n_levels) [[unlikely]] {
        fault.record(c, factor, n_levels);
        return;
      }
      const std::array<double, K> v = value_of(i);
      for (std::size_t k = 0; k < K; ++k) {
        std::atomic_ref<std::uint64_t> word(words[k][c]);
        std::uint64_t old = word.load(std::memory_order_relaxed);
        while (!word.compare_exchange_weak(
            old, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + v[k]),
            std::memory_order_relaxed)) {
        }
      }
    }
  });
  fault.raise_if_recorded();
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t c = 0; c < n_levels; ++c)
      seg[k][c] = std::bit_cast<double>(scratch[k][c]);
}

/// The atomic path for one sum: seg[c_i] += v_i, as above.
template <class CodeOf, class ValueOf>
void scatter_atomic(std::size_t n_obs, std::size_t factor, CodeOf code_of, ValueOf value_of,
                    std::span<double> seg, std::span<std::uint64_t> scratch) {
  scatter_atomic<1>(
      n_obs, factor, code_of,
      [&](std::size_t i) { return std::array<double, 1>{value_of(i)}; },
      std::array<std::span<double>, 1>{seg}, std::array<std::span<std::uint64_t>, 1>{scratch});
}

/// Whether a scatter over n_obs observations adds a factor of n_levels
/// levels by compare-and-swap: above serial_max_obs, from atomic_min_levels
/// levels on, on a pool of more than one thread.
inline bool scatters_atomically(std::size_t n_obs, std::size_t n_levels) {
  return n_obs > serial_max_obs && n_levels >= atomic_min_levels && pool::thread_count() > 1;
}

/// The words of scratch a scatter needs for each of its sums: as many as
/// the largest factor has levels where some factor scatters atomically, else
/// none.
template <ObservationStore S>
std::size_t scatter_scratch_words(const Design<S>& design) {
  std::size_t largest = 0;
  for (const FactorInfo& info : design.factors)
    if (scatters_atomically(design.n_obs, info.n_levels)) largest = std::max(largest, info.n_levels);
  return largest;
}

/// out_k = Dᵀ v_k for K sums at once, over one read of the codes per
/// factor: the values of row i come from values(i, last) (an array of K),
/// last telling whether this is the row's final read (its last factor's), so
/// that a caller can write something of the row then. Each sum is added as
/// scatter_apply adds its one: serially in observation order up to
/// serial_max_obs (or on a pool of one thread where a factor scatters
/// atomically), by compare-and-swap into the scratch (scratch[k] for sum k,
/// at least scatter_scratch_words(design) words each) for factors of atomic_min_levels
/// levels or more, else in runs folded into private accumulators joined
/// left + right. The outputs (n_dofs each) are overwritten.
template <std::size_t K, ObservationStore S, class Values>
void scatter_values(const Design<S>& design, std::array<std::span<double>, K> out,
                    Values&& values, std::array<std::span<std::uint64_t>, K> scratch) {
  const std::size_t n_obs = design.n_obs;
  for (std::size_t k = 0; k < K; ++k) {
    detail::check_length("design scatter output", out[k].size(), design.n_dofs);
    std::fill(out[k].begin(), out[k].end(), 0.0);
  }
  if (design.factors.empty()) return;

  const ColumnTable columns = column_table(design);
  const std::size_t n_factors = design.factors.size();
  for (std::size_t f = 0; f < n_factors; ++f) {
    const std::size_t n_levels = design.factors[f].n_levels;
    std::array<std::span<double>, K> seg;
    for (std::size_t k = 0; k < K; ++k)
      seg[k] = out[k].subspan(design.factors[f].offset, n_levels);
    const auto run = [&](auto value_of) {
      detail::with_codes(design.store, columns[f], f, [&](auto code_of) {
        // A pool of one thread adds in observation order whichever path it
        // takes: the serial one does so without the swaps.
        if (scatters_atomically(n_obs, n_levels)) {
          scatter_atomic<K>(n_obs, f, code_of, value_of, seg, scratch);
        } else if (n_obs <= serial_max_obs || n_levels >= atomic_min_levels) {
          std::array<double*, K> s;
          for (std::size_t k = 0; k < K; ++k) s[k] = seg[k].data();
          for (std::size_t i = 0; i < n_obs; ++i) {
            const std::uint32_t c = code_of(i);
            if (c >= n_levels) [[unlikely]] {
              detail::code_out_of_range(c, f, n_levels);
            }
            const std::array<double, K> v = value_of(i);
            for (std::size_t k = 0; k < K; ++k) s[k][c] = v[k] + s[k][c];
          }
        } else {
          detail::CodeFault fault;
          std::vector<double> acc = pool::fold_reduce<std::vector<double>>(
              n_obs, min_job_length(n_obs, pool::thread_count()),
              [n_levels] { return std::vector<double>(K * n_levels, 0.0); },
              [&](std::vector<double>& a, std::size_t i0, std::size_t i1) {
                double* ap = a.data();
                for (std::size_t i = i0; i < i1; ++i) {
                  const std::uint32_t c = code_of(i);
                  if (c >= n_levels) [[unlikely]] {
                    fault.record(c, f, n_levels);
                    return;
                  }
                  const std::array<double, K> v = value_of(i);
                  for (std::size_t k = 0; k < K; ++k)
                    ap[k * n_levels + c] = v[k] + ap[k * n_levels + c];
                }
              },
              [](std::vector<double> left, std::vector<double> right) {
                for (std::size_t j = 0; j < left.size(); ++j) left[j] = left[j] + right[j];
                return left;
              });
          fault.raise_if_recorded();
          for (std::size_t k = 0; k < K; ++k)
            for (std::size_t c = 0; c < n_levels; ++c)
              seg[k][c] = acc[k * n_levels + c] + seg[k][c];
        }
      });
    };
    if (f + 1 == n_factors)
      run([&](std::size_t i) { return values(i, std::true_type{}); });
    else
      run([&](std::size_t i) { return values(i, std::false_type{}); });
  }
}

/// Whether gather_scatter runs as one job, its blocks in observation order:
/// up to serial_max_obs rows, or on a pool of one thread.
template <ObservationStore S>
bool gather_scatter_in_order(const Design<S>& design) {
  return design.n_obs <= serial_max_obs || pool::thread_count() <= 1;
}

/// The words of scratch gather_scatter needs: one for each level of every
/// factor it adds by compare-and-swap.
template <ObservationStore S>
std::size_t gather_scatter_words(const Design<S>& design) {
  std::size_t words = 0;
  for (const FactorInfo& info : design.factors)
    if (scatters_atomically(design.n_obs, info.n_levels)) words += info.n_levels;
  return words;
}

/// out = D x as gather_apply, after(r0, r1) called on each block of rows once
/// it holds its values, and in the same pass h = Dᵀ v (n_dofs, overwritten)
/// with v_i = value(i), read once after has run on row i's block: the
/// scatter reads the block's codes from cache. Each of h's sums is added as
/// scatter_values adds it. Where gather_scatter_in_order, the pass is one
/// job, its blocks in observation order, and every sum is added in that
/// order from zero. Otherwise it runs in the fold's runs (those of
/// scatter_values, each in observation order), a factor of
/// atomic_min_levels levels or more adding by compare-and-swap into the
/// scratch (at least gather_scatter_words(design) words), the others into
/// each run's accumulators, joined left + right.
template <ObservationStore S, class After, class Value>
void gather_scatter(const Design<S>& design, std::span<const double> x, std::span<double> out,
                    std::optional<std::span<const double>> sqrt_weights, After&& after,
                    Value&& value, std::span<double> h, std::span<std::uint64_t> scratch) {
  const std::size_t n_obs = design.n_obs;
  detail::check_length("design gather input", x.size(), design.n_dofs);
  detail::check_length("design gather output", out.size(), n_obs);
  detail::check_length("design scatter output", h.size(), design.n_dofs);
  if (sqrt_weights) detail::check_length("design gather weights", sqrt_weights->size(), n_obs);
  std::fill(h.begin(), h.end(), 0.0);
  if (design.factors.empty()) {
    std::fill(out.begin(), out.end(), 0.0);
    after(std::size_t{0}, n_obs);
    return;
  }

  const ColumnTable columns = column_table(design);
  const std::size_t n_factors = design.factors.size();
  const std::size_t threads = pool::thread_count();
  const bool one_job = gather_scatter_in_order(design);
  // Where each factor adds: its words in the scratch (by compare-and-swap),
  // or its levels in a job's accumulator (h itself for one job).
  std::vector<std::size_t> place(n_factors);
  std::vector<bool> swaps(n_factors, false);
  std::size_t words = 0, folded = 0;
  for (std::size_t f = 0; f < n_factors; ++f) {
    const std::size_t n_levels = design.factors[f].n_levels;
    if (one_job) {
      place[f] = design.factors[f].offset;
    } else if (scatters_atomically(n_obs, n_levels)) {
      swaps[f] = true;
      place[f] = words;
      words += n_levels;
    } else {
      place[f] = folded;
      folded += n_levels;
    }
  }
  if (scratch.size() < words) {
    common::fatal(common::fill("scatter scratch has {} words, the factors need {}",
                               common::format_number(scratch.size()),
                               common::format_number(words)));
  }
  std::uint64_t* word = scratch.data();
  std::fill(word, word + words, std::bit_cast<std::uint64_t>(0.0));

  detail::CodeFault fault;
  double* o = out.data();
  const double* sw = sqrt_weights ? sqrt_weights->data() : nullptr;
  const auto job = [&](double* acc, std::size_t i0, std::size_t i1) {
    for (std::size_t r0 = i0; r0 < i1; r0 += row_block_len) {
      const std::size_t r1 = std::min(i1, r0 + row_block_len);
      if (!detail::gather_block(design, columns, x.data(), o, sw, fault, r0, r1)) return;
      after(r0, r1);
      for (std::size_t f = 0; f < n_factors; ++f) {
        const std::size_t n_levels = design.factors[f].n_levels;
        const bool ok = detail::with_codes(design.store, columns[f], f, [&](auto code_of) {
          if (swaps[f]) {
            std::uint64_t* wf = word + place[f];
            for (std::size_t i = r0; i < r1; ++i) {
              if (i + detail::prefetch_distance < r1) {
                const std::uint32_t ahead = code_of(i + detail::prefetch_distance);
                detail::prefetch_for_write(reinterpret_cast<std::uintptr_t>(wf) +
                                           sizeof(std::uint64_t) * ahead);
              }
              const std::uint32_t c = code_of(i);
              if (c >= n_levels) [[unlikely]] {
                fault.record(c, f, n_levels);
                return false;
              }
              const double v = value(i);
              std::atomic_ref<std::uint64_t> w(wf[c]);
              std::uint64_t old = w.load(std::memory_order_relaxed);
              while (!w.compare_exchange_weak(
                  old, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + v),
                  std::memory_order_relaxed)) {
              }
            }
          } else {
            double* a = acc + place[f];
            for (std::size_t i = r0; i < r1; ++i) {
              const std::uint32_t c = code_of(i);
              if (c >= n_levels) [[unlikely]] {
                fault.record(c, f, n_levels);
                return false;
              }
              a[c] = value(i) + a[c];
            }
          }
          return true;
        });
        if (!ok) return;
      }
    }
  };
  if (one_job) {
    job(h.data(), 0, n_obs);
    fault.raise_if_recorded();
    return;
  }
  std::vector<double> acc = pool::fold_reduce<std::vector<double>>(
      n_obs, min_job_length(n_obs, threads), [folded] { return std::vector<double>(folded, 0.0); },
      [&](std::vector<double>& a, std::size_t i0, std::size_t i1) { job(a.data(), i0, i1); },
      [](std::vector<double> left, std::vector<double> right) {
        for (std::size_t j = 0; j < left.size(); ++j) left[j] = left[j] + right[j];
        return left;
      });
  fault.raise_if_recorded();
  for (std::size_t f = 0; f < n_factors; ++f) {
    double* seg = h.data() + design.factors[f].offset;
    const std::size_t n_levels = design.factors[f].n_levels;
    if (swaps[f]) {
      for (std::size_t c = 0; c < n_levels; ++c) seg[c] = std::bit_cast<double>(word[place[f] + c]);
    } else {
      for (std::size_t c = 0; c < n_levels; ++c) seg[c] = acc[place[f] + c] + seg[c];
    }
  }
}

/// out = Dᵀ v with v_i = √w_i·y_i (y_i without weights). y has n_obs
/// entries, out (overwritten) n_dofs; scratch is used by factors of
/// atomic_min_levels levels or more when n_obs > serial_max_obs.
template <ObservationStore S>
void scatter_apply(const Design<S>& design, std::span<const double> y, std::span<double> out,
                   std::optional<std::span<const double>> sqrt_weights,
                   std::span<std::uint64_t> scratch) {
  const std::size_t n_obs = design.n_obs;
  detail::check_length("design scatter input", y.size(), n_obs);
  detail::check_length("design scatter output", out.size(), design.n_dofs);
  if (sqrt_weights) detail::check_length("design scatter weights", sqrt_weights->size(), n_obs);
  detail::with_values(y, sqrt_weights, [&](auto value_of) {
    scatter_values<1>(
        design, std::array<std::span<double>, 1>{out},
        [&](std::size_t i, auto) { return std::array<double, 1>{value_of(i)}; },
        std::array<std::span<std::uint64_t>, 1>{scratch});
  });
}

/// A = diag(√w)·D over a borrowed design (which must outlive the operator).
template <ObservationStore S>
class DesignOperator {
 public:
  /// Takes the square roots of the weights (when given; their length must be
  /// the design's n_obs) and a zeroed scratch as long as the largest factor.
  DesignOperator(const Design<S>& design, std::optional<std::span<const double>> weights)
      : design_(&design) {
    if (weights) {
      own_sqrt_weights_ = square_roots(design, *weights);
      sqrt_weights_ = own_sqrt_weights_;
      weighted_ = true;
    }
    std::size_t largest = 0;
    for (const FactorInfo& info : design.factors) largest = std::max(largest, info.n_levels);
    own_scratch_.assign(largest, 0);
    scratch_ = own_scratch_;
  }
  DesignOperator(const Design<S>&& design, std::optional<std::span<const double>> weights) = delete;

  /// Over square roots of weights and a scratch kept by the caller (both
  /// must outlive the operator; the scratch at least
  /// scatter_scratch_words(design) words, its contents not read).
  DesignOperator(const Design<S>& design, std::optional<std::span<const double>> sqrt_weights,
                 std::span<std::uint64_t> scratch)
      : scratch_(scratch), design_(&design) {
    if (sqrt_weights) {
      detail::check_length("design operator weights", sqrt_weights->size(), design.n_obs);
      sqrt_weights_ = *sqrt_weights;
      weighted_ = true;
    }
    detail::check_length("design operator scratch", scratch.size(),
                         std::max(scratch.size(), scatter_scratch_words(design)));
  }

  /// √w_i of every weight (whose count must be the design's n_obs).
  static std::vector<double> square_roots(const Design<S>& design,
                                          std::span<const double> weights) {
    if (weights.size() != design.n_obs) {
      common::fatal(common::fill("weights length {} does not match design.n_obs {}",
                                 common::format_number(weights.size()),
                                 common::format_number(design.n_obs)));
    }
    std::vector<double> roots(weights.size());
    double* root = roots.data();
    const double* w = weights.data();
    pool::for_vector(roots.size(), [=](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) root[i] = std::sqrt(w[i]);
    });
    return roots;
  }

  std::size_t nrows() const noexcept { return design_->n_obs; }
  std::size_t ncols() const noexcept { return design_->n_dofs; }

  /// out = A x.
  schwarz_precond::OpResult apply(std::span<const double> x, std::span<double> out) const {
    gather_apply(*design_, x, out, sqrt_weights());
    return {};
  }

  /// out = Aᵀ y. Uses the scratch, so one operator runs one adjoint at a time.
  schwarz_precond::OpResult apply_adjoint(std::span<const double> y,
                                          std::span<double> out) const {
    scatter_apply(*design_, y, out, sqrt_weights(), scratch_);
    return {};
  }

  const Design<S>& design() const noexcept { return *design_; }
  /// √w_i per observation, absent without weights.
  std::optional<std::span<const double>> sqrt_weights() const noexcept {
    if (!weighted_) return std::nullopt;
    return sqrt_weights_;
  }
  /// The scatter's scratch words (the f64 bit patterns of the last atomic
  /// scatter's sums).
  std::span<std::uint64_t> scratch() const noexcept { return scratch_; }

 private:
  std::vector<std::uint64_t> own_scratch_;
  std::vector<double> own_sqrt_weights_;
  std::span<std::uint64_t> scratch_;
  std::span<const double> sqrt_weights_;  // used only when weighted_
  bool weighted_ = false;
  const Design<S>* design_;
};

static_assert(schwarz_precond::AdjointOperator<DesignOperator<ArrayStore>>);
static_assert(schwarz_precond::AdjointOperator<DesignOperator<FactorMajorStore>>);

}  // namespace quorin::operators::design

namespace quorin::operators {
using design::DesignOperator;
using design::gather_apply;
using design::gather_scatter;
using design::scatter_apply;
using design::scatter_atomic;
}  // namespace quorin::operators
