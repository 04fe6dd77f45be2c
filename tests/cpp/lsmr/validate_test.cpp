/*
 * Checks that validate_lsmr_inputs tests, in order, the rhs length against the row count, then
 * that the tolerance is finite and nonnegative, then the first non-finite rhs entry. A failure is
 * returned as SolveError::InvalidInput with context "lsmr" and the exact message.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schwarz_precond/lsmr.hpp"

namespace {

using schwarz_precond::SolveError;
using schwarz_precond::lsmr::validate_lsmr_inputs;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct Case {
  const char* name;
  std::size_t m;
  std::vector<double> b;
  double tol;
  std::string message;  // empty: passes
};

TEST(ValidateLsmrInputs, ChecksInOrderWithMessages) {
  // This is the smallest negative subnormal. It is below zero yet nonzero, so it is refused, and
  // the message prints it in full fixed notation, unlike −0.0, which passes.
  const double neg_subnormal = -std::numeric_limits<double>::denorm_min();
  const Case cases[] = {
      {"negative zero tol", 2, {1, 2}, -0.0, ""},
      {"zero tol, empty rhs", 0, {}, 0.0, ""},
      {"length first", 3, {1, 2}, -1.0, "rhs length 2 does not match operator row count 3"},
      {"nan tol", 1, {1}, nan, "tolerance must be finite and nonnegative, got NaN"},
      {"inf tol", 1, {1}, inf, "tolerance must be finite and nonnegative, got inf"},
      {"negative subnormal tol", 1, {1}, neg_subnormal,
       "tolerance must be finite and nonnegative, got -0." + std::string(323, '0') + "5"},
      {"first non-finite entry", 3, {1, inf, nan}, 1e-8, "rhs entry 1 must be finite, got inf"},
      {"nan entry", 2, {0, nan}, 1e-8, "rhs entry 1 must be finite, got NaN"},
      {"tol before entries", 1, {nan}, -2.5, "tolerance must be finite and nonnegative, got -2.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = validate_lsmr_inputs(c.m, c.b, c.tol);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    // The error case must also carry the InvalidInput alternative, not another SolveError kind.
    ASSERT_FALSE(r.has_value());
    const auto* inv = r.error().get_if<SolveError::InvalidInput>();
    ASSERT_NE(inv, nullptr);
    EXPECT_EQ(inv->context, "lsmr");
    EXPECT_EQ(inv->message, c.message);
  }
}

}  // namespace
