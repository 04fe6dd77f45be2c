// The Schur complement S = D_k − B_ke·D_e⁻¹·B_ek of a local solver's kept
// block: the dense anchored minor, the exact sparse form, and the Laplacian
// of sampled edges.
//
// B_ke has the kept levels as rows and the eliminated levels as columns,
// B_ek is its transpose; d_k is the kept diagonal and inv_d_elim holds
// 1 / d_e for the eliminated levels.
#pragma once


#include <algorithm>
#include <bit>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "common/fatal.hpp"
#include "common/number_format.hpp"
#include "common/pool.hpp"
#include "quorin/csr_block.hpp"

namespace quorin::block_elim::schur {

/// A square matrix of dimension n in compressed sparse rows.
struct SchurCsr {
  std::vector<std::uint32_t> row_ptr;  // n + 1 entries, first 0
  std::vector<std::uint32_t> col_idx;
  std::vector<double> values;
  std::size_t n = 0;
};

/// One sampled edge between kept levels i < j.
struct EdgeTriplet {
  std::uint32_t i;
  std::uint32_t j;
  double w;
};

namespace detail {

[[noreturn]] inline void shape_error(const char* what, std::size_t value, std::size_t bound) {
  common::fatal(common::fill("Schur complement: {} {} out of range (bound {})", std::string(what),
                             common::format_number(value), common::format_number(bound)));
}

/// The first i < rows with ptr[i + 1] < ptr[i], else rows. The pass that
/// finds whether there is one has no early exit, so that it vectorizes.
inline std::size_t first_decrease(const std::uint32_t* ptr, std::size_t rows) noexcept {
  bool any = false;
  for (std::size_t i = 0; i < rows; ++i) any |= ptr[i + 1] < ptr[i];
  if (!any) return rows;
  std::size_t i = 0;
  while (ptr[i + 1] >= ptr[i]) ++i;
  return i;
}

/// The first k < n with cols[k] >= bound, else n, found the same way.
inline std::size_t first_at_or_above(const std::uint32_t* cols, std::size_t n,
                                     std::size_t bound) noexcept {
  std::uint32_t largest = 0;
  for (std::size_t k = 0; k < n; ++k) largest = std::max(largest, cols[k]);
  if (n == 0 || largest < bound) return n;
  std::size_t k = 0;
  while (cols[k] < bound) ++k;
  return k;
}

/// Checks once that b is a well-formed block of `rows` rows whose columns
/// lie below `col_bound`, so that the loops over it need no further check.
inline void require_block(const CsrBlock& b, std::size_t rows, std::size_t col_bound) {
  if (b.nrows != rows) shape_error("block rows", b.nrows, rows);
  if (b.row_ptr.size() != rows + 1) shape_error("row pointer count", b.row_ptr.size(), rows + 1);
  if (b.row_ptr[0] != 0) shape_error("first row pointer", b.row_ptr[0], 0);
  if (const std::size_t i = first_decrease(b.row_ptr.data(), rows); i < rows)
    shape_error("row pointer", b.row_ptr[i + 1], b.row_ptr[i]);
  const std::size_t nnz = b.row_ptr[rows];
  if (nnz > b.col_idx.size() || nnz > b.values.size())
    shape_error("stored entries", nnz, std::min(b.col_idx.size(), b.values.size()));
  if (const std::size_t k = first_at_or_above(b.col_idx.data(), nnz, col_bound); k < nnz)
    shape_error("column", b.col_idx[k], col_bound);
}

/// Rows per job of an assembly loop: about four jobs per pool thread, never
/// fewer than min_rows rows. Only the cost depends on it, not the result.
inline std::size_t job_rows(std::size_t n, std::size_t min_rows) {
  if (n <= min_rows) return min_rows;
  const std::size_t jobs = 4 * pool::thread_count();
  return std::max(min_rows, (n + jobs - 1) / jobs);
}

/// Runs f(begin, end) over [0, n) in jobs of `chunk` rows, in parallel when
/// there is more than one job.
template <class F>
void for_jobs(std::size_t n, std::size_t chunk, F&& f) {
  if (n <= chunk) {
    if (n > 0) f(std::size_t{0}, n);
    return;
  }
  pool::for_chunks(n, chunk, f);
}

}  // namespace detail

namespace detail {

/// Levels whose products a row of the dense minor takes in one pass, and
/// the widest minor that goes by such blocks.
inline constexpr std::size_t kMinorBlockLevels = 8;
inline constexpr std::size_t kMinorBlockColumns = 256;

/// Whether v is finite with its sign bit clear (+0 included).
inline bool finite_unsigned(double v) noexcept { return std::isfinite(v) && !std::signbit(v); }

/// Rows [i0, i1) of the dense minor (m columns), eliminated level after
/// eliminated level: each row i takes the entries of its row of B_ke in
/// stored order, which walk with the levels when B_ke holds the transposed
/// pattern of B_ek. A row of B_ek that covers at least half of the minor's
/// columns is spread over all m columns, zero elsewhere, and subtracted
/// whole: a column the row does not hold subtracts 0·a, +0 for a finite
/// a >= +0 (checked for each a), which leaves every value as it is, -0 and
/// NaN included; the columns it holds get the same products as entry by
/// entry. When nine levels in ten cover three quarters of the minor's
/// columns and the minor has at most kMinorBlockColumns columns, such a
/// level whose values and every a are finite with the sign bit clear joins
/// a block of up to kMinorBlockLevels such levels, and every row of the
/// minor that the block touches takes the block's products level after
/// level with its values held in registers; a level that does not hold the
/// row has a = +0 there, and so do empty places of the block, which again
/// leaves the values as they are. A level that cannot join is taken alone
/// once the block before it is done, so every entry takes its products in
/// the order of the levels. False, with the rows partly written, when B_ke
/// is not the transposed pattern of B_ek.
inline bool minor_rows_by_level(const CsrBlock& b_ke, const CsrBlock& b_ek,
                                std::span<const double> inv_d_elim, std::size_t m,
                                std::size_t i0, std::size_t i1, double* s) {
  constexpr std::size_t L = kMinorBlockLevels;
  // The bits of +inf: a double's bits are below it exactly when it is
  // finite with the sign bit clear.
  constexpr std::uint64_t kInfBits = 0x7ff0000000000000ULL;
  const std::uint32_t* const ke_ptr = b_ke.row_ptr.data();
  const std::uint32_t* const ke_col = b_ke.col_idx.data();
  const double* const ke_val = b_ke.values.data();
  const std::uint32_t* const ek_ptr = b_ek.row_ptr.data();
  const std::uint32_t* const ek_col = b_ek.col_idx.data();
  const double* const ek_val = b_ek.values.data();
  const std::size_t rows = i1 - i0;
  std::vector<std::size_t> cursor(ke_ptr + i0, ke_ptr + i1);
  std::vector<double> x(m, 0.0);
  double* const xs = x.data();

  // Blocks pay where nearly every level covers most of the minor; where
  // levels of many sizes mix, a block would mostly be cut short.
  const auto covers = [&](std::size_t e) { return 4 * (ek_ptr[e + 1] - ek_ptr[e]) >= 3 * m; };
  std::size_t covering = 0;
  if (m <= kMinorBlockColumns)
    for (std::size_t e = 0; e < b_ek.nrows; ++e) covering += covers(e);
  const bool blocks = m <= kMinorBlockColumns && 10 * covering >= 9 * b_ek.nrows;
  std::vector<double> block_x(blocks ? L * m : 0, 0.0);  // level l's row at l·m
  std::vector<double> block_a(blocks ? L * rows : 0, 0.0);  // level l's a at l·rows
  std::vector<std::uint32_t> touched;  // rows of the minor the block touches, each once
  std::vector<unsigned char> is_touched(blocks ? rows : 0, 0);
  touched.reserve(rows);
  std::size_t held = 0;
  const auto flush = [&] {
    const double* const bx = block_x.data();
    for (const std::uint32_t r : touched) {
      double a[L];
      for (std::size_t l = 0; l < L; ++l) a[l] = block_a[l * rows + r];
      double* const row = s + (i0 + r) * m;
      for (std::size_t j = 0; j < m; ++j) {
        double v = row[j];
        for (std::size_t l = 0; l < L; ++l) v = v - bx[l * m + j] * a[l];
        row[j] = v;
      }
      for (std::size_t l = 0; l < L; ++l) block_a[l * rows + r] = 0.0;
      is_touched[r] = 0;
    }
    touched.clear();
    std::fill(block_x.begin(), block_x.begin() + static_cast<std::ptrdiff_t>(held * m), 0.0);
    held = 0;
  };

  for (std::size_t e = 0; e < b_ek.nrows; ++e) {
    const std::size_t q0 = ek_ptr[e], q1 = ek_ptr[e + 1];
    const bool spread_size = 2 * (q1 - q0) >= m;
    if (blocks && covers(e)) {
      double* const bx = block_x.data() + held * m;
      double* const ba = block_a.data() + held * rows;
      std::uint64_t largest = 0;  // the largest bits among the values and the a
      bool increasing = true;
      for (std::size_t q = q0; q < q1; ++q) {
        const std::size_t col = ek_col[q];
        const double v = ek_val[q];
        increasing = increasing && (q == q0 || col > ek_col[q - 1]);
        largest = std::max(largest, std::bit_cast<std::uint64_t>(v));
        if (col < m) bx[col] = v;
        if (col < i0 || col >= i1) continue;
        const std::size_t p = cursor[col - i0];
        if (p >= ke_ptr[col + 1] || ke_col[p] != e) return false;
        cursor[col - i0] = p + 1;
        // Every row of B_ke is a stream of its own, more than the hardware
        // follows: each is fetched some levels ahead.
        __builtin_prefetch(ke_col + p + 64);
        __builtin_prefetch(ke_val + p + 32);
        const double a = ke_val[p] * inv_d_elim[e];
        largest = std::max(largest, std::bit_cast<std::uint64_t>(a));
        ba[col - i0] = a;
        if (!is_touched[col - i0]) {
          is_touched[col - i0] = 1;
          touched.push_back(static_cast<std::uint32_t>(col - i0));
        }
      }
      if (increasing && largest < kInfBits) {
        if (++held == L) flush();
        continue;
      }
      // The level cannot join: its place in the block is cleared and its
      // rows of B_ke walked back, and it is taken alone after the block.
      for (std::size_t q = q0; q < q1; ++q) {
        const std::size_t col = ek_col[q];
        if (col < m) bx[col] = 0.0;
        if (col >= i0 && col < i1) {
          ba[col - i0] = 0.0;
          --cursor[col - i0];
        }
      }
    }
    if (held > 0) flush();

    bool spread = spread_size;
    for (std::size_t q = q0 + 1; q < q1 && spread; ++q) spread = ek_col[q] > ek_col[q - 1];
    if (spread)
      for (std::size_t q = q0; q < q1; ++q)
        if (ek_col[q] < m) xs[ek_col[q]] = ek_val[q];
    for (std::size_t qi = q0; qi < q1; ++qi) {
      const std::size_t i = ek_col[qi];
      if (i < i0 || i >= i1) continue;
      const std::size_t p = cursor[i - i0];
      if (p >= ke_ptr[i + 1] || ke_col[p] != e) return false;
      cursor[i - i0] = p + 1;
      const double a = ke_val[p] * inv_d_elim[e];
      double* const row = s + i * m;
      if (spread && finite_unsigned(a)) {
        for (std::size_t j = 0; j < m; ++j) row[j] = row[j] - xs[j] * a;
      } else {
        for (std::size_t q = q0; q < q1; ++q) {
          const std::size_t j = ek_col[q];
          if (j < m) row[j] = row[j] - ek_val[q] * a;
        }
      }
    }
    if (spread)
      for (std::size_t q = q0; q < q1; ++q)
        if (ek_col[q] < m) xs[ek_col[q]] = 0.0;
  }
  if (held > 0) flush();
  for (std::size_t i = i0; i < i1; ++i)
    if (cursor[i - i0] != ke_ptr[i + 1]) return false;
  return true;
}

/// Rows [i0, i1) of the dense minor, row by row over any B_ke: the
/// eliminated levels in blocks whose rows of B_ek stay in cache while every
/// row takes its entries of the block in stored order.
inline void minor_rows_by_row(const CsrBlock& b_ke, const CsrBlock& b_ek,
                              std::span<const double> inv_d_elim, std::size_t m, std::size_t i0,
                              std::size_t i1, double* s) {
  // Eliminated levels per block: rows of B_ek of about 16384 stored entries
  // in all (some 200 kB), at least one level.
  constexpr std::size_t kBlockEntries = 16384;
  const std::uint32_t* const ke_ptr = b_ke.row_ptr.data();
  const std::uint32_t* const ke_col = b_ke.col_idx.data();
  const double* const ke_val = b_ke.values.data();
  const std::uint32_t* const ek_ptr = b_ek.row_ptr.data();
  const std::uint32_t* const ek_col = b_ek.col_idx.data();
  const double* const ek_val = b_ek.values.data();
  const std::size_t n_elim = b_ek.nrows;
  std::vector<std::size_t> cursor(ke_ptr + i0, ke_ptr + i1);
  for (std::size_t e0 = 0; e0 < n_elim;) {
    std::size_t e1 = e0 + 1;
    while (e1 < n_elim && ek_ptr[e1 + 1] - ek_ptr[e0] <= kBlockEntries) ++e1;
    for (std::size_t i = i0; i < i1; ++i) {
      double* const row = s + i * m;
      std::size_t p = cursor[i - i0];
      const std::size_t p1 = ke_ptr[i + 1];
      for (; p < p1 && ke_col[p] < e1; ++p) {
        const std::size_t e = ke_col[p];
        const double a = ke_val[p] * inv_d_elim[e];
        for (std::size_t q = ek_ptr[e], q1 = ek_ptr[e + 1]; q < q1; ++q) {
          const std::size_t j = ek_col[q];
          if (j < m) row[j] = row[j] - ek_val[q] * a;
        }
      }
      cursor[i - i0] = p;
    }
    e0 = e1;
  }
}

}  // namespace detail

/// The Schur complement restricted to the first m = n_keep − 1 kept levels
/// (the anchor's row and column are never formed), m·m values row-major.
/// Needs n_keep >= 2.
///
/// Row i subtracts, for every stored entry (e, v) of row i of B_ke in stored
/// order, the row e of B_ek times v·inv_d_elim[e]; the rows of B_ek are read
/// once per job rather than once per kept row. Large minors run their rows
/// in jobs on the pool, each job writing only its own rows, so the bits do
/// not depend on the split.
inline std::vector<double> dense_schur_minor(const CsrBlock& b_ke, const CsrBlock& b_ek,
                                             std::span<const double> d_k,
                                             std::span<const double> inv_d_elim,
                                             std::size_t n_keep) {
  if (n_keep < 2) detail::shape_error("dense minor dimension", n_keep, 2);
  if (d_k.size() < n_keep) detail::shape_error("kept diagonal length", d_k.size(), n_keep);
  detail::require_block(b_ke, n_keep, std::min(b_ek.nrows, inv_d_elim.size()));
  detail::require_block(b_ek, b_ek.nrows, n_keep);
  const std::size_t m = n_keep - 1;
  std::vector<double> s(m * m, 0.0);
  const auto start = [&] {
    std::fill(s.begin(), s.end(), 0.0);
    for (std::size_t i = 0; i < m; ++i) s[i * m + i] = d_k[i];
  };
  start();

  // Every job reads all of B_ek, so jobs pay only when each takes many
  // rows' work from every entry it reads: from kJobRows rows a job.
  constexpr std::size_t kJobRows = 32;
  const std::size_t n_elim = b_ek.nrows;
  const std::size_t per_entry = b_ek.row_ptr[n_elim] / std::max<std::size_t>(n_elim, 1) + 1;
  const std::size_t work = std::size_t{b_ke.row_ptr[m]} * per_entry;
  const std::size_t jobs =
      work < 200000 ? 1 : std::max<std::size_t>(1, std::min(m / kJobRows, pool::thread_count()));
  const std::size_t chunk = (m + jobs - 1) / jobs;
  std::atomic<bool> other_pattern{false};
  const auto by_level = [&](std::size_t i0, std::size_t i1) {
    if (!detail::minor_rows_by_level(b_ke, b_ek, inv_d_elim, m, i0, i1, s.data()))
      other_pattern.store(true, std::memory_order_relaxed);
  };
  const auto by_row = [&](std::size_t i0, std::size_t i1) {
    detail::minor_rows_by_row(b_ke, b_ek, inv_d_elim, m, i0, i1, s.data());
  };
  if (jobs <= 1) {
    by_level(0, m);
  } else {
    pool::for_chunks(m, chunk, by_level);
  }
  if (other_pattern.load()) {
    start();
    if (jobs <= 1) {
      by_row(0, m);
    } else {
      pool::for_chunks(m, chunk, by_row);
    }
  }
  return s;
}

/// The exact Schur complement in CSR. Every diagonal entry is stored; an
/// off-diagonal entry only when its sum is not exactly 0 (a NaN sum is
/// stored). Rows run as parallel jobs, each with its own dense accumulator
/// that is reset only where it was touched.
inline SchurCsr exact_schur_complement(const CsrBlock& b_ke, const CsrBlock& b_ek,
                                       std::span<const double> d_k,
                                       std::span<const double> inv_d_elim, std::size_t n_keep) {
  if (d_k.size() < n_keep) detail::shape_error("kept diagonal length", d_k.size(), n_keep);
  detail::require_block(b_ke, n_keep, std::min(b_ek.nrows, inv_d_elim.size()));
  detail::require_block(b_ek, b_ek.nrows, n_keep);
  // Every column must fit in 32 bits; checked here, not inside the jobs.
  if (n_keep > std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1)
    common::fatal_u32_overflow();

  struct JobOut {
    std::vector<std::uint32_t> cols;
    std::vector<double> vals;
  };
  const std::size_t chunk = detail::job_rows(n_keep, 256);
  const std::size_t n_jobs = n_keep == 0 ? 0 : (n_keep + chunk - 1) / chunk;
  std::vector<JobOut> jobs(n_jobs);
  std::vector<std::size_t> row_len(n_keep, 0);

  detail::for_jobs(n_keep, chunk, [&](std::size_t begin, std::size_t end) {
    JobOut& out = jobs[begin / chunk];
    std::vector<double> acc(n_keep, 0.0);
    std::vector<std::size_t> touched;
    for (std::size_t k = begin; k < end; ++k) {
      acc[k] = d_k[k];
      touched.push_back(k);
      for (std::size_t p = b_ke.row_ptr[k]; p < b_ke.row_ptr[k + 1]; ++p) {
        const std::size_t e = b_ke.col_idx[p];
        const double a = b_ke.values[p] * inv_d_elim[e];
        for (std::size_t q = b_ek.row_ptr[e]; q < b_ek.row_ptr[e + 1]; ++q) {
          const std::size_t j = b_ek.col_idx[q];
          if (j != k && acc[j] == 0.0) touched.push_back(j);
          acc[j] = acc[j] - b_ek.values[q] * a;
        }
      }
      std::sort(touched.begin(), touched.end());
      const std::size_t before = out.cols.size();
      for (const std::size_t j : touched) {
        if (j == k || acc[j] != 0.0) {
          out.cols.push_back(static_cast<std::uint32_t>(j));
          out.vals.push_back(acc[j]);
        }
        acc[j] = 0.0;
      }
      row_len[k] = out.cols.size() - before;
      touched.clear();
    }
  });

  SchurCsr s;
  s.n = n_keep;
  s.row_ptr.resize(n_keep + 1);
  s.row_ptr[0] = 0;
  std::size_t running = 0;
  for (std::size_t k = 0; k < n_keep; ++k) {
    running += row_len[k];
    if (running > std::numeric_limits<std::uint32_t>::max()) common::fatal_u32_overflow();
    s.row_ptr[k + 1] = static_cast<std::uint32_t>(running);
  }
  s.col_idx.reserve(running);
  s.values.reserve(running);
  for (JobOut& job : jobs) {
    s.col_idx.insert(s.col_idx.end(), job.cols.begin(), job.cols.end());
    s.values.insert(s.values.end(), job.vals.begin(), job.vals.end());
    job = JobOut{};
  }
  return s;
}

/// The graph Laplacian of the sorted, merged edge triplets on n levels: in
/// each row the columns below the diagonal (increasing), the diagonal (the
/// weighted degree), then the columns above it (increasing). A level without
/// edges holds the single entry (r, 0.0).
inline SchurCsr laplacian_from_triplets(std::span<const EdgeTriplet> triplets, std::size_t n) {
  std::vector<std::uint32_t> upper(n, 0);
  std::vector<std::uint32_t> lower(n, 0);
  std::vector<double> deg(n, 0.0);
  for (const EdgeTriplet& t : triplets) {
    if (t.i >= n) detail::shape_error("triplet row", t.i, n);
    if (t.j >= n) detail::shape_error("triplet column", t.j, n);
    upper[t.i] += 1;
    lower[t.j] += 1;
    deg[t.i] = deg[t.i] + t.w;
    deg[t.j] = t.w + deg[t.j];
  }
  SchurCsr s;
  s.n = n;
  s.row_ptr.resize(n + 1);
  s.row_ptr[0] = 0;
  std::uint64_t running = 0;
  for (std::size_t r = 0; r < n; ++r) {
    running += std::uint64_t{upper[r]} + lower[r] + 1;
    if (running > std::numeric_limits<std::uint32_t>::max()) common::fatal_u32_overflow();
    s.row_ptr[r + 1] = static_cast<std::uint32_t>(running);
  }
  s.col_idx.resize(running);
  s.values.resize(running);
  std::vector<std::uint32_t> lower_cursor(n);
  std::vector<std::uint32_t> upper_cursor(n);
  for (std::size_t r = 0; r < n; ++r) {
    if (r > std::numeric_limits<std::uint32_t>::max()) common::fatal_u32_overflow();
    const std::uint32_t diag = s.row_ptr[r] + lower[r];
    s.col_idx[diag] = static_cast<std::uint32_t>(r);
    s.values[diag] = deg[r];
    lower_cursor[r] = s.row_ptr[r];
    upper_cursor[r] = diag + 1;
  }
  for (const EdgeTriplet& t : triplets) {
    const std::uint32_t up = upper_cursor[t.i]++;
    s.col_idx[up] = t.j;
    s.values[up] = -t.w;
    const std::uint32_t lo = lower_cursor[t.j]++;
    s.col_idx[lo] = t.i;
    s.values[lo] = -t.w;
  }
  return s;
}

}  // namespace quorin::block_elim::schur

namespace quorin::block_elim {
using schur::EdgeTriplet;
using schur::SchurCsr;
}  // namespace quorin::block_elim
