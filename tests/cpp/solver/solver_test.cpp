/*
 * Builds a one-factor design over four observations with codes alternating 0, 1 and checks that
 * one default solve converges and demeans the first value to −1.
 */
#include <gtest/gtest.h>

#include "quorin/solver.hpp"

TEST(Solver, Smoke) {
  std::vector<std::uint32_t> codes{0, 1, 0, 1};
  auto solver = quorin::Solver<quorin::ArrayStore>::create(
      quorin::ArrayStore(codes.data(), 4, 1, 1, 4), std::nullopt);
  ASSERT_TRUE(solver);
  std::vector<double> y{1, 2, 3, 4};
  auto r = solver->solve(y, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->converged);
  EXPECT_NEAR(r->demeaned[0], -1.0, 1e-12);
}
