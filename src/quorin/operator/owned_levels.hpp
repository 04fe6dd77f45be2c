// Splitting a scatter's observations into jobs that own their levels.
//
// Where the observations come sorted, or grouped, by a factor's level (a
// panel stored person by person), consecutive runs of rows touch disjoint
// ranges of levels. A job that is the only one to touch its levels can add
// into the shared sums plainly, in observation order: the sums come out as
// the serial scatter's, and no compare-and-swap is needed. This header finds
// such a split when there is one; where there is none the caller adds by
// compare-and-swap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/pool.hpp"

namespace quorin::operators::owned_levels {

/// Row boundaries of jobs (bounds[j] to bounds[j + 1]) whose level sets
/// are pairwise disjoint: every level that occurs in a job's rows lies in
/// its own range [low, high] of levels, and the ranges do not meet.
struct Split {
  std::vector<std::size_t> bounds;
};

/// Jobs of about n_obs / jobs rows each, every inner boundary moved forward
/// past the rows that repeat the code just before it, when the ranges of
/// levels of those jobs do not meet; nothing otherwise, or with fewer than
/// two jobs. A cheap test of the jobs' first and last codes comes first, so
/// rows in no order cost one look at each boundary. Codes at or above
/// n_levels are left to the caller's own check: they only widen a range.
template <class CodeOf>
std::optional<Split> find_split(std::size_t n_obs, std::size_t jobs, CodeOf code_of) {
  if (jobs < 2 || n_obs < 2 * jobs) return std::nullopt;
  Split split;
  split.bounds.reserve(jobs + 1);
  split.bounds.push_back(0);
  for (std::size_t j = 1; j < jobs; ++j) {
    std::size_t b = std::max(split.bounds.back(), j * (n_obs / jobs));
    if (b == 0) b = 1;
    while (b < n_obs && code_of(b) == code_of(b - 1)) ++b;
    if (b >= n_obs) break;
    if (b > split.bounds.back()) split.bounds.push_back(b);
  }
  split.bounds.push_back(n_obs);
  const std::size_t n_jobs = split.bounds.size() - 1;
  if (n_jobs < 2) return std::nullopt;

  // Rows sorted by level make each job's range run from its first code to
  // its last, and the ranges increase: test that on the endpoints first.
  for (std::size_t j = 0; j < n_jobs; ++j) {
    const std::uint32_t first = code_of(split.bounds[j]);
    const std::uint32_t last = code_of(split.bounds[j + 1] - 1);
    if (last < first) return std::nullopt;
    if (j + 1 < n_jobs && !(last < code_of(split.bounds[j + 1]))) return std::nullopt;
  }

  struct Range {
    std::uint32_t low, high;
  };
  std::vector<Range> ranges(n_jobs);
  pool::for_each_index(n_jobs, [&](std::size_t j) {
    Range r{code_of(split.bounds[j]), code_of(split.bounds[j])};
    for (std::size_t i = split.bounds[j] + 1; i < split.bounds[j + 1]; ++i) {
      const std::uint32_t c = code_of(i);
      r.low = c < r.low ? c : r.low;
      r.high = c > r.high ? c : r.high;
    }
    ranges[j] = r;
  });
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.low < b.low; });
  for (std::size_t j = 0; j + 1 < n_jobs; ++j)
    if (!(ranges[j].high < ranges[j + 1].low)) return std::nullopt;
  return split;
}

}  // namespace quorin::operators::owned_levels
