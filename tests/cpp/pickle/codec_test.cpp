/*
 * Tests py::pickle encode and decode for Preconditioner, in both its diagonal and its additive
 * Schwarz form. Two small examples pin the exact bytes. Short or single-byte-edited streams must
 * be refused with exact messages, and round trips of built preconditioners must give the same
 * bytes and apply results. Raw entries written field by field with Writer probe each consistency
 * check, the sharing of one table among empty entries, and a case that decodes but fails when
 * applied. Random byte changes then check that decoded results can be applied and re-encoded
 * without throwing.
 */
#include "python/pickle/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quorin/solver.hpp"

namespace {

using py::pickle::decode;
using py::pickle::encode;
using quorin::Preconditioner;
using quorin::PreconditionerParams;
using quorin::block_elim::AnchoredDenseCholesky;
using quorin::block_elim::ReducedFactor;
using quorin::operators::schwarz::AdditivePreconditioner;
using Bytes = std::vector<std::uint8_t>;
using Factors = std::vector<std::vector<std::uint32_t>>;

// Every truncated stream is refused with this message.
const std::string kEnd = "Hit the end of buffer, expected more data";

Preconditioner build(const Factors& factors, const std::optional<std::vector<double>>& weights,
                     const PreconditionerParams& params) {
  // factors.front() requires at least one factor, and every factor must hold n_obs codes.
  const std::size_t n_obs = factors.front().size();
  std::vector<std::uint32_t> codes;
  // The codes are laid out factor after factor, so each factor's n_obs codes are contiguous.
  for (const auto& f : factors) codes.insert(codes.end(), f.begin(), f.end());
  const quorin::ArrayStore store(codes.data(), n_obs, factors.size(), 1,
                                 static_cast<std::ptrdiff_t>(n_obs));
  const auto design = quorin::into_design(store);
  std::optional<std::span<const double>> w;
  if (weights) w = *weights;
  auto built = quorin::operators::schwarz::build_preconditioner(*design, w, params);
  // An error result and an empty result both throw, so callers always get a preconditioner.
  if (!built || !*built) throw std::runtime_error("no preconditioner built");
  return std::move(**built);
}

Factors random_factors(std::uint64_t seed, std::size_t n_obs, std::vector<std::uint32_t> levels) {
  std::mt19937_64 rng(seed);
  Factors factors(levels.size(), std::vector<std::uint32_t>(n_obs));
  for (std::size_t f = 0; f < levels.size(); ++f)
    for (auto& c : factors[f]) c = std::uniform_int_distribution<std::uint32_t>(0, levels[f] - 1)(rng);
  return factors;
}

std::vector<double> apply_to(const Preconditioner& p, const std::vector<double>& x) {
  std::vector<double> y(p.dimension(), 0.0);
  const auto ok = p.apply(x, y);
  // An apply error becomes an exception, so EXPECT_NO_THROW and the callers see it.
  if (!ok) throw std::runtime_error(ok.error().to_string());
  return y;
}

std::string refusal(const Bytes& bytes) {
  const auto r = decode(bytes);
  // An accepted stream yields a marker that can never equal a real refusal, so an unexpected
  // acceptance shows up in the comparison.
  return r ? std::string("<accepted>") : r.error().message;
}

// ---- Diagonal form and the top level ---------------------------------------

const Bytes kDiagonal{0x01, 0x02, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F};

TEST(Codec, DiagonalExample) {
  const Preconditioner p(quorin::DiagonalPreconditioner(std::vector<double>{1.0, 0.5}));
  EXPECT_EQ(encode(p), kDiagonal);

  Bytes longer = kDiagonal;
  // Bytes after a complete record are not read, so both streams decode to the same diagonal.
  longer.insert(longer.end(), {0x07, 0xFF, 0x00});  // ignored
  for (const Bytes& bytes : {kDiagonal, longer}) {
    const auto back = decode(bytes);
    ASSERT_TRUE(back) << back.error().message;
    const auto* d = back->get_if<quorin::DiagonalPreconditioner>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::vector<double>(d->inv_diag().begin(), d->inv_diag().end()),
              (std::vector<double>{1.0, 0.5}));
  }
}

