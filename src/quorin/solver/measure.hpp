// The true residual quantities at an iterate: r = b − A x, h = Aᵀ r and, with
// a preconditioner, M h. The iteration's floor watch, its claim checks and
// the verdict on the returned x all read them from here.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <expected>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/pool.hpp"
#include "schwarz_precond/error.hpp"

namespace quorin::solver {

using schwarz_precond::SolveError;

/// Stands for the preconditioner of the plain iteration.
struct NoPreconditioner {};

/// The norms at one iterate, each summed serially in index order.
struct TrueResidual {
  double norm_r = 0.0;    // ‖b − A x‖
  double norm_h = 0.0;    // ‖Aᵀr‖, the numerator of the reported residual
  double norm_atr = 0.0;  // ‖Ãᵀr‖ = √⟨M Aᵀr, Aᵀr⟩, or ‖Aᵀr‖ without M
};

/// √(Σ v(i)²) over i < n, serially in index order from -0.0. A sum that
/// overflows, or underflows to 0 while some entry is not 0, is taken again
/// over the entries scaled by a power of two.
template <class V>
double norm2_of(std::size_t n, V&& v) {
  double s = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = v(i);
    s = s + x * x;
  }
  if (s > 0.0 && std::isfinite(s)) return std::sqrt(s);
  if (std::isnan(s)) return s;
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) largest = std::abs(v(i)) > largest ? std::abs(v(i)) : largest;
  if (largest == 0.0 || !std::isfinite(largest)) return s == 0.0 ? std::sqrt(s) : largest;
  const int e = std::ilogb(largest);
  double t = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double y = std::ldexp(v(i), -e);
    t = t + y * y;
  }
  return std::ldexp(std::sqrt(t), e);
}

/// √(Σ v_i²), as norm2_of.
inline double norm2(std::span<const double> v) {
  return norm2_of(v.size(), [v](std::size_t i) { return v[i]; });
}

/// The larger of a and b, NaN where either is NaN: a running maximum that
/// keeps a NaN once it has seen one.
inline double nan_max(double a, double b) noexcept {
  return std::isnan(a) || b <= a ? a : b;
}

/// Whether every entry is finite (long vectors in chunks on the pool).
inline bool all_finite(std::span<const double> v) {
  return pool::fold_vector<bool>(
      v.size(), [] { return true; },
      [&](bool& ok, std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi && ok; ++i) ok = std::isfinite(v[i]);
      },
      [](bool l, bool r) { return l && r; });
}

/// Whether every entry is exactly ±0 (NaN is not).
inline bool all_zero(std::span<const double> v) noexcept {
  for (const double x : v)
    if (x != 0.0) return false;
  return true;
}

/// Σ v_i², serially in index order from +0.
inline double sum_of_squares(std::span<const double> v) noexcept {
  double s = 0.0;
  for (const double x : v) s = s + x * x;
  return s;
}

/// Σ x_i·y_i, serially in index order.
inline double sequential_dot(std::span<const double> x, std::span<const double> y) {
  double s = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) s = s + x[i] * y[i];
  return s;
}

/// A right-hand side held in memory.
struct StoredRhs {
  std::span<const double> b;
  double operator()(std::size_t i) const noexcept { return b[i]; }
};

/// Measures r, h = Aᵀr and M h at iterates of one solve of A x ≈ b (b(i)
/// gives entry i), into r storage given by the caller, or else made on the
/// first measurement, and reused after.
template <class Op, class Pre, class Rhs = StoredRhs>
class Residuals {
 public:
  static constexpr bool preconditioned = !std::is_same_v<Pre, NoPreconditioner>;

  Residuals(const Op& a, const Pre& pre, std::span<const double> b)
    requires std::same_as<Rhs, StoredRhs>
      : a_(a), pre_(pre), b_{b} {}
  /// r (empty, or nrows long) holds the residual of every measurement.
  Residuals(const Op& a, const Pre& pre, std::type_identity_t<Rhs> b, std::span<double> r)
      : a_(a), pre_(pre), b_(b), r_(r) {}

  /// The true quantities at x; r(), h() and mh() then hold them. Without
  /// `with_m`, M is not applied yet (see complete).
  std::expected<TrueResidual, SolveError> measure(std::span<const double> x,
                                                  bool with_m = true) {
    return measure_with(
        [&](std::span<double> r) -> std::expected<void, SolveError> {
          if (auto e = a_.apply(x, r); !e) return std::unexpected(std::move(e.error()));
          for (std::size_t i = 0; i < r.size(); ++i) r[i] = b_(i) - r[i];
          return {};
        },
        with_m);
  }

  /// The same from r written by fill_r(r) (say, from fitted values already
  /// formed).
  template <class Fill>
  std::expected<TrueResidual, SolveError> measure_with(Fill fill_r, bool with_m = true) {
    return measure_joint(
        [&](std::span<double> r, std::span<double> h) -> std::expected<double, SolveError> {
          if (auto e = fill_r(r); !e) return std::unexpected(std::move(e.error()));
          if (auto e = a_.apply_adjoint(r, h); !e) return std::unexpected(std::move(e.error()));
          return norm2(r);
        },
        with_m);
  }

  /// The same from r and h = Aᵀr written together by fill(r, h), which
  /// gives ‖r‖ (as norm2 takes it).
  template <class Fill>
  std::expected<TrueResidual, SolveError> measure_joint(Fill fill, bool with_m = true) {
    if (r_.empty()) {
      own_r_.resize(a_.nrows());
      r_ = own_r_;
    }
    if (h_.empty()) {
      h_.resize(a_.ncols());
      if constexpr (preconditioned) mh_.resize(a_.ncols());
    }
    const std::expected<double, SolveError> norm_r = fill(r_, std::span<double>(h_));
    if (!norm_r) return std::unexpected(norm_r.error());
    TrueResidual t;
    t.norm_r = *norm_r;
    t.norm_h = norm2(h_);
    has_mh_ = false;
    if (with_m) {
      if (auto e = complete(t); !e) return std::unexpected(std::move(e.error()));
    }
    return t;
  }

  /// Applies M to h when that has not been done for this measurement, and
  /// fills in t.norm_atr.
  std::expected<void, SolveError> complete(TrueResidual& t) {
    if constexpr (preconditioned) {
      if (!has_mh_) {
        if (auto e = pre_.apply(h_, mh_); !e) return std::unexpected(std::move(e.error()));
        has_mh_ = true;
      }
      t.norm_atr = std::sqrt(std::max(0.0, sequential_dot(mh_, h_)));
    } else {
      t.norm_atr = t.norm_h;
    }
    return {};
  }

  /// r = b − A x of the last measurement.
  std::span<const double> r() const noexcept { return r_; }
  std::span<const double> h() const noexcept { return h_; }
  /// M h (after a measurement with M, or complete), or h itself without a
  /// preconditioner.
  std::span<const double> mh() const noexcept {
    if constexpr (preconditioned) return mh_;
    return h_;
  }

 private:
  const Op& a_;
  const Pre& pre_;
  Rhs b_;
  std::span<double> r_;
  std::vector<double> own_r_, h_, mh_;
  bool has_mh_ = false;
};

}  // namespace quorin::solver
