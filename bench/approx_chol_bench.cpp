// Benchmark of the approximate Cholesky factorization as a preconditioner for
// conjugate gradients. Reads one matrix and right-hand side written by
// approx_chol_bench.py, factors it with the requested variant and solves to
// the requested tolerance; prints one JSON line.
//
// Usage: approx_chol_bench <matrix file> <ac | ac2:K> <seed> <tol> <maxiter>
// File layout (little endian): u64 n, u64 nnz, u32 row_ptrs[n + 1],
// u32 cols[nnz], f64 vals[nnz], f64 b[n].
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "approx_chol/builder.hpp"

namespace {

struct Problem {
  std::size_t n = 0;
  std::vector<std::uint32_t> row_ptrs, cols;
  std::vector<double> vals, b;
};

template <class T>
void read_into(std::ifstream& in, std::vector<T>& v, std::size_t count) {
  v.resize(count);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * sizeof(T)));
}

Problem read_problem(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::uint64_t n = 0, nnz = 0;
  in.read(reinterpret_cast<char*>(&n), 8);
  in.read(reinterpret_cast<char*>(&nnz), 8);
  Problem p;
  p.n = n;
  read_into(in, p.row_ptrs, n + 1);
  read_into(in, p.cols, nnz);
  read_into(in, p.vals, nnz);
  read_into(in, p.b, n);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  return p;
}

void multiply(const Problem& a, const double* x, double* y) {
  for (std::size_t i = 0; i < a.n; ++i) {
    double s = 0.0;
    for (std::uint32_t q = a.row_ptrs[i]; q < a.row_ptrs[i + 1]; ++q) s += a.vals[q] * x[a.cols[q]];
    y[i] = s;
  }
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

void remove_mean(double* v, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += v[i];
  const double m = s / static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) v[i] -= m;
}

// z = factor applied to r: grounded system [r; -sum r] shifted by the ground
// value, or, for a singular Laplacian, the mean-free solve.
void apply_factor(const approx_chol::Factorization& f, const std::vector<double>& r,
                  std::vector<double>& z, std::vector<double>& work) {
  const std::size_t n = f.n;
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    work[i] = r[i];
    s += r[i];
  }
  if (f.n_total > n) {
    work[n] = -s;
  } else {
    remove_mean(work.data(), n);
  }
  f.sequence.solve_in_place(work);
  const double shift = f.n_total > n ? work[n] : 0.0;
  for (std::size_t i = 0; i < n; ++i) z[i] = work[i] - shift;
  if (f.n_total == n) remove_mean(z.data(), n);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <matrix file> <ac|ac2:K> <seed> <tol> <maxiter>\n", argv[0]);
    return 2;
  }
  const Problem a = read_problem(argv[1]);
  const std::string variant = argv[2];
  approx_chol::ApproxCholConfig cfg{std::strtoull(argv[3], nullptr, 10), std::nullopt};
  if (variant.rfind("ac2:", 0) == 0) {
    cfg.split_merge = static_cast<std::uint32_t>(std::strtoul(variant.c_str() + 4, nullptr, 10));
  }
  const double tol = std::strtod(argv[4], nullptr);
  const std::size_t maxiter = std::strtoull(argv[5], nullptr, 10);

  auto t0 = std::chrono::steady_clock::now();
  auto fr = approx_chol::factorize(a.row_ptrs, a.cols, a.vals, a.n, cfg);
  const double t_factor = seconds_since(t0);
  if (!fr) {
    std::fprintf(stderr, "%s\n", fr.error().message().c_str());
    return 1;
  }
  const approx_chol::Factorization& f = *fr;

  // Preconditioned conjugate gradients from x = 0 to ||b - Ax|| <= tol ||b||.
  t0 = std::chrono::steady_clock::now();
  const std::size_t n = a.n;
  std::vector<double> x(n, 0.0), r = a.b, z(n), p(n), q(n), work(f.n_total);
  const double nb = std::sqrt(dot(a.b, a.b));
  apply_factor(f, r, z, work);
  p = z;
  double rz = dot(r, z);
  std::size_t it = 0;
  double rel = 1.0;
  while (it < maxiter) {
    ++it;
    multiply(a, p.data(), q.data());
    const double alpha = rz / dot(p, q);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] += alpha * p[i];
      r[i] -= alpha * q[i];
    }
    rel = std::sqrt(dot(r, r)) / nb;
    if (rel <= tol) break;
    apply_factor(f, r, z, work);
    const double rz_new = dot(r, z);
    const double beta = rz_new / rz;
    rz = rz_new;
    for (std::size_t i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];
  }
  const double t_solve = seconds_since(t0);

  multiply(a, x.data(), q.data());
  double res = 0.0;
  for (std::size_t i = 0; i < n; ++i) res += (a.b[i] - q[i]) * (a.b[i] - q[i]);
  const std::size_t factor_entries = f.sequence.rows.size() + f.sequence.pivots.size();
  std::printf(
      "{\"factor_time\": %.6f, \"factor_entries\": %zu, \"matrix_nnz\": %zu, "
      "\"iterations\": %zu, \"solve_time\": %.6f, \"residual\": %.3e, \"n_total\": %zu}\n",
      t_factor, factor_entries, a.vals.size(), it, t_solve, std::sqrt(res) / nb, f.n_total);
  return 0;
}
