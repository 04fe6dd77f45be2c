// The subdomain of an additive Schwarz preconditioner that holds each DOF,
// counting only subdomains of two or more DOFs (as HeldDofs does: a one-DOF
// subdomain never moves its DOF). Built with two factors, the subdomains are
// the connected components of the pair's weighted cross table and no DOF lies
// in two of them. A DOF that several subdomains list (only bytes written by
// something else can do that) keeps the first of them in entry order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorin::operators::schwarz {

class DofSubdomains {
 public:
  /// The mark of a DOF that no subdomain of two or more DOFs holds.
  static constexpr std::uint32_t kNone = UINT32_MAX;

  /// One pass over the global indices of every entry (anything with
  /// core().global_indices()); n_dofs bounds every index. Entries past the
  /// first kNone - 1 all count as the last number, which only a preconditioner
  /// of more than four billion subdomains could reach.
  template <class Entries>
  DofSubdomains(const Entries& entries, std::size_t n_dofs) : of_(n_dofs, kNone) {
    std::uint32_t number = 0;
    for (const auto& e : entries) {
      const std::vector<std::uint32_t>& g = e.core().global_indices();
      if (g.size() >= 2) {
        for (const std::uint32_t i : g)
          if (of_[i] == kNone) of_[i] = number;
      }
      if (number < kNone - 1) ++number;
    }
  }

  std::size_t n_dofs() const noexcept { return of_.size(); }
  /// The number of the first subdomain of two or more DOFs that holds dof, or
  /// kNone.
  std::uint32_t of(std::size_t dof) const noexcept { return dof < of_.size() ? of_[dof] : kNone; }

 private:
  std::vector<std::uint32_t> of_;
};

}  // namespace quorin::operators::schwarz
