// The cross table of a factor pair on its present levels, its diagonal
// blocks, and its split into the connected components of the bipartite
// level graph.
//
// Levels are numbered compactly: rows of c are the first factor's levels,
// columns the second factor's; ct is the transpose of c. The graph has the
// nodes 0..n_q-1 for the first factor's levels and n_q..n_q+n_r-1 for the
// second's, and an edge wherever c stores an entry.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/fatal.hpp"
#include "common/number_format.hpp"
#include "common/pool.hpp"
#include "quorin/csr_block.hpp"

namespace quorin::domain::cross_tab {

/// Marks a level without a compact or local index.
inline constexpr std::uint32_t kAbsent = UINT32_MAX;

/// c: n_q x n_r summed weights of the observations carrying both levels
/// (zero sums not stored); ct: its transpose.
struct CrossTab {
  CsrBlock c;
  CsrBlock ct;
};

/// Total weight of every level of the first (diag_q) and second (diag_r)
/// factor.
struct BlockDiagonals {
  std::vector<double> diag_q;
  std::vector<double> diag_r;
};

/// One connected component: its levels of either factor, increasing. One of
/// the lists may be empty (a single level without edges), never both.
struct BipartiteComponent {
  std::vector<std::size_t> q_levels;
  std::vector<std::size_t> r_levels;
};

namespace detail {
[[noreturn]] inline void index_error(const char* what, std::size_t value, std::size_t bound) {
  common::fatal(common::fill("{} {} out of range for {}", std::string(what),
                             common::format_number(value), common::format_number(bound)));
}

// Row pointers of a block and its stored entry count.
inline void check_row_ptr(const CsrBlock& b) {
  if (b.row_ptr.size() != b.nrows + 1)
    index_error("row pointer count", b.row_ptr.size(), b.nrows + 1);
  if (b.row_ptr[0] != 0) index_error("first row pointer", b.row_ptr[0], 0);
  for (std::size_t i = 0; i < b.nrows; ++i)
    if (b.row_ptr[i + 1] < b.row_ptr[i]) index_error("row pointer", b.row_ptr[i + 1], b.row_ptr[i]);
  const std::size_t nnz = b.row_ptr[b.nrows];
  if (nnz > b.col_idx.size() || nnz > b.values.size())
    index_error("stored entry count", nnz, b.col_idx.size());
}

// Row pointers and columns of a block, checked once so that the loops over
// its entries need no checks of their own.
inline void check_block(const CsrBlock& b) {
  check_row_ptr(b);
  const std::size_t nnz = b.row_ptr[b.nrows];
  for (std::size_t k = 0; k < nnz; ++k)
    if (b.col_idx[k] >= b.ncols) index_error("column", b.col_idx[k], b.ncols);
}

inline void check_table(const CrossTab& tab) {
  check_block(tab.c);
  check_block(tab.ct);
  if (tab.c.ncols != tab.ct.nrows || tab.ct.ncols != tab.c.nrows)
    index_error("transposed block rows", tab.ct.nrows, tab.c.ncols);
}
}  // namespace detail

namespace detail {
// Union-find over the graph's nodes in which a root is always the smallest
// node of its tree: a union links the larger root under the smaller, and a
// node's parent is never larger than the node. Unions may run concurrently
// (a link is a compare-and-swap on a root; path halving only moves a parent
// to a smaller ancestor), and the trees come out the same for any order.
class MinRootForest {
 public:
  explicit MinRootForest(std::size_t n) : parent_(n) {
    for (std::size_t v = 0; v < n; ++v) parent_[v].store(static_cast<std::uint32_t>(v), std::memory_order_relaxed);
  }

  std::uint32_t find(std::uint32_t x) noexcept {
    for (;;) {
      std::uint32_t p = parent_[x].load(std::memory_order_relaxed);
      if (p == x) return x;
      const std::uint32_t g = parent_[p].load(std::memory_order_relaxed);
      if (g != p) parent_[x].compare_exchange_weak(p, g, std::memory_order_relaxed);
      x = g;
    }
  }

  void unite(std::uint32_t a, std::uint32_t b) noexcept { (void)unite_root(find(a), b); }

