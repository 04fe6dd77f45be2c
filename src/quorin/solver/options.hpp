// The LSMR settings of a solve.
#pragma once

#include <cstddef>
#include <optional>

namespace quorin::solver {

struct LsmrOptions {
  std::optional<std::size_t> local_size;  // reorthogonalization window; absent or 0: none
  double tol = 1e-8;                      // tolerance of both convergence tests
  std::size_t maxiter = 1000;             // iteration limit
};

}  // namespace quorin::solver
