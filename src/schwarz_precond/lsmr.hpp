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

/// The error of a tolerance that is negative, infinite or not a number.
inline SolveError tolerance_error(double tol) {
  return SolveError::invalid_input(
      "lsmr", common::fill("tolerance must be finite and nonnegative, got {}",
                           common::format_number(tol)));
}

/// The error of a right-hand side whose entry i, value v, is not finite.
inline SolveError nonfinite_rhs_error(std::size_t i, double v) {
  return SolveError::invalid_input(
      "lsmr", common::fill("rhs entry {} must be finite, got {}", common::format_number(i),
                           common::format_number(v)));
}

/// Checks, in order, the length of b against the row count m, the tolerance
/// (finite and >= 0; -0.0 passes) and every entry of b (finite).
inline std::expected<void, SolveError> validate_lsmr_inputs(std::size_t m,
                                                            std::span<const double> b,
                                                            double tol) {
  if (b.size() != m) {
    return std::unexpected(SolveError::invalid_input(
        "lsmr", common::fill("rhs length {} does not match operator row count {}",
                             common::format_number(b.size()), common::format_number(m))));
  }
  if (!(std::isfinite(tol) && tol >= 0.0)) return std::unexpected(tolerance_error(tol));
  for (std::size_t i = 0; i < b.size(); ++i)
    if (!std::isfinite(b[i])) return std::unexpected(nonfinite_rhs_error(i, b[i]));
  return {};
}

}  // namespace schwarz_precond::lsmr
