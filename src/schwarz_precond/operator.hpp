// The linear-operator interface the iteration multiplies by (static dispatch).
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <span>

#include "schwarz_precond/error.hpp"

namespace schwarz_precond {

using OpResult = std::expected<void, SolveError>;

/// A linear operator with nrows() = m rows and ncols() = n columns:
/// apply(x[n], y[m]) overwrites y with A x; apply_adjoint(x[m], y[n])
/// overwrites y with Aᵀ x.
template <class T>
concept Operator = requires(const T& op, std::span<const double> x, std::span<double> y) {
  { op.nrows() } -> std::convertible_to<std::size_t>;
  { op.ncols() } -> std::convertible_to<std::size_t>;
  { op.apply(x, y) } -> std::same_as<OpResult>;
};

/// An operator whose adjoint product the iteration also uses.
template <class T>
concept AdjointOperator =
    Operator<T> && requires(const T& op, std::span<const double> x, std::span<double> y) {
      { op.apply_adjoint(x, y) } -> std::same_as<OpResult>;
    };

}  // namespace schwarz_precond
