// Non-finite values inside the iteration, and right-hand sides whose sum of
// squares leaves the double range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "problems.hpp"
#include "quorin/solver.hpp"

namespace {

using namespace solver_test;
using quorin::LsmrOptions;
using quorin::PreconditionerParams;
using Design = quorin::Design<quorin::ArrayStore>;
using DesignOp = quorin::operators::DesignOperator<quorin::ArrayStore>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

enum class Target { Apply, Adjoint, Preconditioner };

// Counts the products and spoils the output of one kind from its n-th call on.
struct Poison {
  Target target;
  int from_call;
  double value;
  mutable int calls = 0;
  void maybe_spoil(Target t, std::span<double> out) const {
    if (t != target || out.empty()) return;
    if (++calls >= from_call) out[out.size() / 2] = value;
  }
};

struct PoisonedDesign {
  const DesignOp& a;
  const Poison& poison;
  std::size_t nrows() const { return a.nrows(); }
  std::size_t ncols() const { return a.ncols(); }
  schwarz_precond::OpResult apply(std::span<const double> x, std::span<double> y) const {
    auto r = a.apply(x, y);
    poison.maybe_spoil(Target::Apply, y);
    return r;
  }
  schwarz_precond::OpResult apply_adjoint(std::span<const double> x, std::span<double> y) const {
    auto r = a.apply_adjoint(x, y);
    poison.maybe_spoil(Target::Adjoint, y);
    return r;
  }
};

struct PoisonedDiagonal {
  TestDiagonal m;
  const Poison& poison;
  std::size_t nrows() const { return m.nrows(); }
  std::size_t ncols() const { return m.ncols(); }
  schwarz_precond::OpResult apply(std::span<const double> x, std::span<double> y) const {
    auto r = m.apply(x, y);
    poison.maybe_spoil(Target::Preconditioner, y);
    return r;
  }
};

bool all_finite(const std::vector<double>& v) {
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// A weighted problem as A x ≈ b with b = √w·y, and a positive diagonal M.
// The operator refers to the design: the struct stays where it is made.
struct WeightedSystem {
  Problem p = random_problem(21, true);
  Design design = p.design();
  DesignOp a{design, std::span<const double>(*p.weights)};
  std::vector<double> b = weighted_response(p);
  TestDiagonal m = random_diagonal(design.n_dofs, 2);

  static std::vector<double> weighted_response(const Problem& p) {
    std::vector<double> b(p.n_obs);
    for (std::size_t i = 0; i < p.n_obs; ++i) b[i] = p.y[i] * std::sqrt((*p.weights)[i]);
    return b;
  }
};

// A NaN or infinity produced by any product, at the start or later, ends the
// iteration unconverged with the last finite estimate of x; it never passes
// for convergence. (An infinite preconditioner output may instead make
// ⟨p, M p⟩ negative, which is the positive-definiteness error.)
TEST(NonFinite, NeverConverges) {
  const WeightedSystem sys;
  const auto& [p, design, a, b, m] = sys;

  for (Target target : {Target::Apply, Target::Adjoint, Target::Preconditioner}) {
    for (bool preconditioned : {false, true}) {
      if (target == Target::Preconditioner && !preconditioned) continue;
      for (int from_call : {1, 3}) {
        for (double value : {kNaN, kInf, -kInf}) {
          for (double tol : {0.0, 1e-8}) {
            for (std::size_t window : {0, 3}) {
              const LsmrOptions opt{.local_size = window, .tol = tol, .maxiter = 200};
              const std::string where =
                  "target " + std::to_string(int(target)) + " preconditioned " +
                  std::to_string(preconditioned) + " call " + std::to_string(from_call) +
                  " value " + std::to_string(value) + " tol " + std::to_string(tol) +
                  " window " + std::to_string(window);
              const Poison poison{target, from_call, value};
              const PoisonedDesign pa{a, poison};
              const PoisonedDiagonal pm{m, poison};
              const auto out = preconditioned ? quorin::solver::run_mlsmr(pa, pm, b, opt)
                                              : quorin::solver::run_lsmr(pa, b, opt);
              if (!out) {
                EXPECT_TRUE(target == Target::Preconditioner && std::isinf(value)) << where;
                EXPECT_EQ(out.error().get_if<schwarz_precond::SolveError::InvalidInput>()->context,
                          "mlsmr")
                    << where;
                continue;
              }
              EXPECT_FALSE(out->claimed) << where;
              EXPECT_LT(out->iterations, 200u) << where;  // stopped, not run to the limit
              EXPECT_TRUE(all_finite(out->x)) << where;
            }
          }
        }
      }
    }
  }
}

// Through the solver: a pre-built diagonal preconditioner holding a NaN.
TEST(NonFinite, NaNInAPrebuiltPreconditioner) {
  const Problem p = random_problem(22, false);
  const auto design = p.design();
  std::vector<double> d = random_diagonal(design.n_dofs, 3).d;
  d[0] = kNaN;
  const auto r = p.solver(quorin::Preconditioner(quorin::DiagonalPreconditioner(d)))
                     .solve(p.y, LsmrOptions{});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->converged);
  EXPECT_TRUE(all_finite(r->x));
}

// A diagonal preconditioner that maps everything to 0 from its n-th call on.
struct VanishingDiagonal {
  TestDiagonal m;
  int from_call;
  mutable int calls = 0;
  std::size_t nrows() const { return m.nrows(); }
  std::size_t ncols() const { return m.ncols(); }
  schwarz_precond::OpResult apply(std::span<const double> x, std::span<double> y) const {
    auto r = m.apply(x, y);
    if (++calls >= from_call) std::fill(y.begin(), y.end(), 0.0);
    return r;
  }
};

// ⟨M p, p⟩ = 0 while p is not 0: the preconditioner lost a direction, which is
// a breakdown, not a solution. The iteration stops unconverged with the last
// x: zeros at the start, later the x of the iteration before. Only p = Aᵀu = 0
// itself means that x = 0 solves the problem.
TEST(Breakdown, AnnihilatedDirectionIsNotConvergence) {
  const WeightedSystem sys;
  const auto& [p, design, a, b, m] = sys;
  for (const std::size_t window : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE("window " + std::to_string(window));
    const LsmrOptions opt{.local_size = window, .tol = 0.0, .maxiter = 200};
    const auto at_entry = quorin::solver::run_mlsmr(a, VanishingDiagonal{m, 1}, b, opt);
    ASSERT_TRUE(at_entry);
    EXPECT_FALSE(at_entry->claimed);
    EXPECT_EQ(at_entry->iterations, 0u);
    EXPECT_EQ(at_entry->x, std::vector<double>(design.n_dofs, 0.0));

    // Calls 1 to 3 are the entry and iterations 1 and 2; iteration 3 breaks
    // down and returns the x of iteration 2.
    const auto in_loop = quorin::solver::run_mlsmr(a, VanishingDiagonal{m, 4}, b, opt);
    const LsmrOptions two{.local_size = window, .tol = 0.0, .maxiter = 2};
    const auto after_two = quorin::solver::run_mlsmr(a, m, b, two);
    ASSERT_TRUE(in_loop && after_two);
    EXPECT_FALSE(in_loop->claimed);
    EXPECT_EQ(in_loop->iterations, 3u);
    EXPECT_EQ(in_loop->x, after_two->x);
  }

  // b = (1, -1) on one level: Aᵀb = 0, so x = 0 is the exact answer.
  Problem flat;
  flat.n_obs = 2;
  flat.n_factors = 1;
  flat.codes = {0, 0};
  flat.y = {1.0, -1.0};
  const Design flat_design = flat.design();
  const DesignOp flat_a(flat_design, std::nullopt);
  const auto exact = quorin::solver::run_mlsmr(flat_a, TestDiagonal{{1.0}}, flat.y, LsmrOptions{});
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->claimed);
  EXPECT_EQ(exact->iterations, 0u);
  EXPECT_EQ(exact->x, std::vector<double>{0.0});
}

