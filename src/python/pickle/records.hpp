// The records of an additive Schwarz preconditioner in the byte format: its
// subdomain entries, each a core (global indices, partition weights) with a
// block-elimination solver (cross table, eliminated inverse diagonal, reduced
// factor, block choice and sizes).
//
// The reader checks every record as soon as it is complete and the records
// of an entry against each other, so that no stream, however inconsistent,
// makes a later application read or write outside a vector: blocks are well
// formed and ct has the transposed shape of c; the reduced factor is
// internally consistent (a dense factor holds (n - 1)² values, an elimination
// sequence keeps its windows and vertex numbers inside its vectors and its
// n_total vertices, n_total is n or n + 1); n_local is the index count and
// c's rows plus columns; n_reduced is the dense n, or for an approximate
// factor at least the kept block's size and at most n_total (one below it
// fails at the first application), and the approximate n is the kept block's
// size. Global indices need no
// check: the preconditioner's DOF count is one more than the largest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "approx_chol/decomposition.hpp"
#include "common/number_format.hpp"
#include "python/pickle/wire.hpp"
#include "quorin/block_elim/factor.hpp"
#include "quorin/block_elim/solver.hpp"
#include "quorin/csr_block.hpp"
#include "quorin/domain/cross_tab.hpp"
#include "schwarz_precond/domain.hpp"
#include "schwarz_precond/schwarz/preconditioner.hpp"

