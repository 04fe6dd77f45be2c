// The factorization against a plain transcription of its rules (no dense
// scratch reuse, no radix sort, no guided or branch-free search, no
// prefetching), on many small and mid-sized matrices with ties, parallel
// edges, hubs, ground vertices, tiny, zero, positive, infinite and NaN
// entries, for AC and AC2 with several copy counts. Every array must agree
// bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "approx_chol/builder.hpp"
#include "approx_chol/rng.hpp"

namespace {

// Sentinel shared by three roles: an absent link in a bucket list, the key given to a popped
// vertex so that later key changes skip it, and the cap of sat_add.
constexpr std::uint32_t kNone = 0xffffffffU;

// One directed half of an edge: twin is the index of the reverse half in adj[nb], so either half
// can be removed in constant time; mult is the copy count, 1 except in AC2 with k >= 2.
struct RefEdge {
  double w;
  std::uint32_t nb, twin, mult;
};

// Degree queue of doubly linked bucket lists. Keys up to scale get a bucket each; larger keys
// share bucket scale + key / scale, capped at max_b = 2 * scale. With scale 10, key 25 goes to
// bucket 12 and key 500 to bucket 20.
struct RefQueue {
  struct El {
    std::uint32_t prev, next, key;
  };
  std::vector<El> el;
  std::vector<std::uint32_t> head;
  // min_b is only a lower bound on the lowest non-empty bucket; pop scans upward from it.
  std::size_t min_b = 0, len = 0, scale = 1, max_b = 2;

  std::size_t bucket(std::size_t key) const {
    return key <= scale ? key : std::min(scale + key / scale, max_b);
  }
  // Vertices are pushed at the head of their bucket in ascending order, so within a bucket the
  // highest-numbered vertex pops first.
  RefQueue(std::size_t n, const std::vector<std::size_t>& deg, std::size_t k) {
    scale = n * k == 0 ? 1 : n * k;
    max_b = 2 * scale;
    head.assign(max_b + 1, kNone);
    el.resize(n);
    std::size_t lowest = max_b + 1;
    for (std::size_t v = 0; v < n; ++v) {
      const auto d = static_cast<std::uint32_t>(deg[v]);
      const std::size_t b = bucket(d);
      el[v] = {kNone, head[b], d};
      if (head[b] != kNone) el[head[b]].prev = static_cast<std::uint32_t>(v);
      head[b] = static_cast<std::uint32_t>(v);
      lowest = std::min(lowest, b);
    }
    min_b = n == 0 ? 0 : lowest;
    len = n;
  }
  // A key change inside the same bucket keeps the vertex's place; a change of bucket unlinks it
  // and pushes it at the head of the new one, which decides later ties.
  void move(std::uint32_t v, std::uint32_t key) {
    const std::size_t ob = bucket(el[v].key), nb = bucket(key);
    el[v].key = key;
    if (ob == nb) return;
    if (el[v].prev == kNone) {
      head[ob] = el[v].next;
    } else {
      el[el[v].prev].next = el[v].next;
    }
    if (el[v].next != kNone) el[el[v].next].prev = el[v].prev;
    el[v].prev = kNone;
    el[v].next = head[nb];
    if (head[nb] != kNone) el[head[nb]].prev = v;
    head[nb] = v;
    min_b = std::min(min_b, nb);
  }
  // Keys 0 and kNone (popped) are left as they are.
  void dec(std::uint32_t v) {
    const std::uint32_t k = el[v].key;
    if (k != 0 && k != kNone) move(v, k - 1);
  }
  // Subtracts m with the result clamped at 0; m = 0 moves nothing.
  void dec_n(std::uint32_t v, std::uint32_t m) {
    const std::uint32_t k = el[v].key;
    if (m != 0 && k != 0 && k != kNone) move(v, m > k ? 0 : k - m);
  }
  // The bound keeps a key below kNone and also skips popped vertices, whose key is kNone.
  void inc(std::uint32_t v) {
    const std::uint32_t k = el[v].key;
    if (k <= 0xfffffffdU) move(v, k + 1);
  }
  // Takes the head of the lowest non-empty bucket and marks it popped. When nothing is found,
  // min_b goes past max_b so later pops return at once until a move lowers it.
  std::optional<std::uint32_t> pop() {
    if (len == 0 || min_b > max_b) return std::nullopt;
    std::size_t b = min_b;
    while (b <= max_b && head[b] == kNone) ++b;
    if (b > max_b) {
      min_b = max_b + 1;
      return std::nullopt;
    }
    min_b = b;
    const std::uint32_t v = head[b];
    head[b] = el[v].next;
    if (el[v].next != kNone) el[el[v].next].prev = kNone;
    el[v].key = kNone;
    --len;
    return v;
  }
};

// Strict order: every non-NaN weight before NaN, then ascending weight; equal weights, including
// 0.0 against -0.0, and NaN pairs fall to the smaller neighbor index.
bool weight_before(double a, std::uint32_t na, double b, std::uint32_t nb) {
  const bool a_nan = std::isnan(a), b_nan = std::isnan(b);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a < b) return true;
  if (!a_nan && b < a) return false;
  return na < nb;
}

