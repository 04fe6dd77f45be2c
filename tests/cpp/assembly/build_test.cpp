// Assembly of the additive Schwarz preconditioner: the default configuration's
// values, the entries in domain order, and the failures of local builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/fatal.hpp"
#include "fixtures.hpp"
#include "quorin/domain/factor_pairs.hpp"
#include "quorin/operator/schwarz.hpp"
#include "quorin/solver.hpp"

namespace {

using namespace assembly_test;
using quorin::PreconditionerParams;
using schwarz_precond::ReductionStrategy;
using quorin::operators::schwarz::AdditiveSchwarzParams;
using quorin::operators::schwarz::ApproxSchurConfig;
using quorin::operators::schwarz::build_additive_with_strategy;
using quorin::operators::schwarz::build_preconditioner;
using schwarz_precond::PartitionWeights;

template <class T>
void put(std::vector<std::uint64_t>& out, const std::vector<T>& v) {
  out.push_back(v.size());
  for (const T& x : v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof(T));
    out.push_back(bits);
  }
}

/// Every stored number of the preconditioner, bit for bit: figures, strategy,
/// and per entry the DOFs, partition weights, inverse eliminated diagonal and
/// the reduced factor.
std::vector<std::uint64_t> fingerprint(const Additive& a) {
  std::vector<std::uint64_t> out{a.n_dofs(), a.max_scratch_size(), a.total_index_count(),
                                 static_cast<std::uint64_t>(a.strategy()), a.entries().size()};
  for (const auto& e : a.entries()) {
    put(out, e.core().global_indices());
    if (const auto* x = e.core().partition_weights().get_if<PartitionWeights::Explicit>())
      put(out, x->weights);
    else
      out.push_back(e.core().partition_weights().weight_count());
    const auto& s = e.solver();
    out.push_back(s.eliminate_q());
    out.push_back(s.n_reduced());
    put(out, std::vector<double>(s.inv_d_elim().begin(), s.inv_d_elim().end()));
    if (const auto* d = s.reduced_factor().get_if<quorin::block_elim::AnchoredDenseCholesky>()) {
      put(out, d->l);
    } else {
      const auto& seq = s.reduced_factor().get_if<quorin::block_elim::ReducedFactor::Approx>()->sequence;
      put(out, seq.pivots);
      put(out, seq.col_ptr);
      put(out, seq.rows);
      put(out, seq.fvals);
      put(out, seq.inv_d);
    }
  }
  return out;
}

Additive build_additive(const quorin::Design<quorin::ArrayStore>& design, const Problem& p,
                        std::optional<PreconditionerParams> params) {
  std::optional<std::span<const double>> w;
  if (p.weights) w = std::span<const double>(*p.weights);
  auto built = build_preconditioner(design, w, params);
  if (!built) throw std::runtime_error(built.error().to_string());
  const Additive* a = *built ? (*built)->get_if<Additive>() : nullptr;
  if (a == nullptr) throw std::runtime_error("no additive preconditioner");
  return *a;
}

TEST(AdditiveBuild, DefaultIsTheAdditiveConfigurationOfTheDefaultValues) {
  // One pair whose kept block exceeds the dense threshold, so the sampled
  // Schur complement and AC2 are in use, and two that stay below it.
  const Problem p = correlated_problem(4000, {90, 60, 12}, 7);
  const auto design = p.design();
  const auto reference = fingerprint(build_additive(design, p, std::nullopt));

  const LocalSolverParams same{.approx_schur = ApproxSchurConfig{.seed = 0, .split = 1},
                               .approx_chol = {.seed = 0, .split_merge = 2},
                               .dense_threshold = 24};
  struct Case {
    const char* name;
    LocalSolverParams local;
    ReductionStrategy reduction;
    bool equal;
  };
  auto with = [&](auto change) {
    LocalSolverParams l = same;
    change(l);
    return l;
  };
  const std::vector<Case> cases{
      {"same values", same, ReductionStrategy::Auto, true},
      {"Schur seed 1", with([](auto& l) { l.approx_schur->seed = 1; }), ReductionStrategy::Auto, false},
      {"Schur split 2", with([](auto& l) { l.approx_schur->split = 2; }), ReductionStrategy::Auto, false},
      {"exact Schur", with([](auto& l) { l.approx_schur.reset(); }), ReductionStrategy::Auto, false},
      {"Cholesky seed 1", with([](auto& l) { l.approx_chol.seed = 1; }), ReductionStrategy::Auto, false},
      {"AC", with([](auto& l) { l.approx_chol.split_merge.reset(); }), ReductionStrategy::Auto, false},
      {"dense threshold 0", with([](auto& l) { l.dense_threshold = 0; }), ReductionStrategy::Auto, false},
      {"parallel reduction", same, ReductionStrategy::ParallelReduction, false},
  };
  for (const Case& c : cases) {
    const auto params = PreconditionerParams::additive(
        AdditiveSchwarzParams{.local_solver = c.local, .reduction = c.reduction});
    EXPECT_EQ(fingerprint(build_additive(design, p, params)) == reference, c.equal) << c.name;
  }
}

