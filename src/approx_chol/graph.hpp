// The elimination graph: one edge list per vertex, built from a validated
// square CSR matrix, plus the per-vertex diagonal and a ground vertex that
// absorbs excess diagonal.
//
// A list changes in two ways: an edge is appended at its end, or an edge is
// removed by moving the list's last edge into its place. The graph does not
// keep the lists themselves: each vertex keeps its edges in the order they
// were appended, a removed one marked in place with the moment of its
// removal, and its list is rebuilt from them (the same list, in the same
// order) only when the vertex is eliminated. Removing the edges of an
// eliminated vertex thus writes one record per edge into the neighbor's
// log, instead of moving the neighbor's last edge and repairing the reverse
// of the one moved; the fill edges of one elimination are appended to logs
// grown at most once each. A log is rewritten as its list when it would
// grow while half of it is removed edges.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <vector>

#include "approx_chol/csr.hpp"
#include "approx_chol/edge_log.hpp"
#include "approx_chol/error.hpp"
#include "common/fatal.hpp"

namespace approx_chol {

/// An edge of the AC variant, as a list shows it.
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

/// Asks for the cache line at p ahead of a write to it.
inline void prefetch_for_write(const void* p) { __builtin_prefetch(p, 1); }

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

/// A fill edge {first, second, weight} to insert.
struct FillEdge {
  std::uint32_t first;
  std::uint32_t second;
  double weight;
};

/// What the graph construction yields.
template <EdgeRecord E>
struct GraphParts;

/// The edge lists of the elimination graph, kept as logs (see the top of
/// this file). A live edge of vertex u whose reverse lies at position t of
/// the log of v stands for an entry of list u with neighbor v whose twin is
/// the position of that reverse edge in list v. No edge joins a vertex to
/// itself.
///
/// For MultiEdge with k >= 2, the edges built from the matrix (marked
/// `whole`) stand for k copies each, with the weight of one copy; fill edges
/// stand for one copy.
template <EdgeRecord E>
class AdjListGraph {
 public:
  BitVec eliminated;

  /// Builds the lists from a validated matrix (read as symmetric: edges of
  /// weight -v from the negative strictly upper entries), the diagonal and,
  /// when some row's excess reaches 1e-10 in magnitude, the ground vertex n.
  /// For MultiEdge with k >= 2 every edge is split into k copies. Repeats the
  /// pointer-order and column-bound checks while reading the rows.
  static std::expected<GraphParts<E>, CsrError> from_csr(const OwnedCsr& csr, std::uint32_t k);

  /// A graph of n vertices without edges (edges then come from add_edge_pair).
  static AdjListGraph empty(std::size_t n) {
    AdjListGraph g(n, 1);
    g.logs_.resize(n);
    return g;
  }

  std::size_t vertex_count() const { return logs_.size(); }

  /// Whether the list of v holds any edge.
  bool has_edges(std::uint32_t v) const { return logs_[v].live != 0; }

  /// The number of edges in the list of v, each counted by its copies.
  std::size_t degree(std::uint32_t v) const {
    const VertexLog& log = logs_[v];
    std::size_t d = 0;
    if (log.removals == 0) {
      for (std::uint32_t p = 0; p < log.len; ++p) d += multiplicity(log.data()[p]);
      return d;
    }
    list_of(v, [&](const LogRecord& e) { d += multiplicity(e); });
    return d;
  }

  /// Clears `out` and appends one entry per live edge of v, in list order.
  /// Keeps the list of v for eliminate_vertex.
  void live_neighbors(std::uint32_t v, std::vector<StarEntry>& out) {
    load(v);
    out.clear();
    const LogRecord* recs = logs_[v].data();
    for (std::uint32_t i = 0; i < list_len_; ++i) {
      const LogRecord& e = recs[list_[i]];
      const double w = e.weight();
      if (w > 0.0 && !eliminated.get(e.neighbor)) {
        if constexpr (std::same_as<E, MultiEdge>) {
          const std::uint32_t m = multiplicity(e);
          out.push_back({w * static_cast<double>(m), e.neighbor, m});
        } else {
          out.push_back({w, e.neighbor, 1});
        }
      }
    }
  }

