#include "common/pool.hpp"

#include <cstdlib>

#include <tbb/global_control.h>
#include <tbb/info.h>

namespace pool {

std::optional<std::size_t> parse_thread_count(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::size_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    const std::size_t digit = static_cast<std::size_t>(*p - '0');
    if (value > (static_cast<std::size_t>(1) << 20)) return std::nullopt;  // absurd sizes
    value = value * 10 + digit;
  }
  if (value == 0 || value > (static_cast<std::size_t>(1) << 20)) return std::nullopt;
  return value;
}

namespace {
std::size_t configured_threads() {
  for (const char* name : {"QUORIN_NUM_THREADS", "OMP_NUM_THREADS"}) {
    if (auto n = parse_thread_count(std::getenv(name))) return *n;
  }
  // Respects the process's CPU affinity mask.
  const int n = tbb::info::default_concurrency();
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

struct Pool {
  std::size_t threads;
  tbb::global_control control;
  tbb::task_arena arena;
  explicit Pool(std::size_t n)
      : threads(n),
        control(tbb::global_control::max_allowed_parallelism, n),
        arena(static_cast<int>(n)) {
    arena.initialize();
  }
};

// Lives until the process ends; deliberately never destroyed, so that no
// worker is joined during interpreter shutdown.
Pool& the_pool() {
  static Pool* p = new Pool(configured_threads());
  return *p;
}
}  // namespace

namespace detail {
tbb::task_arena& arena() { return the_pool().arena; }
}  // namespace detail

std::size_t thread_count() { return the_pool().threads; }

}  // namespace pool
