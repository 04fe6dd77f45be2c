// The local solver of one factor-pair subdomain. Its system is the pair's
// normal matrix [[D_q, C], [Cᵀ, D_r]] on the subdomain's levels; with the
// second factor's unknowns negated it is the graph Laplacian
// [[D_q, −C], [−Cᵀ, D_r]] of the bipartite level graph, singular by the
// constants. The larger diagonal block (the first factor's on a tie) is
// eliminated exactly; the Schur complement on the other, kept block is
// factored densely with its last level as anchor when it is small, else
// approximately.
//
// Local DOF order: the first factor's levels 0 .. n_q − 1, then the second
// factor's n_q .. n_local − 1.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "approx_chol/builder.hpp"
#include "approx_chol/csr.hpp"
#include "approx_chol/error.hpp"
#include "common/fatal.hpp"
#include "common/number_format.hpp"
#include "common/pool.hpp"
#include "quorin/block_elim/elimination.hpp"
#include "quorin/block_elim/factor.hpp"
#include "quorin/block_elim/schur.hpp"
#include "quorin/csr_block.hpp"
#include "quorin/domain/cross_tab.hpp"
#include "quorin/error.hpp"
#include "schwarz_precond/error.hpp"
#include "schwarz_precond/local_solve.hpp"

namespace quorin::block_elim::solver {

/// The local-solver settings the build reads: `dense_threshold` (0 disables
/// the dense path), `approx_schur` (absent: exact Schur complement; else
/// {seed, split} of the sampled one) and `approx_chol` {seed, split_merge}.
template <class P>
concept LocalSolverSettings = requires(const P& p) {
  { p.dense_threshold } -> std::convertible_to<std::size_t>;
  { p.approx_schur.has_value() } -> std::convertible_to<bool>;
  requires elimination::SchurSamplingConfig<std::remove_cvref_t<decltype(*p.approx_schur)>>;
  { p.approx_chol.seed } -> std::convertible_to<std::uint64_t>;
  { p.approx_chol.split_merge } -> std::convertible_to<std::optional<std::uint32_t>>;
};

/// Blocks whose row or column count exceeds this let the local solve run
/// its sparse loops on the pool.
inline constexpr std::size_t kInnerParallelRows = 10000;
/// Rows per job of the parallel back-substitution.
inline constexpr std::size_t kBackSubstitutionChunk = 4096;

/// Whether the first factor's block is eliminated: the larger block, the
/// first factor's on a tie.
inline bool eliminates_first(std::size_t n_q, std::size_t n_r) noexcept { return n_q >= n_r; }

/// Whether the reduced system of n_keep levels is first tried densely (a
/// dense factorization that fails falls back on the approximate one).
inline bool dense_first(std::size_t n_keep, std::size_t dense_threshold) noexcept {
  return dense_threshold != 0 && n_keep <= dense_threshold;
}

namespace detail {

/// Neumaier-compensated running sum.
class CompensatedSum {
 public:
  void add(double x) noexcept {
    const double t = s_ + x;
    if (std::fabs(s_) >= std::fabs(x))
      c_ = c_ + ((s_ - t) + x);
    else
      c_ = c_ + ((x - t) + s_);
    s_ = t;
  }
  double value() const noexcept { return s_ + c_; }

