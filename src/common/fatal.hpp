// Fatal errors: a failed internal check (an index out of range, a count that
// does not fit in 32 bits). They end the operation; the Python module raises
// them as its BaseException subclass.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace common {

class FatalError : public std::exception {
 public:
  explicit FatalError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

[[noreturn]] inline void fatal(std::string message) { throw FatalError(std::move(message)); }

/// Checked narrowing of an index to 32 bits.
[[noreturn]] inline void fatal_u32_overflow() { fatal("CSR index exceeds u32::MAX"); }

}  // namespace common
