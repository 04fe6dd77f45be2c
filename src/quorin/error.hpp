// Errors of the fixed-effects core: BuildError for every construction step,
// QuorinError for whatever reaches the Python layer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/number_format.hpp"
#include "schwarz_precond/error.hpp"

namespace quorin::error {

class BuildError {
 public:
  /// 0: "no observations provided"
  struct NoObservations {};
  /// 1: "factor {factor} has {actual} observations, expected {expected}"
  struct FactorLength {
    std::size_t factor;
    std::size_t expected;
    std::size_t actual;
  };
  /// 2: "weights has length {actual}, expected {expected}"
  struct WeightsLength {
    std::size_t expected;
    std::size_t actual;
  };
  /// 3: "weight at index {index} must be finite and non-negative, got {value}"
  struct WeightValue {
    std::size_t index;
    double value;
  };
  /// 4: "zero diagonal in {block} block at index {index}"
  struct ZeroDiagonal {
    std::size_t index;
    std::string_view block;  // static text
  };
  /// 5: "local solver build failed: {message}"
  struct LocalSolverBuild {
    std::string message;
  };
  /// 6: "preconditioner build failed: {source}"
  struct PreconditionerBuild {
    schwarz_precond::error::BuildError source;
  };
  /// 7: "prebuilt preconditioner shape ({rows}x{cols}) does not match design DOF count {n_dofs}"
  struct PrebuiltShape {
    std::size_t n_dofs;
    std::size_t rows;
    std::size_t cols;
  };
  /// 8: "prebuilt preconditioner does not cover level {level} of factor {factor}, which has
  /// positive weight in this solve; build the preconditioner from these categories and weights"
  struct PrebuiltCoverage {
    std::size_t factor;
    std::size_t level;
  };
  /// 9: "prebuilt diagonal preconditioner has inverse diagonal {value} at level {level} of
  /// factor {factor}, which has positive weight in this solve; build the preconditioner from
  /// these categories and weights"
  struct PrebuiltDiagonal {
    std::size_t factor;
    std::size_t level;
    double value;
  };
  /// 10: "prebuilt preconditioner holds level {level_a} of factor {factor_a} and level
  /// {level_b} of factor {factor_b} in different subdomains, but observation {observation}
  /// joins them with positive weight in this solve; build the preconditioner from these
  /// categories and weights"
  struct PrebuiltSplit {
    std::size_t observation;
    std::size_t factor_a;
    std::size_t level_a;
    std::size_t factor_b;
    std::size_t level_b;
  };
  using Kind = std::variant<NoObservations, FactorLength, WeightsLength, WeightValue, ZeroDiagonal,
                            LocalSolverBuild, PreconditionerBuild, PrebuiltShape,
                            PrebuiltCoverage, PrebuiltDiagonal, PrebuiltSplit>;

  template <class V>
    requires std::is_constructible_v<Kind, V&&>
  BuildError(V&& v) : kind_(std::forward<V>(v)) {}

  const Kind& kind() const noexcept { return kind_; }
  std::size_t variant_number() const noexcept { return kind_.index(); }
  template <class V>
  const V* get_if() const noexcept { return std::get_if<V>(&kind_); }

  std::string to_string() const {
    using common::fill;
    using common::format_number;
    struct Visit {
      std::string operator()(const NoObservations&) const { return "no observations provided"; }
      std::string operator()(const FactorLength& e) const {
        return fill("factor {} has {} observations, expected {}", format_number(e.factor),
                    format_number(e.actual), format_number(e.expected));
      }
      std::string operator()(const WeightsLength& e) const {
        return fill("weights has length {}, expected {}", format_number(e.actual),
                    format_number(e.expected));
      }
      std::string operator()(const WeightValue& e) const {
        return fill("weight at index {} must be finite and non-negative, got {}",
                    format_number(e.index), format_number(e.value));
      }
      std::string operator()(const ZeroDiagonal& e) const {
        return fill("zero diagonal in {} block at index {}", e.block, format_number(e.index));
      }
      std::string operator()(const LocalSolverBuild& e) const {
        return "local solver build failed: " + e.message;
      }
      std::string operator()(const PreconditionerBuild& e) const {
        return "preconditioner build failed: " + e.source.to_string();
      }
      std::string operator()(const PrebuiltShape& e) const {
        return fill("prebuilt preconditioner shape ({}x{}) does not match design DOF count {}",
                    format_number(e.rows), format_number(e.cols), format_number(e.n_dofs));
      }
      std::string operator()(const PrebuiltCoverage& e) const {
        return fill(
            "prebuilt preconditioner does not cover level {} of factor {}, which has positive "
            "weight in this solve; build the preconditioner from these categories and weights",
            format_number(e.level), format_number(e.factor));
      }
      std::string operator()(const PrebuiltDiagonal& e) const {
        return fill(
            "prebuilt diagonal preconditioner has inverse diagonal {} at level {} of factor {}, "
            "which has positive weight in this solve; build the preconditioner from these "
            "categories and weights",
            format_number(e.value), format_number(e.level), format_number(e.factor));
      }
      std::string operator()(const PrebuiltSplit& e) const {
        return fill(
            "prebuilt preconditioner holds level {} of factor {} and level {} of factor {} in "
            "different subdomains, but observation {} joins them with positive weight in this "
            "solve; build the preconditioner from these categories and weights",
            format_number(e.level_a), format_number(e.factor_a), format_number(e.level_b),
            format_number(e.factor_b), format_number(e.observation));
      }
    };
    return std::visit(Visit{}, kind_);
  }

 private:
  Kind kind_;
};

/// The core's top-level error: a build or a solve error, shown as its own text.
class QuorinError {
 public:
  QuorinError(BuildError e) : kind_(std::move(e)) {}
  QuorinError(schwarz_precond::SolveError e) : kind_(std::move(e)) {}

  bool is_build() const noexcept { return kind_.index() == 0; }
  const BuildError* build() const noexcept { return std::get_if<BuildError>(&kind_); }
  const schwarz_precond::SolveError* solve() const noexcept {
    return std::get_if<schwarz_precond::SolveError>(&kind_);
  }
  std::string to_string() const {
    return std::visit([](const auto& e) { return e.to_string(); }, kind_);
  }

 private:
  std::variant<BuildError, schwarz_precond::SolveError> kind_;
};

}  // namespace quorin::error

namespace quorin {
using error::BuildError;
using error::QuorinError;
}  // namespace quorin
