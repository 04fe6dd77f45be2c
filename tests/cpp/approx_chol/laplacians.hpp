// Test matrices (graph Laplacians in CSR) and a factor-preconditioned
// conjugate gradient.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "approx_chol/builder.hpp"
#include "approx_chol/rng.hpp"

namespace approx_chol_test {

struct Csr {
  std::vector<std::uint32_t> row_ptrs{0};
  std::vector<std::uint32_t> cols;
  std::vector<double> vals;
  std::size_t n = 0;

  approx_chol::Factorization factor(approx_chol::ApproxCholConfig cfg) const {
    auto f = approx_chol::factorize(row_ptrs, cols, vals, n, cfg);
    if (!f) throw std::runtime_error(f.error().message());
    return std::move(*f);
  }

  void multiply(std::span<const double> x, std::span<double> y) const {
    for (std::size_t i = 0; i < n; ++i) {
      double s = 0.0;
      for (std::size_t p = row_ptrs[i]; p < row_ptrs[i + 1]; ++p) s += vals[p] * x[cols[p]];
      y[i] = s;
    }
  }
};

struct WeightedEdge {
  std::uint32_t u, v;
  double w;
};

/// The Laplacian of the edge list, plus extra[i] on the diagonal of row i.
inline Csr laplacian(std::size_t n, const std::vector<WeightedEdge>& edges,
                     const std::vector<double>& extra = {}) {
  std::vector<std::vector<std::pair<std::uint32_t, double>>> rows(n);
  std::vector<double> diag(n, 0.0);
  for (const auto& e : edges) {
    rows[e.u].push_back({e.v, -e.w});
    rows[e.v].push_back({e.u, -e.w});
    diag[e.u] += e.w;
    diag[e.v] += e.w;
  }
  Csr a;
  a.n = n;
  for (std::size_t i = 0; i < n; ++i) {
    a.cols.push_back(static_cast<std::uint32_t>(i));
    a.vals.push_back(diag[i] + (extra.empty() ? 0.0 : extra[i]));
    for (const auto& [j, v] : rows[i]) {
      a.cols.push_back(j);
      a.vals.push_back(v);
    }
    a.row_ptrs.push_back(static_cast<std::uint32_t>(a.cols.size()));
  }
  return a;
}

/// Unit-weight grid of nx * ny * nz vertices (nz = 1 for 2-D).
inline std::vector<WeightedEdge> grid_edges(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz) {
  std::vector<WeightedEdge> e;
  auto id = [&](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return (z * ny + y) * nx + x;
  };
  for (std::uint32_t z = 0; z < nz; ++z)
    for (std::uint32_t y = 0; y < ny; ++y)
      for (std::uint32_t x = 0; x < nx; ++x) {
        if (x + 1 < nx) e.push_back({id(x, y, z), id(x + 1, y, z), 1.0});
        if (y + 1 < ny) e.push_back({id(x, y, z), id(x, y + 1, z), 1.0});
        if (z + 1 < nz) e.push_back({id(x, y, z), id(x, y, z + 1), 1.0});
      }
  return e;
}

/// A connected random graph: a random spanning tree plus `extra` random
/// edges, weights in [0.5, 2).
inline std::vector<WeightedEdge> random_graph(std::uint32_t n, std::size_t extra,
                                              std::uint64_t seed) {
  auto g = approx_chol::Xoshiro256pp::seed_from_u64(seed);
  auto below = [&](std::uint32_t m) { return static_cast<std::uint32_t>(g.next_u64() % m); };
  std::vector<WeightedEdge> e;
  for (std::uint32_t v = 1; v < n; ++v) e.push_back({below(v), v, 0.5 + 1.5 * g.uniform()});
  for (std::size_t i = 0; i < extra; ++i) {
    const std::uint32_t u = below(n), v = below(n);
    if (u != v) e.push_back({u, v, 0.5 + 1.5 * g.uniform()});
  }
  return e;
}

inline double dot(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

inline void remove_mean(std::span<double> v) {
  double s = 0.0;
  for (double x : v) s += x;
  const double m = v.empty() ? 0.0 : s / static_cast<double>(v.size());
  for (double& x : v) x -= m;
}

/// z = approximate inverse of the matrix applied to r. Without a ground
/// vertex the matrix is a singular Laplacian: work in the complement of the
/// constants. With one, solve the grounded system [r; -sum r] and shift by
/// the ground value.
inline void apply_factor(const approx_chol::Factorization& f, std::span<const double> r,
                         std::span<double> z, std::vector<double>& work) {
  const std::size_t n = f.n;
  work.assign(f.n_total, 0.0);
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    work[i] = r[i];
    s += r[i];
  }
  if (f.n_total > n) work[n] = -s;
  else remove_mean(std::span<double>(work).first(n));
  f.sequence.solve_in_place(work);
  const double shift = f.n_total > n ? work[n] : 0.0;
  for (std::size_t i = 0; i < n; ++i) z[i] = work[i] - shift;
  if (f.n_total == n) remove_mean(z);
}

struct PcgResult {
  std::size_t iterations;
  double relative_residual;
  bool converged;
};

/// Preconditioned conjugate gradients from x = 0 to ||b - A x|| <= tol ||b||.
inline PcgResult pcg(const Csr& a, const approx_chol::Factorization& f, std::span<const double> b,
                     std::vector<double>& x, double tol, std::size_t maxiter) {
  const std::size_t n = a.n;
  x.assign(n, 0.0);
  std::vector<double> r(b.begin(), b.end()), z(n), p(n), q(n), work;
  const double nb = std::sqrt(dot(b, b));
  apply_factor(f, r, z, work);
  p = z;
  double rz = dot(r, z);
  for (std::size_t it = 1; it <= maxiter; ++it) {
    a.multiply(p, q);
    const double alpha = rz / dot(p, q);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] += alpha * p[i];
      r[i] -= alpha * q[i];
    }
    const double rel = std::sqrt(dot(r, r)) / nb;
    if (rel <= tol) return {it, rel, true};
    apply_factor(f, r, z, work);
    const double rz_new = dot(r, z);
    const double beta = rz_new / rz;
    rz = rz_new;
    for (std::size_t i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];
  }
  return {maxiter, std::sqrt(dot(r, r)) / nb, false};
}

/// A right-hand side with zero mean (in the range of a singular Laplacian).
inline std::vector<double> random_rhs(std::size_t n, std::uint64_t seed) {
  auto g = approx_chol::Xoshiro256pp::seed_from_u64(seed);
  std::vector<double> b(n);
  for (double& v : b) v = g.uniform() - 0.5;
  remove_mean(b);
  return b;
}

}  // namespace approx_chol_test
