// Time of one additive Schwarz application, for both summation strategies,
// next to the time of its local solves alone run serially on one thread, and
// of a plain serial sweep (restrict, solve, prolongate into one vector).
//
//   schwarz_bench [repetitions]
//
// Two layouts: many small subdomains, and one dominant subdomain among small
// ones (its solve runs a parallel loop inside when the application allows
// it). The local solver multiplies by a dense inverse. Parallel efficiency is
// serial solve time / (threads × application time).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "common/pool.hpp"
#include "schwarz_precond/domain.hpp"
#include "schwarz_precond/schwarz/preconditioner.hpp"

namespace {

namespace sp = schwarz_precond;

// A local solver used only for timing: it multiplies the restricted right-hand side by a dense
// row-major n × n matrix held through a shared pointer, so copies of the solver share one matrix.
// scratch_size equals n.
struct DenseSolver {
  std::size_t n;
  std::shared_ptr<const std::vector<double>> inverse;
  // Reported unchanged through inner_work; build sets it to 0 for blocks below 1000 dofs.
  std::size_t work;

  std::size_t n_local() const { return n; }
  std::size_t scratch_size() const { return n; }
  std::size_t inner_work() const { return work; }

  // Writes out[i] = sum over j of inverse[i][j] · w[j] for every i below n, so w and out must hold
  // at least n entries. The result is always the default LocalResult.
  sp::local_solve::LocalResult solve_local(std::span<double> w, std::span<double> out,
                                           bool allow_inner_parallel) const {
    const double* a = inverse->data();
    const double* x = w.data();
    double* y = out.data();
    const std::size_t len = n;
    // Computes rows [b, e) of y. Each row is summed wholly within one call, left to right, so
    // splitting the range over threads changes no bit of the result.
    auto rows = [a, x, y, len](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < len; ++j) s = s + a[i * len + j] * x[j];
        y[i] = s;
      }
    };
    // The inner loop runs in parallel only when the caller allows it and the block has at least
    // 256 rows; in the layouts below, only the 3000-dof block qualifies.
    if (allow_inner_parallel && n >= 256)
      pool::for_chunks(n, 32, rows);
    else
      rows(0, n);
    return {};
  }
};

/// Any fixed matrix does for timing: a diagonally dominant one.
std::shared_ptr<const std::vector<double>> matrix(std::size_t n, std::mt19937_64& rng) {
  // The diagonal is 1 and off-diagonal entries lie in (-1/n, 1/n), so each row's off-diagonal
  // magnitudes sum below (n - 1)/n < 1. For n = 8, seven entries each below 0.125 sum to less than
  // 0.875.
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> a(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) a[i * n + j] = i == j ? 1.0 : u(rng) / double(n);
  return std::make_shared<const std::vector<double>>(std::move(a));
}

struct Layout {
  const char* name;
  std::size_t n_dofs;
  std::vector<std::size_t> sizes;  // subdomain sizes
};

// Builds one entry per size in layout.sizes from a fixed seed, so every run times the same
// subdomains. Each size must not exceed n_dofs, or the drawing loop never ends.
std::vector<sp::SubdomainEntry<DenseSolver>> build(const Layout& layout, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::uint32_t> dof(0,
                                                   static_cast<std::uint32_t>(layout.n_dofs - 1));
  std::vector<std::vector<std::uint32_t>> blocks;
  // holders[g] counts the subdomains that contain dof g; a dof drawn by none stays at 0.
  std::vector<std::size_t> holders(layout.n_dofs, 0);
  for (std::size_t k : layout.sizes) {
    std::set<std::uint32_t> picked;
    while (picked.size() < k) picked.insert(dof(rng));
    blocks.emplace_back(picked.begin(), picked.end());
    for (std::uint32_t g : blocks.back()) holders[g]++;
  }
  std::vector<sp::SubdomainEntry<DenseSolver>> entries;
  for (auto& b : blocks) {
    std::vector<double> w;
    // The partition weight is 1/√holders: a dof held by 4 subdomains gets 0.5 in each of them.
    for (std::uint32_t g : b) w.push_back(1.0 / std::sqrt(double(holders[g])));
    const std::size_t n = b.size();
    sp::SubdomainCore core(std::move(b));
    (void)core.set_partition_weights(sp::PartitionWeights::Explicit{std::move(w)});
    // Inner work in the units of the block-elimination solver: n + 2 × entries.
    const std::size_t work = n >= 1000 ? n + 2 * n * n : 0;
    entries.push_back(*sp::SubdomainEntry<DenseSolver>::create(
        std::move(core), DenseSolver{n, matrix(n, rng), work}));
  }
  return entries;
}

