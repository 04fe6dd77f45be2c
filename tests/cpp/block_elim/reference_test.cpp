// Straightforward re-derivations of the sampled and exact Schur assemblies
// and of the local solve, compared bit for bit with the library on random
// subdomains.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "approx_chol/rng.hpp"
#include "block_elim/fixtures.hpp"
#include "quorin/block_elim/solver.hpp"
#include "quorin/block_elim/elimination.hpp"
#include "quorin/block_elim/schur.hpp"
#include "quorin/csr_block.hpp"

namespace {

using quorin::CsrBlock;
using quorin::block_elim::EdgeTriplet;

// Settings passed to sampled_schur_complement. seed is offset by each eliminated level's index to
// seed that level's own generator. split chooses the rule: 2 or more repeats every draw split
// times with the fill divided by split, while 0 and 1 both take the shrinking-star rule.
struct Cfg {
  std::uint64_t seed;
  std::uint32_t split;
};

// Each entry is present independently with probability density, and its value is drawn from the
// same stream right after, so a seed fixes both the pattern and the values. In ties mode the
// weights are the integers 1 to 3, which makes equal weights common; otherwise they lie in [1e-3,
// 4 + 1e-3).
CsrBlock random_block(std::size_t rows, std::size_t cols, double density, std::uint64_t seed,
                      bool ties) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  CsrBlock b;
  b.nrows = rows;
  b.ncols = cols;
  b.row_ptr.assign(rows + 1, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      if (u(gen) < density) {
        b.col_idx.push_back(static_cast<std::uint32_t>(c));
        b.values.push_back(ties ? std::floor(u(gen) * 3.0) + 1.0 : u(gen) * 4.0 + 1e-3);
      }
    }
    b.row_ptr[r + 1] = static_cast<std::uint32_t>(b.col_idx.size());
  }
  return b;
}

// For each eliminated row, the star is sorted by ascending weight with NaN last. The sort is
// stable, so equal weights keep column order. Every arithmetic step is written in the same order
// as the library's, because the test compares bits, not values.
std::vector<EdgeTriplet> reference_sampled(const CsrBlock& b_ek, std::size_t n_elim, Cfg cfg) {
  std::vector<EdgeTriplet> out;
  for (std::size_t e = 0; e < n_elim; ++e) {
    struct SE {
      std::uint32_t lvl;
      double w;
    };
    std::vector<SE> star;
    for (std::size_t p = b_ek.row_ptr[e]; p < b_ek.row_ptr[e + 1]; ++p)
      star.push_back({b_ek.col_idx[p], b_ek.values[p]});
    const std::size_t a = star.size();
    // A star with fewer than two entries yields no edge and draws no random number.
    if (a < 2) continue;
    std::stable_sort(star.begin(), star.end(), [](const SE& x, const SE& y) {
      if (std::isnan(x.w)) return false;
      if (std::isnan(y.w)) return true;
      return x.w < y.w;
    });
    auto rng = approx_chol::Xoshiro256pp::seed_from_u64(cfg.seed + e);
    std::vector<double> cum(a);
    double s = 0.0;
    // cum holds prefix sums in sorted order, so cum[a - 1] is the star's total and cum[j] - cum[t]
    // is the weight strictly after t up to j.
    for (std::size_t t = 0; t < a; ++t) {
      s = s + star[t].w;
      cum[t] = s;
    }
    const double total = cum[a - 1];
    // Picks a partner after entry t with probability proportional to its weight, by inverting the
    // prefix sums over the span cum[t]..cum[a - 1]. An edge is stored smaller level first, with
    // weight f.
    auto draw = [&](std::size_t t, double f) {
      const double span = cum[a - 1] - cum[t];
      // Returns before calling next_u64, so a negligible tail consumes no random number from the
      // level's stream.
      if (span <= 1e-14) return;
      const double U = static_cast<double>(rng.next_u64()) * 0x1p-64;
      const double r = cum[t] + span * U;
      std::size_t j = t + 1;
      while (j < a && r > cum[j]) ++j;
      // The clamp keeps j inside the star when r lies beyond cum[a - 1] by rounding.
      j = std::min(j, a - 1);
      if (star[t].lvl != star[j].lvl)
        out.push_back({std::min(star[t].lvl, star[j].lvl), std::max(star[t].lvl, star[j].lvl), f});
    };
    // Entry t gets fill w_t * rem / total in expectation, spread over split draws of f each.
    // Example: weights (1, 1), split 2 gives t = 0, rem = 1, f = 1 / (2 * 2) = 0.25, and two draws
    // both landing on the other entry, which merge to 0.5.
    if (cfg.split >= 2) {
      // The whole star is skipped when its total is negligible, before any fill is tested.
      if (total <= 1e-14) continue;
      const double den = static_cast<double>(cfg.split) * total;
      double rem = total;
      for (std::size_t t = 0; t + 1 < a; ++t) {
        rem = rem - star[t].w;
        const double f = (star[t].w * rem) / den;
        if (f > 1e-14)
          for (std::uint32_t k = 0; k < cfg.split; ++k) draw(t, f);
      }
    } else {
      // c is the scale left on the later entries and T the star's remaining total. Example:
      // weights (1, 1) give D = 0.5 and f = 0.25 * 2 = 0.5 in one draw, the same edge as the split
      // rule.
      double c = 1.0, T = total;
      for (std::size_t l = 0; l + 1 < a; ++l) {
        const double D = (star[l].w * c) / T;
        const double f = (D * (1.0 - D)) * T;
        if (f > 1e-14) draw(l, f);
        c = c * (1.0 - D);
        // The remaining total shrinks by (1 − D) twice, once for the removed share and once for
        // the rescaled remainder, and in that order.
        T = (T * (1.0 - D)) * (1.0 - D);
      }
    }
  }
  // Sorts by (i, j), then by the IEEE total order of w. key flips every bit but the sign of a
  // negative pattern, so integer order runs −NaN, −inf, …, −0, +0, …, +inf, +NaN. The merge then
  // sums repeats in exactly that order.
  std::stable_sort(out.begin(), out.end(), [](const EdgeTriplet& x, const EdgeTriplet& y) {
    if (x.i != y.i) return x.i < y.i;
    if (x.j != y.j) return x.j < y.j;
    auto key = [](double w) {
      std::int64_t b = std::bit_cast<std::int64_t>(w);
      return b < 0 ? (b ^ INT64_MAX) : b;
    };
    return key(x.w) < key(y.w);
  });
  std::vector<EdgeTriplet> merged;
  for (const EdgeTriplet& t : out) {
    if (!merged.empty() && merged.back().i == t.i && merged.back().j == t.j)
      merged.back().w = t.w + merged.back().w;
    else
      merged.push_back(t);
  }
  return merged;
}

