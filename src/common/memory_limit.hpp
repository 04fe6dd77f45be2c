// How many more bytes this process can allocate and fill: what its
// address-space limit leaves, and what the machine's memory and swap can
// still take.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace common {

/// An upper bound of the bytes this process can still allocate and write,
/// the smaller of
///  - its address-space limit (the soft RLIMIT_AS) less the address space it
///    maps already: no allocation can go past the limit, and every large one
///    is a new mapping;
///  - the memory the system reports available (MemAvailable, which counts the
///    caches it can drop) plus free swap: pages written beyond that can only
///    come from other processes giving memory back, or the out-of-memory
///    killer ends a process.
/// Absent when neither is known (no limit set and no /proc/meminfo). Memory
/// limits of a control group are not looked at, so the bound may be high
/// there, never low.
std::optional<std::uint64_t> allocatable_bytes();

/// MemAvailable plus SwapFree of a /proc/meminfo text, in bytes; absent
/// without a MemAvailable line (a missing SwapFree counts as 0).
std::optional<std::uint64_t> meminfo_allocatable(std::string_view meminfo);

}  // namespace common
