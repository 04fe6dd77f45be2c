/*
 * Tests the factorization in its plain variant and in its split-merge variant with copy counts 1
 * to 3. On paths, trees, cycles and stars, one application of the factor must solve the system to
 * rounding, grounded or not. The factor must be byte-identical for the same matrix, variant and
 * seed, and must differ for another seed. Used as a preconditioner for conjugate gradients, it
 * must converge within 40 iterations. A graph about ten times larger may take at most twice the
 * iterations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "approx_chol/builder.hpp"
#include "laplacians.hpp"

namespace {

using namespace approx_chol_test;
using approx_chol::ApproxCholConfig;

// nullopt selects the plain variant ("AC"); a number selects "AC2" with that split_merge value.
const std::vector<std::optional<std::uint32_t>> kVariants = {std::nullopt, 1U, 2U, 3U};

std::string variant_name(std::optional<std::uint32_t> k) {
  return k ? "AC2 k=" + std::to_string(*k) : "AC";
}

// Relative residual ||Ax - b|| / ||b|| in the 2-norm, computed from a fresh product with a.
double residual(const Csr& a, const std::vector<double>& x, const std::vector<double>& b) {
  std::vector<double> ax(a.n);
  a.multiply(x, ax);
  double r = 0.0, nb = 0.0;
  for (std::size_t i = 0; i < a.n; ++i) {
    r += (ax[i] - b[i]) * (ax[i] - b[i]);
    nb += b[i] * b[i];
  }
  return std::sqrt(r / nb);
}

// Path 0-1-...-(n-1) with n - 1 edges, each weighted 0.1 + 10 times a uniform draw from the seeded
// generator.
std::vector<WeightedEdge> weighted_path(std::uint32_t n, std::uint64_t seed) {
  auto g = approx_chol::Xoshiro256pp::seed_from_u64(seed);
  std::vector<WeightedEdge> e;
  for (std::uint32_t v = 1; v < n; ++v) e.push_back({v - 1, v, 0.1 + 10.0 * g.uniform()});
  return e;
}

// Without a clique of three or more in any star, sampling loses nothing: a
// single application of the factor solves the system to rounding.
TEST(FactorizeSolve, TreesPathsAndCyclesSolveExactly) {
  struct Case {
    const char* name;
    Csr a;
    bool grounded;
  };
  // The 60-vertex path closed into a cycle by the edge 59-0.
  auto cycle = weighted_path(60, 2);
  cycle.push_back({59, 0, 3.5});
  std::vector<WeightedEdge> star;
  // Star with centre 0 and leaves 1 to 40, where leaf v has weight 1 + v.
  for (std::uint32_t v = 1; v < 41; ++v) star.push_back({0, v, 1.0 + v});
  // Extra diagonal at vertex 17 grounds the tree. Extra diagonal at both ends of the path closes a
  // cycle through the ground vertex.
  std::vector<double> one_ground(200, 0.0);
  one_ground[17] = 2.5;
  std::vector<double> both_ends(50, 0.0);
  both_ends[0] = 1.0;
  both_ends[49] = 4.0;
  const std::vector<Case> cases = {
      {"path", laplacian(50, weighted_path(50, 1)), false},
      {"random tree", laplacian(200, random_graph(200, 0, 3)), false},
      {"cycle", laplacian(60, cycle), false},
      {"star", laplacian(41, star), false},
      {"tree grounded at one vertex", laplacian(200, random_graph(200, 0, 4), one_ground), true},
      {"path grounded at both ends (a cycle through ground)",
       laplacian(50, weighted_path(50, 5), both_ends), true},
  };
  for (const auto& c : cases) {
    for (const auto k : kVariants) {
      SCOPED_TRACE(std::string(c.name) + ", " + variant_name(k));
      const auto f = c.a.factor({.seed = 9, .split_merge = k});
      // A grounded matrix gets one extra vertex in the factor, so n_total is n + 1 (201 for the
      // grounded tree).
      EXPECT_EQ(f.n_total, c.a.n + (c.grounded ? 1 : 0));
      std::vector<double> b = random_rhs(c.a.n, 17), x(c.a.n), work;
      if (c.grounded) b[3] += 1.0;  // any right-hand side is in range
      apply_factor(f, b, x, work);
      EXPECT_LT(residual(c.a, x, b), 1e-11);
    }
  }
}

// Compares the raw bytes of each array, so the factors must agree bit for bit, including the signs
// of zeros and the bits of NaNs.
bool same_bytes(const approx_chol::EliminationSequence& a,
                const approx_chol::EliminationSequence& b) {
  auto eq = [](const auto& u, const auto& v) {
    return u.size() == v.size() &&
           std::memcmp(u.data(), v.data(), u.size() * sizeof(u[0])) == 0;
  };
  return eq(a.pivots, b.pivots) && eq(a.col_ptr, b.col_ptr) && eq(a.rows, b.rows) &&
         eq(a.fvals, b.fvals) && eq(a.inv_d, b.inv_d);
}

// A 30x30 grid and a random 3000-vertex graph. The repeat with seed 42 must match exactly, and
// seed 43 must change at least one array.
TEST(FactorizeSolve, FactorDependsOnlyOnMatrixVariantAndSeed) {
  const Csr a = laplacian(900, grid_edges(30, 30, 1));
  const Csr g = laplacian(3000, random_graph(3000, 9000, 8));
  for (const Csr* m : {&a, &g}) {
    for (const auto k : kVariants) {
      SCOPED_TRACE(variant_name(k));
      const auto f1 = m->factor({.seed = 42, .split_merge = k});
      const auto f2 = m->factor({.seed = 42, .split_merge = k});
      EXPECT_TRUE(same_bytes(f1.sequence, f2.sequence));
      const auto f3 = m->factor({.seed = 43, .split_merge = k});
      EXPECT_FALSE(same_bytes(f1.sequence, f3.sequence));
    }
  }
}

struct PcgCase {
  const char* family;
  Csr small, large;
};

// The factor as a preconditioner: few iterations to 1e-8, and few more on a
// graph about ten times larger.
TEST(FactorizeSolve, PreconditionsConjugateGradients) {
  const std::vector<PcgCase> cases = {
      {"2-D grid", laplacian(32 * 32, grid_edges(32, 32, 1)),
       laplacian(128 * 128, grid_edges(128, 128, 1))},
      {"3-D grid", laplacian(1000, grid_edges(10, 10, 10)),
       laplacian(25 * 25 * 25, grid_edges(25, 25, 25))},
      {"random graph", laplacian(2000, random_graph(2000, 6000, 1)),
       laplacian(30000, random_graph(30000, 90000, 2))},
  };
  for (const auto& c : cases) {
    // Only the plain variant and split_merge = 2 are run here.
    for (const auto k : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{2}}) {
      SCOPED_TRACE(std::string(c.family) + ", " + variant_name(k));
      std::size_t iters[2];
      int i = 0;
      for (const Csr* a : {&c.small, &c.large}) {
        const auto f = a->factor({.seed = 0, .split_merge = k});
        const auto b = random_rhs(a->n, 5);
        std::vector<double> x;
        // Tolerance 1e-8 and a cap of 200 iterations. The residual is then recomputed from x,
        // independently of the value pcg reports.
        const PcgResult r = pcg(*a, f, b, x, 1e-8, 200);
        EXPECT_TRUE(r.converged) << a->n << " residual " << r.relative_residual;
        EXPECT_LE(residual(*a, x, b), 1e-8);
        iters[i++] = r.iterations;
      }
      std::cout << c.family << " " << variant_name(k) << ": " << iters[0] << " -> " << iters[1]
                << " iterations\n";
      // Both sizes must stay within 40 iterations, and the larger may take at most twice the
      // smaller's count: 15 iterations on the small graph allows at most 30 on the large one.
      EXPECT_LE(iters[0], 40U);
      EXPECT_LE(iters[1], 40U);
      EXPECT_LE(iters[1], iters[0] * 2);
    }
  }
}

}  // namespace