// Sizes grow with trial, every third trial is dense, and split values 0 and 1 both exercise the
// shrinking-star branch. got must equal want element by element, weights compared as bit patterns.
TEST(ReferenceSampling, SampledSchurMatchesAPlainRederivationBitForBit) {
  for (std::uint64_t trial = 0; trial < 24; ++trial) {
    const std::size_t n_elim = 30 + trial * 37;
    const std::size_t n_keep = 5 + trial * 3;
    const double density = trial % 3 == 0 ? 0.9 : 0.3;
    // Equal weights only where every star has at most 20 entries: longer
    // stars keep no defined order among equal weights.
    const CsrBlock b =
        random_block(n_elim, n_keep, density, 100 + trial, trial % 2 == 0 && n_keep <= 20);
    for (const std::uint32_t split : {0u, 1u, 2u, 3u}) {
      const Cfg cfg{trial * 1000003 + 7, split};
      const auto got = quorin::block_elim::sampled_schur_complement(b, n_elim, cfg);
      const auto want = reference_sampled(b, n_elim, cfg);
      ASSERT_EQ(got.size(), want.size()) << trial << " " << split;
      for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].i, want[k].i);
        EXPECT_EQ(got[k].j, want[k].j);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[k].w), std::bit_cast<std::uint64_t>(want[k].w))
            << trial << " " << split << " " << k;
      }
    }
  }
}