TEST(AdditiveBuild, EntriesFollowTheDomainOrder) {
  // Many components per pair: factor 1 repeats factor 0's code, factor 2
  // joins neighbouring codes, so the domains differ in size and count.
  Problem p;
  p.n_obs = 3000;
  p.n_factors = 3;
  p.codes.resize(p.n_obs * 3);
  for (std::size_t i = 0; i < p.n_obs; ++i) {
    const auto c = static_cast<std::uint32_t>((i * 7) % 1000);
    p.codes[i] = c;
    p.codes[p.n_obs + i] = c;
    p.codes[2 * p.n_obs + i] = c / (1 + c % 5);
  }
  p.y.assign(p.n_obs, 1.0);
  const auto design = p.design();
  auto domains = quorin::build_local_domains(design, std::nullopt);
  quorin::compute_partition_weights(domains, design.n_dofs);
  ASSERT_GT(domains.size(), 1000u);

  const Additive a = build_additive(design, p, std::nullopt);
  ASSERT_EQ(a.entries().size(), domains.size());
  EXPECT_EQ(a.n_dofs(), design.n_dofs);
  std::size_t total = 0;
  for (std::size_t i = 0; i < domains.size(); ++i) {
    const auto& core = a.entries()[i].core();
    ASSERT_EQ(core.global_indices(), domains[i].core.global_indices()) << "entry " << i;
    const auto* w = core.partition_weights().get_if<PartitionWeights::Explicit>();
    const auto* v = domains[i].core.partition_weights().get_if<PartitionWeights::Explicit>();
    ASSERT_TRUE(w && v) << "entry " << i;  // three factors: every DOF is shared
    EXPECT_EQ(w->weights, v->weights) << "entry " << i;
    EXPECT_EQ(a.entries()[i].solver().n_local(), core.index_count());
    total += core.index_count();
  }
  EXPECT_EQ(a.total_index_count(), total);
}

// Observations (q, r, weight): level pairs (i, i) of weight 1, then n_light
// pairs of weight `light`.
Problem light_levels(std::size_t n_good, std::size_t n_light, double light) {
  Problem p;
  p.n_obs = n_good + n_light;
  p.n_factors = 2;
  p.codes.resize(2 * p.n_obs);
  std::vector<double> w(p.n_obs, 1.0);
  for (std::size_t i = 0; i < p.n_obs; ++i) {
    p.codes[i] = static_cast<std::uint32_t>(i);
    p.codes[p.n_obs + i] = static_cast<std::uint32_t>(i);
    if (i >= n_good) w[i] = light;
  }
  p.weights = std::move(w);
  p.y.assign(p.n_obs, 1.0);
  for (std::size_t i = 0; i < p.n_obs; ++i) p.y[i] = static_cast<double>(i % 7) - 3.0;
  return p;
}

