// Building blocks of the LSMR iteration (plain and preconditioned): input
// checks here, work vectors and kernels in lsmr/bidiag.hpp, the scalar
// recurrence and solution update in lsmr/recurrence.hpp.
#pragma once

#include <cmath>
#include <cstddef>
#include <expected>
#include <span>

#include "common/number_format.hpp"
#include "schwarz_precond/error.hpp"
#include "schwarz_precond/lsmr/bidiag.hpp"
#include "schwarz_precond/lsmr/recurrence.hpp"

namespace schwarz_precond::lsmr {

/// Checks, in order, the length of b against the row count m, the tolerance
/// (finite and >= 0; -0.0 passes) and every entry of b (finite).
inline std::expected<void, SolveError> validate_lsmr_inputs(std::size_t m,
                                                            std::span<const double> b,
                                                            double tol) {
  using common::fill;
  using common::format_number;
  constexpr std::string_view context = "lsmr";
  if (b.size() != m) {
    return std::unexpected(SolveError::invalid_input(
        context, fill("rhs length {} does not match operator row count {}",
                      format_number(b.size()), format_number(m))));
  }
  if (!(std::isfinite(tol) && tol >= 0.0)) {
    return std::unexpected(SolveError::invalid_input(
        context, fill("tolerance must be finite and nonnegative, got {}", format_number(tol))));
  }
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (!std::isfinite(b[i])) {
      return std::unexpected(SolveError::invalid_input(
          context, fill("rhs entry {} must be finite, got {}", format_number(i),
                        format_number(b[i]))));
    }
  }
  return {};
}

}  // namespace schwarz_precond::lsmr
