/*
 * Tests lsmr::WindowRing, a fixed-capacity ring of recent vectors used to reorthogonalize new
 * ones, together with the window each buffer set builds. When the ring is full, push overwrites
 * the oldest slot. reorthogonalize subtracts projections one vector at a time, oldest first, as
 * project_in_order does. The two-store ring also keeps a scaled image per vector, so a pair (z, p)
 * can be updated together. The buffer tests check vector lengths and when a window exists and with
 * how many slots.
 */
#include <cmath>
#include <cstddef>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/fatal.hpp"
#include "schwarz_precond/lsmr.hpp"

namespace {

namespace lsmr = schwarz_precond::lsmr;
using Vec = std::vector<double>;

Vec random_vec(std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  Vec v(n);
  for (double& x : v) x = dist(rng);
  return v;
}

// v <- v - <v,q> q for each q in order (the projection the ring applies).
Vec project_in_order(Vec v, const std::vector<Vec>& qs) {
  for (const Vec& q : qs) {
    // −0.0 is the exact additive identity, so d is the plain left-to-right sum. This lets
    // EXPECT_EQ compare results bit for bit against the ring.
    double d = -0.0;
    for (std::size_t i = 0; i < v.size(); ++i) d = d + v[i] * q[i];
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = v[i] - q[i] * d;
  }
  return v;
}

TEST(WindowRing, OverwritesOldestAndVisitsOldestFirst) {
  std::mt19937_64 rng(7);
  const std::size_t n = 4;
  const Vec a = random_vec(n, rng), b = random_vec(n, rng), c = random_vec(n, rng),
            d = random_vec(n, rng), e = random_vec(n, rng), probe = random_vec(n, rng);

  lsmr::WindowRing<1> ring(3, n);
  ring.push(a);
  ring.push(b);
  {
    Vec v = probe;
    ring.reorthogonalize(v);
    EXPECT_EQ(v, project_in_order(probe, {a, b}));
    // The mismatch with the reversed order shows that the order of projection matters.
    EXPECT_NE(v, project_in_order(probe, {b, a}));
  }
  ring.push(c);
  ring.push(d);
  ring.push(e);
  // Five pushes into 3 slots: head = 5 mod 3 = 2 is the next slot to write, so d and e have
  // overwritten a and b.
  EXPECT_EQ(ring.head, 2u);
  EXPECT_EQ(ring.count, 3u);
  EXPECT_EQ(Vec(ring.vector_slot(0).begin(), ring.vector_slot(0).end()), d);
  EXPECT_EQ(Vec(ring.vector_slot(1).begin(), ring.vector_slot(1).end()), e);
  EXPECT_EQ(Vec(ring.vector_slot(2).begin(), ring.vector_slot(2).end()), c);
  Vec v = probe;
  ring.reorthogonalize(v);
  // Oldest first after the wrap means c, then d, then e, not slot order.
  EXPECT_EQ(v, project_in_order(probe, {c, d, e}));
  EXPECT_NE(v, project_in_order(probe, {d, e, c}));
}

TEST(WindowRing, PushOfWrongLengthIsFatal) {
  lsmr::WindowRing<1> ring(2, 3);
  EXPECT_THROW(ring.push(Vec{1.0, 2.0}), common::FatalError);
  lsmr::WindowRing<2> ring2(2, 3);
  EXPECT_THROW(ring2.push(Vec{1.0, 2.0, 3.0, 4.0}, Vec{1.0, 2.0, 3.0}, 1.0), common::FatalError);
  // A rejected push leaves the ring's count unchanged.
  EXPECT_EQ(ring.count, 0u);
}

TEST(WindowRing, TwoStoresKeepScaledImageAndPreconditionedRelation) {
  // M = diag(m), N = M^-1. Each stored v is N-normalised, pushed as
  // (v, p, 1/α) with M p = α v, as the preconditioned loop does.
  std::mt19937_64 rng(11);
  const std::size_t n = 5;
  const Vec m{1.0, 2.0, 4.0, 0.5, 3.0};
  lsmr::WindowRing<2> ring(2, n);
  for (int j = 0; j < 3; ++j) {
    const Vec p = random_vec(n, rng);
    double pi = 0.0;
    for (std::size_t i = 0; i < n; ++i) pi += m[i] * p[i] * p[i];
    const double alpha = std::sqrt(pi);
    Vec v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = m[i] * p[i] / alpha;
    ring.push(v, p, 1.0 / alpha);
    // With capacity 2, the j-th push lands in slot j % 2. Its image is the stored vector times the
    // given scale.
    const auto img = ring.image_slot(j % 2);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(img[i], p[i] * (1.0 / alpha));
  }
  Vec p = random_vec(n, rng), z(n);
  for (std::size_t i = 0; i < n; ++i) z[i] = m[i] * p[i];
  ring.reorthogonalize(z, p);
  // z and p are updated together, so z = M p still holds.
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(z[i], m[i] * p[i], 1e-14);
  // z is N-orthogonal to the newest stored vector (slot 0 after three pushes).
  double d = 0.0;
  // The third push went to slot 0, so that slot holds the newest vector. Its image is N v, which
  // makes this dot product the N-inner product.
  for (std::size_t i = 0; i < n; ++i) d += z[i] * ring.image_slot(0)[i];
  EXPECT_NEAR(d, 0.0, 1e-14);

  // A shorter w fills only its prefix of the image slot.
  ring.push(Vec(n, 1.0), Vec{2.0, 2.0}, 0.5);
  const auto img = ring.image_slot(1);
  EXPECT_EQ(img[0], 1.0);
  EXPECT_EQ(img[1], 1.0);
}

struct BufferCase {
  std::size_t m, n, local_size;
  std::optional<std::size_t> slots;
};

TEST(GolubKahanBuffers, ShapesAndWindowSize) {
  // The window size matches min(local_size, m, n), and there is no window when that is zero:
  // 1000×20 with 50 gives 20, and 10×20 with 50 gives 10.
  const BufferCase cases[] = {
      {1000, 20, 50, 20}, {1000, 20, 0, std::nullopt}, {10, 20, 3, 3},
      {10, 20, 50, 10},   {0, 20, 5, std::nullopt},    {10, 0, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.m << "x" << c.n << " local " << c.local_size);
    const lsmr::GolubKahanBuffers g(c.m, c.n, c.local_size);
    EXPECT_EQ(g.u, Vec(c.m, 0.0));
    EXPECT_EQ(g.v, Vec(c.n, 0.0));
    EXPECT_EQ(g.work_m, Vec(c.m, 0.0));
    EXPECT_EQ(g.work_n, Vec(c.n, 0.0));
    const lsmr::ModifiedGolubKahanBuffers mg(c.m, c.n, c.local_size);
    EXPECT_EQ(mg.p, Vec(c.n, 0.0));
    EXPECT_EQ(mg.u.size(), c.m);
    EXPECT_EQ(mg.work_n.size(), c.n);
    ASSERT_EQ(g.window.has_value(), c.slots.has_value());
    ASSERT_EQ(mg.window.has_value(), c.slots.has_value());
    if (c.slots) {
      EXPECT_EQ(g.window->capacity(), *c.slots);
      EXPECT_EQ(g.window->dim, c.n);
      // The plain buffers' window stores no images. The modified ones reserve capacity·n values.
      EXPECT_EQ(g.window->images.size(), 0u);
      EXPECT_EQ(mg.window->capacity(), *c.slots);
      EXPECT_EQ(mg.window->images.size(), *c.slots * c.n);
      EXPECT_EQ(mg.window->head, 0u);
      EXPECT_EQ(mg.window->count, 0u);
    }
  }
}

}  // namespace
