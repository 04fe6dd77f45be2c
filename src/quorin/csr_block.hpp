// Compressed-sparse-row blocks: the cross tables of factor pairs are pairs of
// these (the block and its transpose).
//
// Invariants of every block built here: row_ptr[0] = 0, row_ptr is
// non-decreasing, row_ptr[nrows] = col_idx.size() = values.size(), every
// column is below ncols and strictly increasing inside a row. Blocks built
// from a table store no zero (0.0 or -0.0) but keep NaN and infinities.
#pragma once


#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/fatal.hpp"
#include "common/huge_pages.hpp"
#include "common/number_format.hpp"
#include "common/pool.hpp"

namespace quorin::csr_block {

/// Products on blocks of more rows than this may run in chunks on the pool.
inline constexpr std::size_t kParallelRowThreshold = 10000;

/// Rows per work item of the parallel product: about 32768 stored entries,
/// bounded to 256..8192 rows.
inline std::size_t spmv_chunk_rows(std::size_t nnz, std::size_t nrows) noexcept {
  std::size_t avg = nrows == 0 ? 0 : nnz / nrows;
  if (avg == 0) avg = 1;
  std::size_t chunk = avg > 32768 ? 0 : 32768 / avg;
  if (chunk < 256) chunk = 256;
  if (chunk > 8192) chunk = 8192;
  return chunk;
}

namespace detail {
[[noreturn]] inline void bad_block(const char* what, std::size_t value, std::size_t bound) {
  common::fatal(common::fill("CSR block: {} {} out of range (bound {})", std::string(what),
                             common::format_number(value), common::format_number(bound)));
}

/// Work below this many entries or cells is done by one job.
inline constexpr std::size_t kParallelMinWork = std::size_t{1} << 18;

/// Jobs for `work` entries over `rows` rows: one per pool thread (at most
/// one per row) from kParallelMinWork on, else one.
inline std::size_t jobs_for(std::size_t work, std::size_t rows) {
  if (work < kParallelMinWork || rows < 2) return 1;
  return std::min(rows, pool::thread_count());
}

/// Calls f(begin, end) for the `jobs` nearly equal parts of [0, n), on the
/// pool when there are several.
template <class F>
void for_parts(std::size_t n, std::size_t jobs, F&& f) {
  if (jobs <= 1) {
    f(std::size_t{0}, n);
    return;
  }
  pool::for_each_index(jobs, [&](std::size_t t) {
    f(n / jobs * t + std::min(t, n % jobs), n / jobs * (t + 1) + std::min(t + 1, n % jobs));
  });
}
}  // namespace detail

struct CsrBlock {
  std::vector<std::uint32_t> row_ptr;  // nrows + 1 entries
  std::vector<std::uint32_t> col_idx;  // column of every stored entry, row after row
  std::vector<double> values;          // parallel to col_idx
  std::size_t nrows = 0;
  std::size_t ncols = 0;

  /// Number of stored entries.
  std::size_t nnz() const noexcept { return col_idx.size(); }