TEST(Codec, ShortStreams) {
  struct Case {
    Bytes bytes;
    std::string refusal;  // empty: accepted
  };
  // A single 0x02 is refused as variant index 2, so the first byte is the Preconditioner variant.
  // The two accepted two-byte streams decode to empty preconditioners of dimension 0 and re-encode
  // to the same bytes.
  const std::vector<Case> cases{
      {{}, kEnd},
      {{0x02}, "Invalid value: variant index 2 of Preconditioner"},
      {{0x01}, kEnd},
      {{0x01, 0x01, 0, 0, 0, 0, 0, 0, 0xF0}, kEnd},
      {{0x00}, kEnd},
      {{0x00, 0x01}, kEnd},
      {{0x01, 0x00}, ""},
      {{0x00, 0x00}, ""},
  };
  for (const Case& c : cases) {
    const auto r = decode(c.bytes);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->dimension(), 0u);
      EXPECT_EQ(encode(*r), c.bytes);
    } else {
      EXPECT_EQ(refusal(c.bytes), c.refusal);
    }
  }
}

TEST(Codec, HugeEntryCountOnAShortStream) {
  // The count asks for far more entries than the stream holds, and decoding must still end with
  // the truncation refusal.
  const Bytes bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00};
  EXPECT_EQ(refusal(bytes), kEnd);
}

// ---- Additive form -----------------------------------------------------------

const Bytes kSingleObservation{
    0x00, 0x01, 0x02, 0x00, 0x01, 0x00, 0x02, 0x02, 0x00, 0x01, 0x01, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F, 0x01, 0x01, 0x02, 0x00, 0x01, 0x01, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F, 0x01, 0x01, 0x01, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F, 0x01, 0x00, 0x01, 0x01, 0x02, 0x01};

TEST(Codec, SingleObservationExample) {
  // One observation whose two factors both sit at level 0 gives a preconditioner of dimension 2.
  const Preconditioner p = build({{0}, {0}}, std::nullopt, PreconditionerParams::additive());
  EXPECT_EQ(encode(p), kSingleObservation);
  const auto back = decode(kSingleObservation);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->dimension(), 2u);
  EXPECT_EQ(encode(*back), kSingleObservation);
  // The decoded preconditioner must give exactly the same result, not just a close one.
  EXPECT_EQ(apply_to(*back, {1.0, 3.0}), apply_to(p, {1.0, 3.0}));
}

TEST(Codec, SingleObservationFieldEdits) {
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"uniform count", 6, 0x03, "Invalid value: partition weight count (3) does not match index count (2)"},
      {"weights variant", 5, 0x02, "Invalid value: variant index 2 of PartitionWeights"},
      {"eliminate_q", 51, 0x02, "Found a bool that wasn't 0 or 1"},
      {"factor variant", 48, 0x02, "Invalid value: variant index 2 of ReducedFactor"},
      {"n_local", 52, 0x03, "Invalid value: n_local is 3, expected 2"},
      {"c column", 11, 0x01, "Invalid value: column index 1 of block c is not below its 1 columns"},
      {"c last row pointer", 9, 0x02, "Invalid value: column index count of block c is 1, expected 2"},
      {"c rows", 21, 0x02, "Invalid value: block c has 2 row pointers for 2 rows"},
      {"dense n", 50, 0x02, "Invalid value: dense factor of dimension 2 holds 0 values"},
      {"n_reduced", 53, 0x02, "Invalid value: n_reduced is 2, expected 1"},
      {"global index count", 2, 0x40, kEnd},
  };
  // Each case overwrites one byte of the example and expects the named refusal.
  for (const Case& c : cases) {
    Bytes bytes = kSingleObservation;
    bytes[c.offset] = c.value;
    EXPECT_EQ(refusal(bytes), c.refusal) << c.name;
  }
  // Every proper prefix, including the empty one, must be refused as truncated.
  for (std::size_t n = 0; n < kSingleObservation.size(); ++n) {
    EXPECT_EQ(refusal(Bytes(kSingleObservation.begin(), kSingleObservation.begin() + n)), kEnd)
        << "cut at " << n;
  }
}

struct Configuration {
  const char* name;
  std::vector<std::uint32_t> levels;
  bool weighted;
  PreconditionerParams params;
};

