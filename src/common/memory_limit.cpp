#include "common/memory_limit.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace common {

namespace {

// The whole of a small /proc file, or nothing when it cannot be read.
std::optional<std::string> read_file(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return std::nullopt;
  std::string text;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return text;
}

// The leading decimal number of `text` after any spaces; absent without one.
std::optional<std::uint64_t> leading_number(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i == text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

// The value of the line "<key>: <n> kB" in bytes.
std::optional<std::uint64_t> meminfo_field(std::string_view meminfo, std::string_view key) {
  std::size_t at = 0;
  while (at < meminfo.size()) {
    const std::size_t end = std::min(meminfo.find('\n', at), meminfo.size());
    const std::string_view line = meminfo.substr(at, end - at);
    if (line.size() > key.size() && line.substr(0, key.size()) == key &&
        line[key.size()] == ':') {
      const auto kib = leading_number(line.substr(key.size() + 1));
      if (!kib) return std::nullopt;
      return *kib > UINT64_MAX / 1024 ? UINT64_MAX : *kib * 1024;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// The soft address-space limit less the address space mapped now (the first
// field of /proc/self/statm, in pages); the whole limit when the mapped size
// cannot be read. Absent without a limit.
std::optional<std::uint64_t> address_space_left() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const std::uint64_t cap = limit.rlim_cur;
  const auto statm = read_file("/proc/self/statm");
  const long page = sysconf(_SC_PAGESIZE);
  if (!statm || page <= 0) return cap;
  const auto pages = leading_number(*statm);
  if (!pages) return cap;
  const std::uint64_t mapped =
      *pages > UINT64_MAX / static_cast<std::uint64_t>(page) ? UINT64_MAX
                                                             : *pages * static_cast<std::uint64_t>(page);
  return cap > mapped ? cap - mapped : 0;
}

}  // namespace

std::optional<std::uint64_t> meminfo_allocatable(std::string_view meminfo) {
  const auto available = meminfo_field(meminfo, "MemAvailable");
  if (!available) return std::nullopt;
  const std::uint64_t swap = meminfo_field(meminfo, "SwapFree").value_or(0);
  return *available > UINT64_MAX - swap ? UINT64_MAX : *available + swap;
}

std::optional<std::uint64_t> allocatable_bytes() {
  const std::optional<std::uint64_t> left = address_space_left();
  std::optional<std::uint64_t> machine;
  if (const auto meminfo = read_file("/proc/meminfo")) machine = meminfo_allocatable(*meminfo);
  if (left && machine) return std::min(*left, *machine);
  return left ? left : machine;
}

}  // namespace common