// d_k is each kept level's row sum in b_ke. inv is the reciprocal row sum of b_ek, or 0 for an
// empty row.
TEST(ReferenceSampling, ExactSchurMatchesAPlainRederivationBitForBit) {
  for (std::uint64_t trial = 0; trial < 6; ++trial) {
    const std::size_t n_keep = 3 + trial * 120;  // the larger ones span several jobs
    const std::size_t n_elim = n_keep + 5 + trial;
    const CsrBlock b_ek = random_block(n_elim, n_keep, trial % 2 ? 0.05 : 0.4, 900 + trial, true);
    const CsrBlock b_ke = b_ek.transpose();
    std::vector<double> d_k(n_keep), inv(n_elim);
    for (std::size_t k = 0; k < n_keep; ++k)
      for (std::size_t p = b_ke.row_ptr[k]; p < b_ke.row_ptr[k + 1]; ++p) d_k[k] += b_ke.values[p];
    for (std::size_t e = 0; e < n_elim; ++e) {
      double d = 0.0;
      for (std::size_t p = b_ek.row_ptr[e]; p < b_ek.row_ptr[e + 1]; ++p) d += b_ek.values[p];
      inv[e] = d > 0.0 ? 1.0 / d : 0.0;
    }
    const auto got =
        quorin::block_elim::schur::exact_schur_complement(b_ke, b_ek, d_k, inv, n_keep);
    // The reference builds each row of D_k − B_ke·D_e⁻¹·B_ek densely. It keeps the diagonal always
    // and an off-diagonal entry only when touched and nonzero; NaN != 0 is true, so NaN entries
    // stay. The j loop gives ascending columns.
    std::vector<std::uint32_t> row_ptr{0}, cols;
    std::vector<double> vals;
    for (std::size_t k = 0; k < n_keep; ++k) {
      std::vector<double> acc(n_keep, 0.0);
      std::vector<bool> hit(n_keep, false);
      acc[k] = d_k[k];
      hit[k] = true;
      for (std::size_t p = b_ke.row_ptr[k]; p < b_ke.row_ptr[k + 1]; ++p) {
        // The weight is scaled by the inverse first, then multiplied by the b_ek value. This fixes
        // the rounding order the library is held to.
        const double a = b_ke.values[p] * inv[b_ke.col_idx[p]];
        const std::size_t e = b_ke.col_idx[p];
        for (std::size_t q = b_ek.row_ptr[e]; q < b_ek.row_ptr[e + 1]; ++q) {
          hit[b_ek.col_idx[q]] = true;
          acc[b_ek.col_idx[q]] = acc[b_ek.col_idx[q]] - b_ek.values[q] * a;
        }
      }
      for (std::size_t j = 0; j < n_keep; ++j)
        if (hit[j] && (j == k || acc[j] != 0.0)) {
          cols.push_back(static_cast<std::uint32_t>(j));
          vals.push_back(acc[j]);
        }
      row_ptr.push_back(static_cast<std::uint32_t>(cols.size()));
    }
    EXPECT_EQ(got.row_ptr, row_ptr) << trial;
    ASSERT_EQ(got.col_idx, cols) << trial;
    for (std::size_t k = 0; k < vals.size(); ++k)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got.values[k]), std::bit_cast<std::uint64_t>(vals[k]))
          << trial << " " << k;
  }
}

TEST(ReferenceSampling, DenseMinorMatchesAPlainRederivationBitForBit) {
  // Trials 6 to 11 have many eliminated levels, and the odd ones enough kept
  // levels for the minor's rows to run in jobs; from trial 8 on some entries are negative (a product below
  // 0 in a row otherwise taken whole), from trial 10 on B_ke is not the
  // transposed pattern of B_ek.
  for (std::uint64_t trial = 0; trial < 12; ++trial) {
    // Trials below 6 are small. From 6 on there are 30000 eliminated levels with 23 or 100 kept
    // ones.
    const std::size_t n_keep = trial < 6 ? 2 + trial * 4 : trial % 2 == 0 ? 23 : 100;
    const std::size_t n_elim = trial < 6 ? n_keep + 3 : 30000;
    // The even ones from trial 6 on cover nearly every column, so that the
    // minor takes its levels in blocks.
    const double density = trial >= 6 && trial % 2 == 0 ? 0.95 : 0.5;
    CsrBlock b_ek = random_block(n_elim, n_keep, density, 300 + trial, false);
    if (trial >= 8)
      for (std::size_t k = 0; k < b_ek.values.size(); k += 7) b_ek.values[k] = -b_ek.values[k];
    const CsrBlock b_ke =
        trial >= 10 ? random_block(n_elim, n_keep, 0.5, 900 + trial, false).transpose()
                    : b_ek.transpose();
    std::vector<double> d_k(n_keep, 3.5), inv(n_elim);
    for (std::size_t e = 0; e < n_elim; ++e) inv[e] = 1.0 / (1.0 + static_cast<double>(e));
    const auto got = quorin::block_elim::schur::dense_schur_minor(b_ke, b_ek, d_k, inv, n_keep);
    // The minor drops the last kept level, which is the anchor, and is stored row-major as m × m.
    // Columns at or beyond m are skipped.
    const std::size_t m = n_keep - 1;
    std::vector<double> want(m * m, 0.0);
    for (std::size_t i = 0; i < m; ++i) want[i * m + i] = d_k[i];
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t p = b_ke.row_ptr[i]; p < b_ke.row_ptr[i + 1]; ++p) {
        const std::size_t e = b_ke.col_idx[p];
        const double a = b_ke.values[p] * inv[e];
        for (std::size_t q = b_ek.row_ptr[e]; q < b_ek.row_ptr[e + 1]; ++q)
          if (b_ek.col_idx[q] < m)
            want[i * m + b_ek.col_idx[q]] = want[i * m + b_ek.col_idx[q]] - b_ek.values[q] * a;
      }
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[k]), std::bit_cast<std::uint64_t>(want[k]))
          << trial << " " << k;
  }
}

