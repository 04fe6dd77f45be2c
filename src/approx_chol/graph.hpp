// The elimination graph: adjacency lists with twin positions, built from a
// validated square CSR matrix, plus the per-vertex diagonal and a ground
// vertex that absorbs excess diagonal.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <vector>

#include "approx_chol/csr.hpp"
#include "approx_chol/error.hpp"
#include "common/fatal.hpp"

namespace approx_chol {

/// An edge of the AC variant.
struct Edge {
  double weight;
  std::uint32_t neighbor;
  std::uint32_t twin;  // position of the reverse edge in the neighbor's list
};

/// An edge of the AC2 variant: `weight` is the weight of one of
/// `multiplicity` equal copies.
struct MultiEdge {
  double weight;
  std::uint32_t neighbor;
  std::uint32_t twin;
  std::uint32_t multiplicity;
};

template <class E>
concept EdgeRecord = std::same_as<E, Edge> || std::same_as<E, MultiEdge>;

/// Asks for the cache line at p ahead of use; changes nothing else.
inline void prefetch(const void* p) { __builtin_prefetch(p); }

/// One live edge of a star; weight is the edge's total weight.
struct StarEntry {
  double weight;
  std::uint32_t neighbor;
  std::uint32_t multiplicity;
};

struct BitVec {
  std::vector<std::uint64_t> words;

  static BitVec new_(std::size_t n) { return BitVec{std::vector<std::uint64_t>((n + 63) / 64, 0)}; }
  bool get(std::size_t v) const { return (words[v >> 6] >> (v & 63)) & 1U; }
  void set(std::size_t v) { words[v >> 6] |= std::uint64_t{1} << (v & 63); }
};

/// What the graph construction yields.
template <EdgeRecord E>
struct GraphParts;

/// Twin-consistent adjacency lists: the edge at position p of list u with
/// neighbor v and twin t has its reverse at position t of list v (neighbor
/// u, twin p, same weight and multiplicity). No edge joins a vertex to itself.
template <EdgeRecord E>
struct AdjListGraph {
  std::vector<std::vector<E>> adj;
  BitVec eliminated;

  /// Builds the lists from a validated matrix (read as symmetric: edges of
  /// weight -v from the negative strictly upper entries), the diagonal and,
  /// when some row's excess reaches 1e-10 in magnitude, the ground vertex n.
  /// For MultiEdge with k >= 2 every edge is split into k copies. Repeats the
  /// pointer-order and column-bound checks while reading the rows.
  static std::expected<GraphParts<E>, CsrError> from_csr(const OwnedCsr& csr, std::uint32_t k);

  /// Clears `out` and appends one entry per live edge of v, in list order.
  void live_neighbors(std::uint32_t v, std::vector<StarEntry>& out) const {
    out.clear();
    for (const E& e : adj[v]) {
      if (e.weight > 0.0 && !eliminated.get(e.neighbor)) {
        if constexpr (std::same_as<E, MultiEdge>) {
          out.push_back({e.weight * static_cast<double>(e.multiplicity), e.neighbor,
                         e.multiplicity});
        } else {
          out.push_back({e.weight, e.neighbor, 1});
        }
      }
    }
  }

