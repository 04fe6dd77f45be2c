// The light links measured at build against a direct computation: the
// heavy rows' groups found by a search over each pair of factors, light rows
// joined heaviest first over those groups, and the groups' shift summed over
// the crossing rows in row order; the share of crowded light rows counted
// row by row; and the light components of a panel.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "quorin/domain.hpp"
#include "quorin/solver/light_components.hpp"
#include "quorin/solver/light_rows.hpp"

namespace {

using quorin::solver::kLightLinkRatio;

// Blocks of heavy rows over their own levels of factors 0 and 1 and the
// levels 0-2 of factor 2 (which all blocks share), then light rows (weights
// 1e-12 to 1e-6, some tied) across the blocks, some through levels of
// factor 0 only light rows touch, and rows of weight 0.
struct Panel {
  std::size_t n_obs = 0;
  std::vector<std::uint32_t> codes;  // column-major, 3 factors
  std::vector<double> w;
};

Panel panel(std::uint64_t seed, std::size_t blocks, std::size_t rows_per_block) {
  std::mt19937_64 rng(seed);
  const auto pick = [&](std::size_t n) {
    return static_cast<std::uint32_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng));
  };
  std::vector<std::array<std::uint32_t, 3>> rows;
  std::vector<double> w;
  std::uniform_real_distribution<double> heavy(1.0, 2.0);
  const std::uint32_t a = 6, b = 4;  // levels of factors 0 and 1 per block
  for (std::size_t k = 0; k < blocks; ++k) {
    for (std::size_t i = 0; i < rows_per_block; ++i) {
      rows.push_back({static_cast<std::uint32_t>(a * k) + pick(a),
                      static_cast<std::uint32_t>(b * k) + pick(b), pick(3)});
      w.push_back(heavy(rng));
    }
  }
  const auto n_a = static_cast<std::uint32_t>(a * blocks), n_b = static_cast<std::uint32_t>(b * blocks);
  const std::size_t n_light = 4 * blocks;
  for (std::size_t i = 0; i < n_light; ++i) {
    // Every fourth light row reaches a level of factor 0 only light rows hold.
    const std::uint32_t first = i % 4 == 3 ? n_a + pick(blocks) : pick(n_a);
    rows.push_back({first, pick(n_b), pick(3)});
    w.push_back(i % 5 == 0 ? 1e-9 : std::exp(-27.6 + 13.8 * std::uniform_real_distribution<double>()(rng)));
  }
  for (std::size_t i = 0; i < blocks; ++i) {
    rows.push_back({pick(n_a), pick(n_b), pick(3)});
    w.push_back(0.0);
  }
  // Shuffled, so that light and heavy rows interleave.
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  Panel p;
  p.n_obs = rows.size();
  p.codes.resize(3 * p.n_obs);
  p.w.resize(p.n_obs);
  for (std::size_t i = 0; i < p.n_obs; ++i) {
    for (std::size_t f = 0; f < 3; ++f) p.codes[f * p.n_obs + i] = rows[order[i]][f];
    p.w[i] = w[order[i]];
  }
  return p;
}

// What the links of one design should be, computed directly from the codes
// at the build, and the groups' shift measured with the codes `now` (a code
// beyond the level count taken as level 0): each group's direction moves
// its levels of the first factor against those of the second.
struct Expected {
  double level_ratio = 1.0;
  double linked = 0.0;
  std::size_t pairs = 0;
  double shift = 0.0;  // the largest |shift| / crossing, for the r given
  double crowded = 0.0;
};

using Codes = std::vector<std::vector<std::uint32_t>>;