// Neumaier compensated sum of v[b, b + n). c gathers each addition's rounding error, taken from
// whichever operand is larger. Example: 1e16, 1, −1e16 leave s = 0 and c = 1, so the result is 1
// where plain summation gives 0. An empty range gives 0.
double neumaier(const std::vector<double>& v, std::size_t b, std::size_t n) {
  double s = 0.0, c = 0.0;
  for (std::size_t k = b; k < b + n; ++k) {
    const double x = v[k];
    const double t = s + x;
    if (std::fabs(s) >= std::fabs(x))
      c = c + ((s - t) + x);
    else
      c = c + ((x - t) + s);
    s = t;
  }
  return s + c;
}

void center(std::vector<double>& v, std::size_t b, std::size_t n) {
  // The early return avoids 0 / 0 on an empty range.
  if (n == 0) return;
  const double mean = neumaier(v, b, n) / static_cast<double>(n);
  for (std::size_t k = b; k < b + n; ++k) v[k] = v[k] - mean;
}

/// The eliminated levels' weight sums 1 / inv_d_elim and their compensated
/// sum.
std::pair<std::vector<double>, double> eliminated_weights(
    const quorin::block_elim::BlockElimSolver& s) {
  std::vector<double> d;
  // Recovers each eliminated diagonal from its stored inverse, so d_e matches the solver's own
  // values bit for bit.
  for (const double inv : s.inv_d_elim()) d.push_back(1.0 / inv);
  return {d, neumaier(d, 0, d.size())};
}

