// Golden hashes of the Schur complement assembly and of its factorization
// on a fixed random subdomain: the sampled edges, their merge, the Laplacian,
// the exact form and the factors are fixed bit for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "approx_chol/builder.hpp"
#include "approx_chol/rng.hpp"
#include "block_elim/fixtures.hpp"
#include "quorin/block_elim/elimination.hpp"
#include "quorin/block_elim/schur.hpp"

namespace {

using namespace block_elim_test;
using quorin::block_elim::EdgeTriplet;
using quorin::block_elim::SchurCsr;
namespace schur = quorin::block_elim::schur;
namespace elimination = quorin::block_elim::elimination;

// Folds each byte into h by xor, then multiplies modulo 2⁶⁴. The result depends on the exact
// bytes, so any change in value, order or size moves the hash.
struct Fnv {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  void bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
  }
  // Adds the length after the elements, so splitting the same bytes differently between
  // consecutive vectors still changes the hash.
  template <class T>
  void add(const std::vector<T>& v) {
    bytes(v.data(), v.size() * sizeof(T));
    const std::uint64_t len = v.size();
    bytes(&len, sizeof len);
  }
};

// Hashes i, j and w field by field, so any padding inside EdgeTriplet never enters the hash. The
// order of the triplets matters.
std::uint64_t triplet_hash(const std::vector<EdgeTriplet>& t) {
  Fnv h;
  for (const EdgeTriplet& e : t) {
    h.bytes(&e.i, sizeof e.i);
    h.bytes(&e.j, sizeof e.j);
    h.bytes(&e.w, sizeof e.w);
  }
  return h.h;
}

std::uint64_t csr_hash(const SchurCsr& s) {
  Fnv h;
  h.add(s.row_ptr);
  h.add(s.col_idx);
  h.add(s.values);
  return h.h;
}

// If factorization fails, EXPECT_TRUE records the failure and 0 is returned, so the golden
// comparison fails as well.
std::uint64_t factor_hash(const SchurCsr& s, approx_chol::ApproxCholConfig cfg) {
  auto f = approx_chol::factorize(s.row_ptr, s.col_idx, s.values, s.n, cfg);
  EXPECT_TRUE(f.has_value());
  if (!f) return 0;
  Fnv h;
  h.add(f->sequence.pivots);
  h.add(f->sequence.col_ptr);
  h.add(f->sequence.rows);
  h.add(f->sequence.fvals);
  h.add(f->sequence.inv_d);
  return h.h;
}

/// 2400 eliminated levels with 1 to 60 kept neighbours each among 300 kept
/// levels; weights are small counts, so stars hold many equal weights.
Subdomain random_subdomain() {
  // 2400 eliminated levels and 300 kept ones, drawn from generator seed 77.
  const std::size_t n_e = 2400, n_k = 300;
  auto g = approx_chol::Xoshiro256pp::seed_from_u64(77);
  Subdomain s{n_e, n_k, {}, {}};
  std::vector<double> row(n_k);
  for (std::size_t a = 0; a < n_e; ++a) {
    std::fill(row.begin(), row.end(), 0.0);
    // Each eliminated level takes 1 to 60 picks of a kept level, with weight 1, 2 or 3. Repeated
    // picks add into the same slot, so a row can have fewer distinct neighbours than picks.
    const std::size_t deg = 1 + g.next_u64() % 60;
    for (std::size_t i = 0; i < deg; ++i) {
      const double w = 1.0 + static_cast<double>(g.next_u64() % 3);
      row[g.next_u64() % n_k] += w;
    }
    // Scanning b upward emits entries row by row with columns increasing, the order
    // Subdomain::entries requires. The table stays empty, so stored() returns these entries.
    for (std::size_t b = 0; b < n_k; ++b)
      if (row[b] != 0.0) s.entries.push_back({a, b, row[b]});
  }
  return s;
}

TEST(GoldenSchur, SampledExactAndFactorsAreFixed) {
  const Subdomain sub = random_subdomain();
  const CrossTab tab = sub.cross_tab();
  const BlockDiagonals d = sub.diagonals();
  std::vector<double> inv(sub.n_q);
  // Every eliminated level has at least one pick of weight 1 or more, so diag_q is positive and
  // the inverse is finite.
  for (std::size_t e = 0; e < sub.n_q; ++e) inv[e] = 1.0 / d.diag_q[e];

  struct Sampled {
    std::uint64_t seed;
    std::uint32_t split;
    std::uint64_t triplets, laplacian, ac, ac2;
  };
  const Sampled sampled[] = {
      {0, 1,
       0xa0c114c82487de8aULL, 0x8aa97057f74c8c74ULL, 0xbf95c5a68be0e574ULL, 0xe42534780ba5181bULL},
      {3, 2,
       0x08c435e410d22131ULL, 0xdcabdbee019dea56ULL, 0x037c3859b3590a32ULL, 0x21e43e62a99bad2aULL},
  };
  // Each sampled setting hashes the whole chain: the sampled triplets, their Laplacian on the n_r
  // kept levels, then the factors without and with split_merge 2. SCOPED_TRACE labels any failure
  // with the split.
  for (const Sampled& c : sampled) {
    SCOPED_TRACE(c.split);
    const auto t =
        elimination::sampled_schur_complement(tab.c, sub.n_q, ApproxSchurConfig{c.seed, c.split});
    EXPECT_EQ(triplet_hash(t), c.triplets);
    const SchurCsr s = schur::laplacian_from_triplets(t, sub.n_r);
    EXPECT_EQ(csr_hash(s), c.laplacian);
    EXPECT_EQ(factor_hash(s, {.seed = 0, .split_merge = std::nullopt}), c.ac);
    EXPECT_EQ(factor_hash(s, {.seed = 0, .split_merge = 2U}), c.ac2);
  }

  // The exact form takes both orientations of the table, the kept diagonal and the inverse
  // eliminated diagonal. It is factored with seed 4, without and with split_merge 2.
  const SchurCsr exact = schur::exact_schur_complement(tab.ct, tab.c, d.diag_r, inv, sub.n_r);
  EXPECT_EQ(csr_hash(exact), 0x47c9542af54dbbcfULL);
  EXPECT_EQ(factor_hash(exact, {.seed = 4, .split_merge = std::nullopt}), 0x5c119d6c1f8cfd81ULL);
  EXPECT_EQ(factor_hash(exact, {.seed = 4, .split_merge = 2U}), 0xf1cc60f28b7e7c73ULL);
}

}  // namespace