  /// Marks v eliminated and removes all its edges from both ends (from the
  /// last edge of its list to the first), then appends the fill edges in
  /// order: {w, j} to list i, then {w, i} to list j.
  void eliminate_vertex(std::uint32_t v, std::span<const FillEdge> fill = {}) {
    load(v);
    eliminated.set(v);
    const LogRecord* recs = logs_[v].data();
    constexpr std::size_t ahead = 32;
    const std::size_t n = list_len_;
    auto fetch = [&](std::size_t p) {
      const LogRecord& e = recs[list_[p]];
      prefetch_for_write(logs_[e.neighbor].data() + e.position());
    };
    for (std::size_t d = 1; d <= std::min(n, ahead); ++d) fetch(n - d);
    for (std::size_t p = n; p-- > 0;) {
      if (p >= ahead) fetch(p - ahead);
      const LogRecord& e = recs[list_[p]];
      if (!eliminated.get(e.neighbor)) mark_removed(e.neighbor, e.position());
    }
    loaded_ = none_loaded;
    if (!fill.empty()) {
      reserve_for(fill);
      const std::size_t nf = fill.size();
      for (std::size_t q = 0; q < nf; ++q) {
        if (q + ahead < nf) {
          prefetch_tail(fill[q + ahead].first);
          prefetch_tail(fill[q + ahead].second);
        }
        const FillEdge& f = fill[q];
        if (f.first != f.second) append_pair(f.first, f.second, f.weight, 0);
      }
    }
    logs_[v].clear();
  }

  /// Appends the edge {w, j} to list i and its reverse to list j (i != j).
  void add_edge_pair(std::uint32_t i, std::uint32_t j, double w) {
    loaded_ = none_loaded;
    const FillEdge f{i, j, w};
    reserve_for(std::span<const FillEdge>(&f, 1));
    append_pair(i, j, w, 0);
  }

  /// The list of u as it stands: each edge with the position of its reverse
  /// in the neighbor's list (and, for MultiEdge, its copies). Rebuilds the
  /// lists it reads; meant for checks, not for the elimination.
  std::vector<E> edges(std::uint32_t u) const {
    std::vector<E> out;
    list_of(u, [&](const LogRecord& e) {
      std::uint32_t twin = 0;
      std::uint32_t pos = 0;
      const LogRecord* back = logs_[e.neighbor].data() + e.position();
      list_of(e.neighbor, [&](const LogRecord& r) {
        if (&r == back) twin = pos;
        ++pos;
      });
      if constexpr (std::same_as<E, MultiEdge>) {
        out.push_back(E{e.weight(), e.neighbor, twin, multiplicity(e)});
      } else {
        out.push_back(E{e.weight(), e.neighbor, twin});
      }
    });
    return out;
  }

 private:
  static constexpr std::uint32_t none_loaded = 0xffffffffU;

  AdjListGraph(std::size_t n, std::uint32_t k) : eliminated(BitVec::new_(n)), k_(k) {}

  /// A graph whose vertex v has room for exactly counts[v] records; its
  /// edges are then appended in order.
  static AdjListGraph with_counts(const std::vector<std::uint32_t>& counts, std::uint32_t k) {
    AdjListGraph g(counts.size(), k);
    g.logs_.resize(counts.size());
    for (std::size_t v = 0; v < counts.size(); ++v) g.logs_[v].reserve_exact(counts[v]);
    return g;
  }

  std::uint32_t multiplicity(const LogRecord& e) const {
    return k_ >= 2 && (e.twin & LogRecord::whole) != 0 ? k_ : 1;
  }

  /// Calls f(edge) for every edge of the list of u in list order, the list
  /// rebuilt into local storage.
  template <class F>
  void list_of(std::uint32_t u, F&& f) const {
    const VertexLog& log = logs_[u];
    std::vector<std::uint32_t> pos(log.len), list(log.len), at(log.removals), when(log.removals);
    const std::uint32_t size = replay(log, pos.data(), at.data(), when.data(), list.data());
    for (std::uint32_t i = 0; i < size; ++i) f(log.data()[list[i]]);
  }

