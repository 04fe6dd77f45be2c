// Small subdomains and dense references for the block-elimination tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quorin/csr_block.hpp"
#include "quorin/domain/cross_tab.hpp"
#include "quorin/operator/schwarz.hpp"

namespace block_elim_test {

using quorin::BlockDiagonals;
using quorin::CrossTab;
using quorin::CsrBlock;
using quorin::operators::schwarz::ApproxCholConfig;
using quorin::operators::schwarz::ApproxSchurConfig;
using quorin::operators::schwarz::LocalSolverParams;

/// A subdomain given by its n_q × n_r table C, row-major; large sparse ones
/// by their entries instead (table left empty).
struct Subdomain {
  struct Entry {
    std::size_t a, b;
    double w;
  };
  std::size_t n_q = 0;
  std::size_t n_r = 0;
  std::vector<double> table;
  std::vector<Entry> entries{};  // row by row, columns increasing

  std::vector<Entry> stored() const {
    if (!table.empty() || entries.empty()) {
      std::vector<Entry> e;
      for (std::size_t a = 0; a < n_q; ++a)
        for (std::size_t b = 0; b < n_r; ++b)
          if (table[a * n_r + b] != 0.0) e.push_back({a, b, table[a * n_r + b]});
      return e;
    }
    return entries;
  }
  CrossTab cross_tab() const {
    CsrBlock c;
    c.nrows = n_q;
    c.ncols = n_r;
    c.row_ptr.assign(n_q + 1, 0);
    for (const Entry& e : stored()) {
      ++c.row_ptr[e.a + 1];
      c.col_idx.push_back(static_cast<std::uint32_t>(e.b));
      c.values.push_back(e.w);
    }
    for (std::size_t a = 0; a < n_q; ++a) c.row_ptr[a + 1] += c.row_ptr[a];
    CsrBlock ct = c.transpose();
    return CrossTab{std::move(c), std::move(ct)};
  }
  /// Row and column sums of C, as the accumulation of observations gives.
  BlockDiagonals diagonals() const {
    BlockDiagonals d{std::vector<double>(n_q, 0.0), std::vector<double>(n_r, 0.0)};
    for (const Entry& e : stored()) {
      d.diag_q[e.a] += e.w;
      d.diag_r[e.b] += e.w;
    }
    return d;
  }
  std::size_t n_local() const { return n_q + n_r; }
};

/// The worked example: n_q = 2, n_r = 3, C = [[1, 1, 0], [0, 1, 1]].
inline Subdomain worked_example() { return {2, 3, {1, 1, 0, 0, 1, 1}}; }

/// A chain q0-r0-q1-r1-...: every eliminated level has at most two kept
/// neighbours, so the Schur complement is a path and every factorization
/// path is exact. n_q = k + 1 levels of the first factor, n_r = k.
inline Subdomain chain(std::size_t k, bool q_larger = true) {
  Subdomain s{q_larger ? k + 1 : k, q_larger ? k : k + 1, {}, {}};
  for (std::size_t i = 0; i < k; ++i) {
    const double w0 = 1.0 + 0.25 * static_cast<double>(i % 3);
    const double w1 = 2.0 - 0.5 * static_cast<double>(i % 2);
    // small level i joins big levels i and i + 1
    if (q_larger) {
      if (i == 0) s.entries.push_back({0, 0, w0});
      s.entries.push_back({i + 1, i, w1});
      if (i + 1 < k) s.entries.push_back({i + 1, i + 1, 1.0 + 0.25 * static_cast<double>((i + 1) % 3)});
    } else {
      s.entries.push_back({i, i, w0});
      s.entries.push_back({i, i + 1, w1});
    }
  }
  return s;
}

/// A connected subdomain with cycles and stars of three or more: every
/// pair (a, b) with (a·7 + b·3) % 5 < 3 carries a weight, plus links that
/// make the level graph connected.
inline Subdomain dense_mesh(std::size_t n_q, std::size_t n_r) {
  Subdomain s{n_q, n_r, std::vector<double>(n_q * n_r, 0.0)};
  for (std::size_t a = 0; a < n_q; ++a)
    for (std::size_t b = 0; b < n_r; ++b)
      if ((a * 7 + b * 3) % 5 < 3) s.table[a * n_r + b] = 0.5 + static_cast<double>((a + 2 * b) % 4);
  auto link = [&](std::size_t a, std::size_t b) {
    if (s.table[a * n_r + b] == 0.0) s.table[a * n_r + b] = 1.0;
  };
  // q_a joins r_a and r_{a+1} (clamped); surplus r levels join the last q.
  for (std::size_t a = 0; a < n_q; ++a) {
    link(a, std::min(a, n_r - 1));
    link(a, std::min(a + 1, n_r - 1));
  }
  for (std::size_t b = 0; b < n_r; ++b) link(std::min(b, n_q - 1), b);
  return s;
}

inline LocalSolverParams params(std::size_t dense_threshold,
                                std::optional<ApproxSchurConfig> schur = ApproxSchurConfig{0, 1},
                                ApproxCholConfig chol = {0, 2}) {
  LocalSolverParams p;
  p.dense_threshold = dense_threshold;
  p.approx_schur = schur;
  p.approx_chol = chol;
  return p;
}

/// The Laplacian [[D_q, −C], [−Cᵀ, D_r]] of the subdomain, n_local² row-major.
inline std::vector<double> laplacian(const Subdomain& s) {
  const std::size_t n = s.n_local();
  std::vector<double> l(n * n, 0.0);
  const BlockDiagonals d = s.diagonals();
  for (std::size_t a = 0; a < s.n_q; ++a) l[a * n + a] = d.diag_q[a];
  for (std::size_t b = 0; b < s.n_r; ++b) l[(s.n_q + b) * n + s.n_q + b] = d.diag_r[b];
  for (const Subdomain::Entry& e : s.stored()) {
    l[e.a * n + s.n_q + e.b] = -e.w;
    l[(s.n_q + e.b) * n + e.a] = -e.w;
  }
  return l;
}

/// Solves the dense system a·x = b by Gaussian elimination with partial
/// pivoting in long double.
inline std::vector<double> dense_solve(std::vector<long double> a, std::vector<long double> b) {
  const std::size_t n = b.size();
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t p = k;
    for (std::size_t i = k + 1; i < n; ++i)
      if (std::fabs(a[i * n + k]) > std::fabs(a[p * n + k])) p = i;
    if (p != k) {
      for (std::size_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[p * n + j]);
      std::swap(b[k], b[p]);
    }
    for (std::size_t i = k + 1; i < n; ++i) {
      const long double f = a[i * n + k] / a[k * n + k];
      for (std::size_t j = k; j < n; ++j) a[i * n + j] -= f * a[k * n + j];
      b[i] -= f * b[k];
    }
  }
  std::vector<double> x(n);
  std::vector<long double> xl(n);
  for (std::size_t i = n; i-- > 0;) {
    long double s = b[i];
    for (std::size_t j = i + 1; j < n; ++j) s -= a[i * n + j] * xl[j];
    xl[i] = s / a[i * n + i];
    x[i] = static_cast<double>(xl[i]);
  }
  return x;
}