// Adds in 64 bits and clamps at kNone instead of wrapping.
std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s > kNone ? kNone : static_cast<std::uint32_t>(s);
}

// Magnitudes up to 1e-14 and NaN (whose comparison is false) give 0.0; 1.5e-14 gives 1 / 1.5e-14.
double inverse(double d) { return std::fabs(d) > 1e-14 ? 1.0 / d : 0.0; }

// Same arrays as the factorization's sequence: col_ptr starts at 0 and gains one offset per pivot.
struct RefResult {
  std::vector<std::uint32_t> pivots, col_ptr{0}, rows;
  std::vector<double> fvals, inv_d;
  std::size_t n_total = 0;
};

// split empty means AC; a value k means AC2 with k copies per edge. The RNG is consumed only by
// sample, so the draw count must match exactly for the outputs to agree.
RefResult reference_factor(const std::vector<std::uint32_t>& rp,
                           const std::vector<std::uint32_t>& ci, const std::vector<double>& va,
                           std::size_t n, std::uint64_t seed, std::optional<std::uint32_t> split) {
  const bool ac2 = split.has_value();
  const std::uint32_t k = ac2 ? *split : 1;
  auto rng = approx_chol::Xoshiro256pp::seed_from_u64(seed);
  std::vector<std::vector<RefEdge>> adj(n);
  std::vector<double> diag(n, 0.0), excess(n, 0.0);
  // The first half's twin index is the slot the second half is about to take in adj[j]; callers
  // never pass i == j.
  auto add_pair = [&](std::uint32_t i, std::uint32_t j, double w) {
    adj[i].push_back({w, j, static_cast<std::uint32_t>(adj[j].size()), 1});
    adj[j].push_back({w, i, static_cast<std::uint32_t>(adj[i].size() - 1), 1});
  };
  // Diagonal and negative off-diagonal entries add to the row's excess, its sum over those
  // entries. Each edge is taken once, from the row of its lower endpoint; zero, positive and NaN
  // off-diagonals are ignored.
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::size_t p = rp[i]; p < rp[i + 1]; ++p) {
      const std::uint32_t j = ci[p];
      const double v = va[p];
      if (j == i) {
        diag[i] += v;
        excess[i] += v;
      } else if (v < 0.0) {
        excess[i] += v;
        if (i < j) add_pair(i, j, -v);
      }
    }
  }
  // NaN excesses are kept out of largest but still reach sum, which becomes the ground vertex's
  // diagonal.
  double largest = 0.0, sum = 0.0;
  for (const double e : excess) {
    if (!std::isnan(e)) largest = std::max(largest, std::fabs(e));
    sum += e;
  }
  RefResult out;
  std::size_t nt = n;
  // Any excess of magnitude at least 1e-10 adds ground vertex n, joined to each row with positive
  // excess by an edge of that weight. The 1x1 matrix [4] gets ground vertex 1, so n_total is 2.
  if (largest >= 1e-10) {
    adj.emplace_back();
    diag.push_back(sum);
    for (std::uint32_t i = 0; i < n; ++i)
      if (excess[i] > 0.0) add_pair(i, static_cast<std::uint32_t>(n), excess[i]);
    nt = n + 1;
  }
  out.n_total = nt;
  // Each edge becomes k copies of weight w / k held as one entry with mult k; queue degrees count
  // copies.
  if (ac2 && k >= 2 && nt > 0) {
    const double w = 1.0 / static_cast<double>(k);
    for (auto& list : adj)
      for (auto& e : list) {
        e.w *= w;
        e.mult = k;
      }
  }
  std::vector<std::size_t> deg(nt, 0);
  for (std::size_t v = 0; v < nt; ++v)
    for (const auto& e : adj[v]) deg[v] += ac2 ? e.mult : 1;
  // The queue's scale is nt * k.
  RefQueue queue(nt, deg, k);
  std::vector<char> gone(nt, 0);

  // Clears v's list; for each live neighbor the last entry of its list moves into the removed
  // twin's slot, and that entry's partner gets the new twin index. Entries to eliminated vertices
  // are skipped because their lists are already empty.
  auto eliminate = [&](std::uint32_t v) {
    gone[v] = 1;
    auto& list = adj[v];
    while (!list.empty()) {
      const RefEdge e = list.back();
      list.pop_back();
      if (gone[e.nb]) continue;
      auto& other = adj[e.nb];
      other[e.twin] = other.back();
      other.pop_back();
      if (e.twin < other.size()) {
        const RefEdge& m = other[e.twin];
        adj[m.nb][m.twin].twin = e.twin;
      }
    }
  };

  // Running sums of the current sorted star weights, shared with sample.
  std::vector<double> cum;
  struct Fill {
    std::uint32_t a, b;
    double w;
  };
  // Draws samples endpoints among nb[start..a) with chance in proportion to weight: r = lo + span
  // * u, with u taken from 64 random bits, and p is the first index with cum[p] >= r. Binary
  // search (33 or more candidates) and the linear scan find the same p. An early return or a span
  // up to 1e-14 consumes no random number; a draw that lands on first adds no fill.
  auto sample = [&](std::vector<Fill>& fill, std::uint32_t first, std::uint32_t samples,
                    const std::vector<std::uint32_t>& nb, std::size_t start, double w) {
    const std::size_t a = nb.size();
    if (start >= a || samples == 0 || w <= 1e-14) return;
    for (std::uint32_t s = 0; s < samples; ++s) {
      const double lo = cum[start - 1], span = cum[a - 1] - lo;
      if (span <= 1e-14) continue;
      const double r = lo + span * (static_cast<double>(rng.next_u64()) * 0x1p-64);
      std::size_t p = start;
      if (a - start >= 33) {
        std::size_t hi = a;
        while (p < hi) {
          const std::size_t mid = p + (hi - p) / 2;
          if (r > cum[mid]) {
            p = mid + 1;
          } else {
            hi = mid;
          }
        }
      } else {
        while (p < a && r > cum[p]) ++p;
      }
      // Clamps p when r lies past the last running sum.
      p = std::min(p, a - 1);
      if (nb[p] != first) fill.push_back({first, nb[p], w});
    }
  };

  // At most nt - 1 eliminations: the last vertex left is never given a column.
  const std::size_t steps = nt == 0 ? 0 : nt - 1;
  for (std::size_t step = 0; step < steps; ++step) {
    const auto popped = queue.pop();
    if (!popped) break;
    const std::uint32_t v = *popped;
    // A column with no rows and the inverse of the vertex's current diagonal.
    auto empty_column = [&] {
      out.pivots.push_back(v);
      out.inv_d.push_back(inverse(diag[v]));
      out.col_ptr.push_back(static_cast<std::uint32_t>(out.rows.size()));
    };
    if (adj[v].empty()) {
      empty_column();
      continue;
    }
    struct Entry {
      double w;
      std::uint32_t nb, mult;
    };
    // Only live neighbors with positive weight enter the star; AC2 uses the full weight w * mult.
    // NaN weights fail the test.
    std::vector<Entry> star;
    for (const auto& e : adj[v])
      if (e.w > 0.0 && !gone[e.nb])
        star.push_back({ac2 ? e.w * static_cast<double>(e.mult) : e.w, e.nb, ac2 ? e.mult : 1});
    std::vector<std::uint32_t> nb, mu;
    std::vector<double> wt;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> corrections;
    // Two merge paths: first-seen order with dense arrays for 33 or more entries, a stable sort by
    // neighbor otherwise. Both sum the weights in star order, and the total order of the later
    // sort makes their results identical.
    if (star.size() >= 33) {
      std::vector<std::uint32_t> seen_order;
      std::vector<double> acc(nt, 0.0);
      std::vector<std::uint32_t> macc(nt, 0), extra(nt, 0);
      std::vector<char> seen(nt, 0);
      for (const auto& e : star) {
        if (!seen[e.nb]) {
          seen[e.nb] = 1;
          seen_order.push_back(e.nb);
        } else {
          extra[e.nb] = sat_add(extra[e.nb], 1);
        }
        acc[e.nb] += e.w;
        macc[e.nb] = sat_add(macc[e.nb], e.mult);
      }
      for (const std::uint32_t u : seen_order) {
        nb.push_back(u);
        wt.push_back(acc[u]);
        mu.push_back(macc[u]);
        // In AC each merged extra entry drops the neighbor's degree by one.
        if (!ac2 && extra[u] != 0) corrections.push_back({u, extra[u]});
      }
    } else if (!star.empty()) {
      std::stable_sort(star.begin(), star.end(),
                       [](const Entry& a, const Entry& b) { return a.nb < b.nb; });
      for (std::size_t i = 0; i < star.size();) {
        double w = star[i].w;
        std::uint32_t m = star[i].mult, x = 0;
        std::size_t j = i + 1;
        for (; j < star.size() && star[j].nb == star[i].nb; ++j) {
          w += star[j].w;
          m = sat_add(m, star[j].mult);
          x = sat_add(x, 1);
        }
        nb.push_back(star[i].nb);
        wt.push_back(w);
        mu.push_back(m);
        if (!ac2 && x != 0) corrections.push_back({star[i].nb, x});
        i = j;
      }
    }
    // In AC2 copies beyond k are dropped from mu and the excess lowers the neighbor's key.
    if (ac2) {
      for (std::size_t i = 0; i < nb.size(); ++i) {
        if (mu[i] > k) {
          corrections.push_back({nb[i], mu[i] - k});
          mu[i] = k;
        }
      }
    }
    std::vector<std::size_t> order(nb.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // AC2 sorts by weight per copy, AC by weight; merged neighbors are distinct, so the order is
    // total.
    auto key = [&](std::size_t i) { return ac2 ? wt[i] / static_cast<double>(mu[i]) : wt[i]; };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return weight_before(key(a), nb[a], key(b), nb[b]);
    });
    {
      std::vector<std::uint32_t> nb2, mu2;
      std::vector<double> wt2;
      for (const std::size_t i : order) {
        nb2.push_back(nb[i]);
        wt2.push_back(wt[i]);
        mu2.push_back(mu[i]);
      }
      nb.swap(nb2);
      wt.swap(wt2);
      mu.swap(mu2);
    }
    for (const auto& [u, c] : corrections) queue.dec_n(u, c);
    // Every edge of v was dead or not positive: an empty column with the current diagonal, and v
    // is eliminated.
    if (nb.empty()) {
      empty_column();
      eliminate(v);
      continue;
    }
    const std::size_t a = nb.size();
    cum.assign(a, 0.0);
    double run = 0.0;
    for (std::size_t i = 0; i < a; ++i) cum[i] = run += wt[i];
    std::vector<std::uint32_t> rows;
    std::vector<double> fv;
    std::vector<Fill> fill;
    double pivot = 0.0;
    // One neighbor: factor 1, pivot equal to v's current diagonal, no fill and no draw.
    if (a == 1) {
      rows = {nb[0]};
      fv = {1.0};
      pivot = diag[v];
    } else if (!ac2) {
      double total = run, c = 1.0;
      for (std::size_t j = 0; j + 1 < a; ++j) {
        const double e = (wt[j] * c) / total;
        rows.push_back(nb[j]);
        fv.push_back(e);
        sample(fill, nb[j], 1, nb, j + 1, (e * (1.0 - e)) * total);
        c = c * (1.0 - e);
        total = (total * (1.0 - e)) * (1.0 - e);
      }
      rows.push_back(nb[a - 1]);
      fv.push_back(1.0);
      pivot = c * wt[a - 1];
    } else if (run <= 1e-14) {
      pivot = diag[v];
      rows = nb;
      fv.assign(a, 1.0 / static_cast<double>(a));
    } else {
      const double s = run;
      double x = 1.0, rem = s, d = s;
      for (std::size_t j = 0; j + 1 < a; ++j) {
        rows.push_back(nb[j]);
        rem = rem - wt[j];
        const double f = (x * wt[j]) / d;
        fv.push_back(f);
        sample(fill, nb[j], mu[j], nb, j + 1, (wt[j] * rem) / (static_cast<double>(mu[j]) * s));
        x = x * (1.0 - f);
        d = (d * (1.0 - f)) * (1.0 - f);
      }
      rows.push_back(nb[a - 1]);
      fv.push_back(1.0);
      pivot = x * wt[a - 1];
    }
    out.pivots.push_back(v);
    out.inv_d.push_back(inverse(pivot));
    out.rows.insert(out.rows.end(), rows.begin(), rows.end());
    out.fvals.insert(out.fvals.end(), fv.begin(), fv.end());
    out.col_ptr.push_back(static_cast<std::uint32_t>(out.rows.size()));
    eliminate(v);
    // Each neighbor's diagonal loses its star weight, and each fill adds its weight to both
    // endpoints. The order of the queue updates below decides which vertex heads each bucket and
    // so the later pop order.
    for (std::size_t i = 0; i < a; ++i) diag[nb[i]] = diag[nb[i]] - wt[i];
    for (const Fill& f : fill) {
      if (f.a != f.b) add_pair(f.a, f.b, f.w);
      diag[f.a] += f.w;
      diag[f.b] += f.w;
      queue.inc(f.a);
      queue.inc(f.b);
    }
    for (std::size_t i = 0; i < a; ++i) {
      if (ac2) {
        queue.dec_n(nb[i], mu[i]);
      } else {
        queue.dec(nb[i]);
      }
    }
  }
  return out;
}

