/*
 * Tests how category codes become a design. Each factor gets as many levels as its largest code
 * plus one. Factors get consecutive offsets into one DOF range, and n_dofs is the sum of the level
 * counts. ArrayStore reads entry (i, f) at start + i * row stride + f * column stride. So
 * column-major, row-major and negative-stride views of one logical array must read the same
 * levels. The tests also check the refusal of an empty observation set and of FactorMajorStore
 * columns of the wrong length.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "quorin/domain.hpp"

namespace {

using quorin::ArrayStore;
using quorin::Design;
using quorin::FactorMajorStore;

// Keeps the factors' order, so a comparison checks each count and also which factor it belongs to.
std::vector<std::size_t> levels_of(const auto& design) {
  std::vector<std::size_t> out;
  for (const auto& f : design.factors) out.push_back(f.n_levels);
  return out;
}

TEST(Design, LevelCountsAndOffsets) {
  // Two factors, codes {0,5,2} and {2,4,1}: 6 and 5 levels.
  const std::uint32_t codes[] = {0, 5, 2, 2, 4, 1};  // column-major, 3 x 2
  // Factor 1's offset equals factor 0's level count, 6. n_dofs is 6 + 5 = 11.
  auto d = quorin::into_design(ArrayStore(codes, 3, 2, 1, 3));
  ASSERT_TRUE(d);
  EXPECT_EQ(levels_of(*d), (std::vector<std::size_t>{6, 5}));
  EXPECT_EQ(d->factors[0].offset, 0u);
  EXPECT_EQ(d->factors[1].offset, 6u);
  EXPECT_EQ(d->n_dofs, 11u);
  EXPECT_EQ(d->n_obs, 3u);
}

TEST(Design, LargestCodeDoesNotWrap) {
  // The largest uint32 code plus one is 4294967296, one past the uint32 range. The expected count
  // is therefore held in size_t. With a single factor, n_dofs equals that count.
  const std::uint32_t codes[] = {4294967295u, 0};
  auto d = quorin::into_design(ArrayStore(codes, 2, 1, 1, 2));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->factors[0].n_levels, std::size_t{4294967296u});
  EXPECT_EQ(d->n_dofs, std::size_t{4294967296u});
}

TEST(Design, LayoutsReadIdentically) {
  // Logical 4 x 3 array a[i][f].
  const std::uint32_t a[4][3] = {{0, 1, 7}, {3, 0, 2}, {1, 4, 0}, {2, 2, 5}};
  std::vector<std::uint32_t> f_order, c_order;
  for (int f = 0; f < 3; ++f)
    for (int i = 0; i < 4; ++i) f_order.push_back(a[i][f]);
  for (int i = 0; i < 4; ++i)
    for (int f = 0; f < 3; ++f) c_order.push_back(a[i][f]);
  // A reversed view over rows of a C-ordered buffer holding the rows backwards.
  std::vector<std::uint32_t> reversed_rows;
  for (int i = 3; i >= 0; --i)
    for (int f = 0; f < 3; ++f) reversed_rows.push_back(a[i][f]);

  // For store 2, row i starts at 9 - 3i, which is buffer row 3 - i. That row was filled from a[i],
  // so the logical array is read in order.
  const ArrayStore stores[] = {
      ArrayStore(f_order.data(), 4, 3, 1, 4),
      ArrayStore(c_order.data(), 4, 3, 3, 1),
      ArrayStore(reversed_rows.data() + 9, 4, 3, -3, 1),
      // Both strides negative: start at the last element of the F-ordered buffer.
      ArrayStore(f_order.data() + 11, 4, 3, -1, -4),
  };
  for (std::size_t s = 0; s < 4; ++s) {
    const auto& store = stores[s];
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t f = 0; f < 3; ++f) {
        // Store 3 reads entry (i, f) at offset 11 - i - 4f of the F-ordered buffer. That is row 3
        // - i and column 2 - f, so it reads the array reversed on both axes.
        const std::uint32_t want = s == 3 ? a[3 - i][2 - f] : a[i][f];
        EXPECT_EQ(store.level(i, f), want) << s << " " << i << " " << f;
      }
  }
  // Of the four stores, only the one with unit row stride and non-negative strides yields a
  // contiguous factor column here.
  EXPECT_TRUE(stores[0].factor_column(1).has_value());
  EXPECT_FALSE(stores[1].factor_column(1).has_value());
  EXPECT_FALSE(stores[2].factor_column(1).has_value());
  EXPECT_FALSE(stores[3].factor_column(1).has_value());  // column stride below 1

  auto d0 = quorin::into_design(stores[0]);
  auto d1 = quorin::into_design(stores[1]);
  auto d2 = quorin::into_design(stores[2]);
  ASSERT_TRUE(d0 && d1 && d2);
  // The column maxima are 3, 4 and 7, which gives 4, 5 and 8 levels.
  EXPECT_EQ(levels_of(*d0), (std::vector<std::size_t>{4, 5, 8}));
  EXPECT_EQ(levels_of(*d1), levels_of(*d0));
  EXPECT_EQ(levels_of(*d2), levels_of(*d0));
}

TEST(Design, ZeroRowsAndNoFactors) {
  const std::uint32_t none[1] = {0};
  // Zero rows are refused whether or not there are factors. Three rows with no factors, by
  // contrast, give an empty design with n_dofs 0.
  for (std::size_t cols : {0u, 2u}) {
    auto d = quorin::into_design(ArrayStore(none, 0, cols, 1, 0));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().to_string(), "no observations provided");
  }
  auto d = quorin::into_design(ArrayStore(none, 3, 0, 1, 3));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->n_dofs, 0u);
  EXPECT_TRUE(d->factors.empty());
}

TEST(FactorMajorStore, LengthCheckedInFactorOrder) {
  // Factor 1 (length 2) is reported, not factor 2 (length 4). The check stops at the first
  // mismatch in factor order.
  auto bad = FactorMajorStore::create({{0, 1, 2}, {0, 1}, {0, 1, 2, 3}}, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "factor 1 has 2 observations, expected 3");
  // The length check comes before the design's observation check.
  auto early = FactorMajorStore::create({{1}}, 0);
  ASSERT_FALSE(early);
  // Variant 1 is the factor-length error, not variant 0 (no observations).
  EXPECT_EQ(early.error().variant_number(), 1u);

  auto ok = FactorMajorStore::create({{0, 5, 2}, {1, 1, 0}}, 3);
  ASSERT_TRUE(ok);
  auto d = Design<FactorMajorStore>::from_store(std::move(*ok));
  ASSERT_TRUE(d);
  EXPECT_EQ(levels_of(*d), (std::vector<std::size_t>{6, 2}));
  // level(1, 0) is the second observation of factor 0, code 5.
  EXPECT_EQ(d->store.level(1, 0), 5u);
  // Observation index 3 is one past n_obs, so the read throws.
  EXPECT_THROW((void)d->store.level(3, 0), common::FatalError);
}

}  // namespace
