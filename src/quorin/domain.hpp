// The fixed-effects design: level counts and DOF numbering over a store.
// Level l of factor f is DOF factors[f].offset + l.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "common/pool.hpp"
#include "quorin/error.hpp"
#include "quorin/observation.hpp"

namespace quorin::domain {

struct FactorInfo {
  std::size_t n_levels;  // largest code + 1
  std::size_t offset;    // first DOF of the factor
};

template <ObservationStore S>
struct Design {
  std::vector<FactorInfo> factors;
  S store;
  std::size_t n_obs;
  std::size_t n_dofs;

  std::size_t n_factors() const noexcept { return factors.size(); }

  /// The factor and level of a DOF below n_dofs.
  std::pair<std::size_t, std::size_t> locate(std::size_t dof) const noexcept {
    std::size_t f = 0;
    while (f + 1 < factors.size() && dof >= factors[f + 1].offset) ++f;
    return {f, dof - factors[f].offset};
  }

  /// Level counts from the largest code of each factor (in 64 bits, so the
  /// code 2^32 - 1 gives 2^32 levels); fails only when there are no
  /// observations.
  static std::expected<Design, BuildError> from_store(S store) {
    const std::size_t n_obs = store.n_obs();
    if (n_obs == 0) return std::unexpected(BuildError(BuildError::NoObservations{}));
    const std::size_t n_factors = store.n_factors();
    std::vector<FactorInfo> factors;
    factors.reserve(n_factors);
    std::size_t offset = 0;
    for (std::size_t f = 0; f < n_factors; ++f) {
      std::uint32_t max_code = 0;
      if (auto column = store.factor_column(f)) {
        const std::uint32_t* codes = column->data();
        max_code = pool::fold_vector<std::uint32_t>(
            column->size(), [] { return std::uint32_t{0}; },
            [codes](std::uint32_t& m, std::size_t b, std::size_t e) {
              for (std::size_t i = b; i < e; ++i) m = codes[i] > m ? codes[i] : m;
            },
            [](std::uint32_t l, std::uint32_t r) { return l > r ? l : r; });
      } else {
        for (std::size_t i = 0; i < n_obs; ++i) {
          const std::uint32_t c = store.level(i, f);
          max_code = c > max_code ? c : max_code;
        }
      }
      const std::size_t n_levels = static_cast<std::size_t>(max_code) + 1;
      factors.push_back(FactorInfo{n_levels, offset});
      offset += n_levels;
    }
    return Design{std::move(factors), std::move(store), n_obs, offset};
  }
};

/// The one-shot path: a borrowed array view becomes a design over it.
inline std::expected<Design<ArrayStore>, BuildError> into_design(ArrayStore view) {
  return Design<ArrayStore>::from_store(view);
}

}  // namespace quorin::domain

namespace quorin {
using domain::Design;
using domain::FactorInfo;
using domain::into_design;
}  // namespace quorin
