// The factor of a local solver's reduced (Schur complement) system: a dense
// Cholesky factor of the Schur complement without its last level (the
// anchor), or an approximate Cholesky elimination sequence.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "approx_chol/decomposition.hpp"
#include "common/fatal.hpp"
#include "common/number_format.hpp"

namespace quorin::block_elim::factor {

/// In-place Cholesky factorization A = L·Lᵀ of the symmetric m×m row-major
/// matrix a. Only the lower triangle (j <= i) is read; on success it holds L,
/// the strict upper triangle is left as it was. Returns false, with a
/// partly overwritten a, when a pivot is not positive (<= 0 or NaN), that is
/// when A is not positive definite.
inline bool cholesky_lower_in_place(std::span<double> a, std::size_t m) noexcept {
  double* const s = a.data();
  for (std::size_t j = 0; j < m; ++j) {
    const double* const row_j = s + j * m;
    double d = row_j[j];
    for (std::size_t k = 0; k < j; ++k) d = d - row_j[k] * row_j[k];
    if (!(d > 0.0)) return false;
    const double l_jj = std::sqrt(d);
    s[j * m + j] = l_jj;
    for (std::size_t i = j + 1; i < m; ++i) {
      double* const row_i = s + i * m;
      double v = row_i[j];
      for (std::size_t k = 0; k < j; ++k) v = v - row_i[k] * row_j[k];
      row_i[j] = v / l_jj;
    }
  }
  return true;
}

/// Dense Cholesky factor of the Schur complement of n levels without its
/// last level, the anchor, whose reduced solution is fixed at 0.
struct AnchoredDenseCholesky {
  /// With m = n - 1: the m·m entries of the lower-triangular L, row-major,
  /// zeros above the diagonal; empty when n <= 1.
  std::vector<double> l;
  /// Dimension of the Schur complement, anchor included.
  std::size_t n = 0;

  /// Factors the anchored minor s (m·m values, row-major, m = n - 1). None
  /// when the minor is not positive definite.
  static std::optional<AnchoredDenseCholesky> factor_dense_minor(std::vector<double> s,
                                                                 std::size_t n) {
    if (n == 0) common::fatal("anchored dense Cholesky: dimension 0 has no minor");
    const std::size_t m = n - 1;
    if (m != 0 && m > std::numeric_limits<std::size_t>::max() / m)
      common::fatal("anchored dense Cholesky: minor size overflows");
    if (s.size() != m * m)
      common::fatal(common::fill("anchored dense Cholesky: minor holds {} values, expected {}",
                                 common::format_number(s.size()),
                                 common::format_number(m * m)));
    if (!cholesky_lower_in_place(s, m)) return std::nullopt;
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = i + 1; j < m; ++j) s[i * m + j] = 0.0;
    return AnchoredDenseCholesky{std::move(s), n};
  }

  /// Solves the anchored system in place over v[0 .. n): forward and
  /// backward substitution on the first n - 1 entries, then v[n - 1] = 0.
  void solve_in_place(std::span<double> v) const {
    if (n == 0) return;
    const std::size_t m = n - 1;
    if (v.size() < n)
      common::fatal(common::fill("anchored dense Cholesky: window of {} entries, need {}",
                                 common::format_number(v.size()), common::format_number(n)));
    const bool shaped = m == 0 ? l.empty()
                               : m <= std::numeric_limits<std::size_t>::max() / m &&
                                     l.size() == m * m;
    if (!shaped)
      common::fatal(common::fill("anchored dense Cholesky: factor holds {} values for n = {}",
                                 common::format_number(l.size()), common::format_number(n)));
    const double* const lv = l.data();
    double* const x = v.data();
    for (std::size_t i = 0; i < m; ++i) {
      double s = x[i];
      for (std::size_t j = 0; j < i; ++j) s = s - lv[i * m + j] * x[j];
      x[i] = s / lv[i * m + i];
    }
    for (std::size_t i = m; i-- > 0;) {
      double s = x[i];
      for (std::size_t k = i + 1; k < m; ++k) s = s - lv[k * m + i] * x[k];
      x[i] = s / lv[i * m + i];
    }
    x[m] = 0.0;
  }
};

/// The factor of the reduced system.
class ReducedFactor {
 public:
  /// Approximate factor of the Schur complement as a graph of n_total
  /// vertices (n, or n + 1 with a ground vertex).
  struct Approx {
    std::size_t n_total = 0;
    std::size_t n = 0;
    approx_chol::EliminationSequence sequence;
  };
  using Dense = AnchoredDenseCholesky;
  using Kind = std::variant<Approx, Dense>;

  ReducedFactor(Approx v) : kind_(std::move(v)) {}
  ReducedFactor(Dense v) : kind_(std::move(v)) {}

  const Kind& kind() const noexcept { return kind_; }
  template <class V>
  const V* get_if() const noexcept { return std::get_if<V>(&kind_); }

 private:
  Kind kind_;
};

}  // namespace quorin::block_elim::factor

namespace quorin::block_elim {
using factor::AnchoredDenseCholesky;
using factor::ReducedFactor;
}  // namespace quorin::block_elim
