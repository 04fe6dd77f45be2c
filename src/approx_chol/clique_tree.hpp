// One eliminated vertex's factor column and the fill edges sampled in place
// of the clique on its star.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "approx_chol/graph.hpp"
#include "approx_chol/ordering.hpp"
#include "approx_chol/rng.hpp"

namespace approx_chol {

/// A merged star entry: a distinct neighbor with its summed weight.
struct StarNeighbor {
  std::uint32_t neighbor;
  double weight;
};

/// The first position p of cum[lo .. lo + count) where r > cum[p] fails (lo +
/// count when there is none), by halving: each step probes the middle of the
/// remaining range and keeps the part above it when the probe passes. The
/// step is taken by masks rather than a branch on the probe, whose outcome
/// follows no pattern for random r.
inline std::size_t first_not_below(const double* cum, std::size_t lo, std::size_t count,
                                   double r) {
  while (count > 0) {
    const std::size_t half = count / 2;
    const std::size_t above = std::size_t{0} - static_cast<std::size_t>(r > cum[lo + half]);
    lo += (half + 1) & above;
    count = half + ((count - 2 * half - 1) & above);
  }
  return lo;
}

/// The running sums of the current merged star's weights and the generator
/// of one factorization.
///
/// For a long star whose weights are all positive with a finite total, the
/// sums also get a guide: [0, total] cut into as many equal slices as the
/// star has entries, guide[b] the first position whose sum reaches slice b.
/// The sums are then non-decreasing, so "r > cum[p]" holds on a prefix of
/// every range and its end is the same for every search method; starting
/// from the slice of r, it is found in about one step instead of halving.
struct FillSampler {
  static constexpr std::size_t guided_min_entries = 34;

  std::vector<double> cum;
  Xoshiro256pp rng;
  std::vector<std::uint32_t> guide;
  double guide_scale = 0.0;  // slices per unit of weight

  explicit FillSampler(std::uint64_t seed) : rng(Xoshiro256pp::seed_from_u64(seed)) {}

  /// cum[i] = w_0 + ... + w_i, summed left to right; returns the total.
  double set_running_sums(std::span<const StarNeighbor> star) {
    const std::size_t a = star.size();
    cum.resize(a);
    double s = 0.0;
    bool positive = true;
    for (std::size_t i = 0; i < a; ++i) {
      positive = positive && star[i].weight > 0.0;
      s += star[i].weight;
      cum[i] = s;
    }
    guide.clear();
    guide_scale = 0.0;
    const double scale = static_cast<double>(a) / s;
    if (a >= guided_min_entries && positive && std::isfinite(s) && std::isfinite(scale)) {
      guide_scale = scale;
      guide.resize(a);
      std::size_t p = 0;
      for (std::size_t b = 0; b < a; ++b) {
        while (p < a && cum[p] * scale < static_cast<double>(b)) ++p;
        guide[b] = static_cast<std::uint32_t>(p);
      }
    }
    return s;
  }

  /// Whether the sums of the a-entry star carry a guide.
  bool guided(std::size_t a) const {
    return !guide.empty() && guide.size() == a && cum.size() == a;
  }

  /// The first position p >= start of the guided sums where r > cum[p]
  /// fails (their length when there is none).
  std::size_t guided_search(double r, std::size_t start) const {
    const std::size_t a = cum.size();
    const double x = r * guide_scale;
    const std::size_t b = x < static_cast<double>(a) ? (x >= 0.0 ? static_cast<std::size_t>(x) : 0)
                                                     : a - 1;
    std::size_t p = std::max<std::size_t>(guide[b], start);
    while (p > start && !(r > cum[p - 1])) --p;
    while (p < a && r > cum[p]) ++p;
    return p;
  }
};

struct SampledColumn {
  std::vector<std::uint32_t> rows;
  std::vector<double> fvals;
  std::vector<FillEdge> fill;
  double pivot = 0.0;

  void clear() {
    rows.clear();
    fvals.clear();
    fill.clear();
    pivot = 0.0;
  }

  /// Draws `samples` second ends among star[start..) with probability
  /// proportional to their weights (from the running sums of the sampler) and
  /// appends an edge {first, end, w} for each end different from `first`.
  /// A sample whose span is at most 1e-14 is skipped without a draw.
  void sample_fill_edges(std::uint32_t first, std::uint32_t samples, FillSampler& sampler,
                         std::span<const StarNeighbor> star, std::size_t start, double w) {
    const std::size_t a = star.size();
    if (start >= a || samples == 0 || w <= 1e-14) return;
    const double* cum = sampler.cum.data();
    const bool guided = sampler.guided(a);
    const std::size_t j = start - 1;
    for (std::uint32_t s = 0; s < samples; ++s) {
      const double lo = cum[j];
      const double span = cum[a - 1] - lo;
      if (span <= 1e-14) continue;
      const double r = lo + span * sampler.rng.uniform();
      std::size_t p;
      if (a - start >= 33) {
        p = guided ? sampler.guided_search(r, start) : first_not_below(cum, start, a - start, r);
      } else {
        p = start;
        while (p < a && r > cum[p]) ++p;
      }
      p = std::min(p, a - 1);
      const std::uint32_t end = star[p].neighbor;
      if (end != first) fill.push_back({first, end, w});
    }
  }

  /// The diagonal and key updates of the fill edges, in sampled order: both
  /// diagonals raised by w, both keys raised by one (first end first). The
  /// edges themselves go into the graph with the elimination of the vertex.
  void apply_fill_in(std::vector<double>& diag, DynamicOrdering& queue) const {
    constexpr std::size_t ahead = 16;
    const std::size_t count = fill.size();
    for (std::size_t k = 0; k < count; ++k) {
      if (k + ahead < count) {
        const FillEdge& g = fill[k + ahead];
        prefetch(&diag[g.first]);
        prefetch(&diag[g.second]);
        prefetch(&queue.elems[g.first]);
        prefetch(&queue.elems[g.second]);
      }
      const FillEdge& f = fill[k];
      diag[f.first] += f.weight;
      diag[f.second] += f.weight;
      queue.inc(f.first);
      queue.inc(f.second);
    }
  }
};

}  // namespace approx_chol