Expected expected(const Codes& codes, const Codes& now, const std::vector<std::size_t>& n_levels,
                  const std::vector<double>& w, const std::vector<double>& r) {
  const std::size_t n = w.size(), n_factors = n_levels.size();
  const auto code = [&](std::size_t f, std::size_t i) -> std::size_t { return codes[f][i]; };
  const auto code_now = [&](std::size_t f, std::size_t i) -> std::size_t {
    return now[f][i] < n_levels[f] ? now[f][i] : 0;
  };
  // Mean row weight of every level, and each row's lightness.
  std::vector<std::vector<double>> sum(n_factors), count(n_factors);
  for (std::size_t f = 0; f < n_factors; ++f) {
    sum[f].assign(n_levels[f], 0.0);
    count[f].assign(n_levels[f], 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      sum[f][code(f, i)] += w[i];
      count[f][code(f, i)] += w[i] > 0.0 ? 1.0 : 0.0;
    }
  }
  Expected out;
  std::vector<double> lightness(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!(w[i] > 0.0)) continue;
    double lo = INFINITY, hi = 0.0;
    for (std::size_t f = 0; f < n_factors; ++f) {
      const std::size_t l = code(f, i);
      const double mean = count[f][l] > 0.0 && sum[f][l] > 0.0 ? sum[f][l] / count[f][l] : 0.0;
      lo = std::min(lo, mean);
      hi = std::max(hi, mean);
    }
    if (lo > 0.0) out.level_ratio = std::max(out.level_ratio, hi / lo);
    lightness[i] = hi / w[i];
  }
  std::vector<std::size_t> light;
  for (std::size_t i = 0; i < n; ++i)
    if (lightness[i] > kLightLinkRatio) light.push_back(i);
  // Crowded: a light row in two or more light levels (mean row lighter
  // than the row's heaviest level's by more than the ratio), or in none and
  // lighter than the mean row of two or more of its levels by more than it.
  std::size_t positive = 0, crowded = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(w[i] > 0.0)) continue;
    ++positive;
    if (!(lightness[i] > kLightLinkRatio)) continue;
    const double hi = lightness[i] * w[i];
    int light_levels = 0, heavier = 0;
    for (std::size_t f = 0; f < n_factors; ++f) {
      const double mean = sum[f][code(f, i)] / count[f][code(f, i)];
      light_levels += hi / mean > kLightLinkRatio ? 1 : 0;
      heavier += mean / w[i] > kLightLinkRatio ? 1 : 0;
    }
    crowded += light_levels >= 2 || (light_levels == 0 && heavier >= 2) ? 1 : 0;
  }
  out.crowded = static_cast<double>(crowded) / static_cast<double>(positive);
  std::stable_sort(light.begin(), light.end(),
                   [&](std::size_t x, std::size_t y) { return lightness[x] < lightness[y]; });

  for (std::size_t f = 0; f + 1 < n_factors; ++f) {
    for (std::size_t g = f + 1; g < n_factors; ++g) {
      const std::size_t nodes = n_levels[f] + n_levels[g];
      const auto node_f = [&](std::size_t i) { return code(f, i); };
      const auto node_g = [&](std::size_t i) { return n_levels[f] + code(g, i); };
      // The heavy rows' groups: a search from every node over heavy rows.
      std::vector<std::vector<std::size_t>> next(nodes);
      std::vector<bool> heavy(nodes, false);
      for (std::size_t i = 0; i < n; ++i) {
        if (!(w[i] > 0.0) || lightness[i] > kLightLinkRatio) continue;
        next[node_f(i)].push_back(node_g(i));
        next[node_g(i)].push_back(node_f(i));
        heavy[node_f(i)] = heavy[node_g(i)] = true;
      }
      std::vector<std::size_t> group(nodes, nodes);
      for (std::size_t s = 0; s < nodes; ++s) {
        if (group[s] != nodes) continue;
        std::vector<std::size_t> stack{s};
        group[s] = s;
        while (!stack.empty()) {
          const std::size_t v = stack.back();
          stack.pop_back();
          for (const std::size_t u : next[v])
            if (group[u] == nodes) stack.push_back(u), group[u] = s;
        }
      }
      // Light rows joined heaviest first; a join of two sets that both hold
      // heavy rows is a link. Sets relabelled whole.
      std::vector<std::size_t> set = group;
      std::vector<bool> set_heavy(nodes, false);
      for (std::size_t k = 0; k < nodes; ++k)
        if (heavy[k]) set_heavy[set[k]] = true;
      bool linked = false;
      for (const std::size_t i : light) {
        const std::size_t x = set[node_f(i)], y = set[node_g(i)];
        if (x == y) continue;
        if (set_heavy[x] && set_heavy[y]) {
          linked = true;
          out.linked = std::max(out.linked, lightness[i]);
        }
        for (std::size_t& s : set)
          if (s == y) s = x;
        set_heavy[x] = set_heavy[x] || set_heavy[y];
      }
      if (!linked) continue;
      ++out.pairs;
      // The shift of each group that rows cross, in row order.
      std::vector<std::size_t> number(nodes, nodes);
      std::vector<double> crossing, shift;
      const auto numbered = [&](std::size_t root) {
        if (number[root] == nodes) {
          number[root] = crossing.size();
          crossing.push_back(0.0);
          shift.push_back(0.0);
        }
        return number[root];
      };
      for (std::size_t i = 0; i < n; ++i) {
        if (!(w[i] > 0.0) || group[node_f(i)] == group[node_g(i)]) continue;
        const std::size_t x = numbered(group[node_f(i)]), y = numbered(group[node_g(i)]);
        crossing[x] += w[i];
        crossing[y] += w[i];
      }
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t x = group[code_now(f, i)], y = group[n_levels[f] + code_now(g, i)];
        if (!(w[i] > 0.0) || x == y) continue;
        if (number[x] != nodes) shift[number[x]] += std::sqrt(w[i]) * r[i];
        if (number[y] != nodes) shift[number[y]] -= std::sqrt(w[i]) * r[i];
      }
      for (std::size_t k = 0; k < shift.size(); ++k)
        out.shift = std::max(out.shift, std::abs(shift[k]) / crossing[k]);
    }
  }
  return out;
}