  /// Marks v eliminated and removes all its edges from both ends.
  void eliminate_vertex(std::uint32_t v) {
    eliminated.set(v);
    std::vector<E>& list = adj[v];
    // The neighbors' lists are scattered in memory. The edges are removed
    // from the last to the first; a fixed distance ahead of each removal,
    // ask for the lines it will touch: the neighbor's list header (farthest),
    // the twin slot and the tail of the neighbor's list (far ahead), then
    // the reverse of that tail edge, whose twin the removal repairs (nearer,
    // once the tail is in).
    constexpr std::size_t farthest = 32;
    constexpr std::size_t far = 16;
    constexpr std::size_t near = 8;
    const E* const edges = list.data();
    const std::size_t n = list.size();
    auto fetch_slots = [&](std::size_t i) {
      const E& e = edges[i];
      const std::vector<E>& other = adj[e.neighbor];
      if (other.empty()) return;
      prefetch(other.data() + e.twin);
      prefetch(other.data() + (other.size() - 1));
    };
    auto fetch_reverse = [&](std::size_t i) {
      const std::vector<E>& other = adj[edges[i].neighbor];
      if (other.empty()) return;
      prefetch(adj[other.back().neighbor].data() + other.back().twin);
    };
    for (std::size_t d = 1; d <= std::min(n, farthest); ++d) prefetch(&adj[edges[n - d].neighbor]);
    for (std::size_t d = 1; d <= std::min(n, far); ++d) fetch_slots(n - d);
    for (std::size_t d = 1; d <= std::min(n, near); ++d) fetch_reverse(n - d);
    for (std::size_t i = n; i-- > 0;) {
      if (i >= farthest) prefetch(&adj[edges[i - farthest].neighbor]);
      if (i >= far) fetch_slots(i - far);
      if (i >= near) fetch_reverse(i - near);
      const E e = edges[i];
      const std::uint32_t u = e.neighbor;
      if (eliminated.get(u)) continue;
      std::vector<E>& other = adj[u];
      const std::size_t t = e.twin;
      if (t >= other.size()) common::fatal("twin position out of range");
      other[t] = other.back();
      other.pop_back();
      if (t < other.size()) {
        const E& m = other[t];
        adj[m.neighbor][m.twin].twin = static_cast<std::uint32_t>(t);
      }
    }
    list.clear();
    if (list.capacity() > 64) std::vector<E>().swap(list);
  }
};

template <EdgeRecord E>
struct GraphParts {
  AdjListGraph<E> graph;
  std::vector<double> diag;
  std::size_t n_total;
};

/// Initial degrees: list lengths (AC) or summed multiplicities (AC2).
template <EdgeRecord E>
std::vector<std::size_t> initial_degrees(const AdjListGraph<E>& g) {
  std::vector<std::size_t> deg(g.adj.size());
  for (std::size_t v = 0; v < g.adj.size(); ++v) {
    if constexpr (std::same_as<E, MultiEdge>) {
      std::size_t d = 0;
      for (const E& e : g.adj[v]) d += e.multiplicity;
      deg[v] = d;
    } else {
      deg[v] = g.adj[v].size();
    }
  }
  return deg;
}

namespace detail {
template <EdgeRecord E>
E make_edge(double weight, std::uint32_t neighbor, std::size_t twin) {
  if constexpr (std::same_as<E, MultiEdge>) {
    return E{weight, neighbor, static_cast<std::uint32_t>(twin), 1};
  } else {
    return E{weight, neighbor, static_cast<std::uint32_t>(twin)};
  }
}

/// Appends the edge {w, j} to list i and its reverse to list j.
template <EdgeRecord E>
void add_edge_pair(std::vector<std::vector<E>>& adj, std::uint32_t i, std::uint32_t j,
                   double w) {
  adj[i].push_back(make_edge<E>(w, j, adj[j].size()));
  adj[j].push_back(make_edge<E>(w, i, adj[i].size() - 1));
}
}  // namespace detail

template <EdgeRecord E>
std::expected<GraphParts<E>, CsrError> AdjListGraph<E>::from_csr(const OwnedCsr& csr,
                                                                 std::uint32_t k) {
  using namespace csr_error;
  const std::size_t n = csr.n;
  std::vector<std::vector<E>> adj(n);
  std::vector<double> diag(n, 0.0);
  std::vector<double> excess(n, 0.0);
  const auto& rp = csr.row_ptrs;
  for (std::size_t i = 0; i < n; ++i) {
    if (rp[i] > rp[i + 1]) {
      return std::unexpected(CsrError{RowPtrsDecreasing{i, rp[i], rp[i + 1]}});
    }
    adj[i].reserve(rp[i + 1] - rp[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t p = rp[i]; p < rp[i + 1]; ++p) {
      const std::uint32_t j = csr.col_indices[p];
      if (j >= n) return std::unexpected(CsrError{ColumnOutOfBounds{p, j, n}});
      const double v = csr.values[p];
      if (j == i) {
        diag[i] += v;
        excess[i] += v;
      } else if (v < 0.0) {
        excess[i] += v;
        if (i < j) detail::add_edge_pair(adj, static_cast<std::uint32_t>(i), j, -v);
      }
    }
  }

  double m = 0.0;
  std::size_t c = 0;
  double s = 0.0;
  for (const double e : excess) {
    if (!std::isnan(e)) {
      if (std::fabs(e) > m) m = std::fabs(e);
      if (e != 0.0) ++c;
    }
    s += e;
  }
  std::size_t n_total = n;
  if (m >= 1e-10) {
    if (n >= std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(CsrError{DimensionOverflow{n + 1}});
    }
    adj.emplace_back().reserve(c);
    diag.push_back(s);
    const auto ground = static_cast<std::uint32_t>(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double e = excess[i];
      if (e > 0.0) detail::add_edge_pair(adj, static_cast<std::uint32_t>(i), ground, e);
    }
    n_total = n + 1;
  }

  if constexpr (std::same_as<E, MultiEdge>) {
    if (k >= 2 && n_total > 0) {
      const double w = 1.0 / static_cast<double>(k);
      for (auto& list : adj) {
        for (E& e : list) {
          e.weight *= w;
          e.multiplicity = k;
        }
      }
    }
  }
  (void)k;
  return GraphParts<E>{AdjListGraph<E>{std::move(adj), BitVec::new_(n_total)}, std::move(diag),
                       n_total};
}

}  // namespace approx_chol
