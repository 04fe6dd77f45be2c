/*
 * Checks the square-CSR validator and the structure check inside factorize. Each faulty input must
 * yield the error kind and exact text of its first fault in check order, and factorize must report
 * the same text after the prefix "invalid CSR matrix: ". Inputs that are odd in content but sound
 * in structure must pass both calls. A bad config is reported only after the structure has passed.
 * The file also checks the texts of error kinds that no call here produces, and the narrowing of
 * 64-bit index arrays to 32 bits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "approx_chol/builder.hpp"
#include "approx_chol/csr.hpp"
#include "approx_chol/error.hpp"

namespace {

using namespace approx_chol;

// One faulty input, with the variant index and the exact text expected for it.
struct ValidationCase {
  const char* name;
  std::vector<std::uint32_t> row_ptrs;
  std::vector<std::uint32_t> cols;
  std::vector<double> vals;
  std::size_t n;
  std::size_t kind;  // index of the CsrError alternative
  std::string message;
};

// Each case has its named fault first in check order; later faults present in
// the same case must not be reported.
const std::vector<ValidationCase> kFaults = {
    {"short row_ptrs beats everything", {7, 1}, {0, 9}, {1.0}, 2, 0,
     "row_ptrs length != n + 1 (expected 3, got 2)"},
    {"length mismatch beats bad start", {3, 1, 2}, {0, 1}, {1.0}, 2, 1,
     "col_indices and values have different lengths (2 != 1)"},
    {"bad start beats bad end", {3, 1, 9}, {0, 1}, {1.0, 2.0}, 2, 3,
     "row_ptrs[0] must be 0 (got 3)"},
    {"bad end beats decreasing", {0, 2, 1, 3}, {0, 1}, {1.0, 2.0}, 3, 4,
     "row_ptrs[n] must equal nnz (3 != 2)"},
    {"decreasing beats column bound", {0, 5, 3}, {0, 9, 1}, {1.0, 2.0, 3.0}, 2, 5,
     "row_ptrs is not non-decreasing at row 1: 5 > 3"},
    {"first decreasing row is reported", {0, 2, 1, 1, 2}, {0, 1}, {1.0, 2.0}, 4, 5,
     "row_ptrs is not non-decreasing at row 1: 2 > 1"},
    {"column equal to n", {0, 1, 3}, {0, 1, 2}, {1.0, 2.0, 3.0}, 2, 6,
     "column index out of bounds at position 2: 2 >= 2"},
    {"first bad column is reported", {0, 2, 2}, {5, 7}, {1.0, 2.0}, 2, 6,
     "column index out of bounds at position 0: 5 >= 2"},
};

// Example: the first case has row_ptrs {7, 1} with n = 2, so its length of 2 is not 3. Only that
// fault is reported, even though row_ptrs[0] = 7 and column 9 are also wrong.
TEST(CsrValidation, ReportsFirstFaultInCheckOrder) {
  for (const auto& c : kFaults) {
    SCOPED_TRACE(c.name);
    auto r = validate_square_csr(c.row_ptrs, c.cols, c.vals, c.n);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind.index(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    // factorize runs the same check on its copy and wraps the text.
    auto f = factorize(c.row_ptrs, c.cols, c.vals, c.n, {});
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(), "invalid CSR matrix: " + c.message);
  }
}

// Only structure is checked. Unsorted or duplicate columns, explicit zeros, NaN, infinity and an
// asymmetric pattern all pass validation and factorization.
TEST(CsrValidation, AcceptsFreeFormRowsAndValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Ok {
    const char* name;
    std::vector<std::uint32_t> row_ptrs, cols;
    std::vector<double> vals;
    std::size_t n;
  };
  // With "empty rows", row_ptrs {0, 0, 0, 1} and n = 3 make rows 0 and 1 empty, and row_ptrs[3] =
  // 1 matches the one stored entry.
  const std::vector<Ok> ok = {
      {"empty matrix", {0}, {}, {}, 0},
      {"unsorted columns, duplicates, explicit zero",
       {0, 3, 4}, {1, 0, 1, 1}, {-1.0, 0.0, -1.0, -1.0}, 2},
      {"NaN, infinity, asymmetric pattern", {0, 2, 2}, {0, 1}, {nan, -INFINITY}, 2},
      {"empty rows", {0, 0, 0, 1}, {2}, {1.0}, 3},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(validate_square_csr(c.row_ptrs, c.cols, c.vals, c.n).has_value());
    EXPECT_TRUE(factorize(c.row_ptrs, c.cols, c.vals, c.n, {}).has_value());
  }
}

// The same split_merge = 0 config gives the CSR message when row_ptrs[0] is 1, so the structure
// check runs before the config check.
TEST(CsrValidation, ConfigErrorComesAfterStructure) {
  const std::vector<std::uint32_t> rp{0, 1}, ci{0};
  const std::vector<double> v{2.0};
  auto f = factorize(rp, ci, v, 1, {.seed = 7, .split_merge = 0});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "invalid factorization config: split_merge must be >= 1 (got 0)");

  const std::vector<std::uint32_t> bad_rp{1, 1};
  auto g = factorize(bad_rp, ci, v, 1, {.seed = 7, .split_merge = 0});
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(), "invalid CSR matrix: row_ptrs[0] must be 0 (got 1)");

  // Values 1, 2 and 5 are accepted, so 1 is the smallest valid split_merge.
  for (std::uint32_t k : {1U, 2U, 5U}) {
    EXPECT_TRUE(factorize(rp, ci, v, 1, {.seed = 7, .split_merge = k}).has_value());
  }
}

// These kinds are built directly. For NotRepresentable only the array name and the value 4 are
// required to appear, not the full text.
TEST(CsrValidation, TextsOfKindsWithoutProducerHere) {
  using namespace csr_error;
  struct Text {
    CsrError error;
    std::string message;
  };
  const std::vector<Text> texts = {
      {{IndexOverflow{CsrIndexArray::row_ptr}}, "row_ptr exceeds target index type capacity"},
      {{IndexOverflow{CsrIndexArray::col_index}}, "col_index exceeds target index type capacity"},
      {{DimensionOverflow{4294967296ULL}},
       "matrix dimension exceeds index type capacity (n=4294967296)"},
      {{NotCsr{}}, "expected CSR matrix, got CSC"},
      {{NotSquare{2, 3}}, "expected square matrix (got 2x3)"},
  };
  for (const auto& t : texts) EXPECT_EQ(t.error.message(), t.message);
  const auto not_repr = CsrError{NotRepresentable{CsrIndexArray::col_index, 4}}.message();
  EXPECT_NE(not_repr.find("col_index"), std::string::npos);
  EXPECT_NE(not_repr.find('4'), std::string::npos);
}

// 4294967295 (2^32 - 1) fits in 32 bits but 4294967296 does not. from_csr runs the same narrowing
// and reports the alternative at index 7.
TEST(CsrValidation, CastSliceNamesTheOverflowingArray) {
  const std::vector<std::uint64_t> fits{0, 4294967295ULL};
  auto ok = cast_slice<std::uint64_t>(fits, CsrIndexArray::row_ptr);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<std::uint32_t>{0, 4294967295U}));

  const std::vector<std::uint64_t> wide{0, 4294967296ULL};
  auto bad = cast_slice<std::uint64_t>(wide, CsrIndexArray::col_index);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "col_index exceeds target index type capacity");

  auto copy = OwnedCsr::from_csr<std::uint64_t>(std::vector<std::uint64_t>{0, 1}, wide,
                                                std::vector<double>{1.0, 2.0}, 1);
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error().kind.index(), 7U);
}

}  // namespace
