// The star of an eliminated vertex: merging its parallel edges, ordering it,
// and turning it into a factor column with sampled fill (AC: one sample per
// neighbor; AC2: as many samples as the neighbor's capped multiplicity).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "approx_chol/clique_tree.hpp"
#include "approx_chol/graph.hpp"

namespace approx_chol {

/// A key whose unsigned order is the order of star weights: numbers
/// ascending with -0 equal to +0, every NaN after every number, all NaN equal.
inline std::uint64_t weight_key(double w) {
  if (std::isnan(w)) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(w == 0.0 ? 0.0 : w);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

/// The sort record of a merged star entry: weight key, then neighbor, then
/// the entry's position (which never decides, neighbors being distinct).
/// Compared as one integer, the records sort by weight with ties (and two
/// NaN) broken by neighbor ascending: a total order, neighbors being distinct.
__extension__ using StarSortKey = unsigned __int128;

inline StarSortKey star_sort_key(double w, std::uint32_t neighbor, std::size_t position) {
  return (StarSortKey{weight_key(w)} << 64) | (StarSortKey{neighbor} << 32) |
         static_cast<std::uint32_t>(position);
}

inline std::uint32_t key_position(StarSortKey key) { return static_cast<std::uint32_t>(key); }

/// Sorts keys[0 .. n) ascending by bytes first_byte .. first_byte + bytes - 1
/// (a least-significant-digit radix sort, skipping every byte that all keys
/// share), through `spare` (room for n keys); the result is left in keys.
inline void radix_sort_bytes(StarSortKey* keys, StarSortKey* spare, std::size_t n, int first_byte,
                             int bytes) {
  constexpr int max_bytes = 12;
  std::uint32_t counts[max_bytes][256];
  for (int d = 0; d < bytes; ++d) std::fill(counts[d], counts[d] + 256, 0U);
  for (std::size_t i = 0; i < n; ++i) {
    const StarSortKey k = keys[i];
    for (int d = 0; d < bytes; ++d) ++counts[d][static_cast<std::uint8_t>(k >> (8 * (first_byte + d)))];
  }
  StarSortKey* from = keys;
  StarSortKey* to = spare;
  for (int d = 0; d < bytes; ++d) {
    std::uint32_t* count = counts[d];
    const int shift = 8 * (first_byte + d);
    if (count[static_cast<std::uint8_t>(from[0] >> shift)] == n) continue;
    std::uint32_t sum = 0;
    for (int b = 0; b < 256; ++b) {
      const std::uint32_t c = count[b];
      count[b] = sum;
      sum += c;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const StarSortKey k = from[i];
      to[count[static_cast<std::uint8_t>(k >> shift)]++] = k;
    }
    std::swap(from, to);
  }
  if (from != keys) std::copy(from, from + n, keys);
}

/// Sorts star keys ascending by their weight key and neighbor (the position
/// bytes never decide). Long stars are sorted by their weight keys through
/// a radix sort, then each run of equal weight keys by neighbor; short ones
/// through a comparison sort. `spare` is scratch.
inline void sort_star_keys(std::vector<StarSortKey>& keys, std::vector<StarSortKey>& spare) {
  constexpr std::size_t radix_min = 64;
  constexpr int weight_byte = 8;  // below: the neighbor and the position
  constexpr int neighbor_byte = 4;
  const std::size_t n = keys.size();
  if (n < radix_min) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  if (spare.size() < n) spare.resize(n);
  StarSortKey* k = keys.data();
  radix_sort_bytes(k, spare.data(), n, weight_byte, 8);
  auto weight_of = [](StarSortKey key) { return static_cast<std::uint64_t>(key >> 64); };
  for (std::size_t i = 0; i < n;) {
    const std::uint64_t w = weight_of(k[i]);
    std::size_t j = i + 1;
    while (j < n && weight_of(k[j]) == w) ++j;
    if (j - i >= radix_min) {
      radix_sort_bytes(k + i, spare.data(), j - i, neighbor_byte, 4);
    } else if (j - i > 1) {
      std::sort(k + i, k + j);
    }
    i = j;
  }
}

inline std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t s = a + b;
  return s < a ? std::numeric_limits<std::uint32_t>::max() : s;
}

/// Stable insertion sort of star entries by neighbor (short stars only).
inline void sort_entries_by_neighbor(std::vector<StarEntry>& entries) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const StarEntry x = entries[i];
    std::size_t j = i;
    while (j > 0 && entries[j - 1].neighbor > x.neighbor) {
      entries[j] = entries[j - 1];
      --j;
    }
    entries[j] = x;
  }
}