std::vector<Configuration> configurations() {
  // Resetting approx_schur and setting the threshold to 0 select the exact Schur complement with
  // an approximate factor, as the configuration name says.
  quorin::LocalSolverParams exact_approx;
  exact_approx.approx_schur.reset();
  exact_approx.dense_threshold = 0;
  quorin::LocalSolverParams ac;
  ac.approx_chol.split_merge.reset();
  ac.dense_threshold = 3;
  return {
      {"default, two factors", {40, 9}, false, PreconditionerParams::additive()},
      {"three factors, weighted", {30, 12, 5}, true, PreconditionerParams::additive()},
      {"exact Schur, approximate factor", {40, 15}, true,
       PreconditionerParams::additive({exact_approx, schwarz_precond::ReductionStrategy::AtomicScatter})},
      {"sampled Schur, AC, mixed paths", {25, 20, 4}, false,
       PreconditionerParams::additive({ac, schwarz_precond::ReductionStrategy::ParallelReduction})},
      {"diagonal", {30, 12, 5}, true, PreconditionerParams::diagonal()},
  };
}

TEST(Codec, RoundTripKeepsTheRecordsAndTheResults) {
  for (const Configuration& c : configurations()) {
    SCOPED_TRACE(c.name);
    // The same seed for every configuration keeps the inputs comparable, and 300 observations with
    // the given level counts set the dimension.
    const Factors factors = random_factors(11, 300, c.levels);
    std::optional<std::vector<double>> weights;
    if (c.weighted) {
      std::mt19937_64 rng(5);
      weights.emplace(300);
      for (double& w : *weights) w = std::uniform_real_distribution<double>(0.5, 2.0)(rng);
    }
    const Preconditioner p = build(factors, weights, c.params);
    const Bytes bytes = encode(p);
    const auto back = decode(bytes);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(encode(*back), bytes);
    ASSERT_EQ(back->dimension(), p.dimension());
    if (const auto* a = back->get_if<AdditivePreconditioner>()) {
      // The decoded form reports Auto whatever strategy was built, and its shared_entries must not
      // compare equal to the original's.
      EXPECT_EQ(a->strategy(), schwarz_precond::ReductionStrategy::Auto);
      const auto& original = *p.get_if<AdditivePreconditioner>();
      EXPECT_EQ(a->max_scratch_size(), original.max_scratch_size());
      EXPECT_EQ(a->total_index_count(), original.total_index_count());
      EXPECT_NE(a->shared_entries(), original.shared_entries());
    }
    std::vector<double> x(p.dimension());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37 * static_cast<double>(i) + 1.0);
    const auto expected = apply_to(p, x);
    const auto got = apply_to(*back, x);
    // Results are compared with a relative tolerance rather than exactly.
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-12 * (1 + std::abs(expected[i])));
  }
}

// ---- Hostile entries -----------------------------------------------------------

/// The fields of one entry as they go into the stream, free to disagree.
struct RawEntry {
  std::vector<std::uint32_t> indices;
  std::variant<std::size_t, std::vector<double>> weights;  // Uniform count or Explicit
  quorin::CsrBlock c;
  quorin::CsrBlock ct;
  std::vector<double> inv_d_elim;
  std::variant<AnchoredDenseCholesky, ReducedFactor::Approx> factor;
  bool eliminate_q = true;
  std::size_t n_local = 0;
  std::size_t n_reduced = 0;
};

void write_raw(py::pickle::Writer& w, const RawEntry& e) {
  w.u32_seq(e.indices);
  // A size_t is written as variant 0 followed by the count, and a list as variant 1 followed by
  // the explicit weights.
  if (const auto* count = std::get_if<std::size_t>(&e.weights)) {
    w.variant(0);
    w.word(*count);
  } else {
    w.variant(1);
    w.f64_seq(std::get<std::vector<double>>(e.weights));
  }
  py::pickle::write_block(w, e.c);
  py::pickle::write_block(w, e.ct);
  w.f64_seq(e.inv_d_elim);
  std::visit([&w](const auto& f) { py::pickle::write_reduced_factor(w, ReducedFactor(f)); },
             e.factor);
  w.boolean(e.eliminate_q);
  w.word(e.n_local);
  w.word(e.n_reduced);
}

Bytes stream(const std::vector<RawEntry>& entries) {
  py::pickle::Writer w;
  // Variant 0 selects the additive form, followed by the number of entries.
  w.variant(0);
  w.word(entries.size());
  for (const RawEntry& e : entries) write_raw(w, e);
  return std::move(w).take();
}

Bytes stream(const RawEntry& e) { return stream(std::vector<RawEntry>{e}); }

