// The subdomain of an additive Schwarz preconditioner that holds each DOF,
// counting only subdomains of two or more DOFs (as HeldDofs does: a one-DOF
// subdomain never moves its DOF). Built with two factors, the subdomains are
// the connected components of the pair's weighted cross table and no DOF lies
// in two of them; a level held out of them lies in a subdomain of its own
// diagonal (the DOF listed twice), which annihilates no direction and so
// joins its DOF to any other. A DOF that several subdomains list (only bytes
// written by something else can do that) keeps the first of them in entry
// order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorin::operators::schwarz {

class DofSubdomains {
 public:
  /// The mark of a DOF that no subdomain of two or more DOFs holds.
  static constexpr std::uint32_t kNone = UINT32_MAX;
  /// The mark of a DOF held only by subdomains of its own diagonal.
  static constexpr std::uint32_t kOwnDiagonal = UINT32_MAX - 1;

  /// One pass over the global indices of every entry (anything with
  /// core().global_indices()); n_dofs bounds every index. Entries past the
  /// first kOwnDiagonal - 1 all count as the last number, which only a
  /// preconditioner of more than four billion subdomains could reach.
  template <class Entries>
  DofSubdomains(const Entries& entries, std::size_t n_dofs) : of_(n_dofs, kNone) {
    std::uint32_t number = 0;
    for (const auto& e : entries) {
      const std::vector<std::uint32_t>& g = e.core().global_indices();
      if (g.size() >= 2) {
        const bool own = std::all_of(g.begin(), g.end(), [&](std::uint32_t i) { return i == g[0]; });
        if (!own) {
          for (const std::uint32_t i : g)
            if (of_[i] == kNone || of_[i] == kOwnDiagonal) of_[i] = number;
        } else if (of_[g[0]] == kNone) {
          of_[g[0]] = kOwnDiagonal;
        }
      }
      if (number < kOwnDiagonal - 1) ++number;
    }
  }

  std::size_t n_dofs() const noexcept { return of_.size(); }
  /// The number of the first subdomain of two or more distinct DOFs that
  /// holds dof, else kOwnDiagonal or kNone.
  std::uint32_t of(std::size_t dof) const noexcept { return dof < of_.size() ? of_[dof] : kNone; }
  /// Whether a row joining the two DOFs crosses from one subdomain to
  /// another (or to no subdomain): never when either is held only by its
  /// own diagonal.
  bool apart(std::size_t a, std::size_t b) const noexcept {
    const std::uint32_t sa = of(a);
    const std::uint32_t sb = of(b);
    return sa != sb && sa != kOwnDiagonal && sb != kOwnDiagonal;
  }

 private:
  std::vector<std::uint32_t> of_;
};

}  // namespace quorin::operators::schwarz