TEST(AdditiveBuild, LightDomainsAreSolvedAtTheirOwnScale) {
  // A pair (i, i) of weight 1e-310 is a domain of its own whose eliminated
  // (q) diagonal has no finite reciprocal at that scale. Its tables are
  // brought up by 4^515, to within a factor 4 of the heaviest weight, and its
  // partition weights by 2^515; its single row is fitted exactly.
  for (const std::size_t n_light : {std::size_t{1}, std::size_t{2000}}) {
    const Problem p = light_levels(500, n_light, 1e-310);
    const auto design = p.design();
    auto r = build_preconditioner(design, std::span<const double>(*p.weights),
                                  std::optional<PreconditionerParams>());
    ASSERT_TRUE(r) << r.error().to_string();
    const Additive* a = (*r)->get_if<Additive>();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->entries().size(), 500 + n_light);
    for (std::size_t i = 500; i < a->entries().size(); ++i) {
      const auto& e = a->entries()[i];
      const auto* w = e.core().partition_weights().get_if<PartitionWeights::Explicit>();
      ASSERT_NE(w, nullptr) << i;
      EXPECT_EQ(w->weights, (std::vector<double>{std::ldexp(1.0, 515), std::ldexp(1.0, 515)}));
      EXPECT_EQ(e.solver().inv_d_elim()[0], 1.0 / std::ldexp(1e-310, 1030)) << i;
    }
    auto s = quorin::Solver<quorin::ArrayStore>::create(p.store(), p.weights);
    ASSERT_TRUE(s) << s.error().to_string();
    auto x = s->solve(p.y, quorin::LsmrOptions{});
    ASSERT_TRUE(x);
    for (std::size_t i = 500; i < p.n_obs; ++i) EXPECT_NEAR(x->demeaned[i], 0.0, 1e-12) << i;
  }
}

TEST(AdditiveBuild, FailingDomainsReportExactlyOneOfTheirErrors) {
  // Every domain reaches the approximate factorization, which refuses
  // split_merge 0: one of the failures is reported, whatever the schedule.
  const std::string expected =
      "local solver build failed: failed Schur complement factorization: invalid factorization "
      "config: split_merge must be >= 1 (got 0)";
  const Problem p = light_levels(300, 0, 1.0);
  const auto params = PreconditionerParams::additive(AdditiveSchwarzParams{
      .local_solver = {.approx_schur = std::nullopt,
                       .approx_chol = {.seed = 0, .split_merge = 0},
                       .dense_threshold = 0},
      .reduction = ReductionStrategy::Auto});
  for (int round = 0; round < 20; ++round) {
    auto r = build_preconditioner(p.design(), std::span<const double>(*p.weights), params);
    ASSERT_FALSE(r) << "round " << round;
    EXPECT_EQ(r.error().variant_number(), 5u);
    EXPECT_EQ(r.error().to_string(), expected);
  }
}

TEST(AdditiveBuild, WeightlessLevelsGetNoSubdomain) {
  // The levels of the observations of weight 0 are present but weightless:
  // no pair gives them a domain, the preconditioner gives 0 there, and the
  // solve leaves their coefficients at 0. The last of them is the design's
  // last DOF: one extra one-level domain holds it, so that the dimension is
  // the DOF count, also after a round trip through bytes.
  for (const std::size_t n_zero : {std::size_t{1}, std::size_t{2000}}) {
    const Problem p = light_levels(500, n_zero, 0.0);
    const auto design = p.design();
    const std::size_t n = p.n_obs;
    auto built = build_preconditioner(design, std::span<const double>(*p.weights),
                                      std::optional<PreconditionerParams>());
    ASSERT_TRUE(built) << built.error().to_string();
    const Additive* a = (*built)->get_if<Additive>();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->n_dofs(), design.n_dofs);
    ASSERT_EQ(a->entries().size(), 501u);
    std::vector<int> holders(design.n_dofs, 0);
    for (const auto& e : a->entries())
      for (const std::uint32_t g : e.core().global_indices()) ++holders[g];
    for (std::size_t i = 0; i + 1 < n; ++i) {
      EXPECT_EQ(holders[i], i < 500 ? 1 : 0) << "first-factor level " << i;
      EXPECT_EQ(holders[n + i], i < 500 ? 1 : 0) << "second-factor level " << i;
    }
    EXPECT_EQ(a->entries().back().core().global_indices(),
              std::vector<std::uint32_t>{static_cast<std::uint32_t>(2 * n - 1)});

    std::vector<double> r(design.n_dofs), z(design.n_dofs, -1.0);
    for (std::size_t g = 0; g < r.size(); ++g) r[g] = 1.0 + static_cast<double>(g % 5);
    const auto applied = (*built)->apply(r, z);
    ASSERT_TRUE(applied) << applied.error().to_string();
    for (std::size_t i = 500; i < n; ++i) {
      EXPECT_EQ(z[i], 0.0) << "first-factor level " << i;
      EXPECT_EQ(z[n + i], 0.0) << "second-factor level " << i;
    }

    for (const auto& local : {LocalSolverParams{},
                              LocalSolverParams{.approx_schur = std::nullopt,
                                                .approx_chol = {.seed = 0, .split_merge = std::nullopt},
                                                .dense_threshold = 0}}) {
      const auto solver = p.solver(PreconditionerParams::additive(
          AdditiveSchwarzParams{.local_solver = local, .reduction = ReductionStrategy::Auto}));
      const auto res = solver.solve(p.y, quorin::LsmrOptions{.local_size = std::nullopt,
                                                              .tol = 1e-12, .maxiter = 100});
      ASSERT_TRUE(res) << res.error().to_string();
      EXPECT_TRUE(res->converged);
      for (std::size_t i = 500; i < n; ++i) {
        EXPECT_EQ(res->x[i], 0.0) << "first-factor level " << i;
        EXPECT_EQ(res->x[n + i], 0.0) << "second-factor level " << i;
      }
      EXPECT_LE(solver_test::relative_gap(res->demeaned, solver_test::dense_demeaned(p), p.y),
                1e-10);
    }
  }
}

