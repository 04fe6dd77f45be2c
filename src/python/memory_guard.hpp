// Core work run without the interpreter lock, where running out of memory is
// put down to the code range of the categories when codes that no
// observation carries own coefficients: the MemoryError then says which
// factor and how to recode it (python/memory_error.hpp).
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <utility>
#include <variant>

#include "python/array.hpp"
#include "python/gil.hpp"
#include "quorin/domain.hpp"
#include "quorin/memory_needs.hpp"
#include "quorin/observation.hpp"
#include "quorin/solver.hpp"

namespace py {

namespace detail {

// The code range of a design with more levels in some factor than there are
// observations; absent otherwise, when the range need not be the cause.
template <quorin::ObservationStore S>
std::optional<quorin::memory::CodeRange> unused_codes(const quorin::Design<S>& design,
                                                      quorin::memory::Preconditioning p) {
  const quorin::memory::CodeRange range = quorin::memory::code_range(design, p);
  if (range.n_levels > range.n_obs) return range;
  return std::nullopt;
}

// f() without the lock; a std::bad_alloc out of it becomes a MemoryShortfall
// of describe() when that gives a range. A shortfall of either kind, and
// any other exception, passes on as it is.
template <class Describe, class F>
decltype(auto) without_gil_describing(Describe&& describe, F&& f) {
  AllowThreads released;
  try {
    return std::forward<F>(f)();
  } catch (const quorin::memory::MemoryShortfall&) {
    throw;
  } catch (const quorin::memory::BatchShortfall&) {
    throw;
  } catch (const std::bad_alloc&) {
    if (const auto range = describe()) throw quorin::memory::MemoryShortfall(*range);
    throw;
  }
}

// The configuration a solver made with `input` builds from, or one of the
// kind of the pre-built preconditioner it is given.
inline quorin::PreconditionerParams params_of(const quorin::PreconditionerInput& input) {
  using quorin::PreconditionerParams;
  if (const auto* built = std::get_if<quorin::Preconditioner>(&input)) {
    return built->get_if<quorin::DiagonalPreconditioner>() != nullptr
               ? PreconditionerParams::diagonal()
               : PreconditionerParams::additive();
  }
  if (const auto* params = std::get_if<PreconditionerParams>(&input)) return *params;
  return PreconditionerParams::additive();
}

}  // namespace detail

/// Runs f without the lock, for a solver made over `categories` with
/// `input` (read before f runs, which may move it). When f runs out of
/// memory, the categories are read again for the message.
template <class F>
decltype(auto) without_gil_for_codes(const Array2<std::uint32_t>& categories,
                                     const quorin::PreconditionerInput& input, F&& f) {
  const quorin::PreconditionerParams params = detail::params_of(input);
  return detail::without_gil_describing(
      [&]() -> std::optional<quorin::memory::CodeRange> {
        const auto design = quorin::into_design(quorin::ArrayStore(
            categories.data, categories.rows, categories.cols, categories.row_stride,
            categories.col_stride));
        if (!design) return std::nullopt;
        return detail::unused_codes(
            *design, quorin::operators::schwarz::preconditioning(params, design->n_factors()));
      },
      std::forward<F>(f));
}

/// Runs f, a solve of `solver`, without the lock.
template <quorin::ObservationStore S, class F>
decltype(auto) without_gil_for_codes(const quorin::Solver<S>& solver, F&& f) {
  return detail::without_gil_describing(
      [&] { return detail::unused_codes(solver.design(), solver.preconditioning()); },
      std::forward<F>(f));
}

}  // namespace py