// Square matrix in CSR form, n rows.
struct Matrix {
  std::vector<std::uint32_t> rp{0}, ci;
  std::vector<double> va;
  std::size_t n = 0;
};

/// A random Laplacian (spanning tree plus random edges), optionally with hubs
/// and repeated (parallel) pairs, extra diagonal on some rows, rows stored in
/// shuffled order and, on request, some entries replaced by odd values.
Matrix random_matrix(std::uint64_t seed, std::size_t n, std::size_t extra_edges, int weights,
                     bool hubs, bool odd_values) {
  // Weight modes: 0 gives 1, 2 or 3; 1 gives 0.5 to 2 in steps of 0.5; 2 mostly gives 1 or 2 and
  // sometimes 0, 1e-16, 1e-15 or -1 (a positive off-diagonal); any other value gives exp of -5 to
  // 4.99.
  auto g = approx_chol::Xoshiro256pp::seed_from_u64(seed);
  auto below = [&](std::uint64_t m) { return g.next_u64() % m; };
  std::vector<std::vector<std::pair<std::uint32_t, double>>> rows(n);
  std::vector<double> d(n, 0.0);
  auto weight = [&]() -> double {
    switch (weights) {
      case 0:
        return 1.0 + static_cast<double>(below(3));
      case 1:
        return 0.5 * static_cast<double>(1 + below(4));
      case 2: {
        const auto c = below(20);
        if (c == 0) return 0.0;
        if (c == 1) return 1e-16;
        if (c == 2) return -1.0;
        if (c == 3) return 1e-15;
        return 1.0 + static_cast<double>(below(2));
      }
      default:
        return std::exp(static_cast<double>(below(1000)) / 100.0 - 5.0);
    }
  };
  auto add = [&](std::uint32_t u, std::uint32_t v, double w) {
    rows[u].push_back({v, -w});
    rows[v].push_back({u, -w});
    d[u] += w;
    d[v] += w;
  };
  // Spanning tree: vertex v joins a random earlier vertex, so the graph is connected.
  for (std::uint32_t v = 1; v < n; ++v) add(static_cast<std::uint32_t>(below(v)), v, weight());
  for (std::size_t i = 0; i < extra_edges; ++i) {
    const auto u = static_cast<std::uint32_t>(below(n)), v = static_cast<std::uint32_t>(below(n));
    if (u != v) add(u, v, weight());
  }
  // Vertices 0 to 4 get up to 100 edges each, every third one doubled into a parallel pair.
  if (hubs) {
    for (std::uint32_t h = 0; h < 5 && h < n; ++h) {
      for (int i = 0; i < 100; ++i) {
        const auto v = static_cast<std::uint32_t>(below(n));
        if (v == h) continue;
        add(h, v, weight());
        if (i % 3 == 0) add(h, v, weight());
      }
    }
  }
  Matrix m;
  m.n = n;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Two rows in ten get 0.25, 0.5 or 0.75 extra on the diagonal, a positive excess that brings a
    // ground vertex.
    const double extra = below(10) < 2 ? 0.25 * static_cast<double>(1 + below(3)) : 0.0;
    auto r = rows[i];
    r.push_back({i, d[i] + extra});
    // Fisher-Yates shuffle of the row, diagonal included.
    for (std::size_t k = r.size(); k > 1; --k) std::swap(r[k - 1], r[below(k)]);
    for (const auto& [j, v] : r) {
      m.ci.push_back(j);
      m.va.push_back(v);
    }
    m.rp.push_back(static_cast<std::uint32_t>(m.ci.size()));
  }
  // Each entry has a 1 in 60 chance for each of NaN, -inf, 3.0 and -1e300.
  if (odd_values) {
    for (double& v : m.va) {
      const auto c = below(60);
      if (c == 0) v = std::numeric_limits<double>::quiet_NaN();
      if (c == 1) v = -std::numeric_limits<double>::infinity();
      if (c == 2) v = 3.0;
      if (c == 3) v = -1e300;
    }
  }
  return m;
}