/// Stars longer than this are merged by scattering into dense buffers.
inline constexpr std::size_t sort_path_max = 32;

struct DedupScratch {
  std::vector<double> acc;
  std::vector<std::uint8_t> seen;
  std::vector<std::uint32_t> touched;  // the first `touched_count` entries
  std::size_t touched_count = 0;
  std::size_t n_total = 0;

  /// Scatter buffers for the vertices, and room to note m of them.
  void ensure_scatter_buffers(std::size_t m) {
    if (acc.size() < n_total) acc.resize(n_total, 0.0);
    if (seen.size() < n_total) seen.resize(n_total, 0);
    if (touched.size() < m) touched.resize(m);
    touched_count = 0;
  }
};

struct AcDedupWorkspace {
  DedupScratch scratch;
  /// (neighbor, number of extra entries merged into it)
  std::vector<std::pair<std::uint32_t, std::uint32_t>> duplicates;
  std::vector<std::uint32_t> dup_count;
  std::vector<StarSortKey> sort_buf;
  std::vector<StarSortKey> sort_spare;
  std::vector<StarNeighbor> sorted;

  explicit AcDedupWorkspace(std::size_t n_total) { scratch.n_total = n_total; }

  /// Merges parallel entries into `out` (summed weights, duplicates listed)
  /// and orders `out` by weight, then neighbor. Reorders `entries`.
  void dedup(std::vector<StarEntry>& entries, std::vector<StarNeighbor>& out) {
    out.clear();
    duplicates.clear();
    const std::size_t m = entries.size();
    if (m > sort_path_max) {
      scratch.ensure_scatter_buffers(m);
      if (dup_count.size() < scratch.n_total) dup_count.resize(scratch.n_total, 0);
      std::uint32_t* touched = scratch.touched.data();
      for (const StarEntry& e : entries) {
        const std::uint32_t u = e.neighbor;
        if (scratch.seen[u] == 0) {
          touched[scratch.touched_count++] = u;
          scratch.seen[u] = 1;
        } else {
          dup_count[u] = saturating_add(dup_count[u], 1);
        }
        scratch.acc[u] += e.weight;
      }
      for (std::size_t i = 0; i < scratch.touched_count; ++i) {
        const std::uint32_t u = touched[i];
        out.push_back({u, scratch.acc[u]});
        if (dup_count[u] != 0) duplicates.emplace_back(u, dup_count[u]);
        scratch.acc[u] = 0.0;
        scratch.seen[u] = 0;
        dup_count[u] = 0;
      }
    } else if (m == 1) {
      out.push_back({entries[0].neighbor, entries[0].weight});
    } else if (m > 1) {
      sort_entries_by_neighbor(entries);
      std::size_t i = 0;
      while (i < m) {
        const std::uint32_t u = entries[i].neighbor;
        double w = entries[i].weight;
        std::uint32_t extra = 0;
        std::size_t j = i + 1;
        for (; j < m && entries[j].neighbor == u; ++j) {
          w += entries[j].weight;
          extra = saturating_add(extra, 1);
        }
        out.push_back({u, w});
        if (extra != 0) duplicates.emplace_back(u, extra);
        i = j;
      }
    }
    // Neighbors are distinct after the merge, so the order is total and an
    // unstable sort gives the one result.
    sort_buf.clear();
    for (std::size_t i = 0; i < out.size(); ++i)
      sort_buf.push_back(star_sort_key(out[i].weight, out[i].neighbor, i));
    sort_star_keys(sort_buf, sort_spare);
    sorted.clear();
    for (const StarSortKey key : sort_buf) sorted.push_back(out[key_position(key)]);
    out.swap(sorted);
  }
};

struct Ac2DedupWorkspace {
  DedupScratch scratch;
  std::vector<std::uint32_t> mult_acc;  // also the seen mark
  /// (neighbor, multiplicity beyond k)
  std::vector<std::pair<std::uint32_t, std::uint32_t>> excess;
  /// (avg, neighbor) keys with the position of their entry
  std::vector<StarSortKey> sort_buf;
  std::vector<StarSortKey> sort_spare;
  std::vector<StarNeighbor> sorted;
  std::vector<std::uint32_t> sorted_multiplicities;

  explicit Ac2DedupWorkspace(std::size_t n_total) { scratch.n_total = n_total; }

