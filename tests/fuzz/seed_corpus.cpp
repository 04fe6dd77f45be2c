#include "fuzz/seed_corpus.hpp"

#include <cstddef>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <utility>

#include "python/pickle/codec.hpp"
#include "quorin/solver.hpp"

namespace fuzz {

namespace {

using quorin::LocalSolverParams;
using quorin::Preconditioner;
using quorin::PreconditionerParams;
using quorin::block_elim::ReducedFactor;
using quorin::operators::schwarz::AdditivePreconditioner;

struct Design {
  const char* name;
  std::vector<std::uint32_t> levels;  // one entry per factor
  std::size_t n_obs;
  bool weighted;
  PreconditionerParams params;
  // The last level of the last factor (the last DOF) weighs 0: the build
  // keeps it with a one-level domain without table entries.
  bool weightless_last_level = false;
  // Rows of the first factor's first levels weigh 1e-20: on the approximate
  // path they are held out, each by a subdomain of its own diagonal that
  // lists its DOF twice, with scaled explicit partition weights.
  std::uint32_t light_levels = 0;
};

PreconditionerParams additive(std::size_t dense_threshold, bool approx_schur) {
  LocalSolverParams local;
  local.dense_threshold = dense_threshold;
  if (!approx_schur) local.approx_schur.reset();
  return PreconditionerParams::additive({local, schwarz_precond::ReductionStrategy::Auto});
}

std::vector<Design> designs() {
  return {
      {"two-factors-dense", {9, 4}, 40, false, additive(24, true)},
      {"two-factors-approx", {12, 6}, 60, true, additive(0, true)},
      {"two-factors-exact-schur-approx", {10, 7}, 50, false, additive(0, false)},
      {"three-factors-dense", {8, 5, 3}, 50, true, additive(24, true)},
      {"three-factors-mixed", {11, 6, 3}, 60, false, additive(3, true)},
      {"four-factors-approx", {7, 5, 4, 3}, 50, true, additive(0, true)},
      {"four-factors-mixed", {9, 6, 4, 2}, 60, false, additive(4, false)},
      {"two-factors-diagonal", {9, 4}, 40, true, PreconditionerParams::diagonal()},
      {"four-factors-diagonal", {7, 5, 4, 3}, 50, false, PreconditionerParams::diagonal()},
      {"two-factors-weightless-last-level", {9, 4}, 40, true, additive(24, true), true},
      {"two-factors-held-out-light-levels", {6, 12}, 60, true, additive(0, true), false, 2},
  };
}

Preconditioner build(const Design& d, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  // Column-major codes; every level present so that no factor is empty.
  std::vector<std::uint32_t> codes;
  for (const std::uint32_t levels : d.levels) {
    for (std::size_t i = 0; i < d.n_obs; ++i) {
      codes.push_back(i < levels ? static_cast<std::uint32_t>(i)
                                 : std::uniform_int_distribution<std::uint32_t>(0, levels - 1)(rng));
    }
  }
  const quorin::ArrayStore store(codes.data(), d.n_obs, d.levels.size(), 1,
                                 static_cast<std::ptrdiff_t>(d.n_obs));
  auto design = quorin::into_design(store);
  if (!design) throw std::runtime_error(std::string("seed design ") + d.name + " does not build");
  std::optional<std::vector<double>> weights;
  std::optional<std::span<const double>> w;
  if (d.weighted) {
    weights.emplace(d.n_obs);
    for (double& x : *weights) x = std::uniform_real_distribution<double>(0.5, 2.0)(rng);
    for (std::size_t i = 0; i < d.n_obs; ++i)
      if (codes[i] < d.light_levels) (*weights)[i] = 1e-20;
    if (d.weightless_last_level) {
      const std::uint32_t* last = codes.data() + (d.levels.size() - 1) * d.n_obs;
      for (std::size_t i = 0; i < d.n_obs; ++i)
        if (last[i] == d.levels.back() - 1) (*weights)[i] = 0.0;
    }
    w = *weights;
  }
  auto built = quorin::operators::schwarz::build_preconditioner(*design, w, d.params);
  if (!built || !*built) {
    throw std::runtime_error(std::string("seed preconditioner ") + d.name + " does not build");
  }
  return std::move(**built);
}

/// An entry whose approximate factor has a ground vertex (n_total = n + 1),
/// written field by field: a 2 × 2 block of two eliminated and two kept
/// levels. The designs above factor pure Laplacians, which need no ground.
void write_grounded_entry(py::pickle::Writer& w) {
  w.u32_seq(std::vector<std::uint32_t>{0, 1, 2, 3});  // global indices
  w.variant(1);                                    // explicit weights
  w.f64_seq(std::vector<double>{0.5, 0.5, 1.0, 1.0});
  const quorin::CsrBlock block{{0, 2, 4}, {0, 1, 0, 1}, {1.0, 1.0, 1.0, 1.0}, 2, 2};
  py::pickle::write_block(w, block);  // c
  py::pickle::write_block(w, block);  // ct
  w.f64_seq(std::vector<double>{0.5, 0.5});
  approx_chol::EliminationSequence sequence;
  sequence.pivots = {0, 1};
  sequence.col_ptr = {0, 1, 2};
  sequence.rows = {1, 2};
  sequence.fvals = {1.0, 1.0};
  sequence.inv_d = {0.5, 0.5};
  py::pickle::write_reduced_factor(w, ReducedFactor(ReducedFactor::Approx{3, 2, std::move(sequence)}));
  w.boolean(true);  // eliminate_q
  w.word(4);        // n_local
  w.word(3);        // n_reduced: n_total
}

/// An entry without levels: two 0 × 0 blocks and a dense factor of
/// dimension 0. No build makes one; the reader accepts it.
void write_entry_without_levels(py::pickle::Writer& w) {
  w.u32_seq(std::vector<std::uint32_t>{});
  w.variant(0);  // uniform weights
  w.word(0);
  const quorin::CsrBlock empty{{0}, {}, {}, 0, 0};
  py::pickle::write_block(w, empty);  // c
  py::pickle::write_block(w, empty);  // ct
  w.f64_seq(std::vector<double>{});
  py::pickle::write_reduced_factor(w, ReducedFactor(quorin::block_elim::AnchoredDenseCholesky{{}, 0}));
  w.boolean(true);  // eliminate_q
  w.word(0);        // n_local
  w.word(0);        // n_reduced
}

/// The additive form holding the entries that `writers` write, in order.
template <class... Write>
std::vector<std::uint8_t> additive_stream(Write... writers) {
  py::pickle::Writer w;
  w.variant(0);                  // additive form
  w.word(sizeof...(Write));      // entry count
  (writers(w), ...);
  return std::move(w).take();
}

}  // namespace

std::vector<Seed> seed_corpus() {
  std::vector<Seed> seeds;
  bool dense = false, approx = false, grounded = false, diagonal = false;
  bool one_level_no_entries = false, no_levels = false;
  std::set<std::size_t> factor_counts;
  std::uint64_t seed = 1;
  struct Built {
    std::string name;
    std::size_t factors;  // 0: written by hand
    Preconditioner p;
  };
  std::vector<Built> built;
  for (const Design& d : designs()) built.push_back({d.name, d.levels.size(), build(d, seed++)});
  const std::pair<const char*, std::vector<std::uint8_t>> hand_made[] = {
      {"one-entry-grounded", additive_stream(write_grounded_entry)},
      {"entry-without-levels", additive_stream(write_entry_without_levels, write_grounded_entry)},
  };
  for (const auto& [name, bytes] : hand_made) {
    auto decoded = py::pickle::decode(bytes);
    if (!decoded) throw std::runtime_error(std::string(name) + " seed refused: " + decoded.error().message);
    built.push_back({name, 0, std::move(*decoded)});
  }

  for (const auto& [name, factors, p] : built) {
    if (const auto* a = p.get_if<AdditivePreconditioner>()) {
      if (factors != 0) factor_counts.insert(factors);
      for (const auto& entry : a->entries()) {
        const std::size_t levels = entry.core().index_count();
        no_levels = no_levels || levels == 0;
        one_level_no_entries =
            one_level_no_entries || (levels == 1 && entry.solver().cross_tab()->c.nnz() == 0);
        const ReducedFactor& f = entry.solver().reduced_factor();
        if (const auto* ac = f.get_if<ReducedFactor::Approx>()) {
          approx = true;
          grounded = grounded || ac->n_total != ac->n;
        } else {
          dense = true;
        }
      }
    } else {
      diagonal = true;
    }
    seeds.push_back({name, py::pickle::encode(p)});
  }
  if (!dense || !approx || !grounded || !diagonal || !one_level_no_entries || !no_levels ||
      factor_counts != std::set<std::size_t>{2, 3, 4}) {
    throw std::runtime_error(std::string("the seed corpus misses a kind of record it is meant to cover:") +
                             (dense ? "" : " dense factor") + (approx ? "" : " approximate factor") +
                             (grounded ? "" : " grounded approximate factor") +
                             (diagonal ? "" : " diagonal form") +
                             (one_level_no_entries ? "" : " one-level domain without table entries") +
                             (no_levels ? "" : " entry without levels") +
                             (factor_counts == std::set<std::size_t>{2, 3, 4} ? "" : " 2, 3 and 4 factors"));
  }
  return seeds;
}

}  // namespace fuzz
