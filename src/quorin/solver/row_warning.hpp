// The warning about rows of light levels that a result calls for, and what
// it suggests.
#pragma once

#include <cstddef>

namespace quorin::solver {

/// What a warning's figure is: ten times the rows' estimate at the answer,
/// ten times its reach (the estimate through the preconditioner over the
/// smallest Ritz value: what the error can grow to along the slowest
/// direction the iteration found), the rounding floor of light links (what
/// no answer gets below, not a bound on the error), or nothing: on panels
/// crowded with light rows no figure measured at x covers their error, and
/// the warning says they were not verified.
enum class RowSource { Estimate, Reach, Floor, Unverified };

/// What a warning suggests: more iterations (the limit came first on an
/// answer of the default configuration not converged), the default
/// configuration where it applies more than the solve did, wherever that
/// stopped (the diagonal preconditioner or none converge slowly along chains
/// of levels, where the additive one solves every pair of factors; with one
/// factor the default takes the level means), or nothing (the rounding
/// floor of light links holds at any tolerance and in every configuration,
/// the default that stopped short of the limit has run its course, and on a
/// crowded panel no configuration is sure to reach further).
enum class RowRemedy { MoreIterations, Default, None };

struct RowWarning {
  RowSource source;
  double error;  // the figure stated, relative to max|y| (Unverified: infinity)
  double ratio;  // largest over smallest positive row weight
  RowRemedy remedy;
  double crowded = 0.0;  // Unverified: the share of rows of positive weight that are light
  bool converged = false;
  std::size_t columns = 1;           // columns solved (a batch's k)
  std::size_t columns_at_limit = 0;  // of them, stopped at the iteration limit
};

}  // namespace quorin::solver
