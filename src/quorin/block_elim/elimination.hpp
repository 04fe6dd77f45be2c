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
inline bool weight_less(const StarEntry& a, const StarEntry& b) noexcept {
  if (std::isnan(a.weight)) return false;
  if (std::isnan(b.weight)) return true;
  return a.weight < b.weight;
}

/// Sorts a star by weight; a star of at most 20 entries keeps its stored
/// order among equal weights.
inline void sort_star(std::vector<StarEntry>& star) {
  if (star.size() <= 20) {
    for (std::size_t i = 1; i < star.size(); ++i) {
      const StarEntry x = star[i];
      std::size_t k = i;
      for (; k > 0 && weight_less(x, star[k - 1]); --k) star[k] = star[k - 1];
      star[k] = x;
    }
  } else {
    std::sort(star.begin(), star.end(), weight_less);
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
  star.clear();
  for (std::size_t p = p0; p < p1; ++p) star.push_back({b_ek.col_idx[p], b_ek.values[p]});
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
inline bool column_then_weight(const schur::EdgeTriplet& x, const schur::EdgeTriplet& y) {
  if (x.j != y.j) return x.j < y.j;
  return total_order_key(x.w) < total_order_key(y.w);
}

/// Sorts by (i, j, IEEE total order of w). The order is total up to
/// triplets that are equal bit for bit, so every sorting method gives the
/// same sequence. When the rows are few compared to the triplets, they are
/// placed by a counting pass on i and each row is sorted on its own.
inline void sort_triplets(std::vector<schur::EdgeTriplet>& triplets) {
  const std::size_t count = triplets.size();
  if (count < 2) return;
  std::uint32_t max_i = 0;
  for (const schur::EdgeTriplet& t : triplets) max_i = std::max(max_i, t.i);
  if (max_i >= count) {
    std::sort(triplets.begin(), triplets.end(),
              [](const schur::EdgeTriplet& x, const schur::EdgeTriplet& y) {
                if (x.i != y.i) return x.i < y.i;
                return column_then_weight(x, y);
              });
    return;
  }
  std::vector<std::size_t> row_start(std::size_t{max_i} + 2, 0);
  for (const schur::EdgeTriplet& t : triplets) ++row_start[std::size_t{t.i} + 1];
  for (std::size_t r = 1; r < row_start.size(); ++r) row_start[r] += row_start[r - 1];
  std::vector<schur::EdgeTriplet> by_row(count);
  std::vector<std::size_t> cursor(row_start.begin(), row_start.end() - 1);
  for (const schur::EdgeTriplet& t : triplets) by_row[cursor[t.i]++] = t;
  for (std::size_t r = 0; r + 1 < row_start.size(); ++r) {
    const auto first = by_row.begin() + static_cast<std::ptrdiff_t>(row_start[r]);
    const auto last = by_row.begin() + static_cast<std::ptrdiff_t>(row_start[r + 1]);
    std::sort(first, last, column_then_weight);
  }
  triplets.swap(by_row);
}

}  // namespace detail

/// Sorts triplets by (i, j, IEEE total order of w) and merges every run of
/// equal (i, j) into its first triplet, adding the weights in sorted order.
inline void sort_and_merge(std::vector<schur::EdgeTriplet>& triplets) {
  detail::sort_triplets(triplets);
  std::size_t out = 0;
  for (std::size_t k = 0; k < triplets.size();) {
    schur::EdgeTriplet merged = triplets[k];
    std::size_t next = k + 1;
    for (; next < triplets.size() && triplets[next].i == merged.i &&
           triplets[next].j == merged.j;
         ++next)
      merged.w = triplets[next].w + merged.w;
    triplets[out++] = merged;
    k = next;
  }
  triplets.resize(out);
}

namespace detail {

/// The triplets of several lists sorted and merged as sort_and_merge does
/// for their concatenation, which the order of the lists does not change.
/// When the rows are few compared to the triplets, the lists are placed
/// row by row by a counting pass on i, list after list on the pool (each
/// list released once placed), and the rows are sorted and merged in jobs
/// of their own, each in its own place; the merged rows are then closed up.
inline std::vector<schur::EdgeTriplet> sort_and_merge_lists(
    std::vector<std::vector<schur::EdgeTriplet>>& lists) {
  using schur::EdgeTriplet;
  std::size_t total = 0;
  std::uint32_t max_i = 0;
  for (const auto& list : lists) {
    total += list.size();
    for (const EdgeTriplet& t : list) max_i = std::max(max_i, t.i);
  }
  const std::size_t rows = std::size_t{max_i} + 1;
  if (total < 2 || rows > total || lists.size() < 2) {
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
    sort_and_merge(joined);
    return joined;
  }

  // Each list's count of every row, as its next free place once summed.
  const std::size_t n_lists = lists.size();
  const bool list_counts = n_lists * rows <= total;
  std::vector<std::size_t> row_start(rows + 1, 0);
  std::vector<std::size_t> place(list_counts ? n_lists * rows : 0, 0);
  if (list_counts) {
    pool::for_each_index(n_lists, [&](std::size_t l) {
      std::size_t* count = place.data() + l * rows;
      for (const EdgeTriplet& t : lists[l]) ++count[t.i];
    });
    std::size_t running = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      row_start[r] = running;
      for (std::size_t l = 0; l < n_lists; ++l) {
        const std::size_t n = place[l * rows + r];
        place[l * rows + r] = running;
        running += n;
      }
    }
    row_start[rows] = running;
  } else {
    for (const auto& list : lists)
      for (const EdgeTriplet& t : list) ++row_start[std::size_t{t.i} + 1];
    for (std::size_t r = 1; r <= rows; ++r) row_start[r] += row_start[r - 1];
  }
  std::vector<EdgeTriplet> by_row(total);
  if (list_counts) {
    pool::for_each_index(n_lists, [&](std::size_t l) {
      std::size_t* next = place.data() + l * rows;
      for (const EdgeTriplet& t : lists[l]) by_row[next[t.i]++] = t;
      lists[l] = {};
    });
  } else {
    std::vector<std::size_t> next(row_start.begin(), row_start.end() - 1);
    for (auto& list : lists) {
      for (const EdgeTriplet& t : list) by_row[next[t.i]++] = t;
      list = {};
    }
  }
  place = {};

  // Every row sorted and merged in its own place; merged[r] entries kept.
  std::vector<std::size_t> merged(rows, 0);
  const auto sort_rows = [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      const auto first = by_row.begin() + static_cast<std::ptrdiff_t>(row_start[r]);
      const auto last = by_row.begin() + static_cast<std::ptrdiff_t>(row_start[r + 1]);
      std::sort(first, last, column_then_weight);
      std::size_t out = row_start[r];
      for (std::size_t k = row_start[r]; k < row_start[r + 1];) {
        EdgeTriplet m = by_row[k];
        std::size_t next = k + 1;
        for (; next < row_start[r + 1] && by_row[next].j == m.j; ++next)
          m.w = by_row[next].w + m.w;
        by_row[out++] = m;
        k = next;
      }
      merged[r] = out - row_start[r];
    }
  };
  if (total < (std::size_t{1} << 16)) {
    sort_rows(0, rows);
  } else {
    // Rows of about 4096 triplets a job, at least one row.
    const std::size_t chunk = std::max<std::size_t>(1, rows / std::max<std::size_t>(1, total / 4096));
    pool::for_chunks(rows, chunk, sort_rows);
  }
  std::size_t out = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    if (out != row_start[r])
      std::copy(by_row.begin() + static_cast<std::ptrdiff_t>(row_start[r]),
                by_row.begin() + static_cast<std::ptrdiff_t>(row_start[r] + merged[r]),
                by_row.begin() + static_cast<std::ptrdiff_t>(out));
    out += merged[r];
  }
  by_row.resize(out);
  return by_row;
}

}  // namespace detail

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