quorin::CsrBlock block(std::vector<std::uint32_t> row_ptr, std::vector<std::uint32_t> col_idx,
                       std::size_t nrows, std::size_t ncols) {
  // Every value is 1.0 and there is one per column index, so values only disagree when a test
  // edits them.
  std::vector<double> values(col_idx.size(), 1.0);
  return {std::move(row_ptr), std::move(col_idx), std::move(values), nrows, ncols};
}

/// Two first-factor levels joined to one second-factor level: the first
/// block (2 levels) is eliminated, the kept level is factored densely.
RawEntry dense_entry() {
  RawEntry e;
  e.indices = {10, 11, 12};
  // Three indices: the two eliminated levels and the one kept level.
  e.weights = std::size_t{3};
  e.c = block({0, 1, 2}, {0, 0}, 2, 1);
  e.ct = block({0, 2}, {0, 1}, 1, 2);
  e.inv_d_elim = {1.0, 1.0};
  e.factor = AnchoredDenseCholesky{{}, 1};
  e.n_local = 3;
  // n_local counts all three indices, and n_reduced counts the single kept level.
  e.n_reduced = 1;
  return e;
}

/// A 2 × 2 block; the two kept levels and a ground vertex are factored
/// approximately.
RawEntry approx_entry() {
  RawEntry e;
  // The explicit weights give one weight per index.
  e.indices = {0, 1, 2, 3};
  e.weights = std::vector<double>{0.5, 0.5, 1.0, 1.0};
  e.c = block({0, 2, 4}, {0, 1, 0, 1}, 2, 2);
  e.ct = block({0, 2, 4}, {0, 1, 0, 1}, 2, 2);
  e.inv_d_elim = {0.5, 0.5};
  approx_chol::EliminationSequence s;
  s.pivots = {0, 1};
  s.col_ptr = {0, 1, 2};
  s.rows = {1, 2};
  s.fvals = {1.0, 1.0};
  s.inv_d = {0.5, 0.5};
  // Three vertices are the two kept levels plus the ground vertex, so n_total = 3 and n = 2.
  // n_reduced matches n_total.
  e.factor = ReducedFactor::Approx{3, 2, std::move(s)};
  e.n_local = 4;
  e.n_reduced = 3;
  return e;
}

ReducedFactor::Approx& approx(RawEntry& e) { return std::get<ReducedFactor::Approx>(e.factor); }

TEST(Codec, WellFormedHandMadeEntriesAreAccepted) {
  for (const RawEntry& e : {dense_entry(), approx_entry()}) {
    const Bytes bytes = stream(e);
    const auto p = decode(bytes);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(encode(*p), bytes);
    // Applying a vector of ones must work on entries that were never built by
    // build_preconditioner.
    EXPECT_NO_THROW(apply_to(*p, std::vector<double>(p->dimension(), 1.0)));
  }
}

/// No levels: two 0 x 0 blocks and a dense factor of dimension 0.
RawEntry empty_entry() {
  RawEntry e;
  e.weights = std::size_t{0};
  e.c = block({0}, {}, 0, 0);
  e.ct = block({0}, {}, 0, 0);
  e.factor = AnchoredDenseCholesky{{}, 0};
  return e;
}

// Entries without levels carry nothing of their own: they share one empty
// cross table, so a long stream of them costs the entry records alone. The
// bytes and the results are those of separate tables.
TEST(Codec, EmptyEntriesShareOneTable) {
  const Bytes bytes = stream({empty_entry(), dense_entry(), empty_entry(), approx_entry(),
                              empty_entry()});
  const auto p = decode(bytes);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(encode(*p), bytes);
  const auto& entries = p->get_if<AdditivePreconditioner>()->entries();
  ASSERT_EQ(entries.size(), 5u);
  // The empty entries at 0, 2 and 4 point to one table, while each entry with levels has its own.
  const auto* empty = entries[0].solver().cross_tab().get();
  EXPECT_EQ(entries[2].solver().cross_tab().get(), empty);
  EXPECT_EQ(entries[4].solver().cross_tab().get(), empty);
  EXPECT_NE(entries[1].solver().cross_tab().get(), empty);
  EXPECT_NE(entries[3].solver().cross_tab().get(), empty);
  EXPECT_NE(entries[1].solver().cross_tab().get(), entries[3].solver().cross_tab().get());
  const auto alone = decode(stream({dense_entry(), approx_entry()}));
  // The dense entry's indices reach 12, so the dimension is 13 and x holds 13 values.
  const std::vector<double> x{1.0, -2.0, 3.0, 0.5, 0.25, 4.0, -1.0, 2.0, 1.5, 0.0, 1.0, -3.0, 2.0};
  EXPECT_EQ(apply_to(*p, x), apply_to(*alone, x));
}

