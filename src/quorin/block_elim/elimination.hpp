// The sampled Schur complement: eliminating a level creates a clique among
// its kept neighbours; instead of the clique, edges are drawn at random in
// proportion to the neighbours' weights, so that every edge has the weight
// of the exact elimination in expectation.
//
// Every eliminated level e draws from its own generator seeded with
// seed + e, so the edges do not depend on the thread count or the schedule.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "approx_chol/rng.hpp"
#include "common/pool.hpp"
#include "quorin/block_elim/schur.hpp"
#include "quorin/csr_block.hpp"

namespace quorin::block_elim::elimination {

/// The sampling settings: `seed` of the per-level generators and `split`,
/// the number of edges drawn per star entry (0 behaves like 1).
template <class C>
concept SchurSamplingConfig = requires(const C& c) {
  { c.seed } -> std::convertible_to<std::uint64_t>;
  { c.split } -> std::convertible_to<std::uint32_t>;
};

/// A kept neighbour of an eliminated level and the weight joining them.
struct StarEntry {
  std::uint32_t level;
  double weight;
};

namespace detail {

/// Ascending weight, every NaN after every number, no tie-break.
struct WeightLess {
  bool operator()(const StarEntry& a, const StarEntry& b) const noexcept {
    if (std::isnan(a.weight)) return false;
    if (std::isnan(b.weight)) return true;
    return a.weight < b.weight;
  }
};

/// Sorts a star by weight; a star of at most 20 entries keeps its stored
/// order among equal weights.
inline void sort_star(std::vector<StarEntry>& star) {
  if (star.size() <= 20) {
    for (std::size_t i = 1; i < star.size(); ++i) {
      const StarEntry x = star[i];
      std::size_t k = i;
      for (; k > 0 && WeightLess{}(x, star[k - 1]); --k) star[k] = star[k - 1];
      star[k] = x;
    }
  } else {
    std::sort(star.begin(), star.end(), WeightLess{});
  }
}

/// Key of the IEEE total order: compares like the double, with -0 before +0
/// and positive NaN after +inf.
inline std::int64_t total_order_key(double w) noexcept {
  const std::int64_t bits = std::bit_cast<std::int64_t>(w);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

/// One eliminated level's sampling over its sorted star with running sums.
class StarSampler {
 public:
  StarSampler(std::span<const StarEntry> star, std::span<const double> cum, std::uint64_t seed)
      : star_(star), cum_(cum), rng_(approx_chol::Xoshiro256pp::seed_from_u64(seed)) {}

  /// Draws a later entry in proportion to its weight and appends the edge
  /// (t, drawn entry) of weight f when the two levels differ. Nothing is
  /// drawn, and the generator does not advance, when the weight after t is
  /// at most 1e-14.
  void draw_edge(std::size_t t, double f, std::vector<schur::EdgeTriplet>& out) {
    const std::size_t a = star_.size();
    const double span = cum_[a - 1] - cum_[t];
    if (span <= 1e-14) return;
    const double r = cum_[t] + span * rng_.uniform();
    std::size_t j;
    if (a - 1 - t <= 32) {
      j = t + 1;
      while (j < a && r > cum_[j]) ++j;
    } else {
      const auto first = cum_.begin() + static_cast<std::ptrdiff_t>(t + 1);
      const auto it = std::partition_point(first, cum_.end(), [r](double c) { return r > c; });
      j = static_cast<std::size_t>(it - cum_.begin());
    }
    j = std::min(j, a - 1);
    const std::uint32_t u = star_[t].level;
    const std::uint32_t v = star_[j].level;
    if (u != v) out.push_back({std::min(u, v), std::max(u, v), f});
  }

 private:
  std::span<const StarEntry> star_;
  std::span<const double> cum_;
  approx_chol::Xoshiro256pp rng_;
};

/// The sampled edges of eliminated level e, appended to out.
inline void sample_level(const CsrBlock& b_ek, std::size_t e, std::uint64_t seed,
                         std::uint32_t split, std::vector<StarEntry>& star,
                         std::vector<double>& cum, std::vector<schur::EdgeTriplet>& out) {
  const std::size_t p0 = b_ek.row_ptr[e];
  const std::size_t p1 = b_ek.row_ptr[e + 1];
  const std::size_t a = p1 - p0;
  if (a < 2) return;
  star.resize(a);
  for (std::size_t p = p0; p < p1; ++p) star[p - p0] = {b_ek.col_idx[p], b_ek.values[p]};
  sort_star(star);
  cum.resize(a);
  double sum = 0.0;
  for (std::size_t t = 0; t < a; ++t) {
    sum = sum + star[t].weight;
    cum[t] = sum;
  }
  StarSampler sampler(star, cum, seed + e);
  const double total = cum[a - 1];
  if (split >= 2) {
    if (total <= 1e-14) return;
    const double den = static_cast<double>(split) * total;
    double rem = total;
    for (std::size_t t = 0; t + 1 < a; ++t) {
      const double w = star[t].weight;
      rem = rem - w;
      const double f = (w * rem) / den;
      if (f > 1e-14)
        for (std::uint32_t s = 0; s < split; ++s) sampler.draw_edge(t, f, out);
    }
  } else {
    double c = 1.0;
    double t_rem = total;
    for (std::size_t l = 0; l + 1 < a; ++l) {
      const double d = (star[l].weight * c) / t_rem;
      const double f = (d * (1.0 - d)) * t_rem;
      if (f > 1e-14) sampler.draw_edge(l, f, out);
      c = c * (1.0 - d);
      t_rem = (t_rem * (1.0 - d)) * (1.0 - d);
    }
  }
}

}  // namespace detail

namespace detail {

/// Orders triplets of one row by j, then the IEEE total order of w.
struct ColumnThenWeight {
  bool operator()(const schur::EdgeTriplet& x, const schur::EdgeTriplet& y) const noexcept {
    if (x.j != y.j) return x.j < y.j;
    return total_order_key(x.w) < total_order_key(y.w);
  }
};

/// Orders triplets by (i, j, IEEE total order of w).
struct RowColumnWeight {
  bool operator()(const schur::EdgeTriplet& x, const schur::EdgeTriplet& y) const noexcept {
    if (x.i != y.i) return x.i < y.i;
    return ColumnThenWeight{}(x, y);
  }
};

/// Merges [first, last), whose triplets are in (i, j) order, in place: each
/// run of one (i, j) is put in the IEEE total order of w and its weights are
/// added in that order into the run's first triplet. Returns the end of the
/// merged triplets.
inline schur::EdgeTriplet* merge_runs(schur::EdgeTriplet* first, schur::EdgeTriplet* last) {
  using schur::EdgeTriplet;
  EdgeTriplet* out = first;
  for (EdgeTriplet* k = first; k != last;) {
    EdgeTriplet* next = k + 1;
    while (next != last && next->j == k->j && next->i == k->i) ++next;
    // Triplets of equal key are equal bit for bit: no tie needs breaking.
    if (next - k > 32) {
      std::sort(k, next, ColumnThenWeight{});
    } else {
      for (EdgeTriplet* s = k + 1; s != next; ++s) {
        const EdgeTriplet x = *s;
        const std::int64_t key = total_order_key(x.w);
        EdgeTriplet* d = s;
        for (; d != k && key < total_order_key(d[-1].w); --d) *d = d[-1];
        *d = x;
      }
    }
    EdgeTriplet merged = *k;
    for (const EdgeTriplet* s = k + 1; s != next; ++s) merged.w = s->w + merged.w;
    *out++ = merged;
    k = next;
  }
  return out;
}

/// Places the triplets of `parts`, part after part and each in stored
/// order, into out by key(t) < n_keys, keeping that order among equal keys,
/// and returns where each key's triplets start (n_keys + 1 entries). The
/// parts are placed on the pool, each from its own counts, when they are
/// several and their counts few beside the triplets. done(p) is called once
/// part p is placed.
template <class Key, class Done>
std::vector<std::size_t> place_by_key(std::span<const std::span<const schur::EdgeTriplet>> parts,
                                      std::size_t total, std::size_t n_keys, Key key,
                                      schur::EdgeTriplet* out, Done done) {
  std::vector<std::size_t> start(n_keys + 1, 0);
  const std::size_t n_parts = parts.size();
  if (n_parts >= 2 && total >= (std::size_t{1} << 16) && n_parts * n_keys <= total &&
      pool::thread_count() > 1) {
    std::vector<std::size_t> next(n_parts * n_keys, 0);
    pool::for_each_index(n_parts, [&](std::size_t p) {
      std::size_t* const count = next.data() + p * n_keys;
      for (const schur::EdgeTriplet& t : parts[p]) ++count[key(t)];
    });
    std::size_t running = 0;
    for (std::size_t k = 0; k < n_keys; ++k) {
      start[k] = running;
      for (std::size_t p = 0; p < n_parts; ++p) {
        const std::size_t n = next[p * n_keys + k];
        next[p * n_keys + k] = running;
        running += n;
      }
    }
    start[n_keys] = running;
    pool::for_each_index(n_parts, [&](std::size_t p) {
      std::size_t* const slot = next.data() + p * n_keys;
      for (const schur::EdgeTriplet& t : parts[p]) out[slot[key(t)]++] = t;
      done(p);
    });
    return start;
  }
  for (const std::span<const schur::EdgeTriplet> part : parts)
    for (const schur::EdgeTriplet& t : part) ++start[std::size_t{key(t)} + 1];
  for (std::size_t k = 1; k <= n_keys; ++k) start[k] += start[k - 1];
  std::vector<std::size_t> next(start.begin(), start.end() - 1);
  for (std::size_t p = 0; p < n_parts; ++p) {
    for (const schur::EdgeTriplet& t : parts[p]) out[next[key(t)]++] = t;
    done(p);
  }
  return start;
}

/// The triplets of several lists sorted by (i, j, IEEE total order of w)
/// and merged as sort_and_merge does for their concatenation, which the
/// order of the lists does not change. The order is total up to triplets
/// that are equal bit for bit, so every way of sorting gives the same
/// sequence. When the levels are few beside the triplets, the lists are
/// placed by j and then by i, each placement keeping the order among equal
/// keys (list after list, each released once placed); every row then holds
/// its runs of one j one after another, and each run is sorted by weight
/// and merged, rows in jobs of their own, before the rows are closed up.
inline std::vector<schur::EdgeTriplet> sort_and_merge_lists(
    std::vector<std::vector<schur::EdgeTriplet>>& lists) {
  using schur::EdgeTriplet;
  std::size_t total = 0;
  std::uint32_t max_level = 0;
  for (const auto& list : lists) {
    total += list.size();
    for (const EdgeTriplet& t : list) max_level = std::max(max_level, std::max(t.i, t.j));
  }
  const std::size_t levels = std::size_t{max_level} + 1;
  if (total < 2 || levels > total) {
    std::vector<EdgeTriplet> joined;
    if (lists.size() == 1) {
      joined = std::move(lists[0]);
    } else {
      joined.reserve(total);
      for (auto& list : lists) {
        joined.insert(joined.end(), list.begin(), list.end());
        list = {};
      }
    }
    std::sort(joined.begin(), joined.end(), RowColumnWeight{});
    joined.erase(joined.begin() + (merge_runs(joined.data(), joined.data() + joined.size()) -
                                   joined.data()),
                 joined.end());
    return joined;
  }

  std::vector<std::span<const EdgeTriplet>> parts(lists.begin(), lists.end());
  std::vector<EdgeTriplet> by_j(total);
  place_by_key(
      parts, total, levels, [](const EdgeTriplet& t) { return t.j; }, by_j.data(),
      [&](std::size_t p) { lists[p] = {}; });
  const std::size_t n_parts = std::max<std::size_t>(1, std::min(pool::thread_count(), total / levels));
  const std::size_t part_len = (total + n_parts - 1) / n_parts;
  parts.clear();
  for (std::size_t b = 0; b < total; b += part_len)
    parts.emplace_back(by_j.data() + b, std::min(part_len, total - b));
  std::vector<EdgeTriplet> by_row(total);
  const std::vector<std::size_t> row_start = place_by_key(
      parts, total, levels, [](const EdgeTriplet& t) { return t.i; }, by_row.data(),
      [](std::size_t) {});

  // Every row merged in its own place, then copied into by_j closed up.
  std::vector<std::size_t> merged_start(levels + 1, 0);
  const auto in_jobs = [&](auto&& rows) {
    if (total < (std::size_t{1} << 16)) {
      rows(std::size_t{0}, levels);
    } else {
      // Rows of about 4096 triplets a job, at least one row.
      pool::for_chunks(levels, std::max<std::size_t>(1, levels / (total / 4096)), rows);
    }
  };
  in_jobs([&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      EdgeTriplet* const first = by_row.data() + row_start[r];
      merged_start[r + 1] =
          static_cast<std::size_t>(merge_runs(first, by_row.data() + row_start[r + 1]) - first);
    }
  });
  for (std::size_t r = 1; r <= levels; ++r) merged_start[r] += merged_start[r - 1];
  in_jobs([&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r)
      std::copy(by_row.data() + row_start[r],
                by_row.data() + row_start[r] + (merged_start[r + 1] - merged_start[r]),
                by_j.data() + merged_start[r]);
  });
  by_j.resize(merged_start[levels]);
  return by_j;
}

}  // namespace detail

