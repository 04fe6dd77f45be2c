// The bytes of a pickled preconditioner: an enumeration whose variant 0 is
// the additive Schwarz form (its subdomain entries) and variant 1 the
// diagonal form (its inverse diagonal). No header, version or length; bytes
// after the value are ignored. The summation strategy and the buffer pool
// are not stored: a preconditioner read back sums with Auto and starts with
// an empty pool.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/number_format.hpp"
#include "python/pickle/records.hpp"
#include "python/pickle/wire.hpp"
#include "quorin/operator/schwarz.hpp"

namespace py::pickle {

inline std::vector<std::uint8_t> encode(const quorin::operators::schwarz::Preconditioner& p) {
  using quorin::operators::schwarz::DiagonalPreconditioner;
  Writer w;
  std::visit(
      [&w]<class Form>(const Form& form) {
        if constexpr (std::is_same_v<Form, DiagonalPreconditioner>) {
          w.variant(1);
          w.f64_seq(form.inv_diag());
        } else {
          w.variant(0);
          write_schwarz(w, form);
        }
      },
      p.kind());
  return std::move(w).take();
}

inline std::expected<quorin::operators::schwarz::Preconditioner, DecodeError> decode(
    std::span<const std::uint8_t> bytes) {
  using quorin::operators::schwarz::DiagonalPreconditioner;
  using quorin::operators::schwarz::Preconditioner;
  try {
    Reader r(bytes);
    const std::uint32_t index = r.variant();
    if (index == 0) return Preconditioner(read_schwarz(r));
    if (index == 1) return Preconditioner(DiagonalPreconditioner(r.f64_seq()));
    throw invalid_value(
        common::fill("variant index {} of Preconditioner", common::format_number(index)));
  } catch (DecodeError& e) {
    return std::unexpected(std::move(e));
  }
}

}  // namespace py::pickle