 private:
  double s_ = 0.0;
  double c_ = 0.0;
};

/// Compensated sum of v, in index order.
inline double compensated_sum(std::span<const double> v) noexcept {
  CompensatedSum sum;
  for (const double x : v) sum.add(x);
  return sum.value();
}

/// 1 / v_i for every entry.
inline std::vector<double> reciprocals(std::span<const double> v) {
  std::vector<double> r(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) r[i] = 1.0 / v[i];
  return r;
}

/// Compensated sum of u_i·v_i, in index order.
inline double compensated_dot(std::span<const double> u, std::span<const double> v) noexcept {
  CompensatedSum sum;
  for (std::size_t i = 0; i < u.size(); ++i) sum.add(u[i] * v[i]);
  return sum.value();
}

inline void remove_mean(std::span<double> v) noexcept {
  if (v.empty()) return;
  const double mean = compensated_sum(v) / static_cast<double>(v.size());
  for (double& x : v) x = x - mean;
}

inline void negate(std::span<double> v) noexcept {
  for (double& x : v) x = -x;
}

[[noreturn]] inline void short_slice(const char* what, std::size_t len, std::size_t need) {
  common::fatal(common::fill("block-elimination solve: {} slice holds {} entries, needs {}",
                             std::string(what), common::format_number(len),
                             common::format_number(need)));
}

inline std::string fault(const char* what, std::size_t value, std::size_t expected) {
  return common::fill("inconsistent block-elimination solver: {} is {}, expected {}",
                      std::string(what), common::format_number(value),
                      common::format_number(expected));
}

/// The first structural fault of a block of nrows × ncols, if any.
inline std::optional<std::string> block_fault(const CsrBlock& b, const char* name,
                                              std::size_t nrows, std::size_t ncols) {
  if (b.nrows != nrows) return fault(name, b.nrows, nrows);
  if (b.ncols != ncols) return fault(name, b.ncols, ncols);
  if (b.row_ptr.empty() || b.row_ptr.size() - 1 != nrows)
    return fault("row pointer count", b.row_ptr.size(), nrows + 1);
  if (b.row_ptr[0] != 0) return fault("first row pointer", b.row_ptr[0], 0);
  if (const std::size_t i = schur::detail::first_decrease(b.row_ptr.data(), nrows); i < nrows)
    return fault("row pointer", b.row_ptr[i + 1], b.row_ptr[i]);
  if (b.row_ptr[nrows] != b.col_idx.size())
    return fault("stored column count", b.col_idx.size(), b.row_ptr[nrows]);
  if (b.values.size() != b.col_idx.size())
    return fault("stored value count", b.values.size(), b.col_idx.size());
  const std::size_t stored = b.col_idx.size();
  if (const std::size_t k = schur::detail::first_at_or_above(b.col_idx.data(), stored, ncols);
      k < stored)
    return fault("column", b.col_idx[k], ncols);
  return std::nullopt;
}

/// The first fault of an elimination sequence over n_total vertices.
inline std::optional<std::string> sequence_fault(const approx_chol::EliminationSequence& s,
                                                 std::size_t n_total) {
  const std::size_t n_cols = s.pivots.size();
  if (s.col_ptr.size() != n_cols + 1) return fault("column pointer count", s.col_ptr.size(), n_cols + 1);
  if (s.inv_d.size() != n_cols) return fault("inverse pivot count", s.inv_d.size(), n_cols);
  if (s.fvals.size() != s.rows.size()) return fault("multiplier count", s.fvals.size(), s.rows.size());
  if (s.col_ptr[0] != 0) return fault("first column pointer", s.col_ptr[0], 0);
  for (std::size_t c = 0; c < n_cols; ++c)
    if (s.col_ptr[c + 1] < s.col_ptr[c]) return fault("column pointer", s.col_ptr[c + 1], s.col_ptr[c]);
  if (s.col_ptr[n_cols] != s.rows.size()) return fault("last column pointer", s.col_ptr[n_cols], s.rows.size());
  for (const std::uint32_t p : s.pivots)
    if (p >= n_total) return fault("pivot vertex", p, n_total);
  for (const std::uint32_t r : s.rows)
    if (r >= n_total) return fault("row vertex", r, n_total);
  return std::nullopt;
}

inline std::optional<std::string> consistency_fault(const CrossTab* tab,
                                                    std::span<const double> inv_d_elim,
                                                    const ReducedFactor& factor, bool eliminate_q,
                                                    std::size_t n_local, std::size_t n_reduced) {
  if (tab == nullptr) return std::string("inconsistent block-elimination solver: no cross table");
  const std::size_t n_q = tab->c.nrows;
  const std::size_t n_r = tab->c.ncols;
  if (auto f = block_fault(tab->c, "block c shape", n_q, n_r)) return f;
  if (auto f = block_fault(tab->ct, "block ct shape", n_r, n_q)) return f;
  if (n_q > std::numeric_limits<std::size_t>::max() - n_r || n_q + n_r != n_local)
    return fault("n_local", n_local, n_q + n_r);
  const std::size_t n_elim = eliminate_q ? n_q : n_r;
  const std::size_t n_keep = eliminate_q ? n_r : n_q;
  if (inv_d_elim.size() != n_elim) return fault("inverse diagonal count", inv_d_elim.size(), n_elim);
  if (n_reduced < n_keep) return fault("n_reduced", n_reduced, n_keep);
  if (n_reduced > std::numeric_limits<std::size_t>::max() - n_local)
    return fault("n_reduced", n_reduced, n_keep);
  if (const auto* dense = factor.get_if<AnchoredDenseCholesky>()) {
    if (dense->n != n_reduced) return fault("dense factor dimension", dense->n, n_reduced);
    const std::size_t m = dense->n == 0 ? 0 : dense->n - 1;
    if (m > std::numeric_limits<std::uint32_t>::max() || dense->l.size() != m * m)
      return fault("dense factor size", dense->l.size(), m * m);
    return std::nullopt;
  }
  const auto& approx = *factor.get_if<ReducedFactor::Approx>();
  return sequence_fault(approx.sequence, approx.n_total);
}

}  // namespace detail

class BlockElimSolver {
 public:
  /// Builds the solver of one subdomain from its cross table (moved in) and
  /// diagonals. Fails with variant 4 for an eliminated diagonal entry that is
  /// not positive, and with variant 5 when the Schur complement cannot be
  /// factored approximately.
  template <LocalSolverSettings Params>
  static std::expected<BlockElimSolver, BuildError> build(CrossTab cross_tab,
                                                          const BlockDiagonals& diagonals,
                                                          const Params& params);