TEST(LightRows, LinksAndShiftMatchADirectComputation) {
  struct Case {
    std::uint64_t seed;
    std::size_t blocks, rows_per_block;
    bool row_major;
  };
  // The largest panel spans several jobs of the build's passes over rows.
  const Case cases[] = {{1, 3, 12, false}, {2, 8, 20, true}, {3, 5, 4, false},
                        {4, 400, 250, false}};
  for (const Case& c : cases) {
    Panel p = panel(c.seed, c.blocks, c.rows_per_block);
    const std::size_t n = p.n_obs;
    std::vector<std::uint32_t> stored = p.codes;
    if (c.row_major)
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t f = 0; f < 3; ++f) stored[3 * i + f] = p.codes[f * n + i];
    const quorin::ArrayStore store =
        c.row_major ? quorin::ArrayStore(stored.data(), n, 3, 3, 1)
                    : quorin::ArrayStore(stored.data(), n, 3, 1, static_cast<std::ptrdiff_t>(n));
    const auto design = *quorin::into_design(store);
    std::vector<double> sums(design.n_dofs, 0.0);
    for (std::size_t f = 0; f < 3; ++f)
      for (std::size_t i = 0; i < n; ++i)
        sums[design.factors[f].offset + p.codes[f * n + i]] += p.w[i];
    const auto measured = quorin::solver::measure_light_rows(design, p.w, sums);

    std::vector<double> sqrt_w(n), r(n);
    std::mt19937_64 rng(c.seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
      sqrt_w[i] = std::sqrt(p.w[i]);
      r[i] = sqrt_w[i] * normal(rng);
    }
    std::vector<std::vector<std::uint32_t>> columns(3);
    std::vector<std::size_t> n_levels(3);
    for (std::size_t f = 0; f < 3; ++f) {
      columns[f].assign(p.codes.begin() + f * n, p.codes.begin() + (f + 1) * n);
      n_levels[f] = design.factors[f].n_levels;
    }
    const Expected e = expected(columns, columns, n_levels, p.w, r);
    ASSERT_GT(e.pairs, 0u) << c.seed;
    EXPECT_EQ(measured.level_ratio, e.level_ratio) << c.seed;
    EXPECT_EQ(measured.linked, e.linked) << c.seed;
    EXPECT_EQ(measured.links.pairs().size(), e.pairs) << c.seed;
    EXPECT_EQ(measured.crowded, e.crowded) << c.seed;
    EXPECT_GT(e.crowded, 0.0) << c.seed;
    std::vector<double> scratch;
    EXPECT_EQ(measured.links.largest_shift(design, sqrt_w, r, scratch), e.shift) << c.seed;

    // Codes changed after the build: the groups stay those found at the
    // build, and a code beyond its factor's level count counts as level 0.
    Codes now = columns;
    for (std::size_t i = 0; i < n; i += 7) {
      const std::size_t f = i % 3;
      now[f][i] = i % 2 == 0 ? static_cast<std::uint32_t>(n_levels[f] + 7)
                             : static_cast<std::uint32_t>((now[f][i] + 1) % n_levels[f]);
      (c.row_major ? stored[3 * i + f] : stored[f * n + i]) = now[f][i];
    }
    EXPECT_EQ(measured.links.largest_shift(design, sqrt_w, r, scratch),
              expected(columns, now, n_levels, p.w, r).shift)
        << c.seed;
  }
}

// Two worker-firm components, the second weighing `light` of the first
// (one row of it at the first's weight where `bridge`, which makes it heavy),
// and a level of each factor held only by a row of weight 0.
TEST(LightComponents, AComponentIsLightOnlyBeyondTheRatio) {
  struct Case {
    double light;
    bool bridge;
    bool expected;
  };
  const Case cases[] = {{1e-12, false, true}, {1e-6, false, true}, {1e-4, false, false},
                        {1e-12, true, false}};
  for (const Case& c : cases) {
    std::vector<std::uint32_t> codes;
    std::vector<double> w;
    std::vector<std::array<std::uint32_t, 2>> rows;
    for (std::uint32_t k = 0; k < 2; ++k)
      for (std::uint32_t i = 0; i < 40; ++i) {
        // Every worker of a component meets every firm of it.
        rows.push_back({10 * k + i % 10, 4 * k + (i + i / 10) % 4});
        w.push_back(k == 0 ? 1.0 + 0.01 * i : c.light * (1.0 + 0.01 * i));
      }
    if (c.bridge) w[45] = 1.0;
    rows.push_back({20, 8});
    w.push_back(0.0);
    const std::size_t n = rows.size();
    codes.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t f = 0; f < 2; ++f) codes[f * n + i] = rows[i][f];
    const quorin::ArrayStore store(codes.data(), n, 2, 1, static_cast<std::ptrdiff_t>(n));
    const auto design = *quorin::into_design(store);
    EXPECT_EQ(quorin::solver::has_light_component(design, w), c.expected) << c.light << c.bridge;
  }
}

}  // namespace
