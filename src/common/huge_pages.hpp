// Large buffers that are written in full right after they are allocated:
// their fresh pages are asked for as huge pages where the system gives them
// on request, so that the first touch faults once per huge page rather than
// once per small one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace common {

/// Buffers from this size on are advised: the allocator maps blocks this
/// large afresh on every call, so the advice never reaches memory that it
/// hands out again for smaller blocks.
inline constexpr std::size_t kHugePageAdviceBytes = std::size_t{32} << 20;

/// Advises the whole 2 MiB pages inside [p, p + bytes) to be backed by huge
/// pages. Only advice: nothing changes where the system declines it.
inline void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes < kHugePageAdviceBytes) return;
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  const std::uintptr_t b = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t e = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (e > b) (void)madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

/// Sizes an empty vector to n elements, its storage advised before the
/// elements are first written.
template <class T, class A>
void resize_advised(std::vector<T, A>& v, std::size_t n) {
  if (v.empty() && n > v.capacity()) {
    v.reserve(n);
    advise_huge_pages(v.data(), n * sizeof(T));
  }
  v.resize(n);
}

}  // namespace common