  /// Reassembles a solver from its stored fields (as read back from stored
  /// bytes). The fields are checked against each other so that no later
  /// solve reads or writes outside a vector: well-formed blocks c (n_q × n_r)
  /// and ct (n_r × n_q) with n_q + n_r = n_local, one inverse per eliminated
  /// level, n_reduced >= n_keep, a dense factor of dimension n_reduced with
  /// (n − 1)² values, and an elimination sequence whose windows and vertex
  /// numbers stay inside its own vectors and its n_total vertices. The text
  /// names the first fault. An n_reduced below the approximate factor's
  /// n_total is accepted; solves then fail with their own error.
  static std::expected<BlockElimSolver, std::string> from_parts(
      std::shared_ptr<const CrossTab> cross_tab, std::vector<double> inv_d_elim,
      ReducedFactor reduced_factor, bool eliminate_q, std::size_t n_local,
      std::size_t n_reduced) {
    if (auto fault = detail::consistency_fault(cross_tab.get(), inv_d_elim, reduced_factor,
                                               eliminate_q, n_local, n_reduced))
      return std::unexpected(std::move(*fault));
    return BlockElimSolver(std::move(cross_tab), std::move(inv_d_elim), std::move(reduced_factor),
                           eliminate_q, n_local, n_reduced);
  }

  const std::shared_ptr<const CrossTab>& cross_tab() const noexcept { return cross_tab_; }
  std::span<const double> inv_d_elim() const noexcept { return inv_d_elim_; }
  const ReducedFactor& reduced_factor() const noexcept { return reduced_factor_; }
  bool eliminate_q() const noexcept { return eliminate_q_; }
  std::size_t n_reduced() const noexcept { return n_reduced_; }