// memcmp tells -0.0 from 0.0 and compares NaN payloads, where == would fail on NaN.
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

TEST(ReferenceFactor, EveryArrayAgreesBitForBit) {
  for (std::uint64_t s = 0; s < 70; ++s) {
    // Seeds below 40 give n from 2 to 41; above, 2 + (37s mod 400), so s = 41 gives n = 319.
    const std::size_t n = 2 + (s * 37) % (s < 40 ? 40 : 400);
    const Matrix m = random_matrix(s, n, n * (1 + s % 5), static_cast<int>(s % 4), s % 2 == 0,
                                   s % 7 == 0);
    // AC, then AC2 with 1, 2, 3 and 40 copies; k = 1 keeps weights but uses the AC2 column rule.
    for (const std::optional<std::uint32_t> split :
         {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{1},
          std::optional<std::uint32_t>{2}, std::optional<std::uint32_t>{3},
          std::optional<std::uint32_t>{40}}) {
      SCOPED_TRACE(::testing::Message() << "matrix " << s << " split " << split.value_or(0));
      const std::uint64_t seed = s * 13 + split.value_or(0);
      const RefResult want = reference_factor(m.rp, m.ci, m.va, m.n, seed, split);
      auto got = approx_chol::factorize(m.rp, m.ci, m.va, m.n, {.seed = seed, .split_merge = split});
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->n_total, want.n_total);
      EXPECT_EQ(got->sequence.pivots, want.pivots);
      EXPECT_EQ(got->sequence.col_ptr, want.col_ptr);
      EXPECT_EQ(got->sequence.rows, want.rows);
      EXPECT_TRUE(same_bits(got->sequence.fvals, want.fvals));
      EXPECT_TRUE(same_bits(got->sequence.inv_d, want.inv_d));
    }
  }
}

}  // namespace

