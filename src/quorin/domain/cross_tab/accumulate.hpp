// Accumulation of a factor pair's cross table from the observations.
//
// Only levels that some observation carries take part; they are numbered
// compactly in increasing code order. Every observation adds its weight (1.0
// without weights) into its cell and into both diagonals, in observation
// order, so a cell and a diagonal entry reached by the same observations get
// the same bits whichever accumulation runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/fatal.hpp"
#include "common/number_format.hpp"
#include "quorin/csr_block.hpp"
#include "quorin/domain.hpp"
#include "quorin/domain/cross_tab.hpp"
#include "quorin/observation.hpp"

namespace quorin::domain::cross_tab::accumulate {

using Weights = std::optional<std::span<const double>>;

/// Per factor, one byte per level code: 1 when some observation carries the
/// code (whatever its weight), else 0.
template <ObservationStore S>
std::vector<std::vector<std::uint8_t>> presence_masks(const Design<S>& design) {
  std::vector<std::vector<std::uint8_t>> masks;
  masks.reserve(design.factors.size());
  for (std::size_t f = 0; f < design.factors.size(); ++f) {
    std::vector<std::uint8_t> mask(design.factors[f].n_levels, 0);
    auto mark = [&](std::uint32_t code) {
      if (code >= mask.size()) cross_tab::detail::index_error("level code", code, mask.size());
      mask[code] = 1;
    };
    if (const auto column = design.store.factor_column(f)) {
      for (const std::uint32_t code : *column) mark(code);
    } else {
      for (std::size_t i = 0; i < design.n_obs; ++i) mark(design.store.level(i, f));
    }
    masks.push_back(std::move(mask));
  }
  return masks;
}

/// Compact indices of the present levels of a pair (kAbsent for the others)
/// and the global DOF of every present level, the first factor's first.
struct CompactMapping {
  std::vector<std::uint32_t> map_q;
  std::vector<std::uint32_t> map_r;
  std::vector<std::uint32_t> dofs;
  std::size_t n_q = 0;
  std::size_t n_r = 0;
};

namespace detail {
inline std::size_t number_present(std::span<const std::uint8_t> mask,
                                  std::vector<std::uint32_t>& map) {
  map.assign(mask.size(), kAbsent);
  std::size_t n = 0;
  for (std::size_t l = 0; l < mask.size(); ++l) {
    if (!mask[l]) continue;
    // Compact indices stay below the absence marker.
    if (n >= kAbsent) common::fatal_u32_overflow();
    map[l] = static_cast<std::uint32_t>(n++);
  }
  return n;
}

inline void append_dofs(std::span<const std::uint8_t> mask, std::size_t offset,
                        std::vector<std::uint32_t>& dofs) {
  for (std::size_t l = 0; l < mask.size(); ++l) {
    if (!mask[l]) continue;
    const std::size_t g = offset + l;
    if (g < offset || g > UINT32_MAX) common::fatal_u32_overflow();
    dofs.push_back(static_cast<std::uint32_t>(g));
  }
}
}  // namespace detail

/// The mapping of the pair, or nothing when either factor has no present
/// level. A DOF above the 32-bit range is fatal.
inline std::optional<CompactMapping> build_compact_mapping(std::span<const std::uint8_t> mask_q,
                                                           std::span<const std::uint8_t> mask_r,
                                                           std::size_t offset_q,
                                                           std::size_t offset_r) {
  CompactMapping m;
  m.n_q = detail::number_present(mask_q, m.map_q);
  m.n_r = detail::number_present(mask_r, m.map_r);
  if (m.n_q == 0 || m.n_r == 0) return std::nullopt;
  m.dofs.reserve(m.n_q + m.n_r);
  detail::append_dofs(mask_q, offset_q, m.dofs);
  detail::append_dofs(mask_r, offset_r, m.dofs);
  return m;
}

/// The codes of the factors q and r of a store: read from the factors'
/// contiguous runs when the store has them, else observation by observation.
template <ObservationStore S>
class PairReader {
 public:
  PairReader(const S& store, std::size_t q, std::size_t r)
      : store_(&store), q_(q), r_(r), column_q_(store.factor_column(q)),
        column_r_(store.factor_column(r)) {}

