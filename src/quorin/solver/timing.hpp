// Reported times: the monotonic clock, in seconds as f64.
#pragma once

#include <chrono>

namespace quorin::solver {

using Clock = std::chrono::steady_clock;

/// Whole seconds plus nanoseconds / 1e9; a negative difference counts as 0.
inline double seconds_between(Clock::time_point t0, Clock::time_point t1) {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0);
  if (d.count() < 0) return 0.0;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = d - std::chrono::duration_cast<std::chrono::nanoseconds>(whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

inline double seconds_since(Clock::time_point t0) { return seconds_between(t0, Clock::now()); }

}  // namespace quorin::solver
