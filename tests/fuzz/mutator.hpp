// Random mutations of preconditioner byte streams: byte-level edits (bit
// flips, byte values, truncations, insertions, erasures, duplicated ranges,
// splices with another stream) and edits aimed at the fields the walker of
// fields.hpp finds (integers rewritten to huge, boundary, non-minimal or broken
// LEB128 encodings; floats made non-finite or extreme; bools out of range;
// whole fields dropped or repeated). Deterministic for a given seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  /// One to four mutations (fewer more often) of `bytes`; `others` are the streams a splice
  /// takes its part from. The result stays below kMaxSize bytes.
  void mutate(Bytes& bytes, std::span<const Bytes> others);

  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  static constexpr std::size_t kMaxSize = std::size_t{1} << 16;

 private:
  void byte_level(Bytes& bytes, std::span<const Bytes> others);
  bool field_level(Bytes& bytes);
  void rewrite_integer(Bytes& bytes, std::size_t offset, std::size_t size);
  void rewrite_f64(Bytes& bytes, std::size_t offset);

  std::mt19937_64 rng_;
};

}  // namespace fuzz