  std::size_t n_obs() const noexcept { return store_->n_obs(); }
  std::uint32_t code_q(std::size_t i) const {
    return column_q_ ? (*column_q_)[i] : store_->level(i, q_);
  }
  std::uint32_t code_r(std::size_t i) const {
    return column_r_ ? (*column_r_)[i] : store_->level(i, r_);
  }

 private:
  const S* store_;
  std::size_t q_;
  std::size_t r_;
  std::optional<std::span<const std::uint32_t>> column_q_;
  std::optional<std::span<const std::uint32_t>> column_r_;
};

struct DecodedObs {
  std::uint32_t a;  // compact level of the first factor
  std::uint32_t b;  // compact level of the second factor
  double w;
};

/// Observation i in compact levels with its weight, or nothing when either
/// level is absent from the mapping.
template <ObservationStore S>
std::optional<DecodedObs> decode_obs(const PairReader<S>& reader, const Weights& weights,
                                     const CompactMapping& mapping, std::size_t i) {
  const std::uint32_t code_q = reader.code_q(i);
  const std::uint32_t code_r = reader.code_r(i);
  if (code_q >= mapping.map_q.size()) [[unlikely]]
    cross_tab::detail::index_error("level code", code_q, mapping.map_q.size());
  if (code_r >= mapping.map_r.size()) [[unlikely]]
    cross_tab::detail::index_error("level code", code_r, mapping.map_r.size());
  const std::uint32_t a = mapping.map_q[code_q];
  const std::uint32_t b = mapping.map_r[code_r];
  if (a == kAbsent || b == kAbsent) return std::nullopt;
  return DecodedObs{a, b, weights ? (*weights)[i] : 1.0};
}

/// Whether the pair is accumulated in a dense n_q x n_r table: always up to
/// 5000000 cells, above that only when the sparse path's scratch (12 bytes
/// per observation) would be at least the table's 8 bytes per cell.
inline bool use_dense_accumulation(std::size_t n_q, std::size_t n_r, std::size_t n_obs) noexcept {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const std::size_t cells = n_r != 0 && n_q > kMax / n_r ? kMax : n_q * n_r;
  if (cells <= 5000000) return true;
  const std::size_t table_bytes = cells > kMax / 8 ? kMax : 8 * cells;
  if (n_obs > kMax / 12) return true;
  return 12 * n_obs >= table_bytes;
}

namespace detail {
template <ObservationStore S>
void check_weights_cover(const PairReader<S>& reader, const Weights& weights) {
  if (weights && weights->size() < reader.n_obs())
    cross_tab::detail::index_error("weight count", weights->size(), reader.n_obs());
}

// A pass that reads the codes again finds other rows than the pass that
// counted them: the codes changed in between.
[[noreturn]] inline void codes_changed() {
  common::fatal("level codes changed during the cross-table accumulation");
}
}  // namespace detail

/// The table through a zeroed n_q x n_r array of cell sums.
template <ObservationStore S>
std::pair<CrossTab, BlockDiagonals> accumulate_dense(const PairReader<S>& reader,
                                                     const Weights& weights,
                                                     const CompactMapping& mapping) {
  detail::check_weights_cover(reader, weights);
  const std::size_t n_q = mapping.n_q;
  const std::size_t n_r = mapping.n_r;
  BlockDiagonals diag{std::vector<double>(n_q, 0.0), std::vector<double>(n_r, 0.0)};
  CsrBlock c;
  {
    std::vector<double> table(n_q * n_r, 0.0);
    const std::size_t n_obs = reader.n_obs();
    for (std::size_t i = 0; i < n_obs; ++i) {
      const auto d = decode_obs(reader, weights, mapping, i);
      if (!d) continue;
      diag.diag_q[d->a] += d->w;
      diag.diag_r[d->b] += d->w;
      table[d->a * n_r + d->b] += d->w;
    }
    c = CsrBlock::from_dense_table(table, n_q, n_r);
  }
  CsrBlock ct = c.transpose();
  return {CrossTab{std::move(c), std::move(ct)}, std::move(diag)};
}

/// The table through per-row lists of (column, weight) in observation order,
/// merged row by row in one accumulator of n_r entries that is reset entry
/// by entry from the list of touched columns. The codes are read twice;
/// codes that change in between end it with a fatal error.
template <ObservationStore S>
std::pair<CrossTab, BlockDiagonals> accumulate_sparse(const PairReader<S>& reader,
                                                      const Weights& weights,
                                                      const CompactMapping& mapping) {
  detail::check_weights_cover(reader, weights);
  const std::size_t n_q = mapping.n_q;
  const std::size_t n_r = mapping.n_r;
  const std::size_t n_obs = reader.n_obs();
  BlockDiagonals diag{std::vector<double>(n_q, 0.0), std::vector<double>(n_r, 0.0)};

  // Row counts, then row starts, of 32 bits: no count can wrap while the
  // total number of entries fits.
  std::vector<std::uint32_t> row_start(n_q + 1, 0);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n_obs; ++i) {
    const auto d = decode_obs(reader, weights, mapping, i);
    if (!d) continue;
    diag.diag_q[d->a] += d->w;
    diag.diag_r[d->b] += d->w;
    ++row_start[d->a + 1];
    ++total;
  }
  if (total > UINT32_MAX) common::fatal_u32_overflow();
  for (std::size_t a = 0; a < n_q; ++a) row_start[a + 1] += row_start[a];
  const std::size_t n_entries = row_start[n_q];
  std::vector<std::uint32_t> entry_col(n_entries);
  std::vector<double> entry_w(n_entries);
  {
    // The codes are read again here, and a caller's array may have changed
    // since the first pass. Each position is compared with the end of the
    // lists, so no write leaves them; a row that receives another number of
    // entries than counted ends below or beyond its row end, which the
    // check after the loop finds.
    std::vector<std::uint32_t> next(row_start.begin(), row_start.end() - 1);
    for (std::size_t i = 0; i < n_obs; ++i) {
      const auto d = decode_obs(reader, weights, mapping, i);
      if (!d) continue;
      const std::uint32_t pos = next[d->a]++;
      if (pos >= n_entries) [[unlikely]]
        detail::codes_changed();
      entry_col[pos] = d->b;
      entry_w[pos] = d->w;
    }
    for (std::size_t a = 0; a < n_q; ++a)
      if (next[a] != row_start[a + 1]) [[unlikely]]
        detail::codes_changed();
  }

