/*
 * Tests the LSMR vector kernels dot, xpby, axpby and scale_in_place against plain serial loops.
 * Integer-valued inputs make every product and partial sum exact, so a chunked reduction must
 * equal the serial one whatever the order. Random inputs check the elementwise kernels bit for
 * bit. Further cases fix the sign of an empty dot product, the use of the shorter length when
 * vectors differ, and the 4096-entry chunking of a parallel dot.
 */
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "schwarz_precond/lsmr.hpp"

namespace {

namespace lsmr = schwarz_precond::lsmr;

// Values run from -shift to mod - 1 - shift. For the sizes tested, all sums stay far below 2^53,
// so double arithmetic on them is exact.
std::vector<double> integers(std::size_t n, int mod, int shift) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(static_cast<int>(i % mod) - shift);
  return v;
}

std::vector<double> randoms(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = dist(rng);
  return v;
}

void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i])) << "entry " << i;
  }
}

// 9999 entries run serially, 10000 in chunks; both must match the plain loop.
class KernelSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(KernelSizes, ReductionsMatchSerialLoopOnIntegers) {
  const std::size_t n = GetParam();
  const auto x = integers(n, 7, 3);
  const auto y0 = integers(n, 5, 2);

  // Starting the reference at -0.0 matches the sign that dot is expected to start from.
  double ref_dot = -0.0;
  for (std::size_t i = 0; i < n; ++i) ref_dot = ref_dot + x[i] * y0[i];
  EXPECT_EQ(lsmr::dot(x, y0), ref_dot);

  // xpby: y <- -3*y + x, returns the squared norm of the new y.
  std::vector<double> y = y0, ref = y0;
  double ref_sq = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    ref[i] = -3.0 * ref[i] + x[i];
    ref_sq = ref_sq + ref[i] * ref[i];
  }
  // The kernel computes y = x + b*y in place and returns the sum of squares of the new y.
  EXPECT_EQ(lsmr::xpby(y, -3.0, x), ref_sq);
  expect_same_bits(y, ref);
}

TEST_P(KernelSizes, ElementwiseKernelsMatchSerialLoopBitForBit) {
  const std::size_t n = GetParam();
  const auto x = randoms(n, 1);
  const auto y0 = randoms(n, 2);
  const double a = 0.3, b = -1.7;

  std::vector<double> y = y0, ref = y0;
  // axpby computes y = a*x + b*y. Addition of two terms is commutative, so writing the reference
  // in the other order gives the same bits.
  for (std::size_t i = 0; i < n; ++i) ref[i] = b * ref[i] + a * x[i];
  lsmr::axpby(a, x, b, y);
  expect_same_bits(y, ref);

  std::vector<double> s = y0, sref = y0;
  for (double& v : sref) v = v * 1.3;
  lsmr::scale_in_place(s, 1.3);
  expect_same_bits(s, sref);
}

INSTANTIATE_TEST_SUITE_P(AroundThreshold, KernelSizes, ::testing::Values(9999, 10000, 20000));

TEST(Kernels, SerialDotStartsAtNegativeZero) {
  EXPECT_TRUE(std::signbit(lsmr::dot({}, {})));
  const std::vector<double> neg(3, -1.0), zero(3, 0.0);
  // Each product -1 * 0 is -0, and a sum of -0 terms stays -0. A start at +0 would give +0
  // instead.
  EXPECT_TRUE(std::signbit(lsmr::dot(neg, zero)));  // -0 + -0 + -0
}

TEST(Kernels, XpbyReturnsNormOfUpdatedVector) {
  std::vector<double> y{1.0, 2.0};
  const std::vector<double> x{3.0, -4.0};
  // The new y is (3 + 2*1, -4 + 2*2) = (5, 0), so the returned norm is 25.
  EXPECT_EQ(lsmr::xpby(y, 2.0, x), 25.0 + 0.0);  // new y = (5, 0)
  EXPECT_EQ(y, (std::vector<double>{5.0, 0.0}));
}

TEST(Kernels, DifferentLengthsUseCommonPrefix) {
  const std::vector<double> x{1.0, 2.0, 3.0};
  std::vector<double> y{1.0, 1.0};
  // Only the first two entries count: 1*1 + 2*1 = 3. x's third entry is ignored, and y keeps its
  // length of 2.
  EXPECT_EQ(lsmr::dot(x, y), 3.0);
  lsmr::axpby(1.0, x, 1.0, y);
  EXPECT_EQ(y, (std::vector<double>{2.0, 3.0}));
}

TEST(Kernels, ParallelDotSumsChunksOf4096) {
  // Chunk sums that do not add associatively: the result must be one of the
  // two ways of joining the chunks [0,4096), [4096,8192), [8192,10000).
  std::vector<double> x(10000, 0.0), ones(10000, 1.0);
  // With chunk sums 1, 1e16 and -1e16, joining left gives 0, because 1e16 + 1 rounds back to 1e16.
  // Joining right gives 1.
  x[0] = 1.0;
  x[4096] = 1e16;
  x[8192] = -1e16;
  const double c0 = 1.0, c1 = 1e16, c2 = -1e16;
  const double left = (c0 + c1) + c2, right = c0 + (c1 + c2);
  ASSERT_NE(left, right);
  const double got = lsmr::dot(x, ones);
  EXPECT_TRUE(got == left || got == right) << got;
}

}  // namespace
