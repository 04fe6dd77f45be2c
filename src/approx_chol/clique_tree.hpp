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

struct FillEdge {
  std::uint32_t first;
  std::uint32_t second;
  double weight;
};

/// The running sums of the current merged star's weights and the generator
/// of one factorization.
struct FillSampler {
  std::vector<double> cum;
  Xoshiro256pp rng;

  explicit FillSampler(std::uint64_t seed) : rng(Xoshiro256pp::seed_from_u64(seed)) {}

  /// cum[i] = w_0 + ... + w_i, summed left to right; returns the total.
  double set_running_sums(std::span<const StarNeighbor> star) {
    cum.resize(star.size());
    double s = 0.0;
    for (std::size_t i = 0; i < star.size(); ++i) {
      s += star[i].weight;
      cum[i] = s;
    }
    return s;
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
    const std::size_t j = start - 1;
    for (std::uint32_t s = 0; s < samples; ++s) {
      const double lo = cum[j];
      const double span = cum[a - 1] - lo;
      if (span <= 1e-14) continue;
      const double r = lo + span * sampler.rng.uniform();
      std::size_t p;
      if (a - start >= 33) {
        // First position where r > cum[p] fails.
        std::size_t lo_i = start;
        std::size_t count = a - start;
        while (count > 0) {
          const std::size_t half = count / 2;
          if (r > cum[lo_i + half]) {
            lo_i += half + 1;
            count -= half + 1;
          } else {
            count = half;
          }
        }
        p = lo_i;
      } else {
        p = start;
        while (p < a && r > cum[p]) ++p;
      }
      p = std::min(p, a - 1);
      const std::uint32_t end = star[p].neighbor;
      if (end != first) fill.push_back({first, end, w});
    }
  }

  /// Inserts the fill edges in sampled order: the edge pair, both diagonals
  /// raised by w, both keys raised by one (first end first).
  template <EdgeRecord E>
  void apply_fill_in(AdjListGraph<E>& graph, std::vector<double>& diag,
                     DynamicOrdering& queue) const {
    for (const FillEdge& f : fill) {
      if (f.first != f.second) detail::add_edge_pair(graph.adj, f.first, f.second, f.weight);
      diag[f.first] += f.weight;
      diag[f.second] += f.weight;
      queue.inc(f.first);
      queue.inc(f.second);
    }
  }
};

}  // namespace approx_chol
