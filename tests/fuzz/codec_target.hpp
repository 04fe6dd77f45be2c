// The fuzz target of the preconditioner byte codec: decodes the stream as
// unpickling does, gives every accepted preconditioner of a modest dimension
// to a solver as a pre-built one and applies every accepted one once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

/// What one input did, for the driver's summary.
enum class Outcome : std::uint8_t {
  Refused,       // the codec returned a decode error
  Applied,       // accepted and applied, additive Schwarz form
  AppliedDiagonal,  // accepted and applied, diagonal form
  ApplyFailed,   // accepted; the application returned an error
  FatalError,    // accepted; the application ended in the core's fatal error
  TooLarge,      // accepted, not applied: dimension above kMaxApplyDimension
};

/// Accepted preconditioners of a larger dimension are not applied, so that a
/// single mutated index cannot make the target allocate gigabytes for x and y.
inline constexpr std::size_t kMaxApplyDimension = std::size_t{1} << 20;

/// Accepted preconditioners up to this dimension are also given to a solver
/// as pre-built ones, over a design of that many DOFs.
inline constexpr std::size_t kMaxCheckDimension = 4096;

Outcome run_codec_target(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
