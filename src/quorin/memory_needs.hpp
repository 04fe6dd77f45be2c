// What solves hold in memory, and their refusals where it cannot be had:
//  - a design's DOF range: every factor owns one coefficient per code from 0
//    to its largest, so a factor holding raw identifiers (nine- or ten-digit
//    numbers) asks for gigabytes however few observations carry them. A
//    range whose least need cannot fit is refused before anything of it is
//    allocated (ensure_room, MemoryShortfall);
//  - a batch of responses over one factor: its demeaned responses,
//    coefficients and level sums (BatchBytes), which its plan holds against
//    what can be had, refused where even the least plan does not fit
//    (BatchShortfall);
//  - the sizes below which neither looks up what the process can still get.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "common/memory_limit.hpp"
#include "quorin/domain.hpp"
#include "quorin/observation.hpp"

namespace quorin::memory {

/// The preconditioning of the solves: it decides how many vectors of n_dofs
/// values the iteration keeps.
enum class Preconditioning { Off, Diagonal, Additive };

/// Bytes a solve holds by the DOF range.
struct SolveBytes {
  std::uint64_t least;  // held at once by every iteration of a non-zero response
  std::uint64_t peak;   // roughly, once the iteration measures its iterates
};

namespace detail {

// Vectors of n_dofs f64 values a solve holds at once.
//  least: the iteration's v, the adjoint product's output, x, h and h̄; with a
//    preconditioner also p and the preconditioner's own n_dofs values (the
//    inverse diagonal, or the accumulator of an additive application);
//  peak: also Aᵀr, M·Aᵀr (with a preconditioner) and the best iterate, which
//    the iteration keeps once its estimates near the rounding floor (the
//    default tolerance gets there) or when it checks its claims.
// A reorthogonalization window, the parallel reduction's accumulator per
// worker and the columns of a batch solved side by side add more.
struct VectorCount {
  std::uint64_t least;
  std::uint64_t peak;
};

constexpr VectorCount vectors(Preconditioning p) {
  return p == Preconditioning::Off ? VectorCount{5, 7} : VectorCount{7, 10};
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p = 0;
  return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? UINT64_MAX : s;
}

}  // namespace detail

/// The vectors above, 8 bytes per DOF each, plus one 8-byte word per level of
/// the largest factor: the scratch of the design operator's adjoint.
inline SolveBytes solve_bytes(const std::vector<FactorInfo>& factors, std::size_t n_dofs,
                              Preconditioning p) {
  std::size_t largest = 0;
  for (const FactorInfo& f : factors) largest = std::max(largest, f.n_levels);
  const detail::VectorCount n = detail::vectors(p);
  auto bytes = [&](std::uint64_t count) {
    return detail::saturating_mul(
        8, detail::saturating_add(detail::saturating_mul(count, n_dofs), largest));
  };
  return SolveBytes{bytes(n.least), bytes(n.peak)};
}

/// A design's widest code range and what a solve over it holds: the factor
/// of the most levels (the first on a tie) and its largest code.
struct CodeRange {
  std::size_t factor;
  std::uint64_t largest_code;
  std::size_t n_levels;
  std::size_t n_obs;
  std::size_t n_dofs;
  SolveBytes bytes;
  std::optional<std::uint64_t> allocatable;  // what the process could still get, when known
};

template <ObservationStore S>
CodeRange code_range(const Design<S>& design, Preconditioning p) {
  std::size_t factor = 0;
  for (std::size_t f = 1; f < design.factors.size(); ++f)
    if (design.factors[f].n_levels > design.factors[factor].n_levels) factor = f;
  const std::size_t n_levels = design.factors.empty() ? 0 : design.factors[factor].n_levels;
  return CodeRange{factor,
                   n_levels == 0 ? 0 : static_cast<std::uint64_t>(n_levels - 1),
                   n_levels,
                   design.n_obs,
                   design.n_dofs,
                   solve_bytes(design.factors, design.n_dofs, p),
                   std::nullopt};
}

/// Memory ran out, or would, for a design's code range. A std::bad_alloc, so
/// whatever handles running out of memory handles it too.
class MemoryShortfall : public std::bad_alloc {
 public:
  explicit MemoryShortfall(CodeRange range) : range_(range) {}
  const CodeRange& range() const noexcept { return range_; }
  const char* what() const noexcept override {
    return "the code range of the design does not fit in memory";
  }

 private:
  CodeRange range_;
};

/// What a batch of responses over one factor holds at once, for its
/// refusal: the demeaned responses (n_obs values each), the coefficients
/// (n_levels each) and the level sums of the passes that run together.
struct BatchBytes {
  std::size_t responses;
  std::size_t n_levels;
  std::size_t n_obs;
  std::uint64_t result;
  std::uint64_t coefficients;
  std::uint64_t sums;
  std::optional<std::uint64_t> allocatable;  // what the process could still get, when known

  std::uint64_t total() const noexcept {
    return detail::saturating_add(detail::saturating_add(result, coefficients), sums);
  }
};

/// Memory ran out, or would, for the responses of a batch: the responses,
/// not the codes, are the cause. A std::bad_alloc like MemoryShortfall.
class BatchShortfall : public std::bad_alloc {
 public:
  explicit BatchShortfall(BatchBytes bytes) : bytes_(bytes) {}
  const BatchBytes& bytes() const noexcept { return bytes_; }
  const char* what() const noexcept override {
    return "the responses of the batch do not fit in memory";
  }

 private:
  BatchBytes bytes_;
};

/// Below this a solve's least need is not checked: allocating that much
/// takes well under a second, less than is saved by not looking up the
/// limits for every small problem.
inline constexpr std::uint64_t kUncheckedBytes = std::uint64_t{256} << 20;

/// Below this a batch's plan over one factor is run without looking up what
/// the process can still get: the look-up reads two files of /proc (some
/// microseconds), under 1% of what a batch holding this much takes to solve
/// and far more than a small one does. A plan that runs out of memory all the
/// same gives way to one that holds less.
inline constexpr std::uint64_t kBatchUncheckedBytes = std::uint64_t{16} << 20;

/// Throws MemoryShortfall, before anything of the DOF range is allocated,
/// when what a solve holds at the least exceeds `allocatable` (absent: no
/// known bound). Only the least is held against the bound, so a design is
/// refused only when no solve of a non-zero response over it could fit,
/// never one that fits today.
template <ObservationStore S>
void ensure_room(const Design<S>& design, Preconditioning p,
                 std::optional<std::uint64_t> allocatable) {
  const SolveBytes need = solve_bytes(design.factors, design.n_dofs, p);
  if (!allocatable || need.least <= *allocatable) return;
  CodeRange range = code_range(design, p);
  range.allocatable = allocatable;
  throw MemoryShortfall(range);
}

/// The same against what this process can still allocate, looked up only
/// when the least need reaches kUncheckedBytes.
template <ObservationStore S>
void ensure_room(const Design<S>& design, Preconditioning p) {
  if (solve_bytes(design.factors, design.n_dofs, p).least < kUncheckedBytes) return;
  ensure_room(design, p, common::allocatable_bytes());
}

}  // namespace quorin::memory