  CsrBlock c;
  c.nrows = n_q;
  c.ncols = n_r;
  c.row_ptr.reserve(n_q + 1);
  c.row_ptr.push_back(0);
  std::vector<double> acc(n_r, 0.0);
  std::vector<std::uint32_t> touched;
  for (std::size_t a = 0; a < n_q; ++a) {
    for (std::size_t k = row_start[a]; k < row_start[a + 1]; ++k) {
      const std::uint32_t b = entry_col[k];
      if (acc[b] == 0.0) touched.push_back(b);
      acc[b] = acc[b] + entry_w[k];
    }
    std::sort(touched.begin(), touched.end());
    for (const std::uint32_t b : touched) {
      // A column whose sum was back at zero when it came again is listed
      // twice; the first visit emits it and clears it.
      if (acc[b] != 0.0) {
        c.col_idx.push_back(b);
        c.values.push_back(acc[b]);
      }
      acc[b] = 0.0;
    }
    touched.clear();
    if (c.col_idx.size() > UINT32_MAX) common::fatal_u32_overflow();
    c.row_ptr.push_back(static_cast<std::uint32_t>(c.col_idx.size()));
  }
  CsrBlock ct = c.transpose();
  return {CrossTab{std::move(c), std::move(ct)}, std::move(diag)};
}

/// The pair's cross table and diagonals, by the accumulation its size calls
/// for.
template <ObservationStore S>
std::pair<CrossTab, BlockDiagonals> accumulate_pair(const PairReader<S>& reader,
                                                    const Weights& weights,
                                                    const CompactMapping& mapping) {
  if (use_dense_accumulation(mapping.n_q, mapping.n_r, reader.n_obs()))
    return accumulate_dense(reader, weights, mapping);
  return accumulate_sparse(reader, weights, mapping);
}

}  // namespace quorin::domain::cross_tab::accumulate