/// The local solve re-derived step by step from the solver's fields.
std::vector<double> reference_solve(const quorin::block_elim::BlockElimSolver& s,
                                    std::vector<double> b) {
  using quorin::block_elim::AnchoredDenseCholesky;
  using quorin::block_elim::ReducedFactor;
  const CsrBlock& c = s.cross_tab()->c;
  const CsrBlock& ct = s.cross_tab()->ct;
  // The local vector holds the q levels first, then the r levels. work and out are extended by nr
  // slots for the reduced system.
  const std::size_t n_q = c.nrows, n_r = c.ncols, n_local = n_q + n_r;
  const bool eq = s.eliminate_q();
  const std::size_t n_elim = eq ? n_q : n_r, n_keep = eq ? n_r : n_q;
  // e0 and k0 are where the eliminated and kept blocks start in the local vector.
  const std::size_t e0 = eq ? 0 : n_q, k0 = eq ? n_q : 0;
  const CsrBlock& b_ke = eq ? ct : c;
  const CsrBlock& b_ek = eq ? c : ct;
  const std::size_t nr = s.n_reduced();
  std::vector<double> work(n_local + nr, 0.0), out(n_local + nr, 0.0);
  std::copy(b.begin(), b.end(), work.begin());
  const auto [d_e, total] = eliminated_weights(s);
  // The r entries are negated into the flipped variables that the whole solve works in; the last
  // loop negates them back.
  for (std::size_t k = n_q; k < n_local; ++k) work[k] = -work[k];
  // The sum comes out of the eliminated levels in proportion to d_e.
  const double shift = neumaier(work, 0, n_local) / total;
  for (std::size_t i = 0; i < n_elim; ++i)
    work[e0 + i] = s.inv_d_elim()[i] * work[e0 + i] - shift;
  // Reduced right-hand side: b_k + B_ke·y_e, with the scaled eliminated values y_e.
  for (std::size_t i = 0; i < n_keep; ++i) {
    double acc = work[k0 + i];
    for (std::size_t p = b_ke.row_ptr[i]; p < b_ke.row_ptr[i + 1]; ++p)
      acc = acc + b_ke.values[p] * work[e0 + b_ke.col_idx[p]];
    work[n_local + i] = acc;
  }
  // An extra reduced slot, the ground vertex of an approximate factor, starts at zero.
  if (nr > n_keep) work[n_local + n_keep] = 0.0;
  // Only the approximate factor needs its right-hand side to sum to zero.
  if (s.reduced_factor().get_if<AnchoredDenseCholesky>() == nullptr) center(work, n_local, nr);
  for (std::size_t k = 0; k < nr; ++k) out[k0 + k] = work[n_local + k];
  double* v = out.data() + k0;
  // On the dense path the last kept level is the anchor, pinned to 0. The first m values get a
  // forward solve with L (row-major, lower), then a back solve with Lᵀ.
  if (const auto* d = s.reduced_factor().get_if<AnchoredDenseCholesky>()) {
    if (d->n == 1) v[0] = 0.0;
    if (d->n >= 2) {
      const std::size_t m = d->n - 1;
      for (std::size_t i = 0; i < m; ++i) {
        double t = v[i];
        for (std::size_t j = 0; j < i; ++j) t = t - d->l[i * m + j] * v[j];
        v[i] = t / d->l[i * m + i];
      }
      for (std::size_t i = m; i-- > 0;) {
        double t = v[i];
        for (std::size_t k = i + 1; k < m; ++k) t = t - d->l[k * m + i] * v[k];
        v[i] = t / d->l[i * m + i];
      }
      v[m] = 0.0;
    }
  } else {
    // The window of nr entries starts at out[k0]. With r eliminated it runs into the eliminated
    // block, which the loop below overwrites. Otherwise it runs past n_local and is cut off by the
    // final resize.
    const auto& a = *s.reduced_factor().get_if<ReducedFactor::Approx>();
    a.sequence.solve_in_place(std::span<double>(v, nr));
  }
  // Back-substitution: x_e = D_e⁻¹·B_ek·x_k + y_e.
  for (std::size_t i = 0; i < n_elim; ++i) {
    double t = 0.0;
    for (std::size_t p = b_ek.row_ptr[i]; p < b_ek.row_ptr[i + 1]; ++p)
      t = t + b_ek.values[p] * out[k0 + b_ek.col_idx[p]];
    out[e0 + i] = t * s.inv_d_elim()[i] + work[e0 + i];
  }
  // The solution of zero d_e-weighted mean.
  std::vector<double> weighted(n_elim);
  for (std::size_t i = 0; i < n_elim; ++i) weighted[i] = d_e[i] * out[e0 + i];
  // The d_e-weighted mean of the eliminated values is subtracted from every local entry, then the
  // r entries are flipped back.
  const double level = neumaier(weighted, 0, n_elim) / total;
  for (std::size_t k = 0; k < n_local; ++k) out[k] = out[k] - level;
  for (std::size_t k = n_q; k < n_local; ++k) out[k] = -out[k];
  out.resize(n_local);
  return out;
}

// Threshold 0 rules out the dense reduced factor for every shape, and exact drops the sampled
// assembly. The slices start as 7.0 and −3.0, so any stale content would show. Only the first
// n_local entries are compared.
TEST(ReferenceSolve, LocalSolveMatchesAStepByStepRederivationBitForBit) {
  using block_elim_test::dense_mesh;
  using block_elim_test::params;
  using quorin::block_elim::BlockElimSolver;
  const std::size_t shapes[][2] = {{9, 5}, {5, 9}, {7, 7}, {40, 30}, {30, 40}, {6, 1}, {1, 6}};
  for (const auto& shape : shapes) {
    const auto sd = dense_mesh(shape[0], shape[1]);
    for (const std::size_t threshold : {std::size_t{0}, std::size_t{24}}) {
      for (const bool exact : {false, true}) {
        auto p = params(threshold);
        if (exact) p.approx_schur.reset();
        auto built = BlockElimSolver::build(sd.cross_tab(), sd.diagonals(), p);
        ASSERT_TRUE(built.has_value()) << built.error().to_string();
        for (std::uint64_t salt = 1; salt < 4; ++salt) {
          const auto b = block_elim_test::some_rhs(sd.n_local(), salt);
          const std::size_t len = built->scratch_size();
          std::vector<double> work(len, 7.0), out(len, -3.0);
          std::copy(b.begin(), b.end(), work.begin());
          ASSERT_TRUE(built->solve_local(work, out, false).has_value());
          const auto want = reference_solve(*built, b);
          for (std::size_t k = 0; k < want.size(); ++k)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(out[k]), std::bit_cast<std::uint64_t>(want[k]))
                << shape[0] << "x" << shape[1] << " t" << threshold << " k" << k;
        }
      }
    }
  }
}

}  // namespace