/// Sorts triplets by (i, j, IEEE total order of w) and merges every run of
/// equal (i, j) into its first triplet, adding the weights in sorted order.
inline void sort_and_merge(std::vector<schur::EdgeTriplet>& triplets) {
  std::vector<std::vector<schur::EdgeTriplet>> lists(1);
  lists[0] = std::move(triplets);
  triplets = detail::sort_and_merge_lists(lists);
}

/// The sampled Schur complement's edges between kept levels, sorted and
/// merged. b_ek has the eliminated levels as rows (its first n_elim rows are
/// used) and the kept levels as columns. Levels run as parallel jobs whose
/// edge lists are sorted and merged together as if joined in level order.
template <SchurSamplingConfig Config>
std::vector<schur::EdgeTriplet> sampled_schur_complement(const CsrBlock& b_ek, std::size_t n_elim,
                                                         const Config& config) {
  schur::detail::require_block(b_ek, n_elim, b_ek.ncols);
  const std::uint64_t seed = config.seed;
  const std::uint32_t split = config.split;
  const std::size_t chunk = schur::detail::job_rows(n_elim, 1024);
  const std::size_t n_jobs = n_elim == 0 ? 0 : (n_elim + chunk - 1) / chunk;
  std::vector<std::vector<schur::EdgeTriplet>> jobs(n_jobs);
  schur::detail::for_jobs(n_elim, chunk, [&](std::size_t begin, std::size_t end) {
    std::vector<schur::EdgeTriplet>& out = jobs[begin / chunk];
    // At most split draws (one when split is 0) for every star entry but
    // the last: the list is sized once.
    std::size_t draws = 0;
    for (std::size_t e = begin; e < end; ++e) {
      const std::size_t a = b_ek.row_ptr[e + 1] - b_ek.row_ptr[e];
      if (a >= 2) draws += a - 1;
    }
    out.reserve(draws * std::max<std::uint32_t>(split, 1));
    std::vector<StarEntry> star;
    std::vector<double> cum;
    for (std::size_t e = begin; e < end; ++e)
      detail::sample_level(b_ek, e, seed, split, star, cum, out);
  });
  if (jobs.empty()) return {};
  return detail::sort_and_merge_lists(jobs);
}

}  // namespace quorin::block_elim::elimination

namespace quorin::block_elim {
using elimination::sampled_schur_complement;
}  // namespace quorin::block_elim
