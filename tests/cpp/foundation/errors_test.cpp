/*
 * Tests error text and number formatting. format_number prints doubles in their shortest
 * round-trip form without an exponent, spells NaN and the infinities, and prints integers in full.
 * The solver framework's solve and build errors each render a fixed sentence. Each quorin
 * BuildError variant reports a variant number from 0 through 10 and a message built from its
 * fields. QuorinError shows the text of whatever it wraps unchanged, whether a quorin build error
 * or a solver error.
 */
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "common/number_format.hpp"
#include "quorin/error.hpp"
#include "schwarz_precond/error.hpp"

namespace {

using common::format_number;

TEST(NumberFormat, DoublesAreShortestRoundTripWithoutExponent) {
  struct Case {
    double value;
    const char* text;
  };
  // 1e-310 is a subnormal. Written out in full, it has 309 zeros after the point before the 1.
  const std::string tiny = "0." + std::string(309, '0') + "1";  // 1e-310
  const std::string huge = "1" + std::string(300, '0');         // 1e300
  // Negative zero keeps its sign, so it prints as "-0". A NaN with its sign bit set still prints
  // as plain "NaN".
  const Case cases[] = {
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {-1.0, "-1"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::nan(""), "NaN"},
      {-std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {1e-310, tiny.c_str()},
      {1e300, huge.c_str()},
  };
  // The read-back list includes the smallest subnormal, 5e-324, and the largest finite double. At
  // both ends, the long fixed form must survive strtod exactly.
  for (const auto& c : cases) EXPECT_EQ(format_number(c.value), c.text) << c.text;
  // The fixed form must read back to the same bits.
  for (double v : {0.1, 1e-310, 1e300, 123456.789, 5e-324, 1.7976931348623157e308})
    EXPECT_EQ(std::strtod(format_number(v).c_str(), nullptr), v);
}

TEST(NumberFormat, Integers) {
  EXPECT_EQ(format_number(std::size_t{0}), "0");
  // The largest 64-bit unsigned value is printed in full, with no exponent or grouping.
  EXPECT_EQ(format_number(std::size_t{18446744073709551615u}), "18446744073709551615");
}

TEST(ErrorText, FrameworkErrors) {
  using schwarz_precond::error::BuildError;
  using schwarz_precond::error::LocalSolveError;
  using schwarz_precond::error::SolveError;
  struct Case {
    std::string got;
    std::string want;
  };
  // The message puts the subdomain index first, then the LocalSolveError's second field, then its
  // first field.
  const Case cases[] = {
      {SolveError::local_solve_failed(
           LocalSolveError{"boom", "quorin.local.block_elim.reduced_approx"}, 7)
           .to_string(),
       "subdomain 7 local solve failed: quorin.local.block_elim.reduced_approx: boom"},
      {SolveError::synchronization_failure("additive.buf_pool.lock.pop").to_string(),
       "synchronization failure at additive.buf_pool.lock.pop"},
      {SolveError::invalid_input("SchwarzPreconditioner::apply", "r.len() (5) != n_dofs (6)")
           .to_string(),
       "invalid solver input at SchwarzPreconditioner::apply: r.len() (5) != n_dofs (6)"},
      // Weight count first although it is the second field.
      {BuildError(BuildError::PartitionWeightLengthMismatch{.index_count = 3, .weight_count = 2})
           .to_string(),
       "partition weight count (2) does not match index count (3)"},
      {BuildError(BuildError::LocalDofCountMismatch{.index_count = 4, .solver_n_local = 9})
           .to_string(),
       "index count (4) does not match solver n_local (9)"},
      {BuildError(BuildError::ScratchSizeTooSmall{.scratch_size = 1, .required_min = 5})
           .to_string(),
       "scratch size (1) is smaller than required minimum (5)"},
      {BuildError(BuildError::PartitionWeightLengthMismatch{.index_count = 3, .weight_count = 2})
           .debug_string(),
       "PartitionWeightLengthMismatch { index_count: 3, weight_count: 2 }"},
  };
  // The last two cases build the same PartitionWeightLengthMismatch. to_string names the weight
  // count first, while debug_string lists the named fields in declaration order.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ErrorText, CoreBuildErrors) {
  using quorin::error::BuildError;
  using quorin::error::QuorinError;
  namespace sp = schwarz_precond::error;
  struct Case {
    BuildError error;
    std::size_t number;
    std::string want;
  };
  // Each case pairs a variant with the number variant_number must report. WeightValue formats its
  // value like format_number does: -1.0 becomes "-1", and NaN and infinity become "NaN" and "inf".
  const Case cases[] = {
      {BuildError::NoObservations{}, 0, "no observations provided"},
      {BuildError::FactorLength{.factor = 1, .expected = 3, .actual = 2}, 1,
       "factor 1 has 2 observations, expected 3"},
      {BuildError::WeightsLength{.expected = 4, .actual = 3}, 2,
       "weights has length 3, expected 4"},
      {BuildError::WeightValue{.index = 1, .value = -1.0}, 3,
       "weight at index 1 must be finite and non-negative, got -1"},
      {BuildError::WeightValue{.index = 0, .value = std::nan("")}, 3,
       "weight at index 0 must be finite and non-negative, got NaN"},
      {BuildError::WeightValue{.index = 2, .value = std::numeric_limits<double>::infinity()}, 3,
       "weight at index 2 must be finite and non-negative, got inf"},
      {BuildError::ZeroDiagonal{.index = 4, .block = "q (elim)"}, 4,
       "zero diagonal in q (elim) block at index 4"},
      {BuildError::LocalSolverBuild{"invalid Schur complement CSR: x"}, 5,
       "local solver build failed: invalid Schur complement CSR: x"},
      {BuildError::PreconditionerBuild{
           sp::BuildError(sp::BuildError::LocalDofCountMismatch{3, 4})},
       6, "preconditioner build failed: index count (3) does not match solver n_local (4)"},
      {BuildError::PrebuiltShape{.n_dofs = 9, .rows = 7, .cols = 7}, 7,
       "prebuilt preconditioner shape (7x7) does not match design DOF count 9"},
      {BuildError::PrebuiltCoverage{.factor = 1, .level = 7}, 8,
       "prebuilt preconditioner does not cover level 7 of factor 1, which has positive weight "
       "in this solve; build the preconditioner from these categories and weights"},
      {BuildError::PrebuiltDiagonal{.factor = 0, .level = 3, .value = -0.5}, 9,
       "prebuilt diagonal preconditioner has inverse diagonal -0.5 at level 3 of factor 0, "
       "which has positive weight in this solve; build the preconditioner from these categories "
       "and weights"},
      {BuildError::PrebuiltSplit{
           .observation = 12, .factor_a = 0, .level_a = 1, .factor_b = 1, .level_b = 3},
       10,
       "prebuilt preconditioner holds level 1 of factor 0 and level 3 of factor 1 in different "
       "subdomains, but observation 12 joins them with positive weight in this solve; build the "
       "preconditioner from these categories and weights"},
  };
  // Each case is checked three ways: its number, its own text, and the text of a QuorinError
  // wrapping it.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.variant_number(), c.number);
    EXPECT_EQ(c.error.to_string(), c.want);
    // The top-level error shows exactly the text it holds.
    EXPECT_EQ(QuorinError(c.error).to_string(), c.want);
  }
  // A QuorinError made from a solver SolveError shows that error's own invalid-input sentence.
  const auto solve = schwarz_precond::SolveError::invalid_input("lsmr", "m");
  EXPECT_EQ(QuorinError(solve).to_string(), "invalid solver input at lsmr: m");
}

}  // namespace