namespace {

/// The two sweeps written out directly.
void reference_sweeps(const approx_chol::EliminationSequence& s, std::vector<double>& x) {
  // Forward sweep: in column order, each row but the last gets h * f while h keeps (1 - f); the
  // last row gets the rest of h, and the pivot entry becomes h scaled by inv_d, left unscaled when
  // inv_d is 0. Results are compared bit for bit, so each expression's operation order matters.
  for (std::size_t c = 0; c < s.pivots.size(); ++c) {
    const std::uint32_t p = s.pivots[c];
    const double e_inv = s.inv_d[c];
    const std::size_t b = s.col_ptr[c], e = s.col_ptr[c + 1];
    if (b == e) {
      if (e_inv != 0.0) x[p] = e_inv * x[p];
      continue;
    }
    double h = x[p];
    for (std::size_t k = b; k < e - 1; ++k) {
      x[s.rows[k]] = h * s.fvals[k] + x[s.rows[k]];
      h = h * (1.0 - s.fvals[k]);
    }
    x[s.rows[e - 1]] = x[s.rows[e - 1]] + h;
    x[p] = e_inv == 0.0 ? h : e_inv * h;
  }
  // Backward sweep in reverse column order, skipping empty columns: h starts at the pivot entry
  // plus the last row's entry and folds in earlier rows as f * x + (1 - f) * h.
  for (std::size_t c = s.pivots.size(); c > 0; --c) {
    const std::size_t b = s.col_ptr[c - 1], e = s.col_ptr[c];
    if (b == e) continue;
    double h = x[s.pivots[c - 1]] + x[s.rows[e - 1]];
    for (std::size_t k = e - 1; k > b; --k) h = s.fvals[k - 1] * x[s.rows[k - 1]] + h * (1.0 - s.fvals[k - 1]);
    x[s.pivots[c - 1]] = h;
  }
}

// n runs 3, 56, ..., 586 with 3n extra edges and no odd values, for AC and two copies.
TEST(ReferenceFactor, SweepsAgreeBitForBit) {
  for (std::uint64_t s = 0; s < 12; ++s) {
    const std::size_t n = 3 + s * 53;
    const Matrix m = random_matrix(100 + s, n, 3 * n, static_cast<int>(s % 4), s % 2 == 0, false);
    for (const std::optional<std::uint32_t> split :
         {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{2}}) {
      auto f = approx_chol::factorize(m.rp, m.ci, m.va, m.n, {.seed = s, .split_merge = split});
      ASSERT_TRUE(f.has_value());
      auto g = approx_chol::Xoshiro256pp::seed_from_u64(s + 7);
      // Three entries past n_total carry random values so that any write to them would show in the
      // comparison.
      std::vector<double> x(f->n_total + 3);
      for (double& v : x) v = g.uniform() - 0.5;
      std::vector<double> want = x;
      reference_sweeps(f->sequence, want);
      // Entries beyond n_total are neither read nor written.
      for (std::size_t i = f->n_total; i < x.size(); ++i) want[i] = x[i];
      f->sequence.solve_in_place(std::span<double>(x).first(f->n_total));
      EXPECT_TRUE(same_bits(x, want)) << "matrix " << s;
    }
  }
}

}  // namespace
