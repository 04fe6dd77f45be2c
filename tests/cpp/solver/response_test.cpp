// The response's sums of squares taken in the pass that ranges y: wherever
// that pass gives them, the same bits as the pass over b; where scaling
// would round differently, it leaves them to that pass.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "quorin/solver/response.hpp"

namespace {

using quorin::solver::Response;
using quorin::solver::rhs_sums;

struct Case {
  const char* name;
  double scale;      // y's scale
  double tiny;       // one entry of y set to scale·tiny (0: none)
  double light;      // √w of a few rows (0: unweighted; 1: all rows weigh alike)
  bool zero_weight;  // some rows of weight 0 holding a y
  bool joint;        // the ranging pass is expected to give the sums
};

TEST(ResponseSums, RangingPassGivesTheSameBitsOrLeavesThem) {
  const Case cases[] = {
      {"plain", 1.0, 0.0, 0.0, false, true},
      {"large", 0x1p+500, 0.0, 0.0, false, true},
      {"small", 0x1p-400, 0.0, 0.0, false, true},
      {"weighted", 3.0, 0.0, 1.0, false, true},
      {"weight zero rows", 3.0, 0.0, 1.0, true, true},
      {"light rows", 1e10, 0.0, 1e-12, false, true},
      {"entry far below", 1.0, 1e-200, 0.0, false, false},
      {"entry far below after scaling", 0x1p+300, 0x1p-600, 0.0, false, false},
      {"subnormal entry", 1.0, 1e-310, 0.0, false, false},
      {"squares overflow", 1e200, 0.0, 0.0, false, false},
      {"light rows far below", 1.0, 0.0, 1e-300, false, false},
  };
  const std::size_t n = 3 * 4096 + 1234;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> unit(0.5, 1.9);
    std::vector<double> y(n), sw(n);
    for (std::size_t i = 0; i < n; ++i) {
      y[i] = c.scale * normal(rng);
      sw[i] = unit(rng);
    }
    y[17] = 0.0;
    if (c.tiny != 0.0) y[5000] = c.scale * c.tiny;
    if (c.light != 1.0)
      for (std::size_t i = 100; i < 110; ++i) sw[i] = c.light;
    if (c.zero_weight)
      for (std::size_t i = 200; i < 220; ++i) sw[i] = 0.0;
    std::optional<std::span<const double>> weights;
    if (c.light != 0.0) weights = std::span<const double>(sw);
    const Response response(y, weights);
    EXPECT_EQ(response.sums().has_value(), c.joint);
    if (!response.sums()) continue;
    const auto direct = rhs_sums(n, response);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(response.sums()->serial),
              std::bit_cast<std::uint64_t>(direct.serial));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(response.sums()->chunked),
              std::bit_cast<std::uint64_t>(direct.chunked));
  }
}

}  // namespace
