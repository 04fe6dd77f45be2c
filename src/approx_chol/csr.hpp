// The package's own copy of a square CSR matrix and its structural check.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <vector>

#include "approx_chol/error.hpp"
#include "common/fatal.hpp"

namespace approx_chol {

/// Copies an index slice into 32-bit indices, failing with IndexOverflow
/// (naming `array`) when an element does not fit.
template <std::unsigned_integral I>
std::expected<std::vector<std::uint32_t>, CsrError> cast_slice(std::span<const I> src,
                                                               CsrIndexArray array) {
  if constexpr (sizeof(I) == sizeof(std::uint32_t)) {
    return std::vector<std::uint32_t>(src.begin(), src.end());
  } else {
    std::vector<std::uint32_t> out;
    out.reserve(src.size());
    for (const I v : src) {
      if constexpr (sizeof(I) > sizeof(std::uint32_t)) {
        if (v > std::numeric_limits<std::uint32_t>::max()) {
          return std::unexpected(CsrError{csr_error::IndexOverflow{array}});
        }
      }
      out.push_back(static_cast<std::uint32_t>(v));
    }
    return out;
  }
}

/// Checks the structure of a square CSR matrix, in this order: pointer
/// count, index/value lengths, first pointer, last pointer, non-decreasing
/// pointers, column bounds. Reads only lengths and indices.
inline std::expected<void, CsrError> validate_square_csr(std::span<const std::uint32_t> row_ptrs,
                                                         std::span<const std::uint32_t> col_indices,
                                                         std::span<const double> values,
                                                         std::size_t n) {
  using namespace csr_error;
  if (row_ptrs.size() != n + 1) {
    return std::unexpected(CsrError{RowPtrsLength{n + 1, row_ptrs.size()}});
  }
  if (col_indices.size() != values.size()) {
    return std::unexpected(CsrError{LengthMismatch{col_indices.size(), values.size()}});
  }
  const std::size_t nnz = values.size();
  if (row_ptrs[0] != 0) return std::unexpected(CsrError{RowPtrsStart{row_ptrs[0]}});
  if (row_ptrs[n] != nnz) return std::unexpected(CsrError{RowPtrsEnd{row_ptrs[n], nnz}});
  for (std::size_t i = 0; i < n; ++i) {
    if (row_ptrs[i] > row_ptrs[i + 1]) {
      return std::unexpected(CsrError{RowPtrsDecreasing{i, row_ptrs[i], row_ptrs[i + 1]}});
    }
  }
  for (std::size_t p = 0; p < nnz; ++p) {
    if (col_indices[p] >= n) {
      return std::unexpected(CsrError{ColumnOutOfBounds{p, col_indices[p], n}});
    }
  }
  return {};
}

/// An owned square matrix in CSR with 32-bit indices.
struct OwnedCsr {
  std::vector<std::uint32_t> row_ptrs;
  std::vector<std::uint32_t> col_indices;
  std::vector<double> values;
  std::uint32_t n = 0;

  /// Copies (without validating) a CSR matrix given with any unsigned index
  /// width; n must fit in 32 bits.
  template <std::unsigned_integral I>
  static std::expected<OwnedCsr, CsrError> from_csr(std::span<const I> row_ptrs,
                                                    std::span<const I> col_indices,
                                                    std::span<const double> values,
                                                    std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) common::fatal_u32_overflow();
    auto rp = cast_slice(row_ptrs, CsrIndexArray::row_ptr);
    if (!rp) return std::unexpected(rp.error());
    auto ci = cast_slice(col_indices, CsrIndexArray::col_index);
    if (!ci) return std::unexpected(ci.error());
    return OwnedCsr{std::move(*rp), std::move(*ci),
                    std::vector<double>(values.begin(), values.end()),
                    static_cast<std::uint32_t>(n)};
  }
};

}  // namespace approx_chol
