// The random generators of every sampling step: SplitMix64 expands a 64-bit
// seed into the four state words of a xoshiro256++ generator.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace approx_chol {

/// SplitMix64: each call advances the state by the golden-ratio increment and
/// returns the mixed state.
struct SplitMix64 {
  std::uint64_t state;

  constexpr std::uint64_t next() {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

/// xoshiro256++ (all arithmetic wrapping).
struct Xoshiro256pp {
  std::array<std::uint64_t, 4> s;

  /// State words s0..s3 are the first four SplitMix64 outputs from `seed`.
  static constexpr Xoshiro256pp seed_from_u64(std::uint64_t seed) {
    SplitMix64 sm{seed};
    Xoshiro256pp g{};
    for (auto& word : g.s) word = sm.next();
    return g;
  }

  constexpr std::uint64_t next_u64() {
    const std::uint64_t result = std::rotl(s[0] + s[3], 23) + s[0];
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
  }

  /// The full 64-bit draw rounded to the nearest double, times 2^-64: a value
  /// in [0, 1] that is exactly 1.0 when the draw rounds up to 2^64.
  double uniform() { return static_cast<double>(next_u64()) * 0x1p-64; }
};

}  // namespace approx_chol
