// Errors of the iterative framework: SolveError for every product, application
// and solve; LocalSolveError for a failed subdomain solve; BuildError for
// inconsistent subdomain records.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/number_format.hpp"

namespace schwarz_precond::error {

/// A failed local solve: "{context}: {message}".
struct LocalSolveError {
  // Detail text of the failure; to_string puts the context before it.
  std::string message;
  // Held as a view, not a copy, so the text it points to must outlive the error.
  std::string_view context;  // static text

  // For example, context "factor" with message "zero pivot" gives "factor: zero pivot".
  std::string to_string() const { return std::string(context) + ": " + message; }
};

// Holds exactly one of three kinds in a variant. Callers build it through the static factories or
// the implicit constructors, and read it back through get_if or to_string.
class SolveError {
 public:
  struct LocalSolveFailed {
    LocalSolveError source;
    // The subdomain's position, shown in to_string ahead of the local error's own text.
    std::size_t subdomain;
  };
  struct SynchronizationFailure {
    std::string_view context;
  };
  struct InvalidInput {
    std::string message;
    std::string_view context;
  };
  using Kind = std::variant<LocalSolveFailed, SynchronizationFailure, InvalidInput>;

  // Not explicit, so a kind struct converts to SolveError wherever one is expected; the factories
  // below return the bare struct this way.
  SolveError(LocalSolveFailed v) : kind_(std::move(v)) {}
  SolveError(SynchronizationFailure v) : kind_(v) {}
  SolveError(InvalidInput v) : kind_(std::move(v)) {}

  static SolveError local_solve_failed(LocalSolveError source, std::size_t subdomain) {
    return LocalSolveFailed{std::move(source), subdomain};
  }
  static SolveError synchronization_failure(std::string_view context) {
    return SynchronizationFailure{context};
  }
  // Takes context first and message second, but stores them in the struct's field order: message,
  // then context.
  static SolveError invalid_input(std::string_view context, std::string message) {
    return InvalidInput{std::move(message), context};
  }

  const Kind& kind() const noexcept { return kind_; }
  template <class V>
  const V* get_if() const noexcept { return std::get_if<V>(&kind_); }

  // Renders each kind as one line. A local failure nests LocalSolveError::to_string, so its text
  // reads "subdomain N local solve failed: context: message".
  std::string to_string() const {
    struct Visit {
      std::string operator()(const LocalSolveFailed& e) const {
        return common::fill("subdomain {} local solve failed: {}",
                            common::format_number(e.subdomain), e.source.to_string());
      }
      std::string operator()(const SynchronizationFailure& e) const {
        return common::fill("synchronization failure at {}", e.context);
      }
      std::string operator()(const InvalidInput& e) const {
        return common::fill("invalid solver input at {}: {}", e.context, e.message);
      }
    };
    // std::visit calls the overload for the alternative held; a kind added to Kind without an
    // overload in Visit does not compile.
    return std::visit(Visit{}, kind_);
  }

 private:
  Kind kind_;
};

/// Inconsistent subdomain records.
class BuildError {
 public:
  struct PartitionWeightLengthMismatch {
    std::size_t index_count;
    std::size_t weight_count;
  };
  // Produced by SubdomainEntry::create when the core's index count differs from the solver's
  // n_local.
  struct LocalDofCountMismatch {
    std::size_t index_count;
    std::size_t solver_n_local;
  };
  // Produced by SubdomainEntry::create when scratch_size is below n_local; required_min then
  // carries n_local.
  struct ScratchSizeTooSmall {
    std::size_t scratch_size;
    std::size_t required_min;
  };
  using Kind = std::variant<PartitionWeightLengthMismatch, LocalDofCountMismatch,
                            ScratchSizeTooSmall>;

  // Implicit, like SolveError's; SubdomainCore and SubdomainEntry return these structs wrapped
  // directly in std::unexpected.
  BuildError(PartitionWeightLengthMismatch v) : kind_(v) {}
  BuildError(LocalDofCountMismatch v) : kind_(v) {}
  BuildError(ScratchSizeTooSmall v) : kind_(v) {}

  const Kind& kind() const noexcept { return kind_; }
  template <class V>
  const V* get_if() const noexcept { return std::get_if<V>(&kind_); }

  std::string to_string() const {
    using common::fill;
    using common::format_number;
    struct Visit {
      // The message names weight_count first, although the struct stores index_count first.
      std::string operator()(const PartitionWeightLengthMismatch& e) const {
        return fill("partition weight count ({}) does not match index count ({})",
                    format_number(e.weight_count), format_number(e.index_count));
      }
      std::string operator()(const LocalDofCountMismatch& e) const {
        return fill("index count ({}) does not match solver n_local ({})",
                    format_number(e.index_count), format_number(e.solver_n_local));
      }
      std::string operator()(const ScratchSizeTooSmall& e) const {
        return fill("scratch size ({}) is smaller than required minimum ({})",
                    format_number(e.scratch_size), format_number(e.required_min));
      }
    };
    return std::visit(Visit{}, kind_);
  }

  /// Diagnostic form, used only inside fatal-error texts:
  /// "Variant { field: value, ... }".
  std::string debug_string() const {
    using common::format_number;
    struct Visit {
      // Here fields appear in declaration order, unlike to_string, so the two forms of one error
      // list the numbers differently.
      std::string operator()(const PartitionWeightLengthMismatch& e) const {
        return "PartitionWeightLengthMismatch { index_count: " + format_number(e.index_count) +
               ", weight_count: " + format_number(e.weight_count) + " }";
      }
      std::string operator()(const LocalDofCountMismatch& e) const {
        return "LocalDofCountMismatch { index_count: " + format_number(e.index_count) +
               ", solver_n_local: " + format_number(e.solver_n_local) + " }";
      }
      std::string operator()(const ScratchSizeTooSmall& e) const {
        return "ScratchSizeTooSmall { scratch_size: " + format_number(e.scratch_size) +
               ", required_min: " + format_number(e.required_min) + " }";
      }
    };
    return std::visit(Visit{}, kind_);
  }

 private:
  Kind kind_;
};

}  // namespace schwarz_precond::error

namespace schwarz_precond {
using error::LocalSolveError;
using error::SolveError;
}  // namespace schwarz_precond
