#include "fuzz/mutator.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "fuzz/fields.hpp"

namespace fuzz {

namespace {

/// Unsigned LEB128 of `value`, padded with `extra` continuation groups that
/// carry no bits (a longer, non-minimal form of the same value).
Bytes leb128(std::uint64_t value, std::size_t extra = 0) {
  Bytes out;
  do {
    out.push_back(static_cast<std::uint8_t>(value & 0x7f));
    value >>= 7;
    if (value != 0 || extra != 0) out.back() |= 0x80;
  } while (value != 0);
  for (std::size_t i = 0; i < extra; ++i) out.push_back(i + 1 == extra ? 0x00 : 0x80);
  return out;
}

std::uint64_t read_leb128(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 10; ++i) value |= std::uint64_t{bytes[i] & 0x7fu} << (7 * i);
  return value;
}

void replace(Bytes& bytes, std::size_t offset, std::size_t size, const Bytes& with) {
  bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
              bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(offset), with.begin(), with.end());
}

}  // namespace

void Mutator::mutate(Bytes& bytes, std::span<const Bytes> others) {
  std::size_t count = 1;  // 1 to 4, each one half as likely as the one before
  while (count < 4 && below(2) == 0) ++count;
  for (std::size_t i = 0; i < count; ++i) {
    if (below(2) == 0 || !field_level(bytes)) byte_level(bytes, others);
  }
  if (bytes.size() > kMaxSize) bytes.resize(kMaxSize);
}

void Mutator::byte_level(Bytes& bytes, std::span<const Bytes> others) {
  const std::size_t n = bytes.size();
  switch (below(8)) {
    case 0:  // flip a bit
      if (n != 0) bytes[below(n)] ^= static_cast<std::uint8_t>(1u << below(8));
      break;
    case 1: {  // set a byte to a boundary or random value
      static constexpr std::uint8_t kValues[] = {0x00, 0x01, 0x02, 0x7f, 0x80, 0xff};
      if (n != 0) {
        bytes[below(n)] = below(3) == 0 ? static_cast<std::uint8_t>(below(256)) : kValues[below(std::size(kValues))];
      }
      break;
    }
    case 2:  // truncate
      bytes.resize(below(n + 1));
      break;
    case 3: {  // insert random bytes
      Bytes add(1 + below(16));
      for (auto& b : add) b = static_cast<std::uint8_t>(below(256));
      bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(below(n + 1)), add.begin(), add.end());
      break;
    }
    case 4: {  // erase a range
      if (n == 0) break;
      const std::size_t at = below(n);
      const std::size_t len = std::min(n - at, 1 + below(16));
      bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + len));
      break;
    }
    case 5: {  // repeat a range of this stream elsewhere in it
      if (n == 0) break;
      const std::size_t at = below(n);
      const Bytes part(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + std::min(n - at, 1 + below(64))));
      bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(below(n + 1)), part.begin(), part.end());
      break;
    }
    case 6: {  // splice: this stream's head, another stream's tail
      if (others.empty()) break;
      const Bytes& other = others[below(others.size())];
      const std::size_t from = below(other.size() + 1);
      bytes.resize(below(n + 1));
      bytes.insert(bytes.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
      break;
    }
    default: {  // insert a range of another stream
      if (others.empty()) break;
      const Bytes& other = others[below(others.size())];
      if (other.empty()) break;
      const std::size_t from = below(other.size());
      const std::size_t len = std::min(other.size() - from, 1 + below(256));
      bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(below(n + 1)),
                   other.begin() + static_cast<std::ptrdiff_t>(from),
                   other.begin() + static_cast<std::ptrdiff_t>(from + len));
      break;
    }
  }
}

bool Mutator::field_level(Bytes& bytes) {
  const std::vector<Field> fields = field_map(bytes);
  if (fields.empty()) return false;
  // Integers (counts, dimensions, indices, variants) shape the records; most
  // bytes of a stream are floats. Aim at an integer three times in four.
  Field f = fields[below(fields.size())];
  if (below(4) != 0) {
    for (std::size_t tries = 0; tries < 16 && f.kind != FieldKind::Int; ++tries) f = fields[below(fields.size())];
  }
  switch (below(8)) {
    case 0:  // drop the field
      bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(f.offset),
                  bytes.begin() + static_cast<std::ptrdiff_t>(f.offset + f.size));
      return true;
    case 1: {  // repeat the field
      const Bytes copy(bytes.begin() + static_cast<std::ptrdiff_t>(f.offset),
                       bytes.begin() + static_cast<std::ptrdiff_t>(f.offset + f.size));
      bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(f.offset), copy.begin(), copy.end());
      return true;
    }
    default:
      break;
  }
  switch (f.kind) {
    case FieldKind::Int:
      rewrite_integer(bytes, f.offset, f.size);
      break;
    case FieldKind::F64:
      rewrite_f64(bytes, f.offset);
      break;
    case FieldKind::Bool:
      bytes[f.offset] = static_cast<std::uint8_t>(below(3) == 0 ? below(256) : below(3));
      break;
  }
  return true;
}

void Mutator::rewrite_integer(Bytes& bytes, std::size_t offset, std::size_t size) {
  const std::uint64_t value = read_leb128(std::span(bytes).subspan(offset, size));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::uint64_t kBoundaries[] = {
      0, 1, 2, 127, 128, 0xffff, (1ull << 31), 0xffffffffull, 0x100000000ull,
      (1ull << 32) + 1, 1ull << 62, 1ull << 63, kMax - 1, kMax};
  Bytes with;
  switch (below(7)) {
    case 0:  // a boundary value
      with = leb128(kBoundaries[below(std::size(kBoundaries))]);
      break;
    case 1:  // one off
      with = leb128(below(2) == 0 ? value + 1 : value - 1);
      break;
    case 2:  // a small or a random value
      with = leb128(below(2) == 0 ? below(64) : rng_());
      break;
    case 3:  // the same value in a longer form, up to and past the ten-byte limit
      with = leb128(value, 1 + below(10));
      break;
    case 4: {  // never terminated: continuation bits all the way
      with.assign(1 + below(12), 0x80);
      break;
    }
    case 5: {  // terminated at the width limit with bits beyond it
      with.assign(below(2) == 0 ? 4 : 9, 0xff);
      with.push_back(static_cast<std::uint8_t>(0x02 + below(0x7e)));
      break;
    }
    default:  // a scaled value
      with = leb128(value * (2 + below(1000)));
      break;
  }
  replace(bytes, offset, size, with);
}

void Mutator::rewrite_f64(Bytes& bytes, std::size_t offset) {
  using L = std::numeric_limits<double>;
  static constexpr double kValues[] = {
      L::quiet_NaN(), -L::quiet_NaN(), L::signaling_NaN(), L::infinity(), -L::infinity(),
      0.0, -0.0, L::denorm_min(), -L::denorm_min(), L::min(), L::max(), -L::max(),
      -1.0, 1e300, -1e-300, L::epsilon()};
  const std::uint64_t bits = below(4) == 0 ? rng_() : std::bit_cast<std::uint64_t>(kValues[below(std::size(kValues))]);
  for (unsigned i = 0; i < 8; ++i) bytes[offset + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

}  // namespace fuzz