  /// Rebuilds a list from its log: `out` receives the positions of its
  /// edges in list order, and the list's length is returned. An edge enters
  /// the list when appended, at its end; a removal moves the list's last
  /// edge into the place of the removed one. Scratch: pos and out (len
  /// entries each), at and when (one entry per removal).
  static std::uint32_t replay(const VertexLog& log, std::uint32_t* pos, std::uint32_t* at,
                              std::uint32_t* when, std::uint32_t* out) {
    const LogRecord* recs = log.data();
    const std::uint32_t len = log.len;
    const std::uint32_t count = log.removals;
    if (count == 0) {
      for (std::uint32_t p = 0; p < len; ++p) out[p] = p;
      return len;
    }
    // Removals by rank; every rank once, each after the edge it removes.
    std::fill(when, when + count, 0U);
    std::uint32_t seen = 0;
    for (std::uint32_t p = 0; p < len; ++p) {
      if (recs[p].neighbor != LogRecord::removed) continue;
      const std::uint32_t rank = static_cast<std::uint32_t>(recs[p].bits);
      const std::uint32_t moment = static_cast<std::uint32_t>(recs[p].bits >> 32);
      if (rank >= count || when[rank] != 0 || moment <= p || moment > len) {
        common::fatal("corrupt edge log");
      }
      at[rank] = p;
      when[rank] = moment;
      ++seen;
    }
    if (seen != count) common::fatal("corrupt edge log");
    std::uint32_t size = 0;
    auto remove = [&](std::uint32_t q) {
      const std::uint32_t t = pos[q];
      const std::uint32_t last = out[--size];
      out[t] = last;
      pos[last] = t;
    };
    // Each removal comes after the appends before its moment; moments do
    // not decrease with rank.
    std::uint32_t p = 0;
    for (std::uint32_t j = 0; j < count; ++j) {
      const std::uint32_t moment = when[j];
      if (moment < p) common::fatal("corrupt edge log");
      for (; p < moment; ++p) {
        pos[p] = size;
        out[size++] = p;
      }
      remove(at[j]);
    }
    for (; p < len; ++p) {
      pos[p] = size;
      out[size++] = p;
    }
    return size;
  }

  /// Sizes the scratch of a replay for the log of v.
  void size_scratch(const VertexLog& log) {
    if (pos_.size() < log.len) {
      pos_.resize(log.len);
      list_.resize(log.len);
    }
    if (at_.size() < log.removals) {
      at_.resize(log.removals);
      when_.resize(log.removals);
    }
  }

  /// Rebuilds the list of v into the graph's scratch (once per vertex).
  void load(std::uint32_t v) {
    if (loaded_ == v) return;
    const VertexLog& log = logs_[v];
    size_scratch(log);
    list_len_ = replay(log, pos_.data(), at_.data(), when_.data(), list_.data());
    loaded_ = v;
  }

  /// Marks the edge at position t of the log of u removed.
  void mark_removed(std::uint32_t u, std::uint32_t t) {
    VertexLog& log = logs_[u];
    if (t >= log.len) common::fatal("twin position out of range");
    log.data()[t] = LogRecord{(std::uint64_t{log.len} << 32) | log.removals, LogRecord::removed, 0};
    ++log.removals;
    --log.live;
  }

  void prefetch_tail(std::uint32_t u) const {
    const VertexLog& log = logs_[u];
    prefetch_for_write(log.data() + log.len);
  }

  /// Makes room in every log that `fill` appends to, each log moved or
  /// rewritten at most once.
  void reserve_for(std::span<const FillEdge> fill) {
    if (pending_.size() < logs_.size()) pending_.resize(logs_.size(), 0);
    touched_.clear();
    auto note = [&](std::uint32_t u) {
      if (pending_[u]++ == 0) touched_.push_back(u);
    };
    for (const FillEdge& f : fill) {
      if (f.first == f.second) continue;
      note(f.first);
      note(f.second);
    }
    for (const std::uint32_t u : touched_) {
      make_room(u, pending_[u]);
      pending_[u] = 0;
    }
  }

  /// Room for `more` records after the log of u: the log rewritten without
  /// its removed edges when they are at least half of it, then moved if
  /// still too small.
  void make_room(std::uint32_t u, std::uint32_t more) {
    VertexLog& log = logs_[u];
    if (std::size_t{log.len} + more <= log.cap) return;
    if (log.removals >= log.len / 2 && log.removals > 0) rewrite(u);
    log.reserve(std::size_t{log.len} + more);
  }

