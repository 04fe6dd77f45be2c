// Small fixed-effects problems for the solver tests, and an exact dense
// reference: the minimum-norm weighted least-squares solution through the
// eigen-decomposition of the normal matrix.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "quorin/solver.hpp"

namespace solver_test {

/// Codes stored column-major (factor after factor), n_obs rows.
struct Problem {
  std::size_t n_obs = 0;
  std::size_t n_factors = 0;
  std::vector<std::uint32_t> codes;
  std::optional<std::vector<double>> weights;
  std::vector<double> y;

  quorin::ArrayStore store() const {
    return quorin::ArrayStore(codes.data(), n_obs, n_factors, 1,
                              static_cast<std::ptrdiff_t>(n_obs));
  }
  quorin::Design<quorin::ArrayStore> design() const { return *quorin::into_design(store()); }
  quorin::Solver<quorin::ArrayStore> solver(quorin::PreconditionerInput p = {}) const {
    auto s = quorin::Solver<quorin::ArrayStore>::create(store(), weights, std::move(p));
    if (!s) throw std::runtime_error(s.error().to_string());
    return std::move(*s);
  }
};

/// 1 to 4 factors, each with a code left unused, optional weights of which
/// some are zero.
inline Problem random_problem(std::uint64_t seed, bool weighted) {
  std::mt19937_64 rng(seed);
  auto uniform = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  Problem p;
  p.n_factors = uniform(1, 4);
  p.n_obs = uniform(8, 60);
  p.codes.resize(p.n_obs * p.n_factors);
  for (std::size_t f = 0; f < p.n_factors; ++f) {
    const std::size_t levels = uniform(2, 9);
    const std::size_t unused = uniform(0, levels - 2);  // never the largest code
    for (std::size_t i = 0; i < p.n_obs; ++i) {
      std::size_t c = uniform(0, levels - 1);
      if (c == unused) c = levels - 1;
      p.codes[f * p.n_obs + i] = static_cast<std::uint32_t>(c);
    }
  }
  std::normal_distribution<double> normal(0.0, 1.0);
  p.y.resize(p.n_obs);
  for (double& v : p.y) v = 3.0 + 2.0 * normal(rng);
  if (weighted) {
    std::vector<double> w(p.n_obs);
    std::uniform_real_distribution<double> pos(0.1, 3.0);
    for (double& v : w) v = uniform(0, 5) == 0 ? 0.0 : pos(rng);
    p.weights = std::move(w);
  }
  return p;
}

/// Eigen-decomposition of a symmetric n x n matrix (row-major) by cyclic
/// Jacobi rotations: returns the eigenvalues, `a` is destroyed, `q` receives
/// the eigenvectors as columns.
inline std::vector<double> symmetric_eigen(std::vector<double>& a, std::vector<double>& q,
                                           std::size_t n) {
  q.assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) q[i * n + i] = 1.0;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0, diag = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      diag = std::max(diag, std::abs(a[i * n + i]));
      for (std::size_t j = i + 1; j < n; ++j) off = std::max(off, std::abs(a[i * n + j]));
    }
    if (off <= 1e-18 * diag) break;
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t r = p + 1; r < n; ++r) {
        const double apr = a[p * n + r];
        if (apr == 0.0) continue;
        const double theta = (a[r * n + r] - a[p * n + p]) / (2.0 * apr);
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (std::size_t k = 0; k < n; ++k) {  // columns p, r
          const double akp = a[k * n + p], akr = a[k * n + r];
          a[k * n + p] = c * akp - s * akr;
          a[k * n + r] = s * akp + c * akr;
        }
        for (std::size_t k = 0; k < n; ++k) {  // rows p, r
          const double apk = a[p * n + k], ark = a[r * n + k];
          a[p * n + k] = c * apk - s * ark;
          a[r * n + k] = s * apk + c * ark;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double qkp = q[k * n + p], qkr = q[k * n + r];
          q[k * n + p] = c * qkp - s * qkr;
          q[k * n + r] = s * qkp + c * qkr;
        }
      }
    }
  }
  std::vector<double> eig(n);
  for (std::size_t i = 0; i < n; ++i) eig[i] = a[i * n + i];
  return eig;
}

/// The demeaned response y - D x of the minimum-norm minimiser of
/// ‖W^½(y - D x)‖, with x = pinv(DᵀWD) DᵀWy. The weights and y are first
/// brought near 1 (the answer scales with y and ignores a common weight
/// factor), so that extreme test scales stay exact here.
inline std::vector<double> dense_demeaned(const Problem& given) {
  Problem p = given;
  double y_max = 0.0, w_max = 0.0;
  for (double v : p.y) y_max = std::max(y_max, std::abs(v));
  if (y_max == 0.0) return p.y;
  const int ey = std::ilogb(y_max);
  for (double& v : p.y) v = std::ldexp(v, -ey);
  if (p.weights) {
    for (double w : *p.weights) w_max = std::max(w_max, w);
    if (w_max > 0.0)
      for (double& w : *p.weights) w /= w_max;
  }
  const auto design = p.design();
  const std::size_t n = design.n_dofs, m = p.n_obs;
  auto dof = [&](std::size_t i, std::size_t f) {
    return design.factors[f].offset + p.codes[f * m + i];
  };
  std::vector<double> normal(n * n, 0.0), rhs(n, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    const double w = p.weights ? (*p.weights)[i] : 1.0;
    for (std::size_t f = 0; f < p.n_factors; ++f) {
      rhs[dof(i, f)] += w * p.y[i];
      for (std::size_t g = 0; g < p.n_factors; ++g) normal[dof(i, f) * n + dof(i, g)] += w;
    }
  }
  std::vector<double> q;
  const std::vector<double> eig = symmetric_eigen(normal, q, n);
  double largest = 0.0;
  for (double e : eig) largest = std::max(largest, std::abs(e));
  std::vector<double> x(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    if (eig[k] <= 1e-10 * largest) continue;
    double c = 0.0;
    for (std::size_t j = 0; j < n; ++j) c += q[j * n + k] * rhs[j];
    c /= eig[k];
    for (std::size_t j = 0; j < n; ++j) x[j] += c * q[j * n + k];
  }
  std::vector<double> d(p.y);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t f = 0; f < p.n_factors; ++f) d[i] -= x[dof(i, f)];
    d[i] = std::ldexp(d[i], ey);
  }
  return d;
}

/// max_i |a_i - b_i| over the rows selected by `rows` (all when empty),
/// relative to max_i |y_i|.
inline double relative_gap(std::span<const double> a, std::span<const double> b,
                           std::span<const double> y, const std::vector<bool>& rows = {}) {
  double gap = 0.0, scale = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    scale = std::max(scale, std::abs(y[i]));
    if (!rows.empty() && !rows[i]) continue;
    gap = std::max(gap, std::abs(a[i] - b[i]));
  }
  return gap / scale;
}

/// A diagonal operator standing in for a preconditioner.
struct TestDiagonal {
  std::vector<double> d;
  std::size_t nrows() const { return d.size(); }
  std::size_t ncols() const { return d.size(); }
  schwarz_precond::OpResult apply(std::span<const double> x, std::span<double> y) const {
    for (std::size_t i = 0; i < d.size(); ++i) y[i] = d[i] * x[i];
    return {};
  }
};

inline TestDiagonal random_diagonal(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> pos(0.2, 5.0);
  TestDiagonal t;
  t.d.resize(n);
  for (double& v : t.d) v = pos(rng);
  return t;
}

}  // namespace solver_test