TEST(AdditiveBuild, PrebuiltIsCheckedByItsDofCount) {
  const Problem small = correlated_problem(500, {40, 30}, 1);
  const Problem large = correlated_problem(500, {40, 31}, 1);
  const auto pre = small.solver().preconditioner();
  ASSERT_TRUE(pre && pre->get_if<Additive>());
  ASSERT_EQ(pre->dimension(), small.design().n_dofs);
  auto s = quorin::Solver<quorin::ArrayStore>::create(large.store(), large.weights, *pre);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(),
            "prebuilt preconditioner shape (" + std::to_string(pre->dimension()) + "x" +
                std::to_string(pre->dimension()) + ") does not match design DOF count " +
                std::to_string(large.design().n_dofs));
}

TEST(AdditiveBuild, FatalErrorOfOneDomainReachesTheCaller) {
  const Problem p = correlated_problem(2000, {300, 200}, 3);
  const auto design = p.design();
  auto domains = quorin::build_local_domains(design, std::span<const double>(*p.weights));
  quorin::compute_partition_weights(domains, design.n_dofs);
  ASSERT_FALSE(domains.empty());
  domains.back().diagonals.diag_q.push_back(1.0);  // one value too many
  try {
    (void)build_additive_with_strategy(std::move(domains), LocalSolverParams{},
                                       ReductionStrategy::Auto);
    FAIL() << "no fatal error";
  } catch (const common::FatalError& e) {
    EXPECT_NE(std::string(e.what()).find("diagonal length"), std::string::npos) << e.what();
  }
}

}  // namespace

