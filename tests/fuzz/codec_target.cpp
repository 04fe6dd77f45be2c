#include "fuzz/codec_target.hpp"

#include <span>
#include <vector>

#include "common/fatal.hpp"
#include "python/pickle/codec.hpp"

namespace fuzz {

Outcome run_codec_target(const std::uint8_t* data, std::size_t size) {
  auto decoded = py::pickle::decode(std::span<const std::uint8_t>(data, size));
  if (!decoded) return Outcome::Refused;
  const std::size_t n = decoded->dimension();
  if (n > kMaxApplyDimension) return Outcome::TooLarge;
  std::vector<double> x(n), y(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) x[i] = 1.0 + static_cast<double>(i % 7) * 0.25;
  try {
    if (!decoded->apply(x, y)) return Outcome::ApplyFailed;
    return decoded->get_if<quorin::operators::schwarz::DiagonalPreconditioner>() != nullptr ? Outcome::AppliedDiagonal
                                                                         : Outcome::Applied;
  } catch (const common::FatalError&) {
    // The extension module raises this as its fatal error: an exception in
    // Python, not a crash.
    return Outcome::FatalError;
  }
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::run_codec_target(data, size);
  return 0;
}