struct RangeCase {
  const char* name;
  double y_scale;       // applied to every response entry
  double spike;         // one entry set to this value (0: none)
  double weight_scale;  // every weight times this
};

// Σb² overflowing (one |y_i √w_i| above ~1e154) or underflowing to 0 with b
// not all zero: the solve still matches the dense reference, and equals the
// solve of the same problem scaled into range, scaled back.
TEST(RhsRange, OverflowAndUnderflowOfTheSumOfSquares) {
  const std::vector<RangeCase> cases{
      {"overflow_spike", 1.0, 1e200, 1.0},
      {"overflow_all", 1e160, 0.0, 1.0},
      {"overflow_by_weights", 1e150, 0.0, 1e20},
      {"underflow_all", 1e-170, 0.0, 1.0},
      {"underflow_by_weights", 1e-20, 0.0, 1e-300},
      {"underflow_single_entry", 0.0, 1e-170, 1.0},
  };
  for (const RangeCase& c : cases) {
    for (bool preconditioned : {false, true}) {
      Problem p = random_problem(31, true);
      for (double& v : p.y) v *= c.y_scale;
      if (c.spike != 0.0) p.y[p.n_obs / 2] = c.spike;
      for (double& w : *p.weights) w *= c.weight_scale;
      (*p.weights)[p.n_obs / 2] = c.weight_scale;  // the spike's row keeps a weight
      const LsmrOptions opt{.local_size = {}, .tol = 1e-12, .maxiter = 1000};
      const auto solver =
          p.solver(preconditioned ? PreconditionerParams::diagonal() : PreconditionerParams::off());
      const auto r = solver.solve(p.y, opt);
      ASSERT_TRUE(r) << c.name;
      EXPECT_TRUE(r->converged) << c.name;
      EXPECT_TRUE(all_finite(r->x)) << c.name;
      bool any_nonzero = false;
      for (double v : r->x) any_nonzero = any_nonzero || v != 0.0;
      EXPECT_TRUE(any_nonzero) << c.name;
      EXPECT_TRUE(std::isfinite(r->residual)) << c.name;
      EXPECT_LE(r->residual, 1e-9) << c.name;
      std::vector<bool> rows(p.n_obs, true);
      if (preconditioned)
        for (std::size_t i = 0; i < p.n_obs; ++i) rows[i] = (*p.weights)[i] > 0.0;
      EXPECT_LE(relative_gap(r->demeaned, dense_demeaned(p), p.y, rows), 1e-8) << c.name;

      // The same problem with y scaled into range by a power of two.
      double largest = 0.0;
      for (double v : p.y) largest = std::max(largest, std::abs(v));
      const int e = std::ilogb(largest);
      Problem q = p;
      for (double& v : q.y) v = std::ldexp(v, -e);
      const auto s = q.solver(preconditioned ? PreconditionerParams::diagonal()
                                             : PreconditionerParams::off())
                         .solve(q.y, opt);
      ASSERT_TRUE(s);
      std::vector<double> back(s->demeaned.begin(), s->demeaned.end());
      for (double& v : back) v = std::ldexp(v, e);
      EXPECT_LE(relative_gap(r->demeaned, back, p.y), 1e-12) << c.name;
    }
  }
}

}  // namespace
