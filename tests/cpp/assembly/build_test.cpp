// Assembly of the additive Schwarz preconditioner: the default configuration's
// values, the entries in domain order, and the failures of local builds.
#include <gtest/gtest.h>

#include <cstring>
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

// Observations (q, r, weight): level pairs (i, i) of weight 1, then levels
// seen only with weight 0. Each of those levels is a domain of its own whose
// eliminated diagonal is 0, so its build fails.
Problem zero_weight_levels(std::size_t n_good, std::size_t n_zero) {
  Problem p;
  p.n_obs = n_good + n_zero;
  p.n_factors = 2;
  p.codes.resize(2 * p.n_obs);
  std::vector<double> w(p.n_obs, 1.0);
  for (std::size_t i = 0; i < p.n_obs; ++i) {
    p.codes[i] = static_cast<std::uint32_t>(i);
    p.codes[p.n_obs + i] = static_cast<std::uint32_t>(i);
    if (i >= n_good) w[i] = 0.0;
  }
  p.weights = std::move(w);
  p.y.assign(p.n_obs, 1.0);
  return p;
}

TEST(AdditiveBuild, FailingDomainsReportExactlyOneOfTheirErrors) {
  // The q level and the r level of an observation of weight 0 are two
  // domains; the first eliminates q, the second (no q level) eliminates r.
  const std::set<std::string> possible{"zero diagonal in q (elim) block at index 0",
                                       "zero diagonal in r (elim) block at index 0"};
  for (const std::size_t n_zero : {std::size_t{1}, std::size_t{2000}}) {
    const Problem p = zero_weight_levels(500, n_zero);
    const auto design = p.design();
    for (int round = 0; round < 20; ++round) {
      auto r = build_preconditioner(design, std::span<const double>(*p.weights),
                                    std::optional<PreconditionerParams>());
      ASSERT_FALSE(r) << n_zero << " zero levels, round " << round;
      EXPECT_EQ(r.error().variant_number(), 4u);
      EXPECT_TRUE(possible.contains(r.error().to_string())) << r.error().to_string();
    }
    // The solver reports the build's error.
    auto s = quorin::Solver<quorin::ArrayStore>::create(p.store(), p.weights);
    ASSERT_FALSE(s);
    EXPECT_TRUE(possible.contains(s.error().to_string())) << s.error().to_string();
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
