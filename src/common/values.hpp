// Vectors of doubles whose growth leaves new entries uninitialised: for
// results that the passes filling them write in full, on the pool, so that
// no serial zeroing (and first touch of every page) comes before.
//
// Blocks of large_block bytes or more are placed on 2 MiB boundaries and
// offered to the kernel for huge pages. The allocator maps blocks that large
// afresh on every call (smaller ones it may hand out again once freed), so a
// solve's output is new memory every time, and touching it a huge page at a
// time costs far fewer faults than 4 KiB at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace common {

namespace detail {
inline constexpr std::size_t huge_page = std::size_t{1} << 21;
inline constexpr std::size_t large_block = std::size_t{1} << 25;

inline void* allocate_block(std::size_t bytes) {
  if (bytes < large_block) return ::operator new(bytes);
  void* p = ::operator new(bytes, std::align_val_t{huge_page});
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Advice only: where huge pages are off, the block stays as it is.
  (void)::madvise(p, bytes & ~(huge_page - 1), MADV_HUGEPAGE);
#endif
  return p;
}

inline void free_block(void* p, std::size_t bytes) noexcept {
  if (bytes < large_block)
    ::operator delete(p);
  else
    ::operator delete(p, std::align_val_t{huge_page});
}
}  // namespace detail

template <class T>
struct DefaultInit : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <class U>
  struct rebind {
    using other = DefaultInit<U>;
  };
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(detail::allocate_block(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { detail::free_block(p, n * sizeof(T)); }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    if constexpr (sizeof...(A) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

using Values = std::vector<double, DefaultInit<double>>;

}  // namespace common