  /// Rewrites the log of u as its list, in list order and without removals,
  /// and points the reverse of every edge to its new position.
  void rewrite(std::uint32_t u) {
    loaded_ = none_loaded;
    VertexLog& log = logs_[u];
    size_scratch(log);
    const std::size_t live = replay(log, pos_.data(), at_.data(), when_.data(), list_.data());
    moved_.resize(live);
    LogRecord* recs = log.data();
    for (std::size_t q = 0; q < live; ++q) moved_[q] = recs[list_[q]];
    for (std::size_t q = 0; q < live; ++q) {
      const LogRecord& e = moved_[q];
      recs[q] = e;
      LogRecord& back = logs_[e.neighbor].data()[e.position()];
      back.twin = (back.twin & LogRecord::whole) | static_cast<std::uint32_t>(q);
    }
    log.len = static_cast<std::uint32_t>(live);
    log.removals = 0;
  }

  /// Appends {w, j} to log i and {w, i} to log j (both have room), with
  /// `whole` marking edges built from the matrix.
  void append_pair(std::uint32_t i, std::uint32_t j, double w, std::uint32_t whole) {
    VertexLog& li = logs_[i];
    VertexLog& lj = logs_[j];
    const std::uint32_t pi = li.len;
    const std::uint32_t pj = lj.len;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(w);
    li.data()[pi] = LogRecord{bits, j, whole | pj};
    lj.data()[pj] = LogRecord{bits, i, whole | pi};
    li.len = pi + 1;
    lj.len = pj + 1;
    ++li.live;
    ++lj.live;
  }

  std::uint32_t k_;
  std::vector<VertexLog> logs_;
  // Scratch of one elimination.
  std::uint32_t loaded_ = none_loaded;
  std::vector<std::uint32_t> pos_;
  std::vector<std::uint32_t> at_;
  std::vector<std::uint32_t> when_;
  std::vector<std::uint32_t> list_;  // the loaded list: its first list_len_ entries
  std::uint32_t list_len_ = 0;
  std::vector<LogRecord> moved_;
  std::vector<std::uint32_t> pending_;
  std::vector<std::uint32_t> touched_;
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
  std::vector<std::size_t> deg(g.vertex_count());
  for (std::size_t v = 0; v < deg.size(); ++v) deg[v] = g.degree(static_cast<std::uint32_t>(v));
  return deg;
}

template <EdgeRecord E>
std::expected<GraphParts<E>, CsrError> AdjListGraph<E>::from_csr(const OwnedCsr& csr,
                                                                 std::uint32_t k) {
  using namespace csr_error;
  const std::size_t n = csr.n;
  std::vector<double> diag(n, 0.0);
  std::vector<double> excess(n, 0.0);
  const auto& rp = csr.row_ptrs;
  for (std::size_t i = 0; i < n; ++i) {
    if (rp[i] > rp[i + 1]) {
      return std::unexpected(CsrError{RowPtrsDecreasing{i, rp[i], rp[i + 1]}});
    }
  }
  // First pass: the checks, the diagonal, the excess and each list's length.
  std::vector<std::uint32_t> counts(n + 1, 0);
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
        if (i < j) {
          ++counts[i];
          ++counts[j];
        }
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
    diag.push_back(s);
    for (std::size_t i = 0; i < n; ++i) {
      if (excess[i] > 0.0) {
        ++counts[i];
        ++counts[n];
      }
    }
    n_total = n + 1;
  }
  counts.resize(n_total);

  // Second pass: the edges, in the order the rows give them. For MultiEdge
  // with k >= 2 every weight is the weight of one of k copies.
  const bool split = std::same_as<E, MultiEdge> && k >= 2;
  const std::uint32_t whole = split ? LogRecord::whole : 0;
  const double copy = split ? 1.0 / static_cast<double>(k) : 1.0;
  auto weight = [&](double w) { return split ? w * copy : w; };
  AdjListGraph<E> g = with_counts(counts, std::same_as<E, MultiEdge> ? k : 1);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t p = rp[i]; p < rp[i + 1]; ++p) {
      const std::uint32_t j = csr.col_indices[p];
      const double v = csr.values[p];
      if (i < j && v < 0.0) g.append_pair(static_cast<std::uint32_t>(i), j, weight(-v), whole);
    }
  }
  if (n_total > n) {
    const auto ground = static_cast<std::uint32_t>(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double e = excess[i];
      if (e > 0.0) g.append_pair(static_cast<std::uint32_t>(i), ground, weight(e), whole);
    }
  }
  return GraphParts<E>{std::move(g), std::move(diag), n_total};
}

}  // namespace approx_chol
