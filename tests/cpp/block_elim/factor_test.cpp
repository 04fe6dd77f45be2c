/*
 * These tests check AnchoredDenseCholesky, whose factor_dense_minor factors a row-major
 * (n−1)×(n−1) minor, reading only its lower triangle, and whose solve_in_place solves on the first
 * n−1 entries of a vector. solve_in_place sets entry n−1, the anchor, to zero and leaves every
 * later entry alone. Factoring fails softly, with an empty optional, on a zero, negative or NaN
 * pivot. Sizes that do not match n throw common::FatalError instead.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "quorin/block_elim/factor.hpp"

namespace {

using quorin::block_elim::AnchoredDenseCholesky;

// S = A·Aᵀ + I for a fixed A: symmetric positive definite, 4 × 4.
std::vector<double> spd4() {
  // A is row-major. For example, s[0][0] = 2² + 1² + 1 = 6.
  const double a[16] = {2, 0, 1, 0, 1, 3, 0, 1, 0, 1, 2, 1, 1, 0, 1, 4};
  std::vector<double> s(16, 0.0);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double v = i == j ? 1.0 : 0.0;
      for (int k = 0; k < 4; ++k) v += a[i * 4 + k] * a[j * 4 + k];
      s[i * 4 + j] = v;
    }
  return s;
}

TEST(AnchoredDenseCholesky, FactorReproducesTheMinorAndReadsOnlyTheLowerTriangle) {
  const std::vector<double> s = spd4();
  std::vector<double> scrambled = s;
  // Every upper entry is overwritten with a large value, e.g. entry (1,3) becomes 4e6. The factor
  // must still reproduce the unscrambled s.
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) scrambled[i * 4 + j] = 1e6 * (i + j);  // never read

  // n = 5 means a 4×4 minor plus the anchor, so l holds 4² = 16 values.
  const auto f = AnchoredDenseCholesky::factor_dense_minor(scrambled, 5);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->n, 5u);
  ASSERT_EQ(f->l.size(), 16u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_GT(f->l[i * 4 + i], 0.0);
    // l must be lower triangular, with upper entries exactly 0, and must have a positive diagonal.
    for (int j = i + 1; j < 4; ++j) EXPECT_EQ(f->l[i * 4 + j], 0.0) << i << "," << j;
    for (int j = 0; j < 4; ++j) {
      double v = 0.0;
      // Checks that l·lᵀ matches s to within 1e-12 times the diagonal entry of the row.
      for (int k = 0; k < 4; ++k) v += f->l[i * 4 + k] * f->l[j * 4 + k];
      EXPECT_NEAR(v, s[i * 4 + j], 1e-12 * s[i * 4 + i]) << i << "," << j;
    }
  }
}

TEST(AnchoredDenseCholesky, RefusesMatricesThatAreNotPositiveDefinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<double>> refused = {
      {0.0},                   // zero pivot
      {-1.0},                  // negative pivot
      {1.0, 2.0, 2.0, 1.0},    // indefinite
      {1.0, 1.0, 1.0, 1.0},    // singular: second pivot exactly 0
      {nan, 0.0, 0.0, 1.0},    // NaN pivot
  };
  for (const auto& s : refused) {
    // m is the minor's side: 1 for the one-value cases and 2 for the four-value ones, with n = m +
    // 1. For {1, 2, 2, 1} the second pivot is 1 − 2² = −3; for {1, 1, 1, 1} it is 1 − 1 = 0.
    const std::size_t m = s.size() == 1 ? 1 : 2;
    EXPECT_FALSE(AnchoredDenseCholesky::factor_dense_minor(s, m + 1).has_value()) << s[0];
  }
}

TEST(AnchoredDenseCholesky, SolveSubstitutesOnTheMinorAndZeroesTheAnchor) {
  const std::vector<double> s = spd4();
  const auto f = AnchoredDenseCholesky::factor_dense_minor(s, 5);
  ASSERT_TRUE(f.has_value());
  const std::vector<double> x_true = {1.5, -2.0, 0.25, 3.0};
  // Entries 0 to 3 form the minor's right-hand side, entry 4 is the anchor and entry 5 lies past
  // n.
  std::vector<double> v(6, 0.0);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) v[i] += s[i * 4 + j] * x_true[j];
  v[4] = 99.0;  // anchor
  v[5] = 7.0;   // beyond n: untouched
  f->solve_in_place(v);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(v[i], x_true[i], 1e-12);
  EXPECT_EQ(v[4], 0.0);
  EXPECT_EQ(v[5], 7.0);
}

TEST(AnchoredDenseCholesky, DegenerateDimensions) {
  // n = 1: no minor, the only value is the anchor.
  const auto one = AnchoredDenseCholesky::factor_dense_minor({}, 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->l.empty());
  std::vector<double> v = {4.0, 5.0};
  one->solve_in_place(v);
  EXPECT_EQ(v[0], 0.0);
  EXPECT_EQ(v[1], 5.0);

  // n = 0: nothing is touched.
  const AnchoredDenseCholesky none{{}, 0};
  std::vector<double> w = {4.0};
  none.solve_in_place(w);
  EXPECT_EQ(w[0], 4.0);

  // n = 2: a 1 × 1 minor.
  const auto two = AnchoredDenseCholesky::factor_dense_minor({0.5}, 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->l, std::vector<double>{std::sqrt(0.5)});
  std::vector<double> u = {1.0, -3.0};
  two->solve_in_place(u);
  EXPECT_DOUBLE_EQ(u[0], 2.0);
  EXPECT_EQ(u[1], 0.0);
}

TEST(AnchoredDenseCholesky, MisshapenInputIsFatal) {
  // n = 2 needs a 1×1 minor of one value, not two. n = 0 has no anchor at all. Solving also throws
  // when the vector is shorter than n.
  EXPECT_THROW(AnchoredDenseCholesky::factor_dense_minor({1.0, 2.0}, 2), common::FatalError);
  EXPECT_THROW(AnchoredDenseCholesky::factor_dense_minor({}, 0), common::FatalError);
  const AnchoredDenseCholesky f{{1.0}, 2};
  std::vector<double> short_window = {1.0};
  EXPECT_THROW(f.solve_in_place(short_window), common::FatalError);
}

}  // namespace
