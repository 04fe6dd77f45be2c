// How the local corrections of one additive Schwarz application are summed.
#pragma once

#include <cstdint>

namespace schwarz_precond::schwarz {

enum class ReductionStrategy : std::uint8_t {
  Auto = 0,
  AtomicScatter = 1,
  ParallelReduction = 2,
};

}  // namespace schwarz_precond::schwarz

namespace schwarz_precond {
using schwarz::ReductionStrategy;
}  // namespace schwarz_precond
