// The entry of the approximate Cholesky factorization.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "approx_chol/decomposition.hpp"
#include "approx_chol/error.hpp"

namespace approx_chol {

struct ApproxCholConfig {
  std::uint64_t seed = 0;
  /// Absent: AC. k >= 1: AC2 with k copies per edge. 0 is rejected.
  std::optional<std::uint32_t> split_merge;
};

struct Factorization {
  EliminationSequence sequence;
  std::size_t n_total;  // graph vertices: n, or n + 1 with a ground vertex
  std::size_t n;        // matrix dimension
};

/// Factors the square CSR matrix (read as a symmetric, diagonally dominant
/// matrix; excess diagonal goes to a ground vertex) by randomized elimination
/// in minimum-degree order. The result depends only on the matrix, the
/// variant and the seed. n must not exceed u32::MAX.
std::expected<Factorization, Error> factorize(std::span<const std::uint32_t> row_ptrs,
                                              std::span<const std::uint32_t> col_indices,
                                              std::span<const double> values, std::size_t n,
                                              const ApproxCholConfig& config);

}  // namespace approx_chol
