// The warning about rows of light levels that a result calls for, and what
// it suggests.
#pragma once

#include <cstddef>

namespace quorin::solver {

/// What a warning suggests: more iterations (the limit came first on an
/// answer of the additive preconditioner not converged), the additive
/// preconditioner (for the diagonal one or none, wherever they stopped:
/// they converge slowly along chains of levels, where the additive one
/// solves every pair of factors), or nothing (the rounding floor of light
/// links holds at any tolerance and in every configuration, and the
/// additive preconditioner that stopped short of the limit has run its
/// course).
enum class RowRemedy { MoreIterations, Additive, None };

struct RowWarning {
  double error;  // what the rows may be off by, relative to max|y|
  bool floor;    // error is the rounding floor of light links, not from an estimate
  double ratio;  // largest over smallest positive row weight
  RowRemedy remedy;
  bool converged = false;
  std::size_t columns = 1;           // columns solved (a batch's k)
  std::size_t columns_at_limit = 0;  // of them, stopped at the iteration limit
};

}  // namespace quorin::solver
