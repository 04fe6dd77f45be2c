// Vectors of doubles whose growth leaves new entries uninitialised: for
// results that the passes filling them write in full, on the pool, so that
// no serial zeroing (and first touch of every page) comes before.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace common {

template <class T>
struct DefaultInit : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <class U>
  struct rebind {
    using other = DefaultInit<U>;
  };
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
