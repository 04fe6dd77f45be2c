#include "fuzz/codec_target.hpp"

#include <span>
#include <vector>

#include "common/fatal.hpp"
#include "python/pickle/codec.hpp"
#include "quorin/solver.hpp"

namespace fuzz {

namespace {

// Gives the preconditioner, as a pre-built one, to a solver over a two-factor
// design of its dimension (n/2 and n - n/2 levels, rows (i mod n0, i mod n1)),
// so that the checks of a pre-built preconditioner, the DOF-to-subdomain map
// included, run over whatever the bytes hold. Accepted or refused alike.
void check_as_prebuilt(const quorin::Preconditioner& p, std::size_t n) {
  const std::size_t n0 = n / 2;
  const std::size_t n1 = n - n0;
  const std::size_t rows = n1;
  std::vector<std::uint32_t> codes(2 * rows);
  for (std::size_t i = 0; i < rows; ++i) {
    codes[i] = static_cast<std::uint32_t>(i % n0);
    codes[rows + i] = static_cast<std::uint32_t>(i);
  }
  const quorin::ArrayStore store(codes.data(), rows, 2, 1, static_cast<std::ptrdiff_t>(rows));
  (void)quorin::Solver<quorin::ArrayStore>::create(store, std::nullopt, p);
}

}  // namespace

Outcome run_codec_target(const std::uint8_t* data, std::size_t size) {
  auto decoded = py::pickle::decode(std::span<const std::uint8_t>(data, size));
  if (!decoded) return Outcome::Refused;
  const std::size_t n = decoded->dimension();
  if (n > kMaxApplyDimension) return Outcome::TooLarge;
  if (n >= 2 && n <= kMaxCheckDimension) {
    try {
      check_as_prebuilt(*decoded, n);
    } catch (const common::FatalError&) {
      // Raised in Python as the fatal error, not a crash.
    }
  }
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
