/*
 * Builds the MemoryError messages for a design whose code range does not fit and for a batch of
 * responses that does not fit, and sets them as the current exception. Both memory_error_text
 * overloads assemble sentences from the shortfall's counts through grouped, size_text and per_dof.
 * set_text picks the overload by the shortfall's type and falls back to a bare MemoryError when
 * building the text throws.
 */
#include "python/memory_error.hpp"

#include <cstdio>
#include <exception>
#include <type_traits>

#include "common/number_format.hpp"

namespace py {

namespace {

// An integer with thousands separators: 300,000,000.
std::string grouped(std::uint64_t v) {
  const std::string digits = common::format_number(v);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit, except the first, that has a multiple of three digits after
    // it: "1234567" gives 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Bytes in decimal units, three significant digits: 19.2 GB, 560 MB.
std::string size_text(std::uint64_t bytes) {
  static constexpr const char* units[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
  double v = static_cast<double>(bytes);
  std::size_t u = 0;
  // Divides by 1000 until the value prints below 1000 at three significant digits; the cut is
  // 999.5 because %.3g would round 999.5 up to "1e+03". For example, 19,200,000,000 bytes takes
  // three divisions to 19.2 and prints "19.2 GB". EB is the last unit.
  while (v >= 999.5 && u + 1 < std::size(units)) {
    v /= 1000.0;
    ++u;
  }
  char buf[32];
  if (u == 0) {
    std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(buf, sizeof buf, "%.3g %s", v, units[u]);
  }
  return buf;
}

// Bytes per coefficient, rounded to a whole number.
std::string per_dof(std::uint64_t bytes, std::size_t n_dofs) {
  // A coefficient count of zero divides by 1 instead of by zero.
  const double v = static_cast<double>(bytes) / static_cast<double>(n_dofs == 0 ? 1 : n_dofs);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

}  // namespace

std::string memory_error_text(const quorin::memory::CodeRange& r) {
  using common::fill;
  // More levels than observations: codes that no observation carries
  // certainly own coefficients.
  const bool unused = r.n_levels > r.n_obs;
  std::string text =
      unused ? fill("factor {} has codes up to {} but only {} observations, so at most {} of its "
                    "{} codes occur. ",
                    common::format_number(r.factor), grouped(r.largest_code), grouped(r.n_obs),
                    grouped(r.n_obs), grouped(r.n_levels))
             : fill("factor {} has codes up to {} over {} observations. ",
                    common::format_number(r.factor), grouped(r.largest_code), grouped(r.n_obs));
  text += fill(
      "quorin keeps one coefficient per code from 0 to the largest ({} in all), and a solve "
      "needs roughly {} to {} bytes per coefficient: {} to {} here, ",
      grouped(r.n_dofs), per_dof(r.bytes.least, r.n_dofs), per_dof(r.bytes.peak, r.n_dofs),
      size_text(r.bytes.least), size_text(r.bytes.peak));
  // Without an allocatable figure, the sentence says only that memory ran out.
  text += r.allocatable
              ? fill("more than the {} this process can still get. ", size_text(*r.allocatable))
              : std::string("and this process ran out of memory. ");
  // The advice is firm only where unused codes must exist; otherwise the codes may all be in use.
  text += unused ? "Recode the column to 0..k-1"
                 : "If its codes are identifiers rather than 0..k-1, recode the column";
  text += ", for example with np.unique(column, return_inverse=True)[1].astype(np.uint32).";
  return text;
}

std::string memory_error_text(const quorin::memory::BatchBytes& b) {
  using common::fill;
  const bool one = b.responses == 1;
  // The level sums are left out of the per-response share. For example, 800,000,000 result bytes
  // plus 800,000,000 coefficient bytes over 100 responses give 16,000,000, shown as "16 MB". Zero
  // responses divides by 1.
  const std::uint64_t each = (b.result + b.coefficients) / (b.responses == 0 ? 1 : b.responses);
  std::string text =
      one ? fill("solving 1 response over {} observations and {} levels needs {} for the demeaned "
                 "response, {} for the coefficients and {} for the level sums: {} in all, ",
                 grouped(b.n_obs), grouped(b.n_levels), size_text(b.result),
                 size_text(b.coefficients), size_text(b.sums), size_text(b.total()))
          : fill("solving {} responses at once over {} observations and {} levels needs {} for "
                 "the demeaned responses, {} for the coefficients and {} for the level sums: {} "
                 "in all, ",
                 grouped(b.responses), grouped(b.n_obs), grouped(b.n_levels), size_text(b.result),
                 size_text(b.coefficients), size_text(b.sums), size_text(b.total()));
  text += b.allocatable
              ? fill("more than the {} this process can still get. ", size_text(*b.allocatable))
              : std::string("and this process ran out of memory. ");
  // A single response cannot be split, so its advice is about memory; a batch is told what each
  // response takes.
  text += one ? std::string("A response is solved whole: free memory, or raise this process's "
                            "memory limit, to solve it.")
              : fill("Solve fewer responses per call: each takes about {} here.", size_text(each));
  return text;
}

namespace {

template <class Shortfall>
void set_text(const Shortfall& shortfall) noexcept {
  // Building the text may throw, and nothing may leave this noexcept function, so any failure
  // becomes a bare MemoryError.
  try {
    if constexpr (std::is_same_v<Shortfall, quorin::memory::MemoryShortfall>)
      PyErr_SetString(PyExc_MemoryError, memory_error_text(shortfall.range()).c_str());
    else
      PyErr_SetString(PyExc_MemoryError, memory_error_text(shortfall.bytes()).c_str());
  } catch (...) {
    PyErr_NoMemory();
  }
}

}  // namespace

void set_memory_error(const quorin::memory::MemoryShortfall& shortfall) noexcept {
  set_text(shortfall);
}
void set_memory_error(const quorin::memory::BatchShortfall& shortfall) noexcept {
  set_text(shortfall);
}

}  // namespace py