namespace light {

// n rows over two factors of l0 and l1 levels, random codes, every other row
// of weight eps and every row of the listed first-factor levels too.
Problem two_factors(std::size_t n, std::size_t l0, std::size_t l1,
                    const std::vector<std::uint32_t>& light_levels, double eps) {
  std::mt19937_64 rng(5);
  Problem p;
  p.n_obs = n;
  p.n_factors = 2;
  p.codes.resize(2 * n);
  std::vector<double> w(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    p.codes[i] = static_cast<std::uint32_t>(rng() % l0);
    p.codes[n + i] = static_cast<std::uint32_t>(rng() % l1);
    if (i < l0) p.codes[i] = static_cast<std::uint32_t>(i);  // every level present
    if (i < l1) p.codes[n + i] = static_cast<std::uint32_t>(i);
    const bool listed = std::find(light_levels.begin(), light_levels.end(), p.codes[i]) !=
                        light_levels.end();
    if (i % 2 == 1 || listed) w[i] = eps;
  }
  p.weights = std::move(w);
  p.y.resize(n);
  for (std::size_t i = 0; i < n; ++i) p.y[i] = static_cast<double>(i % 11) - 5.0;
  return p;
}

std::vector<double> level_sums(const Problem& p, std::size_t n_dofs) {
  std::vector<double> d(n_dofs, 0.0);
  std::size_t offset = 0;
  for (std::size_t f = 0; f < p.n_factors; ++f) {
    std::uint32_t top = 0;
    for (std::size_t i = 0; i < p.n_obs; ++i) {
      d[offset + p.codes[f * p.n_obs + i]] += (*p.weights)[i];
      top = std::max(top, p.codes[f * p.n_obs + i]);
    }
    offset += top + 1;
  }
  return d;
}

const Additive& additive(const std::optional<quorin::Preconditioner>& pre) {
  const Additive* a = pre ? pre->get_if<Additive>() : nullptr;
  if (a == nullptr) throw std::runtime_error("no additive preconditioner");
  return *a;
}

}  // namespace light

TEST(AdditiveBuild, LightKeptLevelsOnTheApproximatePathAreHeldOutByTheirOwnDiagonal) {
  // 60 x 200 levels: the first factor's block is kept, 60 levels, past the
  // dense threshold. Its levels 5, 17 and 40 weigh eps against sums of order
  // 10: each is held out, a subdomain of its own diagonal listing its DOF
  // twice, and so is every second-factor level all of whose rows they hold,
  // and every level of subnormal weight sum.
  // On those DOFs the preconditioner is the inverse of the level weight sum
  // (times the power of four by which the solver and the build scale the
  // weights); the rest stays one subdomain.
  for (const double eps : {1e-20, 1e-300, 5e-324}) {
    const Problem p = light::two_factors(1500, 60, 200, {5, 17, 40}, eps);
    const auto s = p.solver();
    const Additive& a = light::additive(s.preconditioner());
    const std::vector<double> d = light::level_sums(p, a.n_dofs());
    std::vector<std::uint32_t> own;
    std::size_t joint = 0;
    for (const auto& e : a.entries()) {
      const auto& g = e.core().global_indices();
      if (g.size() == 2 && g[0] == g[1])
        own.push_back(g[0]);
      else
        ++joint;
    }
    EXPECT_EQ(joint, 1u) << eps;
    ASSERT_GE(own.size(), 3u) << eps;
    EXPECT_EQ(std::vector<std::uint32_t>(own.begin(), own.begin() + 3),
              (std::vector<std::uint32_t>{5, 17, 40}))
        << eps;
    for (std::size_t k = 3; k < own.size(); ++k) {
      ASSERT_GE(own[k], 60u) << eps;
      if (d[own[k]] < std::numeric_limits<double>::min()) continue;  // held out itself
      for (std::size_t i = 0; i < p.n_obs; ++i)
        if (p.codes[p.n_obs + i] + 60 == own[k]) {
          const std::uint32_t q = p.codes[i];
          EXPECT_TRUE(q == 5 || q == 17 || q == 40) << eps << " level " << own[k];
        }
    }
    // Applied to the level sums themselves (a unit vector would overflow at
    // a subnormal sum), it gives one power of two on all of them.
    std::vector<double> e(a.n_dofs(), 0.0), z(a.n_dofs());
    for (const std::uint32_t g : own) e[g] = d[g];
    ASSERT_TRUE(s.preconditioner()->apply(e, z));
    const double scale = z[5];
    int exponent = 0;
    EXPECT_EQ(std::frexp(scale, &exponent), 0.5) << eps;
    for (const std::uint32_t g : own) EXPECT_NEAR(z[g], scale, 1e-15 * scale) << eps << " " << g;
    // Reused on the same weights, it passes the checks of a pre-built one:
    // a held-out level joins any subdomain.
    EXPECT_TRUE(p.solver(*s.preconditioner()).preconditioner());
  }
}

