// The subdomain-solver interface of the additive Schwarz preconditioner.
//
// solve_local(work, out, allow_inner_parallel):
//  - both slices are at least scratch_size() long (they may be longer);
//  - work[0, n_local) holds the local right-hand side on entry, the rest is
//    whatever an earlier solve left; the solver may overwrite all of work;
//  - on success out[0, n_local) holds the local solution, the rest is scratch;
//  - allow_inner_parallel permits loops on the pool, false keeps the whole
//    solve on the calling thread;
//  - the solve does not change the solver; several threads call it at once.
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <span>

#include "schwarz_precond/error.hpp"

namespace schwarz_precond::local_solve {

using LocalResult = std::expected<void, error::LocalSolveError>;

template <class T>
concept LocalSolver = requires(const T& s, std::span<double> work, std::span<double> out,
                               bool allow_inner_parallel) {
  { s.n_local() } -> std::convertible_to<std::size_t>;
  { s.scratch_size() } -> std::convertible_to<std::size_t>;
  { s.inner_work() } -> std::convertible_to<std::size_t>;
  { s.solve_local(work, out, allow_inner_parallel) } -> std::same_as<LocalResult>;
};

}  // namespace schwarz_precond::local_solve

namespace schwarz_precond {
using local_solve::LocalSolver;
}  // namespace schwarz_precond