TEST(Codec, InconsistentEntriesAreRefused) {
  // Pointers, counts and dimensions set near this value test checks that would otherwise wrap or
  // read out of range.
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  struct Case {
    const char* name;
    RawEntry (*base)();
    std::function<void(RawEntry&)> edit;
    std::string refusal;  // the text after "Invalid value: "
  };
  const std::vector<Case> cases{
      {"explicit weights too few", dense_entry, [](RawEntry& e) { e.weights = std::vector<double>{1.0, 1.0}; },
       "partition weight count (2) does not match index count (3)"},
      {"c rows beyond its row pointers", dense_entry, [](RawEntry& e) { e.c.row_ptr.clear(); e.c.nrows = kMax; },
       "block c has 0 row pointers for 18446744073709551615 rows"},
      {"c first row pointer", dense_entry, [](RawEntry& e) { e.c.row_ptr = {1, 1, 2}; },
       "first row pointer of block c is 1, expected 0"},
      {"c row pointers decrease", dense_entry, [](RawEntry& e) { e.c.row_ptr = {0, 3, 2}; },
       "row pointers of block c decrease at row 1"},
      {"c values short", dense_entry, [](RawEntry& e) { e.c.values.pop_back(); },
       "value count of block c is 1, expected 2"},
      {"ct column", dense_entry, [](RawEntry& e) { e.ct.col_idx[1] = 2; },
       "column index 2 of block ct is not below its 2 columns"},
      {"ct not transposed", dense_entry, [](RawEntry& e) { e.ct = e.c; },
       "block ct (2x1, 2 entries) is not shaped as the transpose of c (2x1, 2 entries)"},
      {"ct entry count", dense_entry, [](RawEntry& e) { e.ct = block({0, 1}, {0}, 1, 2); },
       "block ct (1x2, 1 entries) is not shaped as the transpose of c (2x1, 2 entries)"},
      {"inverse diagonal short", dense_entry, [](RawEntry& e) { e.inv_d_elim.pop_back(); },
       "inconsistent block-elimination solver: inverse diagonal count is 1, expected 2"},
      {"dense n beyond n_reduced", dense_entry,
       [](RawEntry& e) { std::get<AnchoredDenseCholesky>(e.factor) = {{2.0}, 2}; },
       "inconsistent block-elimination solver: dense factor dimension is 2, expected 1"},
      {"dense factor size", dense_entry,
       [](RawEntry& e) { std::get<AnchoredDenseCholesky>(e.factor) = {{}, kMax}; },
       "dense factor of dimension 18446744073709551615 holds 0 values"},
      {"n_local beyond the indices", dense_entry, [](RawEntry& e) { e.n_local = 4; },
       "n_local is 4, expected 3"},
      {"n_local beyond the blocks", dense_entry,
       [](RawEntry& e) { e.indices.push_back(13); e.weights = std::size_t{4}; e.n_local = 4; },
       "inconsistent block-elimination solver: n_local is 4, expected 3"},
      {"n_local + n_reduced overflows", dense_entry, [](RawEntry& e) { e.n_reduced = kMax - 1; },
       "n_local 3 + n_reduced 18446744073709551614 overflows"},
      {"kept block other than the factor's", dense_entry, [](RawEntry& e) { e.eliminate_q = false; },
       "n_reduced is 1, expected 2"},
      {"pivot beyond n_total", approx_entry, [](RawEntry& e) { approx(e).sequence.pivots[1] = 3; },
       "inconsistent block-elimination solver: pivot vertex is 3, expected 3"},
      {"row beyond n_total", approx_entry, [](RawEntry& e) { approx(e).sequence.rows[0] = 7; },
       "inconsistent block-elimination solver: row vertex is 7, expected 3"},
      {"column window beyond the rows", approx_entry, [](RawEntry& e) { approx(e).sequence.col_ptr = {0, 1, 3}; },
       "inconsistent block-elimination solver: last column pointer is 3, expected 2"},
      {"column pointers decrease", approx_entry, [](RawEntry& e) { approx(e).sequence.col_ptr = {0, 2, 1}; },
       "inconsistent block-elimination solver: column pointer is 1, expected 2"},
      {"column pointer count", approx_entry, [](RawEntry& e) { approx(e).sequence.col_ptr = {0, 2}; },
       "inconsistent block-elimination solver: column pointer count is 2, expected 3"},
      {"inverse pivot count", approx_entry, [](RawEntry& e) { approx(e).sequence.inv_d.pop_back(); },
       "inconsistent block-elimination solver: inverse pivot count is 1, expected 2"},
      {"multiplier count", approx_entry, [](RawEntry& e) { approx(e).sequence.fvals.pop_back(); },
       "inconsistent block-elimination solver: multiplier count is 1, expected 2"},
      {"n_total two beyond n", approx_entry, [](RawEntry& e) { approx(e).n_total = 4; e.n_reduced = 4; },
       "approximate factor of 4 vertices for dimension 2"},
      {"n other than the kept size", approx_entry, [](RawEntry& e) { approx(e).n = 3; },
       "approximate factor dimension is 3, expected 2"},
      {"n_reduced below the kept size", approx_entry, [](RawEntry& e) { e.n_reduced = 1; },
       "inconsistent block-elimination solver: n_reduced is 1, expected 2"},
      {"n_reduced above n_total", approx_entry, [](RawEntry& e) { e.n_reduced = 5; },
       "n_reduced is 5, expected 3"},
  };
  // Each case starts from a consistent entry and changes one thing, so the refusal names that
  // field's check.
  for (const Case& c : cases) {
    RawEntry e = c.base();
    c.edit(e);
    EXPECT_EQ(refusal(stream(e)), "Invalid value: " + c.refusal) << c.name;
  }
}

