// The one error type of the approximate Cholesky package: a structural fault
// of the input matrix (CsrError) or a bad configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/number_format.hpp"

namespace approx_chol {

/// The index array a conversion error concerns.
enum class CsrIndexArray : std::uint8_t { row_ptr, col_index };

// Any value other than row_ptr names col_index, so a new enumerator added later would also print
// as col_index.
inline std::string_view to_string(CsrIndexArray array) {
  return array == CsrIndexArray::row_ptr ? "row_ptr" : "col_index";
}

namespace csr_error {

// The length of row_ptrs against the n + 1 entries a square matrix of dimension n needs.
struct RowPtrsLength {
  std::size_t expected;
  std::size_t got;
};
struct LengthMismatch {
  std::size_t col_len;
  std::size_t values_len;
};
// Names the index array and the position in it whose value did not fit the index type.
struct NotRepresentable {
  CsrIndexArray array;
  std::size_t position;
};
struct RowPtrsStart {
  std::size_t got;
};
struct RowPtrsEnd {
  std::size_t row_ptr_n;
  std::size_t nnz;
};
// AdjListGraph::from_csr fills this with the row i and its two pointers row_ptrs[i] and row_ptrs[i
// + 1], the first being the larger.
struct RowPtrsDecreasing {
  std::size_t row;
  std::size_t start;
  std::size_t end;
};
// From from_csr: position is the entry's place in col_indices, column its value, n the dimension
// it must stay below.
struct ColumnOutOfBounds {
  std::size_t position;
  std::size_t column;
  std::size_t n;
};
struct IndexOverflow {
  CsrIndexArray array;
};
// from_csr reports n + 1, the size with the ground vertex added, while
// DynamicOrdering::new_with_scale reports the n it was given (2^32 or more).
struct DimensionOverflow {
  std::size_t n;
};
struct NotCsr {};
struct NotSquare {
  std::size_t rows;
  std::size_t cols;
};
struct ConversionFailed {};

}  // namespace csr_error

/// A structural fault of a square CSR matrix; the alternatives are in their
/// declared order (index() is the kind number).
struct CsrError {
  // A new alternative belongs at the end so that existing kind numbers keep their meaning, and
  // needs its own branch in message().
  std::variant<csr_error::RowPtrsLength, csr_error::LengthMismatch, csr_error::NotRepresentable,
               csr_error::RowPtrsStart, csr_error::RowPtrsEnd, csr_error::RowPtrsDecreasing,
               csr_error::ColumnOutOfBounds, csr_error::IndexOverflow,
               csr_error::DimensionOverflow, csr_error::NotCsr, csr_error::NotSquare,
               csr_error::ConversionFailed>
      kind;

  std::string message() const {
    using common::fill;
    using common::format_number;
    // Each if constexpr branch is compiled only for the alternative it matches; the arguments fill
    // the message's {} places in the order written.
    return std::visit(
        [](const auto& e) -> std::string {
          using namespace csr_error;
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, RowPtrsLength>) {
            return fill("row_ptrs length != n + 1 (expected {}, got {})",
                        format_number(e.expected), format_number(e.got));
          } else if constexpr (std::is_same_v<T, LengthMismatch>) {
            return fill("col_indices and values have different lengths ({} != {})",
                        format_number(e.col_len), format_number(e.values_len));
          } else if constexpr (std::is_same_v<T, NotRepresentable>) {
            return fill("{} value at position {} cannot be represented as a machine-word index",
                        to_string(e.array), format_number(e.position));
          } else if constexpr (std::is_same_v<T, RowPtrsStart>) {
            return fill("row_ptrs[0] must be 0 (got {})", format_number(e.got));
          } else if constexpr (std::is_same_v<T, RowPtrsEnd>) {
            return fill("row_ptrs[n] must equal nnz ({} != {})", format_number(e.row_ptr_n),
                        format_number(e.nnz));
          } else if constexpr (std::is_same_v<T, RowPtrsDecreasing>) {
            return fill("row_ptrs is not non-decreasing at row {}: {} > {}",
                        format_number(e.row), format_number(e.start), format_number(e.end));
          } else if constexpr (std::is_same_v<T, ColumnOutOfBounds>) {
            return fill("column index out of bounds at position {}: {} >= {}",
                        format_number(e.position), format_number(e.column),
                        format_number(e.n));
          } else if constexpr (std::is_same_v<T, IndexOverflow>) {
            return fill("{} exceeds target index type capacity", to_string(e.array));
          } else if constexpr (std::is_same_v<T, DimensionOverflow>) {
            return fill("matrix dimension exceeds index type capacity (n={})",
                        format_number(e.n));
          } else if constexpr (std::is_same_v<T, NotCsr>) {
            return "expected CSR matrix, got CSC";
          } else if constexpr (std::is_same_v<T, NotSquare>) {
            return fill("expected square matrix (got {}x{})", format_number(e.rows),
                        format_number(e.cols));
          } else {
            return "conversion of the CSR input failed fatally";
          }
        },
        kind);
  }
};

/// The configuration fault: a split_merge of 0.
struct FactorizationConfigError {
  // The rejected value; the message puts it after "got".
  std::uint32_t split_merge;

  std::string message() const {
    return common::fill("split_merge must be >= 1 (got {})", common::format_number(split_merge));
  }
};

/// Every failure of the package.
struct Error {
  std::variant<CsrError, FactorizationConfigError> value;

  // Implicit, so code returning an Error can return a CsrError or a FactorizationConfigError as it
  // stands.
  Error(CsrError e) : value(std::move(e)) {}                // NOLINT: implicit by design
  Error(FactorizationConfigError e) : value(std::move(e)) {}  // NOLINT

  // The result is a category prefix followed by the inner message, for example "invalid CSR
  // matrix: expected CSR matrix, got CSC".
  std::string message() const {
    if (const auto* csr = std::get_if<CsrError>(&value)) {
      return common::fill("invalid CSR matrix: {}", csr->message());
    }
    // With only two alternatives, anything that is not a CsrError is read as the configuration
    // error.
    return common::fill("invalid factorization config: {}",
                        std::get<FactorizationConfigError>(value).message());
  }
};

}  // namespace approx_chol