/// The reference local solution for right-hand side b of a connected
/// subdomain. In the negated variables, with u the weight sums of the
/// eliminated (larger, first on a tie) block and 0 on the other: b made to
/// sum to zero along u, b − (Σb)·u / Σu, the system L x = that solved as
/// (L + 11ᵀ/n)⁻¹, and the solution taken of zero u-weighted mean; then
/// negated back.
inline std::vector<double> reference_solution(const Subdomain& s, std::vector<double> b) {
  const std::size_t n = s.n_local();
  for (std::size_t i = s.n_q; i < n; ++i) b[i] = -b[i];
  const BlockDiagonals d = s.diagonals();
  std::vector<long double> u(n, 0.0L);
  if (s.n_q >= s.n_r)
    for (std::size_t a = 0; a < s.n_q; ++a) u[a] = d.diag_q[a];
  else
    for (std::size_t c = 0; c < s.n_r; ++c) u[s.n_q + c] = d.diag_r[c];
  long double sum = 0, total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += b[i];
    total += u[i];
  }
  const std::vector<double> l = laplacian(s);
  std::vector<long double> a(n * n);
  for (std::size_t i = 0; i < n * n; ++i) a[i] = l[i] + 1.0L / static_cast<long double>(n);
  std::vector<long double> rhs(n);
  for (std::size_t i = 0; i < n; ++i) rhs[i] = b[i] - sum * u[i] / total;
  std::vector<double> x = dense_solve(std::move(a), std::move(rhs));
  long double level = 0;
  for (std::size_t i = 0; i < n; ++i) level += u[i] * x[i];
  level /= total;
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<double>(x[i] - level);
  for (std::size_t i = s.n_q; i < n; ++i) x[i] = -x[i];
  return x;
}

/// A deterministic right-hand side with no particular structure.
inline std::vector<double> some_rhs(std::size_t n, std::uint64_t salt = 1) {
  std::vector<double> b(n);
  std::uint64_t z = 0x9e3779b97f4a7c15ULL * (salt + 1);
  for (std::size_t i = 0; i < n; ++i) {
    z ^= z << 13;
    z ^= z >> 7;
    z ^= z << 17;
    b[i] = static_cast<double>(z % 2001) / 1000.0 - 1.0;
  }
  return b;
}

inline double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

inline double max_abs(const std::vector<double>& a) {
  double m = 0.0;
  for (const double v : a) m = std::max(m, std::fabs(v));
  return m;
}

}  // namespace block_elim_test
