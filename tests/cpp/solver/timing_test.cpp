// Reported times: whole seconds plus nanoseconds / 1e9, a negative clock
// difference counting as 0.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "quorin/solver/timing.hpp"

namespace {

using quorin::solver::Clock;
using quorin::solver::seconds_between;

// EXPECT_EQ rather than EXPECT_NEAR: the result must equal 3.0 + 250000001.0 / 1e9 bit for bit, so
// a conversion that rounds differently fails here.
TEST(Timing, SecondsPlusNanoseconds) {
  const Clock::time_point t0{};
  const auto later = t0 + std::chrono::seconds(3) + std::chrono::nanoseconds(250000001);
  EXPECT_EQ(seconds_between(t0, later), 3.0 + 250000001.0 / 1e9);
  EXPECT_EQ(seconds_between(t0, t0), 0.0);
}

// Reversed arguments give a negative difference; the result must be +0.0, which signbit tells
// apart from −0.0.
TEST(Timing, NegativeDifferenceCountsAsZero) {
  const Clock::time_point t0{};
  const auto later = t0 + std::chrono::nanoseconds(5);
  const double d = seconds_between(later, t0);
  EXPECT_EQ(d, 0.0);
  EXPECT_FALSE(std::signbit(d));
}

}  // namespace