  /// The entries of a row-major nrows x ncols table that compare unequal to
  /// 0.0 (NaN counts, -0.0 does not), values copied bit for bit. A large
  /// table is read by rows in jobs on the pool.
  static CsrBlock from_dense_table(std::span<const double> table, std::size_t nrows,
                                   std::size_t ncols) {
    const bool too_short =
        ncols != 0 && (nrows > table.size() / ncols || table.size() < nrows * ncols);
    if (too_short) detail::bad_block("table length", table.size(), nrows * ncols);
    CsrBlock b;
    b.nrows = nrows;
    b.ncols = ncols;
    b.row_ptr.assign(nrows + 1, 0);
    const std::size_t jobs = detail::jobs_for(nrows * ncols, nrows);
    // Each row's count first (it is at most ncols, checked with the total).
    detail::for_parts(nrows, jobs, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t i = r0; i < r1; ++i) {
        const double* row = table.data() + i * ncols;
        std::size_t count = 0;
        for (std::size_t j = 0; j < ncols; ++j) count += row[j] != 0.0;
        b.row_ptr[i + 1] = count > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(count);
      }
    });
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < nrows; ++i) {
      total += b.row_ptr[i + 1];
      if (total > UINT32_MAX) common::fatal_u32_overflow();
      b.row_ptr[i + 1] = static_cast<std::uint32_t>(total);
    }
    common::resize_advised(b.col_idx, total);
    common::resize_advised(b.values, total);
    detail::for_parts(nrows, jobs, [&](std::size_t r0, std::size_t r1) {
      std::uint32_t* cols = b.col_idx.data();
      double* vals = b.values.data();
      for (std::size_t i = r0; i < r1; ++i) {
        const double* row = table.data() + i * ncols;
        std::size_t k = b.row_ptr[i];
        for (std::size_t j = 0; j < ncols; ++j) {
          if (row[j] != 0.0) {
            cols[k] = static_cast<std::uint32_t>(j);
            vals[k] = row[j];
            ++k;
          }
        }
      }
    });
    return b;
  }

  /// The transposed block, by a counting sort on the column. Inside each new
  /// row the entries follow the old row order. A large block is sorted by
  /// runs of old rows in jobs on the pool, each with counts of its own that
  /// place its entries after those of the runs before it.
  CsrBlock transpose() const {
    check_row_ptr();
    const std::size_t nnz_ = row_ptr[nrows];
    // Old rows become column indices of 32 bits.
    if (nrows > UINT32_MAX) common::fatal_u32_overflow();
    CsrBlock t;
    t.nrows = ncols;
    t.ncols = nrows;
    t.row_ptr.assign(ncols + 1, 0);
    // Jobs whose counts (ncols each) stay within the entries' count.
    std::size_t jobs = detail::jobs_for(nnz_, nrows);
    if (jobs > 1) jobs = std::max<std::size_t>(1, std::min(jobs, nnz_ / std::max<std::size_t>(ncols, 1)));
    if (jobs <= 1) {
      for (std::size_t k = 0; k < nnz_; ++k) {
        const std::uint32_t j = col_idx[k];
        if (j >= ncols) detail::bad_block("column", j, ncols);
        ++t.row_ptr[j + 1];
      }
      for (std::size_t j = 0; j < ncols; ++j) t.row_ptr[j + 1] += t.row_ptr[j];
      std::vector<std::uint32_t> next(t.row_ptr.begin(), t.row_ptr.end() - 1);
      common::resize_advised(t.col_idx, nnz_);
      common::resize_advised(t.values, nnz_);
      for (std::size_t i = 0; i < nrows; ++i) {
        for (std::size_t k = row_ptr[i]; k < row_ptr[i + 1]; ++k) {
          const std::uint32_t pos = next[col_idx[k]]++;
          t.col_idx[pos] = static_cast<std::uint32_t>(i);
          t.values[pos] = values[k];
        }
      }
      return t;
    }
    // Runs of old rows holding about equal numbers of entries.
    std::vector<std::size_t> first_row(jobs + 1, nrows);
    first_row[0] = 0;
    for (std::size_t r = 1; r < jobs; ++r) {
      const std::size_t target = nnz_ / jobs * r;
      first_row[r] = static_cast<std::size_t>(
          std::upper_bound(row_ptr.begin(), row_ptr.begin() + static_cast<std::ptrdiff_t>(nrows),
                           target) -
          row_ptr.begin()) - 1;
      if (first_row[r] < first_row[r - 1]) first_row[r] = first_row[r - 1];
    }
    std::vector<std::uint32_t> next(jobs * ncols, 0);
    std::atomic<bool> bad{false};
    pool::for_each_index(jobs, [&](std::size_t r) {
      std::uint32_t* count = next.data() + r * ncols;
      for (std::size_t k = row_ptr[first_row[r]]; k < row_ptr[first_row[r + 1]]; ++k) {
        const std::uint32_t j = col_idx[k];
        if (j >= ncols) {
          bad.store(true, std::memory_order_relaxed);
          return;
        }
        ++count[j];
      }
    });
    if (bad.load())
      for (std::size_t k = 0; k < nnz_; ++k)
        if (col_idx[k] >= ncols) detail::bad_block("column", col_idx[k], ncols);
    std::uint32_t running = 0;
    for (std::size_t j = 0; j < ncols; ++j) {
      for (std::size_t r = 0; r < jobs; ++r) {
        const std::uint32_t n = next[r * ncols + j];
        next[r * ncols + j] = running;
        running += n;
      }
      t.row_ptr[j + 1] = running;
    }
    common::resize_advised(t.col_idx, nnz_);
    common::resize_advised(t.values, nnz_);
    pool::for_each_index(jobs, [&](std::size_t r) {
      std::uint32_t* pos = next.data() + r * ncols;
      std::uint32_t* cols = t.col_idx.data();
      double* vals = t.values.data();
      for (std::size_t i = first_row[r]; i < first_row[r + 1]; ++i) {
        for (std::size_t k = row_ptr[i]; k < row_ptr[i + 1]; ++k) {
          const std::uint32_t p = pos[col_idx[k]]++;
          cols[p] = static_cast<std::uint32_t>(i);
          vals[p] = values[k];
        }
      }
    });
    return t;
  }

  /// out[i] = base[i] + sum_k values[k] * x[col_idx[k]] over row i, summed
  /// left to right in stored order, for i < nrows; out[nrows..] is left
  /// alone. With allow_parallel and more than 10000 rows the rows run in
  /// fixed chunks on the pool; every row is summed the same way either way,
  /// so the bits do not depend on the thread count.
  void par_spmv_assign_add(std::span<const double> x, std::span<const double> base,
                           std::span<double> out, bool allow_parallel) const {
    check_row_ptr();
    if (base.size() < nrows) detail::bad_block("base length", base.size(), nrows);
    if (out.size() < nrows) detail::bad_block("out length", out.size(), nrows);
    if (row_ptr[nrows] != 0 && x.empty()) detail::bad_block("column", col_idx[0], 0);
    if (!allow_parallel || nrows <= kParallelRowThreshold) {
      if (!spmv_rows(0, nrows, x, base, out)) column_out_of_range(x.size());
      return;
    }
    std::atomic<bool> failed{false};
    pool::for_chunks(nrows, spmv_chunk_rows(row_ptr[nrows], nrows),
                     [&](std::size_t begin, std::size_t end) {
                       if (!spmv_rows(begin, end, x, base, out))
                         failed.store(true, std::memory_order_relaxed);
                     });
    if (failed.load()) column_out_of_range(x.size());
  }

 private:
  // Rows [begin, end). A column beyond x is read clamped to the last entry,
  // so the loop stays in bounds without a branch, and reported by the
  // return value (false).
  bool spmv_rows(std::size_t begin, std::size_t end, std::span<const double> x,
                 std::span<const double> base, std::span<double> out) const noexcept {
    const std::uint32_t* cols = col_idx.data();
    const double* vals = values.data();
    const double* xs = x.data();
    const std::size_t last = x.empty() ? 0 : x.size() - 1;
    bool bad = false;
    for (std::size_t i = begin; i < end; ++i) {
      double s = base[i];
      const std::size_t k1 = row_ptr[i + 1];
      for (std::size_t k = row_ptr[i]; k < k1; ++k) {
        const std::size_t j = cols[k];
        bad |= j > last;
        s = s + vals[k] * xs[j > last ? last : j];
      }
      out[i] = s;
    }
    return !bad;
  }

  void check_row_ptr() const {
    if (row_ptr.size() != nrows + 1) detail::bad_block("row pointer count", row_ptr.size(), nrows + 1);
    if (row_ptr[0] != 0) detail::bad_block("first row pointer", row_ptr[0], 0);
    for (std::size_t i = 0; i < nrows; ++i)
      if (row_ptr[i + 1] < row_ptr[i]) detail::bad_block("row pointer", row_ptr[i + 1], row_ptr[i]);
    const std::size_t stored = col_idx.size() < values.size() ? col_idx.size() : values.size();
    if (row_ptr[nrows] > stored) detail::bad_block("row pointer", row_ptr[nrows], stored);
  }

  [[noreturn]] void column_out_of_range(std::size_t x_len) const {
    for (std::size_t k = 0; k < row_ptr[nrows]; ++k)
      if (col_idx[k] >= x_len) detail::bad_block("column", col_idx[k], x_len);
    detail::bad_block("column", x_len, x_len);
  }
};

}  // namespace quorin::csr_block

namespace quorin {
using csr_block::CsrBlock;
}  // namespace quorin