// Returns the element at index reps/2 of the sorted times; for 20 repetitions, that is the 11th
// smallest.
template <class F>
double median_seconds(int reps, F&& f) {
  std::vector<double> t;
  f();  // warm-up: fills the buffer pool
  for (int i = 0; i < reps; ++i) {
    const auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 20; a count below 1, or text that atoi reads as 0, becomes 1.
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::size_t threads = pool::thread_count();
  std::vector<Layout> layouts;
  layouts.push_back({"many small (50000 x 8)", 200000, std::vector<std::size_t>(50000, 8)});
  layouts.push_back({"many medium (4000 x 64)", 200000, std::vector<std::size_t>(4000, 64)});
  Layout dominant{"one dominant (3000 + 2000 x 8)", 100000, std::vector<std::size_t>(2000, 8)};
  // The 3000-dof block goes first, so it becomes entry 0.
  dominant.sizes.insert(dominant.sizes.begin(), 3000);
  layouts.push_back(dominant);

  std::printf("threads: %zu, median of %d applications\n", threads, reps);
  std::printf("%-32s %11s %11s %11s %11s %10s %10s\n", "layout", "solves [ms]", "sweep [ms]",
              "atomic [ms]", "reduce [ms]", "eff atomic", "eff reduce");
  for (const Layout& layout : layouts) {
    auto entries = std::make_shared<const std::vector<sp::SubdomainEntry<DenseSolver>>>(
        build(layout, 42));
    // Both preconditioners share the same entries, so they differ only in how subdomain results
    // are summed.
    const sp::SchwarzPreconditioner<DenseSolver> atomic(entries,
                                                       sp::ReductionStrategy::AtomicScatter);
    const sp::SchwarzPreconditioner<DenseSolver> reduce(entries,
                                                       sp::ReductionStrategy::ParallelReduction);
    const std::size_t n = atomic.n_dofs();
    std::vector<double> r(n), z(n);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (double& x : r) x = u(rng);

    // The local solves alone, serially, on right-hand sides restricted beforehand.
    std::vector<std::vector<double>> rhs;
    for (const auto& e : *entries) {
      rhs.emplace_back(e.core().index_count());
      e.core().restrict(r, rhs.back());
    }
    // Sized by the largest block, so every restricted right-hand side fits at the front of work.
    std::vector<double> work(atomic.max_scratch_size()), out(atomic.max_scratch_size());
    // Passing false keeps every solve on the calling thread.
    const double serial = median_seconds(reps, [&] {
      for (std::size_t i = 0; i < entries->size(); ++i) {
        std::copy(rhs[i].begin(), rhs[i].end(), work.begin());
        (void)(*entries)[i].solver().solve_local(work, out, false);
      }
    });
    std::vector<double> acc(n);
    // acc is cleared on each run so that prolongate_add sums the contributions of one application
    // only.
    const double sweep = median_seconds(reps, [&] {
      std::fill(acc.begin(), acc.end(), 0.0);
      for (const auto& e : *entries) {
        e.core().restrict(r, work);
        (void)e.solver().solve_local(work, out, false);
        e.core().prolongate_add(out, acc);
      }
    });
    const double t_atomic = median_seconds(reps, [&] { (void)atomic.apply(r, z); });
    const double t_reduce = median_seconds(reps, [&] { (void)reduce.apply(r, z); });
    // For example, a serial time of 40 ms, 8 threads and an application time of 10 ms give 40 / (8
    // × 10) = 50%.
    const double p = static_cast<double>(threads);
    std::printf("%-32s %11.3f %11.3f %11.3f %11.3f %9.0f%% %9.0f%%\n", layout.name, serial * 1e3,
                sweep * 1e3, t_atomic * 1e3, t_reduce * 1e3, 100.0 * serial / (p * t_atomic),
                100.0 * serial / (p * t_reduce));
  }
  return 0;
}