  /// Unites the tree of root `root` with that of b and returns the joined
  /// tree's root, or (when another union got there first) a node of it:
  /// passed back on the next call, it saves finding it again.
  std::uint32_t unite_root(std::uint32_t root, std::uint32_t b) noexcept {
    for (;;) {
      std::uint32_t a = find(root);
      b = find(b);
      if (a == b) return a;
      if (a < b) std::swap(a, b);  // link the larger root a under b
      std::uint32_t expected = a;
      if (parent_[a].compare_exchange_strong(expected, b, std::memory_order_relaxed)) return b;
      root = a;
    }
  }

 private:
  std::vector<std::atomic<std::uint32_t>> parent_;
};
}  // namespace detail

/// The connected components, in order of their smallest node, each with its
/// levels increasing. A node marked in `apart` (empty, or one byte per node)
/// is a component of its own: no edge is followed into it or out of it.
/// Found by unions over the stored entries of c, in jobs of rows on the pool
/// for a large table; the components do not depend on the order of the
/// unions.
inline std::vector<BipartiteComponent> bipartite_components(
    const CrossTab& tab, std::span<const std::uint8_t> apart = {}) {
  // Only c's entries are followed: its columns are checked as they are
  // read, ct only for its shape.
  detail::check_row_ptr(tab.c);
  detail::check_row_ptr(tab.ct);
  if (tab.c.ncols != tab.ct.nrows || tab.ct.ncols != tab.c.nrows)
    detail::index_error("transposed block rows", tab.ct.nrows, tab.c.ncols);
  const std::size_t n_q = tab.c.nrows;
  const std::size_t n_r = tab.ct.nrows;
  const std::size_t n = n_q + n_r;
  if (!apart.empty() && apart.size() != n) detail::index_error("node mark count", apart.size(), n);
  // Nodes are numbered in 32 bits.
  if (n > UINT32_MAX) common::fatal_u32_overflow();
  const CsrBlock& c = tab.c;
  detail::MinRootForest forest(n);
  std::atomic<bool> bad_column{false};
  const auto unite_rows = [&](std::size_t a0, std::size_t a1) {
    for (std::size_t a = a0; a < a1; ++a) {
      if (!apart.empty() && apart[a]) continue;
      // The row's tree, carried from one entry to the next.
      std::uint32_t root = static_cast<std::uint32_t>(a);
      for (std::size_t k = c.row_ptr[a]; k < c.row_ptr[a + 1]; ++k) {
        const std::size_t b = c.col_idx[k];
        if (b >= n_r) [[unlikely]] {
          bad_column.store(true, std::memory_order_relaxed);
          return;
        }
        const std::size_t v = n_q + b;
        if (!apart.empty() && apart[v]) continue;
        root = forest.unite_root(root, static_cast<std::uint32_t>(v));
      }
    }
  };
  if (c.row_ptr[n_q] < (std::size_t{1} << 16) || pool::thread_count() == 1) {
    unite_rows(0, n_q);
  } else {
    pool::for_chunks(n_q, std::max<std::size_t>(1024, n_q / (8 * pool::thread_count()) + 1),
                     unite_rows);
  }
  if (bad_column.load())
    for (std::size_t k = 0; k < c.row_ptr[n_q]; ++k)
      if (c.col_idx[k] >= n_r) detail::index_error("column", c.col_idx[k], n_r);

  // Every node joins the component of its root, which is its smallest node
  // and so comes first: components are made in order, and their lists
  // filled in increasing order.
  std::vector<std::uint32_t> index(n);
  std::vector<BipartiteComponent> components;
  for (std::size_t s = 0; s < n; ++s) {
    const std::uint32_t root = forest.find(static_cast<std::uint32_t>(s));
    if (root == s) {
      index[s] = static_cast<std::uint32_t>(components.size());
      components.emplace_back();
    }
    BipartiteComponent& comp = components[index[root]];
    if (s < n_q)
      comp.q_levels.push_back(s);
    else
      comp.r_levels.push_back(s - n_q);
  }
  return components;
}

/// The cross table and diagonals of every component, levels renumbered
/// 0, 1, ... in the order of the component's lists. Rows are taken in list
/// order, so only the second factor's levels need a map to their local
/// column; it is allocated once and reset entry by entry after each
/// component.
inline std::vector<std::pair<CrossTab, BlockDiagonals>> cut_components(
    const CrossTab& tab, const BlockDiagonals& diagonals,
    const std::vector<BipartiteComponent>& components) {
  detail::check_block(tab.c);
  const CsrBlock& c = tab.c;
  const std::size_t n_q = c.nrows;
  const std::size_t n_r = c.ncols;
  if (diagonals.diag_q.size() != n_q) detail::index_error("diag_q length", diagonals.diag_q.size(), n_q);
  if (diagonals.diag_r.size() != n_r) detail::index_error("diag_r length", diagonals.diag_r.size(), n_r);
  std::vector<std::uint32_t> local_r(n_r, kAbsent);
  std::vector<std::pair<CrossTab, BlockDiagonals>> out;
  out.reserve(components.size());
  for (const BipartiteComponent& comp : components) {
    // A local index must stay below the absence marker.
    if (comp.q_levels.size() > kAbsent || comp.r_levels.size() > kAbsent)
      common::fatal_u32_overflow();
    for (const std::size_t a : comp.q_levels)
      if (a >= n_q) detail::index_error("first-factor level", a, n_q);
    for (std::size_t j = 0; j < comp.r_levels.size(); ++j) {
      const std::size_t b = comp.r_levels[j];
      if (b >= n_r) detail::index_error("second-factor level", b, n_r);
      local_r[b] = static_cast<std::uint32_t>(j);
    }

    CsrBlock block;
    block.nrows = comp.q_levels.size();
    block.ncols = comp.r_levels.size();
    block.row_ptr.reserve(block.nrows + 1);
    block.row_ptr.push_back(0);
    for (const std::size_t a : comp.q_levels) {
      for (std::size_t k = c.row_ptr[a]; k < c.row_ptr[a + 1]; ++k) {
        const std::uint32_t b = local_r[c.col_idx[k]];
        if (b == kAbsent) continue;
        block.col_idx.push_back(b);
        block.values.push_back(c.values[k]);
      }
      if (block.col_idx.size() > UINT32_MAX) common::fatal_u32_overflow();
      block.row_ptr.push_back(static_cast<std::uint32_t>(block.col_idx.size()));
    }
    CsrBlock block_t = block.transpose();

    for (const std::size_t b : comp.r_levels) local_r[b] = kAbsent;

    BlockDiagonals diag;
    diag.diag_q.reserve(comp.q_levels.size());
    diag.diag_r.reserve(comp.r_levels.size());
    for (const std::size_t a : comp.q_levels) diag.diag_q.push_back(diagonals.diag_q[a]);
    for (const std::size_t b : comp.r_levels) diag.diag_r.push_back(diagonals.diag_r[b]);
    out.emplace_back(CrossTab{std::move(block), std::move(block_t)}, std::move(diag));
  }
  return out;
}

namespace detail {
// The block with rows a and b exchanged.
inline CsrBlock swap_rows(const CsrBlock& b, std::size_t r0, std::size_t r1) {
  check_block(b);
  CsrBlock out;
  out.nrows = b.nrows;
  out.ncols = b.ncols;
  out.row_ptr.reserve(b.nrows + 1);
  out.row_ptr.push_back(0);
  out.col_idx.reserve(b.col_idx.size());
  out.values.reserve(b.values.size());
  for (std::size_t i = 0; i < b.nrows; ++i) {
    const std::size_t from = i == r0 ? r1 : i == r1 ? r0 : i;
    for (std::size_t k = b.row_ptr[from]; k < b.row_ptr[from + 1]; ++k) {
      out.col_idx.push_back(b.col_idx[k]);
      out.values.push_back(b.values[k]);
    }
    out.row_ptr.push_back(static_cast<std::uint32_t>(out.col_idx.size()));
  }
  return out;
}
}  // namespace detail

/// Exchanges the places of levels a and b of the first factor (rows of c)
/// or of the second (rows of ct) in the tables and diagonals.
inline void swap_levels(CrossTab& tab, BlockDiagonals& diagonals, bool first_factor,
                        std::size_t a, std::size_t b) {
  std::vector<double>& diag = first_factor ? diagonals.diag_q : diagonals.diag_r;
  if (a >= diag.size()) detail::index_error("level", a, diag.size());
  if (b >= diag.size()) detail::index_error("level", b, diag.size());
  if (first_factor) {
    tab.c = detail::swap_rows(tab.c, a, b);
    tab.ct = tab.c.transpose();
  } else {
    tab.ct = detail::swap_rows(tab.ct, a, b);
    tab.c = tab.ct.transpose();
  }
  std::swap(diag[a], diag[b]);
}

}  // namespace quorin::domain::cross_tab

namespace quorin {
using domain::cross_tab::BipartiteComponent;
using domain::cross_tab::BlockDiagonals;
using domain::cross_tab::CrossTab;
}  // namespace quorin