namespace py::pickle {

using Entry = schwarz_precond::SubdomainEntry<quorin::block_elim::BlockElimSolver>;
using SchwarzForm = schwarz_precond::SchwarzPreconditioner<quorin::block_elim::BlockElimSolver>;

namespace detail {

inline DecodeError mismatch(const std::string& what, std::size_t value, std::size_t expected) {
  return invalid_value(common::fill("{} is {}, expected {}", what, common::format_number(value),
                                    common::format_number(expected)));
}

/// row_ptr of nrows + 1 entries from 0, non-decreasing, ending at the stored
/// count; col_idx and values of that count; every column below ncols.
inline void check_block(const quorin::CsrBlock& b, const char* name) {
  const std::string n(name);
  if (b.row_ptr.empty() || b.row_ptr.size() - 1 != b.nrows) {
    throw invalid_value(common::fill("block {} has {} row pointers for {} rows", n,
                                     common::format_number(b.row_ptr.size()),
                                     common::format_number(b.nrows)));
  }
  if (b.row_ptr.front() != 0) throw mismatch("first row pointer of block " + n, b.row_ptr[0], 0);
  for (std::size_t i = 0; i < b.nrows; ++i) {
    if (b.row_ptr[i + 1] < b.row_ptr[i]) {
      throw invalid_value(common::fill("row pointers of block {} decrease at row {}", n,
                                       common::format_number(i)));
    }
  }
  if (b.row_ptr.back() != b.col_idx.size()) {
    throw mismatch("column index count of block " + n, b.col_idx.size(), b.row_ptr.back());
  }
  if (b.values.size() != b.col_idx.size()) {
    throw mismatch("value count of block " + n, b.values.size(), b.col_idx.size());
  }
  for (const std::uint32_t j : b.col_idx) {
    if (j >= b.ncols) {
      throw invalid_value(common::fill("column index {} of block {} is not below its {} columns",
                                       common::format_number(j), n,
                                       common::format_number(b.ncols)));
    }
  }
}

}  // namespace detail

// ---- CsrBlock ---------------------------------------------------------------

inline void write_block(Writer& w, const quorin::CsrBlock& b) {
  w.u32_seq(b.row_ptr);
  w.u32_seq(b.col_idx);
  w.f64_seq(b.values);
  w.word(b.nrows);
  w.word(b.ncols);
}

inline quorin::CsrBlock read_block(Reader& r, const char* name) {
  quorin::CsrBlock b;
  b.row_ptr = r.u32_seq();
  b.col_idx = r.u32_seq();
  b.values = r.f64_seq();
  b.nrows = r.word();
  b.ncols = r.word();
  detail::check_block(b, name);
  return b;
}

// ---- ReducedFactor ----------------------------------------------------------

inline void write_reduced_factor(Writer& w, const quorin::block_elim::ReducedFactor& f) {
  using quorin::block_elim::AnchoredDenseCholesky;
  using quorin::block_elim::ReducedFactor;
  if (const auto* approx = f.get_if<ReducedFactor::Approx>()) {
    w.variant(0);
    w.word(approx->n_total);
    w.word(approx->n);
    const approx_chol::EliminationSequence& s = approx->sequence;
    w.u32_seq(s.pivots);
    w.u32_seq(s.col_ptr);
    w.u32_seq(s.rows);
    w.f64_seq(s.fvals);
    w.f64_seq(s.inv_d);
  } else {
    const AnchoredDenseCholesky& dense = *f.get_if<AnchoredDenseCholesky>();
    w.variant(1);
    w.f64_seq(dense.l);
    w.word(dense.n);
  }
}

/// The factor with its own consistency checked; the sequence's windows and
/// vertex numbers are checked with the solver (BlockElimSolver::from_parts).
inline quorin::block_elim::ReducedFactor read_reduced_factor(Reader& r) {
  using quorin::block_elim::AnchoredDenseCholesky;
  using quorin::block_elim::ReducedFactor;
  const std::uint32_t index = r.variant();
  if (index == 0) {
    ReducedFactor::Approx approx;
    approx.n_total = r.word();
    approx.n = r.word();
    approx.sequence.pivots = r.u32_seq();
    approx.sequence.col_ptr = r.u32_seq();
    approx.sequence.rows = r.u32_seq();
    approx.sequence.fvals = r.f64_seq();
    approx.sequence.inv_d = r.f64_seq();
    const bool grounded = approx.n_total > approx.n && approx.n_total - approx.n == 1;
    if (approx.n_total != approx.n && !grounded) {
      throw invalid_value(common::fill("approximate factor of {} vertices for dimension {}",
                                       common::format_number(approx.n_total),
                                       common::format_number(approx.n)));
    }
    return ReducedFactor(std::move(approx));
  }
  if (index == 1) {
    AnchoredDenseCholesky dense;
    dense.l = r.f64_seq();
    dense.n = r.word();
    const std::size_t m = dense.n == 0 ? 0 : dense.n - 1;
    if (m > std::numeric_limits<std::uint32_t>::max() || dense.l.size() != m * m) {
      throw invalid_value(common::fill("dense factor of dimension {} holds {} values",
                                       common::format_number(dense.n),
                                       common::format_number(dense.l.size())));
    }
    return ReducedFactor(std::move(dense));
  }
  throw invalid_value(
      common::fill("variant index {} of ReducedFactor", common::format_number(index)));
}

// ---- SubdomainEntry ---------------------------------------------------------

inline void write_entry(Writer& w, const Entry& e) {
  using schwarz_precond::PartitionWeights;
  w.u32_seq(e.core().global_indices());
  const PartitionWeights& weights = e.core().partition_weights();
  if (const auto* explicit_weights = weights.get_if<PartitionWeights::Explicit>()) {
    w.variant(1);
    w.f64_seq(explicit_weights->weights);
  } else {
    w.variant(0);
    w.word(weights.get_if<PartitionWeights::Uniform>()->count);
  }
  const quorin::block_elim::BlockElimSolver& s = e.solver();
  write_block(w, s.cross_tab()->c);
  write_block(w, s.cross_tab()->ct);
  w.f64_seq(s.inv_d_elim());
  write_reduced_factor(w, s.reduced_factor());
  w.boolean(s.eliminate_q());
  w.word(s.n_local());
  w.word(s.n_reduced());
}

/// An entry without levels has a cross table of two 0 x 0 blocks, all alike:
/// the entries of one stream share one such table (`empty_table`, made at
/// the first of them) rather than each holding its own.
inline Entry read_entry(Reader& r, std::shared_ptr<const quorin::CrossTab>& empty_table) {
  using quorin::block_elim::AnchoredDenseCholesky;
  using quorin::block_elim::BlockElimSolver;
  using quorin::block_elim::ReducedFactor;
  using schwarz_precond::PartitionWeights;

  schwarz_precond::SubdomainCore core(r.u32_seq());
  const std::size_t index_count = core.index_count();
  const std::uint32_t weights_index = r.variant();
  std::optional<PartitionWeights> weights;
  if (weights_index == 0) {
    weights.emplace(PartitionWeights::Uniform{r.word()});
  } else if (weights_index == 1) {
    weights.emplace(PartitionWeights::Explicit{r.f64_seq()});
  } else {
    throw invalid_value(common::fill("variant index {} of PartitionWeights",
                                     common::format_number(weights_index)));
  }
  if (auto set = core.set_partition_weights(std::move(*weights)); !set) {
    throw invalid_value(set.error().to_string());
  }

  quorin::CrossTab tab{read_block(r, "c"), {}};
  tab.ct = read_block(r, "ct");
  if (tab.ct.nrows != tab.c.ncols || tab.ct.ncols != tab.c.nrows ||
      tab.ct.nnz() != tab.c.nnz()) {
    throw invalid_value(common::fill(
        "block ct ({}x{}, {} entries) is not shaped as the transpose of c ({}x{}, {} entries)",
        common::format_number(tab.ct.nrows), common::format_number(tab.ct.ncols),
        common::format_number(tab.ct.nnz()), common::format_number(tab.c.nrows),
        common::format_number(tab.c.ncols), common::format_number(tab.c.nnz())));
  }
  std::vector<double> inv_d_elim = r.f64_seq();
  ReducedFactor factor = read_reduced_factor(r);
  const bool eliminate_q = r.boolean();
  const std::size_t n_local = r.word();
  const std::size_t n_reduced = r.word();

  if (n_local != index_count) throw detail::mismatch("n_local", n_local, index_count);
  if (n_reduced > std::numeric_limits<std::size_t>::max() - n_local) {
    throw invalid_value(common::fill("n_local {} + n_reduced {} overflows",
                                     common::format_number(n_local),
                                     common::format_number(n_reduced)));
  }
  const std::size_t n_keep = eliminate_q ? tab.c.ncols : tab.c.nrows;
  if (const auto* approx = factor.get_if<ReducedFactor::Approx>()) {
    if (approx->n != n_keep) throw detail::mismatch("approximate factor dimension", approx->n, n_keep);
    // Below n_total (with n_keep <= n_reduced) is accepted: the local solve
    // refuses it with its own error when the preconditioner is applied.
    if (n_reduced > approx->n_total) {
      throw detail::mismatch("n_reduced", n_reduced, approx->n_total);
    }
  } else if (n_reduced != n_keep) {
    throw detail::mismatch("n_reduced", n_reduced, n_keep);
  }

  std::shared_ptr<const quorin::CrossTab> shared_tab;
  if (tab.c.nrows == 0 && tab.c.ncols == 0) {  // ct is 0 x 0 too, both blocks empty
    if (!empty_table) empty_table = std::make_shared<const quorin::CrossTab>(std::move(tab));
    shared_tab = empty_table;
  } else {
    shared_tab = std::make_shared<const quorin::CrossTab>(std::move(tab));
  }
  auto solver = BlockElimSolver::from_parts(std::move(shared_tab), std::move(inv_d_elim),
                                            std::move(factor), eliminate_q, n_local, n_reduced);
  if (!solver) throw invalid_value(solver.error());
  auto entry = Entry::create(std::move(core), std::move(*solver));
  if (!entry) throw invalid_value(entry.error().to_string());
  return std::move(*entry);
}

// ---- SchwarzPreconditioner ----------------------------------------------------

inline void write_schwarz(Writer& w, const SchwarzForm& p) {
  w.word(p.entries().size());
  for (const Entry& e : p.entries()) write_entry(w, e);
}

/// The entries in stream order, a new empty buffer pool, strategy Auto.
inline SchwarzForm read_schwarz(Reader& r) {
  std::shared_ptr<const quorin::CrossTab> empty_table;
  std::vector<Entry> entries = r.sequence<Entry>(
      kMaxReserveEntries, [&r, &empty_table] { return read_entry(r, empty_table); });
  return SchwarzForm(std::move(entries), schwarz_precond::ReductionStrategy::Auto);
}

}  // namespace py::pickle