  /// Merges parallel entries into `out` and `multiplicities`, caps every
  /// multiplicity at k (the rest goes to the excess list), then orders by
  /// weight per copy. Reorders `entries`.
  void dedup(std::vector<StarEntry>& entries, std::vector<StarNeighbor>& out,
             std::vector<std::uint32_t>& multiplicities, std::uint32_t k) {
    out.clear();
    multiplicities.clear();
    excess.clear();
    const std::size_t m = entries.size();
    if (m > sort_path_max) {
      scratch.ensure_scatter_buffers(m);
      if (mult_acc.size() < scratch.n_total) mult_acc.resize(scratch.n_total, 0);
      std::uint32_t* touched = scratch.touched.data();
      for (const StarEntry& e : entries) {
        const std::uint32_t u = e.neighbor;
        if (mult_acc[u] == 0) touched[scratch.touched_count++] = u;
        scratch.acc[u] += e.weight;
        mult_acc[u] = saturating_add(mult_acc[u], e.multiplicity);
      }
      for (std::size_t i = 0; i < scratch.touched_count; ++i) {
        const std::uint32_t u = touched[i];
        out.push_back({u, scratch.acc[u]});
        multiplicities.push_back(mult_acc[u]);
        scratch.acc[u] = 0.0;
        mult_acc[u] = 0;
      }
    } else if (m == 1) {
      out.push_back({entries[0].neighbor, entries[0].weight});
      multiplicities.push_back(entries[0].multiplicity);
    } else if (m > 1) {
      sort_entries_by_neighbor(entries);
      std::size_t i = 0;
      while (i < m) {
        const std::uint32_t u = entries[i].neighbor;
        double w = entries[i].weight;
        std::uint32_t mult = entries[i].multiplicity;
        std::size_t j = i + 1;
        for (; j < m && entries[j].neighbor == u; ++j) {
          w += entries[j].weight;
          mult = saturating_add(mult, entries[j].multiplicity);
        }
        out.push_back({u, w});
        multiplicities.push_back(mult);
        i = j;
      }
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (multiplicities[i] > k) {
        excess.emplace_back(out[i].neighbor, multiplicities[i] - k);
        multiplicities[i] = k;
      }
    }
    sort_by_avg_weight(out, multiplicities);
  }

  /// Orders the merged star by weight per copy, NaN last, ties by neighbor.
  void sort_by_avg_weight(std::vector<StarNeighbor>& out,
                          std::vector<std::uint32_t>& multiplicities) {
    sort_buf.clear();
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double avg = out[i].weight / static_cast<double>(multiplicities[i]);
      sort_buf.push_back(star_sort_key(avg, out[i].neighbor, i));
    }
    sort_star_keys(sort_buf, sort_spare);
    sorted.clear();
    sorted_multiplicities.clear();
    for (const StarSortKey key : sort_buf) {
      sorted.push_back(out[key_position(key)]);
      sorted_multiplicities.push_back(multiplicities[key_position(key)]);
    }
    out.swap(sorted);
    multiplicities.swap(sorted_multiplicities);
  }
};

/// A variant's star handling, as the elimination loop uses it: the raw star
/// (`star`, filled from the graph), its merge (`dedup` into `merged`), the key
/// corrections for merged parallel edges and for the star after elimination,
/// and the column with its sampled fill.
template <class B>
concept StarBuilderVariant =
    EdgeRecord<typename B::EdgeType> &&
    requires(B b, const B cb, DynamicOrdering& q, FillSampler& s, SampledColumn& c) {
      { b.star } -> std::same_as<std::vector<StarEntry>&>;
      { cb.merged } -> std::same_as<const std::vector<StarNeighbor>&>;
      b.dedup();
      cb.correct_duplicates(q);
      cb.update_star_keys(q);
      cb.sample_column(s, c, 0.0);
    };

/// AC: the column of a sorted merged star, one sampled fill edge per
/// neighbor but the last.
struct AcStarBuilder {
  using EdgeType = Edge;

  std::vector<StarEntry> star;
  std::vector<StarNeighbor> merged;
  AcDedupWorkspace ws;

  AcStarBuilder(std::size_t n_total, std::uint32_t /*k*/) : ws(n_total) {}

  void dedup() { ws.dedup(star, merged); }

  /// Key corrections for merged duplicates.
  void correct_duplicates(DynamicOrdering& queue) const {
    for (const auto& [u, count] : ws.duplicates) queue.dec_n(u, count);
  }

