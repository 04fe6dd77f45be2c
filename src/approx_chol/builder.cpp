/*
 * Factors a square CSR matrix by randomized elimination. factorize copies the input into 32-bit
 * indices, checks its structure and rejects a split_merge of 0. It then runs eliminate with the AC
 * builder (one copy per edge) or the AC2 builder (k copies per edge). eliminate turns the matrix
 * into an adjacency graph plus a diagonal, possibly with an extra ground vertex, and pops vertices
 * from a dynamic minimum-degree queue. For each popped vertex it gathers and merges its live star,
 * samples the fill column, records it, removes the vertex, and updates neighbor diagonals and
 * queue keys.
 */
#include "approx_chol/builder.hpp"

#include <numeric>
#include <utility>
#include <vector>

#include "approx_chol/clique_tree.hpp"
#include "approx_chol/csr.hpp"
#include "approx_chol/graph.hpp"
#include "approx_chol/ordering.hpp"
#include "approx_chol/star.hpp"

namespace approx_chol {

namespace {

template <StarBuilderVariant Builder>
std::expected<Factorization, Error> eliminate(OwnedCsr csr, std::uint64_t seed, std::uint32_t k) {
  using E = typename Builder::EdgeType;
  FillSampler sampler(seed);
  auto parts = AdjListGraph<E>::from_csr(csr, k);
  if (!parts) return std::unexpected(Error{parts.error()});
  // The graph holds all the matrix gives; its copy goes before the elimination.
  const std::uint32_t n = csr.n;
  // n is read first because this reset leaves a zero n; from here on, the graph and diagonal hold
  // everything the elimination needs.
  csr = OwnedCsr{};
  AdjListGraph<E>& graph = parts->graph;
  std::vector<double>& diag = parts->diag;
  const std::size_t n_total = parts->n_total;

  std::vector<std::size_t> degrees = initial_degrees(graph);
  const std::size_t degree_sum = std::accumulate(degrees.begin(), degrees.end(), std::size_t{0});
  auto queue = DynamicOrdering::new_with_scale(n_total, std::move(degrees), k);
  if (!queue) return std::unexpected(Error{queue.error()});

  EliminationSequence seq = EliminationSequence::with_capacity(n_total, degree_sum);
  Builder builder(n_total, k);
  SampledColumn column;

  // One vertex is never eliminated, so the sequence ends with n_total - 1 columns; n_total = 0
  // gives 0 steps instead of wrapping around.
  const std::size_t steps = n_total == 0 ? 0 : n_total - 1;
  for (std::size_t step = 0; step < steps; ++step) {
    const auto popped = queue->pop_min();
    if (!popped) break;
    const std::uint32_t v = *popped;
    // An isolated vertex gets a diagonal-only column, which the solve scales by 1 / diag.
    if (!graph.has_edges(v)) {
      seq.record_empty_column(v, diag[v]);
      continue;
    }
    graph.live_neighbors(v, builder.star);
    for (const StarEntry& e : builder.star) {
      prefetch(&diag[e.neighbor]);
      prefetch(&queue->elems[e.neighbor]);
    }
    builder.dedup();
    builder.correct_duplicates(*queue);
    // When nothing is left after merging and correction, the column is diagonal-only, but the
    // vertex still has to leave the graph.
    if (builder.merged.empty()) {
      seq.record_empty_column(v, diag[v]);
      graph.eliminate_vertex(v);
      continue;
    }
    builder.sample_column(sampler, column, diag[v]);
    seq.record_column(v, column);
    graph.eliminate_vertex(v, column.fill);
    // Each neighbor loses its merged weight from its diagonal; apply_fill_in then adds the sampled
    // fill weights back.
    for (const StarNeighbor& s : builder.merged) diag[s.neighbor] = diag[s.neighbor] - s.weight;
    column.apply_fill_in(diag, *queue);
    builder.update_star_keys(*queue);
  }
  return Factorization{std::move(seq), n_total, n};
}

}  // namespace

std::expected<Factorization, Error> factorize(std::span<const std::uint32_t> row_ptrs,
                                              std::span<const std::uint32_t> col_indices,
                                              std::span<const double> values, std::size_t n,
                                              const ApproxCholConfig& config) {
  auto csr = OwnedCsr::from_csr(row_ptrs, col_indices, values, n);
  if (!csr) return std::unexpected(Error{csr.error()});
  if (auto ok = validate_square_csr(csr->row_ptrs, csr->col_indices, csr->values, csr->n); !ok) {
    return std::unexpected(Error{ok.error()});
  }
  if (config.split_merge && *config.split_merge == 0) {
    return std::unexpected(Error{FactorizationConfigError{0}});
  }
  if (config.split_merge) {
    return eliminate<Ac2StarBuilder>(std::move(*csr), config.seed, *config.split_merge);
  }
  return eliminate<AcStarBuilder>(std::move(*csr), config.seed, 1);
}

}  // namespace approx_chol
