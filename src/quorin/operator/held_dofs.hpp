// The DOFs an additive Schwarz preconditioner can move: those that some
// subdomain of two or more DOFs holds. On any other DOF the preconditioner
// returns 0, so a right-preconditioned iteration never changes that
// coefficient. A one-DOF subdomain does not count: its local system has only
// the constant mode, which the local solve removes, so its correction is
// always 0 (such a subdomain keeps a weightless last level inside the
// preconditioner's dimension).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorin::operators::schwarz {

class HeldDofs {
 public:
  /// One pass over the global indices of every entry (anything with
  /// core().global_indices()); n_dofs bounds every index.
  template <class Entries>
  HeldDofs(const Entries& entries, std::size_t n_dofs) : n_dofs_(n_dofs), bits_((n_dofs + 63) / 64, 0) {
    for (const auto& e : entries) {
      const std::vector<std::uint32_t>& g = e.core().global_indices();
      if (g.size() < 2) continue;
      for (const std::uint32_t i : g) bits_[i >> 6] |= std::uint64_t{1} << (i & 63);
    }
  }

  std::size_t n_dofs() const noexcept { return n_dofs_; }
  bool holds(std::size_t dof) const noexcept {
    return dof < n_dofs_ && ((bits_[dof >> 6] >> (dof & 63)) & 1) != 0;
  }

  /// The first DOF with a positive level weight sum that no subdomain holds,
  /// 64 DOFs at a time.
  std::optional<std::size_t> first_unheld(std::span<const double> level_sums) const noexcept {
    for (std::size_t base = 0; base < level_sums.size(); base += 64) {
      const std::size_t end = std::min(base + 64, level_sums.size());
      std::uint64_t weighted = 0;
      for (std::size_t m = base; m < end; ++m)
        weighted |= static_cast<std::uint64_t>(level_sums[m] > 0.0) << (m - base);
      const std::size_t word = base / 64;
      const std::uint64_t held = word < bits_.size() ? bits_[word] : 0;
      if (const std::uint64_t missing = weighted & ~held) return base + std::countr_zero(missing);
    }
    return std::nullopt;
  }

 private:
  std::size_t n_dofs_;
  std::vector<std::uint64_t> bits_;
};

}  // namespace quorin::operators::schwarz
