/*
 * Tests CsrBlock, a compressed-row block of doubles. from_dense_table reads a row-major table,
 * keeps nonzero entries row by row and drops both zeros. transpose turns columns into rows.
 * par_spmv_assign_add sets out[i] to base[i] plus the row's products, added left to right in
 * stored order, whether run serially or in parallel. The tests compare bit patterns so that any
 * change in summation order or NaN payload shows. Shapes or indices that don't agree raise
 * common::FatalError.
 */
#include "quorin/csr_block.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/fatal.hpp"

namespace {

using quorin::CsrBlock;
using u32s = std::vector<std::uint32_t>;

// Compares doubles by their 64-bit patterns: NaN never equals itself, -0.0 equals 0.0, and results
// that differ only in the last bit would pass a value compare.
std::vector<std::uint64_t> bits(const std::vector<double>& v) {
  std::vector<std::uint64_t> out;
  for (double d : v) out.push_back(std::bit_cast<std::uint64_t>(d));
  return out;
}

TEST(CsrBlock, FromDenseTableKeepsNonZerosAndTransposes) {
  // (0, 1) = 2, (2, 0) = 5; -0.0 is a zero and is not stored.
  const std::vector<double> table = {0.0, 2.0, -0.0, 0.0, 5.0, 0.0};
  // The table is row-major with 2 columns, so rows are {0, 2}, {-0, 0} and {5, 0}. Row 1 keeps
  // nothing, which gives row_ptr {0, 1, 1, 2}.
  const CsrBlock b = CsrBlock::from_dense_table(table, 3, 2);
  EXPECT_EQ(b.row_ptr, (u32s{0, 1, 1, 2}));
  EXPECT_EQ(b.col_idx, (u32s{1, 0}));
  EXPECT_EQ(b.values, (std::vector<double>{2.0, 5.0}));
  EXPECT_EQ(b.nrows, 3u);
  EXPECT_EQ(b.ncols, 2u);

  // Column 0 holds only row 2's 5 and column 1 only row 0's 2. They become rows 0 and 1 of the
  // transpose, with the old row numbers as column indices.
  const CsrBlock t = b.transpose();
  EXPECT_EQ(t.row_ptr, (u32s{0, 1, 2}));
  EXPECT_EQ(t.col_idx, (u32s{2, 0}));
  EXPECT_EQ(t.values, (std::vector<double>{5.0, 2.0}));
  EXPECT_EQ(t.nrows, 2u);
  EXPECT_EQ(t.ncols, 3u);
}

TEST(CsrBlock, NanAndInfinityAreStoredBitForBit) {
  // A NaN with its own bit pattern. bits() checks that the exact pattern is stored, which a value
  // compare cannot do.
  const double nan = std::bit_cast<double>(std::uint64_t{0x7ff8'0000'0000'1234});
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> table = {0.0, nan, -inf, 0.0};
  const CsrBlock b = CsrBlock::from_dense_table(table, 2, 2);
  EXPECT_EQ(b.row_ptr, (u32s{0, 1, 2}));
  EXPECT_EQ(b.col_idx, (u32s{1, 0}));
  EXPECT_EQ(bits(b.values), bits({nan, -inf}));
}

TEST(CsrBlock, EmptyShapes) {
  // With no columns, each of the 3 rows is empty: row_ptr is nrows + 1 zeros.
  const CsrBlock no_cols = CsrBlock::from_dense_table({}, 3, 0);
  EXPECT_EQ(no_cols.row_ptr, (u32s{0, 0, 0, 0}));
  EXPECT_TRUE(no_cols.col_idx.empty());
  const CsrBlock no_rows = CsrBlock::from_dense_table({}, 0, 4);
  EXPECT_EQ(no_rows.row_ptr, (u32s{0}));
  // A 0 x 4 block transposes to 4 empty rows, so row_ptr still has nrows + 1 entries.
  const CsrBlock t = no_rows.transpose();
  EXPECT_EQ(t.row_ptr, (u32s{0, 0, 0, 0, 0}));
  EXPECT_EQ(t.nrows, 4u);
  EXPECT_EQ(t.ncols, 0u);
}

TEST(CsrBlock, TransposeOfEmptyColumnAndTwiceIsIdentity) {
  // Column 1 holds nothing: its transposed row is empty.
  const std::vector<double> table = {1.0, 0.0, 3.0,  //
                                     0.0, 0.0, 4.0,  //
                                     5.0, 0.0, 0.0,  //
                                     6.0, 0.0, -7.5};
  const CsrBlock b = CsrBlock::from_dense_table(table, 4, 3);
  const CsrBlock t = b.transpose();
  // Column 0 holds rows 0, 2 and 3, column 1 holds none, and column 2 holds rows 0, 1 and 3. That
  // gives row_ptr {0, 3, 3, 6}.
  EXPECT_EQ(t.row_ptr, (u32s{0, 3, 3, 6}));
  EXPECT_EQ(t.col_idx, (u32s{0, 2, 3, 0, 1, 3}));
  const CsrBlock tt = t.transpose();
  EXPECT_EQ(tt.row_ptr, b.row_ptr);
  EXPECT_EQ(tt.col_idx, b.col_idx);
  EXPECT_EQ(bits(tt.values), bits(b.values));
  EXPECT_EQ(tt.nrows, b.nrows);
  EXPECT_EQ(tt.ncols, b.ncols);
}

TEST(CsrBlock, ChunkRowsFollowAverageRowLength) {
  struct Case {
    std::size_t nnz, nrows, chunk;
  };
  // The cases fit 32768 divided by the average row length, capped at 8192 and floored at 256. For
  // example, 5 entries per row gives 6553, 129 per row gives 254, which is raised to 256, and 0
  // entries gives 8192.
  const Case cases[] = {
      {0, 20000, 8192},        {4 * 20000, 20000, 8192}, {5 * 20000, 20000, 6553},
      {8 * 20000, 20000, 4096}, {100 * 20000, 20000, 327}, {128 * 20000, 20000, 256},
      {129 * 20000, 20000, 256}, {40000 * 20000ull, 20000, 256},
  };
  for (const Case& c : cases) EXPECT_EQ(quorin::csr_block::spmv_chunk_rows(c.nnz, c.nrows), c.chunk) << c.nnz;
}

// A block of `rows` rows with a varying number of entries per row whose
// values make the summation order visible in the last bits.
CsrBlock ragged_block(std::size_t rows, std::size_t cols) {
  CsrBlock b;
  b.nrows = rows;
  b.ncols = cols;
  b.row_ptr.push_back(0);
  std::uint64_t state = 12345;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t len = i % 7;
    std::size_t col = i % 3;
    // Row i starts at column i % 3 and takes up to i % 7 entries, stepping by 1 to 5. Columns
    // strictly increase within a row and stop before cols.
    for (std::size_t k = 0; k < len && col < cols; ++k, col += 1 + (i + k) % 5) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      b.col_idx.push_back(static_cast<std::uint32_t>(col));
      // state >> 11 has 53 bits; scaled by 2^-40 and shifted down by 4096, each value lies in
      // [-4096, 4096), with all of its low bits in use.
      b.values.push_back(static_cast<double>(state >> 11) * 0x1p-40 - 4096.0);
    }
    b.row_ptr.push_back(static_cast<std::uint32_t>(b.col_idx.size()));
  }
  return b;
}

TEST(CsrBlock, ProductSumsLeftToRightAndKeepsTail) {
  CsrBlock b;
  b.nrows = 3;
  b.ncols = 3;
  b.row_ptr = {0, 2, 2, 3};
  b.col_idx = {0, 2, 1};
  b.values = {1e16, -1e16, 2.0};
  const std::vector<double> x = {1.0, 3.0, 1.0};
  const std::vector<double> base = {1.0, 7.0, -1.0, 99.0};
  std::vector<double> out = {-5.0, -5.0, -5.0, 42.0};
  // Row 1 is empty, so it gets base 7. Row 2 gets -1 + 2 * x[1] = 5. out[3] lies past nrows and
  // keeps 42.
  b.par_spmv_assign_add(x, base, out, false);
  // ((1 + 1e16) - 1e16) loses the 1: the order is base first, then entries.
  EXPECT_EQ(out, (std::vector<double>{0.0, 7.0, 5.0, 42.0}));
}

TEST(CsrBlock, ParallelProductMatchesSerialBits) {
  // At about 3 entries per row these sizes span more than one chunk, and 10001 also leaves an odd
  // last chunk.
  for (const std::size_t rows : {std::size_t{10000}, std::size_t{10001}, std::size_t{40000}}) {
    const CsrBlock b = ragged_block(rows, 64);
    // base and the outputs have two entries past rows; they must stay -1, which shows writes stop
    // at nrows.
    std::vector<double> x(64), base(rows + 2);
    for (std::size_t j = 0; j < x.size(); ++j) x[j] = 1.0 / static_cast<double>(j + 3);
    for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<double>(i % 11) * 0.1;
    std::vector<double> serial(rows + 2, -1.0), parallel(rows + 2, -1.0);
    b.par_spmv_assign_add(x, base, serial, false);
    b.par_spmv_assign_add(x, base, parallel, true);
    EXPECT_EQ(bits(serial), bits(parallel)) << rows;
    EXPECT_EQ(parallel[rows], -1.0);
    EXPECT_EQ(parallel[rows + 1], -1.0);
  }
}

TEST(CsrBlock, ChecksAreFatal) {
  // b is diag(1, 2). The checks below give it vectors that are too short, a row_ptr that is out of
  // order, or a column that is out of range.
  const CsrBlock b = CsrBlock::from_dense_table(std::vector<double>{1.0, 0.0, 0.0, 2.0}, 2, 2);
  std::vector<double> x2(2, 1.0), x1(1, 1.0), base(2, 0.0), out(2), short_vec(1);
  EXPECT_THROW(CsrBlock::from_dense_table(std::vector<double>{1.0, 2.0, 3.0}, 2, 2),
               common::FatalError);
  // x has length 1, but the block stores column 1.
  EXPECT_THROW(b.par_spmv_assign_add(x1, base, out, false), common::FatalError);  // column 1
  EXPECT_THROW(b.par_spmv_assign_add(x2, short_vec, out, false), common::FatalError);
  EXPECT_THROW(b.par_spmv_assign_add(x2, base, short_vec, false), common::FatalError);

  CsrBlock bad = b;
  bad.row_ptr = {0, 2, 1};  // decreasing
  EXPECT_THROW(bad.par_spmv_assign_add(x2, base, out, false), common::FatalError);
  EXPECT_THROW((void)bad.transpose(), common::FatalError);
  // row_ptr is non-decreasing here, but its last entry, 3, exceeds the 2 stored entries.
  bad.row_ptr = {0, 1, 3};  // beyond the stored entries
  EXPECT_THROW(bad.par_spmv_assign_add(x2, base, out, false), common::FatalError);
  bad = b;
  bad.col_idx[1] = 2;  // not below ncols
  EXPECT_THROW((void)bad.transpose(), common::FatalError);

  // A bad column in a parallel run is reported after the loop, not thrown
  // from a worker.
  CsrBlock big = ragged_block(20000, 64);
  // 64 equals ncols, so this column index is out of range.
  big.col_idx[big.col_idx.size() / 2] = 64;
  std::vector<double> xb(64, 1.0), bb(20000, 0.0), ob(20000);
  EXPECT_THROW(big.par_spmv_assign_add(xb, bb, ob, true), common::FatalError);
}

}  // namespace