  std::size_t n_local() const noexcept { return n_local_; }
  /// n_local + n_reduced (wrapping).
  std::size_t scratch_size() const noexcept { return n_local_ + n_reduced_; }
  /// n_local + 2·(stored entries of c) (wrapping) when c has more than 10000
  /// rows or columns, else 0.
  std::size_t inner_work() const noexcept {
    const CsrBlock& c = cross_tab_->c;
    if (c.nrows <= kInnerParallelRows && c.ncols <= kInnerParallelRows) return 0;
    return n_local_ + 2 * c.values.size();
  }

  /// Solves the local system for the right-hand side in work[0 .. n_local)
  /// into out[0 .. n_local): the solution with zero mean in the negated
  /// variables of the right-hand side with its constant component removed.
  /// Both slices must hold at least scratch_size() entries; everything else
  /// in them is scratch.
  schwarz_precond::local_solve::LocalResult solve_local(std::span<double> work,
                                                        std::span<double> out,
                                                        bool allow_inner_parallel) const;

 private:
  BlockElimSolver(std::shared_ptr<const CrossTab> cross_tab, std::vector<double> inv_d_elim,
                  ReducedFactor reduced_factor, bool eliminate_q, std::size_t n_local,
                  std::size_t n_reduced)
      : cross_tab_(std::move(cross_tab)),
        inv_d_elim_(std::move(inv_d_elim)),
        reduced_factor_(std::move(reduced_factor)),
        eliminate_q_(eliminate_q),
        n_local_(n_local),
        n_reduced_(n_reduced),
        d_elim_(detail::reciprocals(inv_d_elim_)),
        elim_weight_(detail::compensated_sum(d_elim_)) {
    if (!cross_tab_) common::fatal("block-elimination solver: no cross table");
  }