  /// Each star neighbor lost one edge record.
  void update_star_keys(DynamicOrdering& queue) const {
    for (const StarNeighbor& s : merged) queue.dec(s.neighbor);
  }

  static void sample_column(std::span<const StarNeighbor> star, FillSampler& sampler,
                            SampledColumn& column, double diag_v) {
    column.clear();
    const std::size_t a = star.size();
    if (a == 1) {
      column.rows.push_back(star[0].neighbor);
      column.fvals.push_back(1.0);
      column.pivot = diag_v;
      return;
    }
    double total = sampler.set_running_sums(star);
    double c = 1.0;
    for (std::size_t j = 0; j + 1 < a; ++j) {
      const double e = (star[j].weight * c) / total;
      column.rows.push_back(star[j].neighbor);
      column.fvals.push_back(e);
      column.sample_fill_edges(star[j].neighbor, 1, sampler, star, j + 1, (e * (1.0 - e)) * total);
      c = c * (1.0 - e);
      total = (total * (1.0 - e)) * (1.0 - e);
    }
    column.rows.push_back(star[a - 1].neighbor);
    column.fvals.push_back(1.0);
    column.pivot = c * star[a - 1].weight;
  }

  void sample_column(FillSampler& sampler, SampledColumn& column, double diag_v) const {
    sample_column(merged, sampler, column, diag_v);
  }
};

/// AC2: the column of a merged star ordered by weight per copy, with as many
/// sampled fill edges per neighbor as its capped multiplicity.
struct Ac2StarBuilder {
  using EdgeType = MultiEdge;

  std::vector<StarEntry> star;
  std::vector<StarNeighbor> merged;
  std::vector<std::uint32_t> multiplicities;
  std::uint32_t k;
  Ac2DedupWorkspace ws;

  Ac2StarBuilder(std::size_t n_total, std::uint32_t k_) : k(k_), ws(n_total) {}

  void dedup() { ws.dedup(star, merged, multiplicities, k); }

  void correct_duplicates(DynamicOrdering& queue) const {
    for (const auto& [u, extra] : ws.excess) queue.dec_n(u, extra);
  }

  void update_star_keys(DynamicOrdering& queue) const {
    for (std::size_t i = 0; i < merged.size(); ++i) {
      queue.dec_n(merged[i].neighbor, multiplicities[i]);
    }
  }

  static void sample_column(std::span<const StarNeighbor> star,
                            std::span<const std::uint32_t> multiplicities, FillSampler& sampler,
                            SampledColumn& column, double diag_v) {
    column.clear();
    const std::size_t a = star.size();
    if (a <= 1) {
      if (a == 1) {
        column.rows.push_back(star[0].neighbor);
        column.fvals.push_back(1.0);
      }
      column.pivot = diag_v;
      return;
    }
    double s = 0.0;
    for (const StarNeighbor& e : star) s += e.weight;
    if (s <= 1e-14) {
      column.pivot = diag_v;
      const double f = 1.0 / static_cast<double>(a);
      for (const StarNeighbor& e : star) {
        column.rows.push_back(e.neighbor);
        column.fvals.push_back(f);
      }
      return;
    }
    sampler.set_running_sums(star);
    double x = 1.0;
    double rem = s;
    double d = s;
    const std::size_t last = std::min(multiplicities.size(), a - 1);
    for (std::size_t j = 0; j < last; ++j) {
      const double wj = star[j].weight;
      const std::uint32_t mj = multiplicities[j];
      column.rows.push_back(star[j].neighbor);
      rem = rem - wj;
      const double f = (x * wj) / d;
      column.fvals.push_back(f);
      column.sample_fill_edges(star[j].neighbor, mj, sampler, star, j + 1,
                               (wj * rem) / (static_cast<double>(mj) * s));
      x = x * (1.0 - f);
      d = (d * (1.0 - f)) * (1.0 - f);
    }
    column.rows.push_back(star[a - 1].neighbor);
    column.fvals.push_back(1.0);
    column.pivot = x * star[a - 1].weight;
  }

  void sample_column(FillSampler& sampler, SampledColumn& column, double diag_v) const {
    sample_column(merged, multiplicities, sampler, column, diag_v);
  }
};

static_assert(StarBuilderVariant<AcStarBuilder>);
static_assert(StarBuilderVariant<Ac2StarBuilder>);

}  // namespace approx_chol