TEST(Codec, NReducedBelowNTotalFailsWhenApplied) {
  RawEntry e = approx_entry();
  // The decoder accepts this entry, but the grounded factor needs n_total = 3 of work space, and
  // apply reports that as an error.
  e.n_reduced = 2;  // the kept size, one below the grounded factor's n_total
  const Bytes bytes = stream(e);
  const auto p = decode(bytes);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(encode(*p), bytes);
  std::vector<double> x(p->dimension(), 1.0), y(p->dimension(), 0.0);
  const auto applied = p->apply(x, y);
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().to_string().find("work buffer too small: got 2, need at least 3"),
            std::string::npos)
      << applied.error().to_string();
}

TEST(Codec, DamagedStreamsAreRefusedOrApplySafely) {
  quorin::LocalSolverParams mixed;
  mixed.dense_threshold = 4;
  const Preconditioner p = build(random_factors(3, 120, {20, 9, 3}), std::nullopt,
                                 PreconditionerParams::additive({mixed, {}}));
  const Bytes bytes = encode(p);
  // No prefix of a real stream may be accepted.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    ASSERT_EQ(refusal(Bytes(bytes.begin(), bytes.begin() + n)), kEnd) << "cut at " << n;
  }
  std::mt19937_64 rng(99);
  std::size_t accepted = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    Bytes damaged = bytes;
    for (int k = 0; k < 1 + trial % 3; ++k) {
      // Any value, or one off: the latter keeps most counts and indices
      // readable and makes neighbouring records disagree by one.
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, damaged.size() - 1)(rng);
      // Even trials write a random byte. Odd trials add 1 (trial % 4 == 1) or add 255, which is −1
      // modulo 256.
      damaged[at] = trial % 2 == 0
                        ? static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(rng))
                        : static_cast<std::uint8_t>(damaged[at] + (trial % 4 == 1 ? 1 : 255));
    }
    const auto back = decode(damaged);
    if (!back) continue;
    ++accepted;
    // Accepted streams of huge dimension are skipped so that x and y stay small.
    if (back->dimension() > (std::size_t{1} << 22)) continue;  // a far global index
    std::vector<double> x(back->dimension(), 1.0), y(back->dimension());
    // apply may return an error here, so only the absence of an exception is checked.
    EXPECT_NO_THROW((void)back->apply(x, y)) << "trial " << trial;
    EXPECT_NO_THROW((void)encode(*back)) << "trial " << trial;
  }
  // At least one changed stream must decode.
  EXPECT_GT(accepted, 0u);  // value bytes change freely
}

}  // namespace