  std::shared_ptr<const CrossTab> cross_tab_;
  std::vector<double> inv_d_elim_;  // 1 / d_e per eliminated level
  ReducedFactor reduced_factor_;
  bool eliminate_q_;
  std::size_t n_local_;
  std::size_t n_reduced_;  // dense: n_keep; approximate: n_total
  std::vector<double> d_elim_;  // 1 / inv_d_elim: the eliminated levels' weight sums
  double elim_weight_;          // their sum
};

template <LocalSolverSettings Params>
std::expected<BlockElimSolver, BuildError> BlockElimSolver::build(CrossTab cross_tab,
                                                                  const BlockDiagonals& diagonals,
                                                                  const Params& params) {
  const std::size_t n_q = cross_tab.c.nrows;
  const std::size_t n_r = cross_tab.c.ncols;
  const bool eliminate_q = eliminates_first(n_q, n_r);
  const std::size_t n_elim = eliminate_q ? n_q : n_r;
  const std::size_t n_keep = eliminate_q ? n_r : n_q;
  const std::vector<double>& d_e = eliminate_q ? diagonals.diag_q : diagonals.diag_r;
  const std::vector<double>& d_k = eliminate_q ? diagonals.diag_r : diagonals.diag_q;
  if (d_e.size() != n_elim)
    common::fatal(detail::fault("eliminated diagonal length", d_e.size(), n_elim));
  if (d_k.size() != n_keep) common::fatal(detail::fault("kept diagonal length", d_k.size(), n_keep));
  // Every later solve indexes by these blocks without further checks.
  if (auto f = detail::block_fault(cross_tab.c, "block c shape", n_q, n_r)) common::fatal(*f);
  if (auto f = detail::block_fault(cross_tab.ct, "block ct shape", n_r, n_q)) common::fatal(*f);

  std::vector<double> inv_d_elim;
  inv_d_elim.reserve(n_elim);
  // A diagonal that is not positive, or so small (subnormal) that its
  // reciprocal overflows, would turn every later solve into NaN.
  for (std::size_t i = 0; i < n_elim; ++i) {
    const double inv = 1.0 / d_e[i];
    if (!(d_e[i] > 0.0) || !std::isfinite(inv))
      return std::unexpected(BuildError(BuildError::ZeroDiagonal{
          .index = i, .block = eliminate_q ? std::string_view("q (elim)")
                                           : std::string_view("r (elim)")}));
    inv_d_elim.push_back(inv);
  }

  const CsrBlock& b_ke = eliminate_q ? cross_tab.ct : cross_tab.c;
  const CsrBlock& b_ek = eliminate_q ? cross_tab.c : cross_tab.ct;

  std::optional<ReducedFactor> factor;
  std::size_t n_reduced = n_keep;
  if (dense_first(n_keep, params.dense_threshold)) {
    if (n_keep <= 1) {
      factor.emplace(AnchoredDenseCholesky{{}, n_keep});
    } else if (auto dense = AnchoredDenseCholesky::factor_dense_minor(
                   schur::dense_schur_minor(b_ke, b_ek, d_k, inv_d_elim, n_keep), n_keep)) {
      factor.emplace(std::move(*dense));
    }
  }
  if (!factor) {
    schur::SchurCsr s =
        params.approx_schur
            ? schur::laplacian_from_triplets(
                  elimination::sampled_schur_complement(b_ek, n_elim, *params.approx_schur),
                  n_keep)
            : schur::exact_schur_complement(b_ke, b_ek, d_k, inv_d_elim, n_keep);
    if (n_keep > std::numeric_limits<std::uint32_t>::max())
      common::fatal("Schur complement dimension exceeds u32::MAX");
    if (auto valid = approx_chol::validate_square_csr(s.row_ptr, s.col_idx, s.values, n_keep);
        !valid) {
      return std::unexpected(BuildError(BuildError::LocalSolverBuild{
          "invalid Schur complement CSR: " + approx_chol::Error(valid.error()).message()}));
    }
    const approx_chol::ApproxCholConfig chol{.seed = params.approx_chol.seed,
                                             .split_merge = params.approx_chol.split_merge};
    auto fact = approx_chol::factorize(s.row_ptr, s.col_idx, s.values, n_keep, chol);
    if (!fact) {
      return std::unexpected(BuildError(BuildError::LocalSolverBuild{
          "failed Schur complement factorization: " + fact.error().message()}));
    }
    n_reduced = fact->n_total;
    factor.emplace(ReducedFactor::Approx{
        .n_total = fact->n_total, .n = fact->n, .sequence = std::move(fact->sequence)});
  }

  return BlockElimSolver(std::make_shared<const CrossTab>(std::move(cross_tab)),
                         std::move(inv_d_elim), std::move(*factor), eliminate_q, n_q + n_r,
                         n_reduced);
}

inline schwarz_precond::local_solve::LocalResult BlockElimSolver::solve_local(
    std::span<double> work, std::span<double> out, bool allow_inner_parallel) const {
  const CsrBlock& c = cross_tab_->c;
  const CsrBlock& ct = cross_tab_->ct;
  const std::size_t n_q = c.nrows;
  const std::size_t n_r = c.ncols;
  const std::size_t n_elim = eliminate_q_ ? n_q : n_r;
  const std::size_t n_keep = eliminate_q_ ? n_r : n_q;
  const std::size_t e0 = eliminate_q_ ? 0 : n_q;
  const std::size_t k0 = eliminate_q_ ? n_q : 0;
  const CsrBlock& b_ke = eliminate_q_ ? ct : c;
  const CsrBlock& b_ek = eliminate_q_ ? c : ct;

  // The record is consistent (built here or checked by from_parts); only
  // the slices are the caller's.
  const std::size_t need = n_local_ + n_reduced_;
  if (work.size() < need) detail::short_slice("work", work.size(), need);
  if (out.size() < need) detail::short_slice("output", out.size(), need);

  const std::span<double> rhs = work.first(n_local_);
  const std::span<double> reduced = work.subspan(n_local_, n_reduced_);

  // The system is singular by the constants (of the negated variables). Its
  // right-hand side is made to sum to zero by taking the sum s out of the
  // eliminated levels in proportion to their weight sums d_e, and the
  // solution is returned with zero d_e-weighted mean: b ↦ Qᵀ A⁺ Q b with
  // Q = I − d_e·1ᵀ / Σd_e, symmetric and positive semi-definite. A
  // restricted residual sums to zero up to rounding as large as the
  // heaviest levels; spread evenly, as an ordinary mean would, it would
  // swamp a level far lighter than its neighbours, and that level's large
  // value would swamp the others through an ordinary mean of the solution.
  detail::negate(rhs.subspan(n_q));
  const double shift = detail::compensated_sum(rhs) / elim_weight_;
  // y_e = D_e⁻¹·(b_e − s·d_e / Σd_e).
  for (std::size_t i = 0; i < n_elim; ++i) rhs[e0 + i] = inv_d_elim_[i] * rhs[e0 + i] - shift;
  b_ke.par_spmv_assign_add(rhs.subspan(e0, n_elim), rhs.subspan(k0, n_keep),
                           reduced.first(n_keep), allow_inner_parallel);
  for (std::size_t i = n_keep; i < n_reduced_; ++i) reduced[i] = 0.0;  // ground vertex
  // The reduced right-hand side again sums to zero up to rounding. The dense
  // solve drops the anchor's equation, which takes that rounding whole; the
  // approximate one needs it spread.
  if (reduced_factor_.get_if<AnchoredDenseCholesky>() == nullptr) detail::remove_mean(reduced);
  const std::span<double> window = out.subspan(k0, n_reduced_);
  std::copy(reduced.begin(), reduced.end(), window.begin());

  if (const auto* dense = reduced_factor_.get_if<AnchoredDenseCholesky>()) {
    dense->solve_in_place(window);
  } else {
    const auto& approx = *reduced_factor_.get_if<ReducedFactor::Approx>();
    if (n_reduced_ < approx.n_total) {
      return std::unexpected(schwarz_precond::LocalSolveError{
          .message = common::fill("work buffer too small: got {}, need at least {}",
                                  common::format_number(n_reduced_),
                                  common::format_number(approx.n_total)),
          .context = "quorin.local.block_elim.reduced_approx"});
    }
    approx.sequence.solve_in_place(window.first(approx.n_total));
  }

  // x_e = y_e + D_e⁻¹·B_ek·x_k; rows are independent, so chunks give the
  // same bits as the serial loop.
  const std::span<const double> x_k = out.subspan(k0, n_keep);
  const auto back_substitute = [&](std::size_t begin, std::size_t end) {
    const std::uint32_t* const rp = b_ek.row_ptr.data();
    const std::uint32_t* const cols = b_ek.col_idx.data();
    const double* const vals = b_ek.values.data();
    const double* const xk = x_k.data();
    for (std::size_t i = begin; i < end; ++i) {
      double s = 0.0;
      for (std::size_t p = rp[i], p1 = rp[i + 1]; p < p1; ++p) s = s + vals[p] * xk[cols[p]];
      out[e0 + i] = s * inv_d_elim_[i] + rhs[e0 + i];
    }
  };
  if (allow_inner_parallel && n_elim > kInnerParallelRows) {
    pool::for_chunks(n_elim, kBackSubstitutionChunk, back_substitute);
  } else {
    back_substitute(0, n_elim);
  }

  const std::span<double> solution = out.first(n_local_);
  const double level = detail::compensated_dot(d_elim_, solution.subspan(e0, n_elim)) / elim_weight_;
  for (double& x : solution) x = x - level;
  detail::negate(solution.subspan(n_q));
  return {};
}

}  // namespace quorin::block_elim::solver

namespace quorin::block_elim {
using solver::BlockElimSolver;
}  // namespace quorin::block_elim

static_assert(schwarz_precond::LocalSolver<quorin::block_elim::BlockElimSolver>);
