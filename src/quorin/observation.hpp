// Observation stores: where the category codes of a problem are read from.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/fatal.hpp"
#include "common/number_format.hpp"
#include "quorin/error.hpp"

namespace quorin::observation {

/// Read interface of category codes. factor_column(f) gives the codes of
/// factor f as one contiguous run when the store has them so, else nothing;
/// level(i, f) is the code of observation i in factor f.
template <class S>
concept ObservationStore = requires(const S& s, std::size_t i, std::size_t f) {
  { s.n_obs() } -> std::same_as<std::size_t>;
  { s.n_factors() } -> std::same_as<std::size_t>;
  { s.factor_column(f) } -> std::same_as<std::optional<std::span<const std::uint32_t>>>;
  { s.level(i, f) } -> std::same_as<std::uint32_t>;
};

namespace detail {
[[noreturn]] inline void index_out_of_range(std::size_t i, std::size_t f, std::size_t n_obs,
                                            std::size_t n_factors) {
  common::fatal(common::fill("observation index ({}, {}) out of range for store of {}x{}",
                             common::format_number(i), common::format_number(f),
                             common::format_number(n_obs), common::format_number(n_factors)));
}
}  // namespace detail

/// A borrowed n_obs x n_factors array of codes with any element strides,
/// negative ones included. Copies nothing; must not outlive the array.
class ArrayStore {
 public:
  ArrayStore(const std::uint32_t* base, std::size_t rows, std::size_t cols,
             std::ptrdiff_t row_stride, std::ptrdiff_t col_stride) noexcept
      : base_(base), rows_(rows), cols_(cols), row_stride_(row_stride), col_stride_(col_stride) {}

  std::size_t n_obs() const noexcept { return rows_; }
  std::size_t n_factors() const noexcept { return cols_; }
  std::ptrdiff_t row_stride() const noexcept { return row_stride_; }
  std::ptrdiff_t col_stride() const noexcept { return col_stride_; }

  std::optional<std::span<const std::uint32_t>> factor_column(std::size_t f) const {
    if (f >= cols_) detail::index_out_of_range(0, f, rows_, cols_);
    // One column is a run whatever its column stride (NumPy gives y[:, None]
    // a stride of 0).
    if (row_stride_ != 1 || (col_stride_ < 1 && cols_ > 1)) return std::nullopt;
    return std::span<const std::uint32_t>(base_ + static_cast<std::ptrdiff_t>(f) * col_stride_,
                                          rows_);
  }

  std::uint32_t level(std::size_t i, std::size_t f) const {
    if (i >= rows_ || f >= cols_) detail::index_out_of_range(i, f, rows_, cols_);
    return base_[static_cast<std::ptrdiff_t>(i) * row_stride_ +
                 static_cast<std::ptrdiff_t>(f) * col_stride_];
  }

 private:
  const std::uint32_t* base_;
  std::size_t rows_;
  std::size_t cols_;
  std::ptrdiff_t row_stride_;
  std::ptrdiff_t col_stride_;
};

/// An owned copy: one vector of n_obs codes per factor.
class FactorMajorStore {
 public:
  /// Checks every vector, in factor order, for exactly n_obs codes.
  static std::expected<FactorMajorStore, BuildError> create(
      std::vector<std::vector<std::uint32_t>> codes, std::size_t n_obs) {
    for (std::size_t f = 0; f < codes.size(); ++f) {
      if (codes[f].size() != n_obs) {
        return std::unexpected(
            BuildError(BuildError::FactorLength{.factor = f, .expected = n_obs,
                                                .actual = codes[f].size()}));
      }
    }
    return FactorMajorStore(std::move(codes), n_obs);
  }

  std::size_t n_obs() const noexcept { return n_obs_; }
  std::size_t n_factors() const noexcept { return codes_.size(); }
  const std::vector<std::vector<std::uint32_t>>& codes() const noexcept { return codes_; }

  std::optional<std::span<const std::uint32_t>> factor_column(std::size_t f) const {
    if (f >= codes_.size()) detail::index_out_of_range(0, f, n_obs_, codes_.size());
    return std::span<const std::uint32_t>(codes_[f]);
  }

  std::uint32_t level(std::size_t i, std::size_t f) const {
    if (i >= n_obs_ || f >= codes_.size()) detail::index_out_of_range(i, f, n_obs_, codes_.size());
    return codes_[f][i];
  }

 private:
  FactorMajorStore(std::vector<std::vector<std::uint32_t>> codes, std::size_t n_obs)
      : codes_(std::move(codes)), n_obs_(n_obs) {}

  std::vector<std::vector<std::uint32_t>> codes_;
  std::size_t n_obs_;
};

static_assert(ObservationStore<ArrayStore>);
static_assert(ObservationStore<FactorMajorStore>);

}  // namespace quorin::observation

namespace quorin {
using observation::ArrayStore;
using observation::FactorMajorStore;
using observation::ObservationStore;
}  // namespace quorin
