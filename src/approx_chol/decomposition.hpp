// The result of one approximate factorization and its two sweeps.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "approx_chol/clique_tree.hpp"
#include "common/fatal.hpp"

namespace approx_chol {

// EliminationSequence: column c eliminates vertex pivots[c]; its neighbor
// rows and multipliers are rows/fvals[col_ptr[c] .. col_ptr[c + 1]), and
// inv_d[c] is 1 / pivot value (0 for a pivot of magnitude <= 1e-14 or NaN).
//
// The sweeps of solve_in_place index without any check. A sequence that did
// not come out of factorize (for example one read back from stored bytes)
// may be swept over a vector x only after a reader has checked all of:
//   1. col_ptr.size() == pivots.size() + 1 and inv_d.size() == pivots.size();
//   2. rows.size() == fvals.size();
//   3. col_ptr[0] == 0, col_ptr is non-decreasing and col_ptr.back() ==
//      rows.size() (so every column window lies inside rows and fvals);
//   4. every entry of pivots and of rows is below n_total, the vertex count of
//      the factored graph;
//   5. x holds at least n_total entries (checked by the caller of every solve).
// Sequences built by factorize satisfy 1 to 4 with pivots distinct and
// pivots.size() == max(n_total, 1) - 1.
/// A position stored as a 32-bit column pointer; beyond u32::MAX is fatal.
inline std::uint32_t column_pointer(std::size_t position) {
  if (position > std::numeric_limits<std::uint32_t>::max()) common::fatal_u32_overflow();
  return static_cast<std::uint32_t>(position);
}

struct EliminationSequence {
  std::vector<std::uint32_t> pivots;
  std::vector<std::uint32_t> col_ptr{0};
  std::vector<std::uint32_t> rows;
  std::vector<double> fvals;
  std::vector<double> inv_d;

  /// An empty sequence with room for `columns` columns of `entries` entries
  /// in total (hints only).
  static EliminationSequence with_capacity(std::size_t columns, std::size_t entries) {
    EliminationSequence s;
    s.pivots.reserve(columns);
    s.col_ptr.reserve(columns + 1);
    s.inv_d.reserve(columns);
    s.rows.reserve(entries);
    s.fvals.reserve(entries);
    return s;
  }

  static double inverse_pivot(double d) { return std::fabs(d) > 1e-14 ? 1.0 / d : 0.0; }

  void record_column(std::uint32_t v, const SampledColumn& column) {
    const std::uint32_t end = column_pointer(rows.size() + column.rows.size());
    pivots.push_back(v);
    inv_d.push_back(inverse_pivot(column.pivot));
    rows.insert(rows.end(), column.rows.begin(), column.rows.end());
    fvals.insert(fvals.end(), column.fvals.begin(), column.fvals.end());
    col_ptr.push_back(end);
  }

  void record_empty_column(std::uint32_t v, double d) {
    pivots.push_back(v);
    inv_d.push_back(inverse_pivot(d));
    col_ptr.push_back(column_pointer(rows.size()));
  }

  /// Forward then backward sweep, in place over x[0 .. n_total). The caller
  /// guarantees the invariants listed above the type.
  void solve_in_place(std::span<double> x) const {
    const std::size_t n_cols = pivots.size();
    const std::uint32_t* cp = col_ptr.data();
    const std::uint32_t* r = rows.data();
    const double* f = fvals.data();
    double* xs = x.data();
    for (std::size_t c = 0; c < n_cols; ++c) {
      const std::uint32_t p = pivots[c];
      const double e_inv = inv_d[c];
      const std::size_t s = cp[c];
      const std::size_t e = cp[c + 1];
      if (s == e) {
        if (e_inv != 0.0) xs[p] = e_inv * xs[p];
        continue;
      }
      double h = xs[p];
      for (std::size_t k = s; k + 1 < e; ++k) {
        xs[r[k]] = h * f[k] + xs[r[k]];
        h = h * (1.0 - f[k]);
      }
      xs[r[e - 1]] = xs[r[e - 1]] + h;
      xs[p] = e_inv != 0.0 ? e_inv * h : h;
    }
    for (std::size_t c = n_cols; c-- > 0;) {
      const std::size_t s = cp[c];
      const std::size_t e = cp[c + 1];
      if (s == e) continue;
      const std::uint32_t p = pivots[c];
      double h = xs[p] + xs[r[e - 1]];
      for (std::size_t k = e - 1; k-- > s;) h = f[k] * xs[r[k]] + h * (1.0 - f[k]);
      xs[p] = h;
    }
  }
};

}  // namespace approx_chol
