// Codes that change while the build reads them, as a caller's array does
// when another thread writes it during a one-shot call: every pass checks
// what it reads itself, so the build ends with a fatal error or gives a
// well-formed result, and never writes outside a vector.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/fatal.hpp"
#include "quorin/domain.hpp"
#include "quorin/domain/cross_tab.hpp"
#include "quorin/domain/cross_tab/accumulate.hpp"
#include "quorin/observation.hpp"
#include "quorin/operator/schwarz.hpp"

namespace {

using quorin::Design;
using quorin::FactorMajorStore;
namespace acc = quorin::domain::cross_tab::accumulate;
namespace schwarz = quorin::operators::schwarz;
using Columns = std::vector<std::vector<std::uint32_t>>;

// Serves the codes `before` until factor 0 has been read `switch_after`
// times and `after` from the next read on (factor 1 follows factor 0's
// state). No contiguous runs: every read goes through level().
class ShiftingStore {
 public:
  ShiftingStore(Columns before, Columns after, std::size_t switch_after)
      : before_(std::move(before)), after_(std::move(after)), switch_after_(switch_after) {}

  std::size_t n_obs() const noexcept { return before_[0].size(); }
  std::size_t n_factors() const noexcept { return before_.size(); }
  std::optional<std::span<const std::uint32_t>> factor_column(std::size_t) const {
    return std::nullopt;
  }
  std::uint32_t level(std::size_t i, std::size_t f) const {
    if (f == 0) ++reads_;
    return (reads_ > switch_after_ ? after_ : before_)[f][i];
  }

 private:
  Columns before_;
  Columns after_;
  std::size_t switch_after_;
  mutable std::size_t reads_ = 0;
};
static_assert(quorin::ObservationStore<ShiftingStore>);

// The fatal error's message, or nothing when f returns.
template <class F>
std::optional<std::string> fatal_of(F&& f) {
  try {
    f();
  } catch (const common::FatalError& e) {
    return e.message();
  }
  return std::nullopt;
}

const std::string kChanged = "level codes changed during the cross-table accumulation";

// The sparse accumulation counts its rows in one pass and fills them in a
// second: a second pass that finds other rows than the first must not write
// past the entry lists (which end with the last row), and a row filled
// beyond or below its count is refused.
TEST(ChangingCodes, SparsePassesThatDisagreeAreFatal) {
  // Level 4 of the first factor is absent; every other level is present.
  const Columns before = {{0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 5},
                          {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2}};
  struct Case {
    const char* what;
    std::size_t obs, factor;
    std::uint32_t code;
    std::optional<std::string> fatal;
  };
  const Case cases[] = {
      {"into the last row", 0, 0, 5, kChanged},
      {"into the first row", 10, 0, 0, kChanged},
      {"to an absent level", 4, 0, 4, kChanged},
      {"beyond the levels", 4, 0, 9, "level code 9 out of range for 6"},
      {"to another column only", 4, 1, 2, std::nullopt},
  };
  const auto design = *Design<FactorMajorStore>::from_store(
      *FactorMajorStore::create(before, before[0].size()));
  const auto masks = acc::presence_masks(design);
  const auto mapping = *acc::build_compact_mapping(masks[0], masks[1], 0, 6);
  const std::vector<double> w(before[0].size(), 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Columns after = before;
    after[c.factor][c.obs] = c.code;
    const ShiftingStore store(before, after, before[0].size());
    const acc::PairReader<ShiftingStore> reader(store, 0, 1);
    std::pair<quorin::CrossTab, quorin::BlockDiagonals> out;
    EXPECT_EQ(fatal_of([&] { out = acc::accumulate_sparse(reader, w, mapping); }), c.fatal);
    if (c.fatal) continue;
    // Rows as counted: the table is that of the codes the second pass read.
    const auto changed = *Design<FactorMajorStore>::from_store(
        *FactorMajorStore::create(after, after[0].size()));
    const acc::PairReader<FactorMajorStore> changed_reader(changed.store, 0, 1);
    const auto expected = acc::accumulate_dense(changed_reader, w, mapping).first;
    EXPECT_EQ(out.first.c.row_ptr, expected.c.row_ptr);
    EXPECT_EQ(out.first.c.col_idx, expected.c.col_idx);
    EXPECT_EQ(out.first.c.values, expected.c.values);
  }
}

// The whole build over a pair that takes the sparse path, with the codes
// changed at every stage: the level scan, the presence masks, either pass of
// the accumulation. Each build ends with a fatal error or gives a
// preconditioner that applies; changes that a pass must see are fatal.
TEST(ChangingCodes, BuildEndsFatalOrWellFormed) {
  constexpr std::size_t n = 4000;
  Columns before(2, std::vector<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    before[0][i] = static_cast<std::uint32_t>(i % 2998);  // 2998 absent, 2999 below
    before[1][i] = static_cast<std::uint32_t>((7 * i) % 2000);
  }
  before[0][n - 1] = 2999;
  ASSERT_FALSE(acc::use_dense_accumulation(2999, 2000, n));

  struct Change {
    const char* what;
    std::uint32_t code;
    const char* diagonal_fatal;  // when the diagonal's pass sees it
  };
  const Change changes[] = {
      {"to a present level", 2999, nullptr},
      {"to an absent level", 2998, nullptr},
      {"beyond the levels", 5000, "code 5000 of factor 0 is out of range for 3000 levels"},
  };
  struct Stage {
    const char* what;
    std::size_t switch_after;  // reads of factor 0 before the change
    bool accumulation_sees_it;
  };
  // Reads of factor 0: the level scan, the masks, then the two passes; the
  // diagonal preconditioner reads once after the level scan.
  const Stage stages[] = {
      {"during the level scan", n / 2, false},
      {"during the masks", n + n / 2, false},
      {"during the first pass", 2 * n + n / 2 + 10, true},
      {"between the passes", 3 * n, true},
      {"during the second pass", 3 * n + 100, true},
  };
  for (const Change& change : changes) {
    Columns after = before;
    for (std::size_t i = n / 2; i < n / 2 + 50; ++i) after[0][i] = change.code;
    for (const Stage& stage : stages) {
      SCOPED_TRACE(testing::Message() << change.what << ", " << stage.what);
      const auto design = *Design<ShiftingStore>::from_store(
          ShiftingStore(before, after, stage.switch_after));
      std::optional<std::optional<schwarz::Preconditioner>> built;
      const auto fatal = fatal_of([&] {
        auto p = schwarz::build_preconditioner(design, std::nullopt, std::nullopt);
        if (p) built.emplace(std::move(*p));
      });
      if (stage.accumulation_sees_it) {
        EXPECT_TRUE(fatal.has_value());
      }
      if (fatal) continue;
      if (!built || !*built) continue;  // a build error value is a normal outcome
      const std::vector<double> x(design.n_dofs, 1.0);
      std::vector<double> y(design.n_dofs);
      ASSERT_EQ((*built)->dimension(), design.n_dofs);
      (void)(*built)->apply(x, y);
    }
    // The diagonal build reads each code once, after the level scan.
    const auto design = *Design<ShiftingStore>::from_store(ShiftingStore(before, after, n));
    const auto fatal = fatal_of([&] {
      (void)schwarz::build_preconditioner(design, std::nullopt,
                                          schwarz::PreconditionerParams::diagonal());
    });
    if (change.diagonal_fatal) {
      EXPECT_EQ(fatal, std::optional<std::string>(change.diagonal_fatal)) << change.what;
    } else {
      EXPECT_EQ(fatal, std::nullopt) << change.what;
    }
  }
}

}  // namespace