TEST(AdditiveBuild, DensePathIsAnchoredAtTheHeaviestKeptLevel) {
  // 15 x 40 levels: the first factor's 15 levels are kept, densely; its last
  // level (the anchor) weighs eps. The anchor changes places with the
  // heaviest kept level. A subnormal level sum lifts the whole domain, as
  // little as brings its lightest level sum to 2^-958.
  for (const double eps : {1e-30, 1e-310}) {
    const Problem p = light::two_factors(300, 15, 40, {3, 14}, eps);
    const auto s = p.solver();
    const Additive& a = light::additive(s.preconditioner());
    ASSERT_EQ(a.entries().size(), 1u);
    const auto& g = a.entries()[0].core().global_indices();
    ASSERT_EQ(g.size(), 55u);
    const std::vector<double> d = light::level_sums(p, a.n_dofs());
    const std::size_t heaviest = static_cast<std::size_t>(
        std::max_element(d.begin(), d.begin() + 15) - d.begin());
    EXPECT_EQ(g[14], heaviest) << eps;
    EXPECT_EQ(g[heaviest], 14u) << eps;
    for (std::size_t i = 0; i < 55; ++i)
      if (i != 14 && i != heaviest) EXPECT_EQ(g[i], i) << eps;
    const auto* w = a.entries()[0].core().partition_weights().get_if<PartitionWeights::Explicit>();
    if (eps == 1e-30) {
      EXPECT_EQ(w, nullptr);
      continue;
    }
    ASSERT_NE(w, nullptr);
    double lightest = d[0];
    for (const double x : d) lightest = x > 0.0 ? std::min(lightest, x) : lightest;
    const double lift = w->weights[0] * w->weights[0];
    EXPECT_EQ(w->weights, std::vector<double>(55, w->weights[0]));
    EXPECT_GE(lift * lightest, std::ldexp(1.0, -958));
    EXPECT_LT(lift / 4 * lightest, std::ldexp(1.0, -958));
  }
}

TEST(AdditiveBuild, LightKeptLevelsStayWhereHoldingThemOutWouldSplitTheirDomain) {
  // Two halves of 30 x 100 levels, heavy rows inside each; the kept block is
  // the first factor's (62 levels, the approximate path). Level 61 hangs on
  // the first half by two light rows; level 60, with the bridge, joins the
  // halves by two light rows. Without the bridge, 61 is held out by its own
  // diagonal; with it, holding out the light levels would cut the domain in
  // two, whose shift against each other no subdomain would see, so both
  // stay in.
  for (const bool bridge : {false, true}) {
    Problem p;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
    std::vector<double> w;
    std::mt19937_64 rng(3);
    for (std::uint32_t half = 0; half < 2; ++half)
      for (std::size_t i = 0; i < 1500; ++i) {
        rows.emplace_back(30 * half + static_cast<std::uint32_t>(i < 30 ? i : rng() % 30),
                          100 * half + static_cast<std::uint32_t>(i < 100 ? i : rng() % 100));
        w.push_back(1.0);
      }
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> light_rows = {
        {61, 7}, {61, 8}, {60, 5}, {60, 150}};
    for (std::size_t k = 0; k < (bridge ? 4u : 2u); ++k) {
      rows.push_back(light_rows[k]);
      w.push_back(1e-30);
    }
    if (!bridge) {  // level 60 still present, heavy, in the first half
      rows.emplace_back(60, 9);
      w.push_back(1.0);
    }
    p.n_obs = rows.size();
    p.n_factors = 2;
    p.codes.resize(2 * p.n_obs);
    for (std::size_t i = 0; i < p.n_obs; ++i) {
      p.codes[i] = rows[i].first;
      p.codes[p.n_obs + i] = rows[i].second;
    }
    p.weights = w;
    p.y.assign(p.n_obs, 1.0);
    const auto s = p.solver();
    const Additive& a = light::additive(s.preconditioner());
    std::vector<std::uint32_t> own;
    for (const auto& e : a.entries()) {
      const auto& g = e.core().global_indices();
      if (g.size() == 2 && g[0] == g[1]) own.push_back(g[0]);
    }
    EXPECT_EQ(a.entries().size(), bridge ? 1u : 3u) << bridge;  // apart, the halves are two
    EXPECT_EQ(own, bridge ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{61})
        << bridge;
  }
}
