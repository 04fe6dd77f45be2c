/*
 * Checks the pickle wire Writer and Reader byte for byte. Unsigned integers are LEB128: they are
 * written in the shortest form, and read back from longer forms up to 5 bytes for u32 and 10 for
 * word. Input that is too long, too wide or cut short is refused with an exact DecodeError
 * message. f64 sequences carry a count and keep every bit, bools must be 0 or 1, and a count far
 * beyond the stream must stop at the end of the buffer. Each test writes with a Writer, takes its
 * bytes, then reads them through a Reader.
 */
#include "python/pickle/wire.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using py::pickle::DecodeError;
using py::pickle::Reader;
using py::pickle::Writer;
using Bytes = std::vector<std::uint8_t>;

// One round-trip case: the value, whether it goes through word() or u32(), and the exact bytes the
// writer must produce.
struct IntCase {
  std::uint64_t value;
  bool word;  // machine word, else unsigned 32-bit
  Bytes bytes;
};

TEST(Wire, IntegersTakeTheShortestLeb128Form) {
  // Each byte carries seven value bits, low group first, with 0x80 set while more bytes follow.
  // 300 is 0b100101100: its low seven bits 0x2C plus the continuation bit give 0xAC, and 300 >> 7
  // = 2 gives 0x02. 2^32 - 1 fills four full groups (0xFF) and leaves four bits, 0x0F. The 64-bit
  // maximum fills nine groups and leaves one bit, 0x01.
  const std::vector<IntCase> cases{
      {0, false, {0x00}},
      {127, false, {0x7F}},
      {128, false, {0x80, 0x01}},
      {300, false, {0xAC, 0x02}},
      {4294967295u, false, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {300, true, {0xAC, 0x02}},
      {std::numeric_limits<std::uint64_t>::max(), true,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const IntCase& c : cases) {
    Writer w;
    if (c.word) {
      w.word(c.value);
    } else {
      w.u32(static_cast<std::uint32_t>(c.value));
    }
    // take() is called on an rvalue, so w is not used again in this iteration.
    const Bytes bytes = std::move(w).take();
    EXPECT_EQ(bytes, c.bytes) << c.value;
    Reader r(bytes);
    EXPECT_EQ(c.word ? r.word() : r.u32(), c.value);
    // The reader must consume exactly the bytes written, no more and no fewer.
    EXPECT_EQ(r.remaining(), 0u);
  }
}

// Non-minimal forms are decoded as long as they stay within 5 bytes for u32 and 10 for word. 0x80
// 0x00 is zero with an empty extra group, and the other two end in a 0x00 group that adds no bits.
TEST(Wire, LongerFormsWithinTheLimitAreAccepted) {
  const Bytes zero{0x80, 0x00};
  EXPECT_EQ(Reader(zero).u32(), 0u);
  const Bytes five{0x85, 0x80, 0x80, 0x80, 0x00};
  EXPECT_EQ(Reader(five).u32(), 5u);
  const Bytes word{0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
  EXPECT_EQ(Reader(word).word(), 1u);
}

struct RefusedCase {
  const char* name;
  Bytes bytes;
  bool word;
  std::string message;
};

// A u32 may use at most five bytes, the fifth holding only bits 28 to 31 (at most 0x0F) and no
// continuation bit. A word may use at most ten, the tenth holding only bit 63 (at most 0x01).
// Overlong or too-wide input gets the width message; running out of bytes gets the end-of-buffer
// message.
TEST(Wire, RefusedIntegers) {
  const std::string u32_msg =
      "Unterminated variable-length integer: longer than 5 bytes or wider than 32 bits";
  const std::string word_msg =
      "Unterminated variable-length integer: longer than 10 bytes or wider than 64 bits";
  const std::string end = "Hit the end of buffer, expected more data";
  // Ten 0xFF bytes: the tenth still has its continuation bit set, so the integer would need an
  // eleventh byte.
  const Bytes ten_ff(10, 0xFF);
  // Nine empty groups place the tenth byte's value at bit 63, so 0x02 would set bit 64.
  Bytes tenth_too_large(9, 0x80);
  tenth_too_large.push_back(0x02);
  const std::vector<RefusedCase> cases{
      {"fifth byte above 0x0F", {0x80, 0x80, 0x80, 0x80, 0x10}, false, u32_msg},
      {"fifth byte continues", {0xFF, 0xFF, 0xFF, 0xFF, 0x8F, 0x00}, false, u32_msg},
      {"tenth byte above 0x01", tenth_too_large, true, word_msg},
      {"eleven bytes", ten_ff, true, word_msg},
      {"empty", {}, false, end},
      {"cut inside the integer", {0x80, 0x80}, true, end},
  };
  for (const RefusedCase& c : cases) {
    Reader r(c.bytes);
    try {
      if (c.word) {
        r.word();
      } else {
        r.u32();
      }
      // Reaching this line means the reader returned a value for bytes it should refuse.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.message, c.message) << c.name;
    }
  }
}

// f64_seq writes a LEB128 count (one byte for five values), then eight little-endian bytes per
// value. Each bool takes one byte, so the total is 1 + 40 + 2 = 43 bytes.
TEST(Wire, F64KeepsEveryBitAndBoolsAreZeroOrOne) {
  const std::vector<double> values{-0.0, 1.0, std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::denorm_min(),
                                   -std::numeric_limits<double>::infinity()};
  Writer w;
  w.f64_seq(values);
  w.boolean(true);
  w.boolean(false);
  Bytes bytes = std::move(w).take();
  ASSERT_EQ(bytes.size(), 1 + 8 * values.size() + 2);
  // Byte 0 is the count and bytes 1 to 8 the first value, so bytes 9 to 16 hold the second.
  EXPECT_EQ((Bytes{bytes.begin() + 9, bytes.begin() + 17}),
            (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));  // 1.0, little-endian
  Reader r(bytes);
  const std::vector<double> back = r.f64_seq();
  ASSERT_EQ(back.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Bit patterns are compared because == would fail for NaN and could not tell -0.0 from 0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back[i]), std::bit_cast<std::uint64_t>(values[i]));
  }
  EXPECT_TRUE(r.boolean());
  EXPECT_FALSE(r.boolean());

  // Any byte other than 0 or 1 is refused when read as a bool.
  const Bytes two{0x02};
  Reader bad(two);
  try {
    bad.boolean();
    ADD_FAILURE() << "bool 2 accepted";
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.message, "Found a bool that wasn't 0 or 1");
  }
}

TEST(Wire, ACountBeyondTheStreamEndsItWithoutReserving) {
  // 2^62 f64 values announced, three bytes present: reserving the count
  // would fail to allocate long before the end of the stream is seen.
  Bytes bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40, 1, 2, 3};
  // Both sequence readers must fail with the end-of-buffer error, never by trying to allocate the
  // announced count.
  for (const bool f64 : {true, false}) {
    Reader r(bytes);
    try {
      if (f64) {
        r.f64_seq();
      } else {
        r.u32_seq();
      }
      ADD_FAILURE() << "accepted";
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.message, "Hit the end of buffer, expected more data");
    }
  }
}

}  // namespace
