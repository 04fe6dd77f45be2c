// The primitives of the preconditioner byte format: unsigned LEB128 for
// 32-bit values and machine words, little-endian IEEE binary64 for f64, one
// byte for a bool, and sequences as a count followed by their elements.
//
// The reader refuses a stream by throwing DecodeError; the codec's entry
// points catch it and return it as an error value, so it never leaves them.
// Counts read from a stream reserve at most a fixed number of elements, and
// nothing when fewer bytes remain than the count: memory is committed only as
// the bytes prove that the elements are there.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/number_format.hpp"

namespace py::pickle {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "machine words are 64-bit");

/// Why a stream was refused: the text that follows
/// "failed to deserialize preconditioner: ".
struct DecodeError {
  std::string message;
};

inline DecodeError end_of_buffer() { return {"Hit the end of buffer, expected more data"}; }
inline DecodeError invalid_bool() { return {"Found a bool that wasn't 0 or 1"}; }
inline DecodeError unterminated_integer(unsigned bits, unsigned max_bytes) {
  return {common::fill("Unterminated variable-length integer: longer than {} bytes or wider than {} bits",
                       common::format_number(max_bytes), common::format_number(bits))};
}
/// A value the format does not allow at its place.
inline DecodeError invalid_value(const std::string& what) { return {"Invalid value: " + what}; }

/// Preallocation caps of the reader, in elements (about 1 MiB each).
inline constexpr std::size_t kMaxReserveU32 = 262144;
inline constexpr std::size_t kMaxReserveF64 = 131072;
inline constexpr std::size_t kMaxReserveEntries = 4369;

class Writer {
 public:
  void u32(std::uint32_t v) { leb128(v); }
  void word(std::size_t v) { leb128(v); }
  void variant(std::uint32_t index) { u32(index); }
  void boolean(bool v) { bytes_.push_back(v ? 1 : 0); }
  void f64(double v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    for (unsigned i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  void u32_seq(std::span<const std::uint32_t> values) {
    word(values.size());
    for (const std::uint32_t v : values) u32(v);
  }
  void f64_seq(std::span<const double> values) {
    word(values.size());
    for (const double v : values) f64(v);
  }

  std::vector<std::uint8_t> take() && { return std::move(bytes_); }

 private:
  void leb128(std::uint64_t v) {
    while (v >= 0x80) {
      bytes_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    bytes_.push_back(static_cast<std::uint8_t>(v));
  }

  std::vector<std::uint8_t> bytes_;
};

/// Reads front to back; every method throws DecodeError on a bad stream.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  std::uint32_t u32() { return static_cast<std::uint32_t>(leb128(32, 5)); }
  std::size_t word() { return static_cast<std::size_t>(leb128(64, 10)); }
  std::uint32_t variant() { return u32(); }
  bool boolean() {
    const std::uint8_t b = byte();
    if (b > 1) throw invalid_bool();
    return b == 1;
  }
  double f64() {
    if (remaining() < 8) throw end_of_buffer();
    std::uint64_t bits = 0;
    for (unsigned i = 0; i < 8; ++i) bits |= std::uint64_t{bytes_[pos_ + i]} << (8 * i);
    pos_ += 8;
    return std::bit_cast<double>(bits);
  }
  std::vector<std::uint32_t> u32_seq() {
    return sequence<std::uint32_t>(kMaxReserveU32, [this] { return u32(); });
  }
  std::vector<double> f64_seq() {
    return sequence<double>(kMaxReserveF64, [this] { return f64(); });
  }

  /// A count, then that many elements made by read_one; at most `cap`
  /// elements are reserved ahead of reading them.
  template <class T, class ReadOne>
  std::vector<T> sequence(std::size_t cap, ReadOne&& read_one) {
    const std::size_t count = word();
    std::vector<T> out;
    out.reserve(reservation(count, cap));
    for (std::size_t i = 0; i < count; ++i) out.push_back(read_one());
    return out;
  }

  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }

 private:
  std::size_t reservation(std::size_t count, std::size_t cap) const noexcept {
    if (remaining() < count) return 0;
    return count < cap ? count : cap;
  }

  std::uint8_t byte() {
    if (pos_ == bytes_.size()) throw end_of_buffer();
    return bytes_[pos_++];
  }

  /// Unsigned LEB128 of at most max_bytes bytes; the last allowed byte may
  /// only carry the bits that remain of a `bits`-wide value.
  std::uint64_t leb128(unsigned bits, unsigned max_bytes) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
      const std::uint8_t b = byte();
      if (i + 1 == max_bytes && b >= (1u << (bits - 7 * i))) {
        throw unterminated_integer(bits, max_bytes);
      }
      value |= std::uint64_t{b & 0x7fu} << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
    throw unterminated_integer(bits, max_bytes);  // not reached: the last byte ends it
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace py::pickle
