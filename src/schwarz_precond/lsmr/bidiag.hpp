// Work vectors of the Golub–Kahan bidiagonalization, the window of recent
// right vectors for local reorthogonalization, and the vector kernels.
//
// Kernels run serially below 10000 entries. From 10000 entries on they cut
// their operands into matching chunks of 4096 entries on the pool; the
// element-wise kernels give the same bits either way, the reductions sum each
// chunk in index order from +0 and join the chunk sums by halving (see
// pool::sum_chunks), whatever the number of threads. Slices of different lengths are used up to
// their common length.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/fatal.hpp"
#include "common/number_format.hpp"
#include "common/pool.hpp"

namespace schwarz_precond::lsmr {

/// y_i <- b*y_i + a*x_i
inline void axpby(double a, std::span<const double> x, double b, std::span<double> y) {
  const std::size_t n = std::min(x.size(), y.size());
  const double* xp = x.data();
  double* yp = y.data();
  pool::for_vector(n, [=](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) yp[i] = b * yp[i] + a * xp[i];
  });
}

/// x_i <- x_i*s
inline void scale_in_place(std::span<double> x, double s) {
  double* xp = x.data();
  pool::for_vector(x.size(), [=](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) xp[i] = xp[i] * s;
  });
}

/// Σ x_i*y_i. Serially the sum starts at -0.0, so an empty product is -0.0.
inline double dot(std::span<const double> x, std::span<const double> y) {
  const std::size_t n = std::min(x.size(), y.size());
  const double* xp = x.data();
  const double* yp = y.data();
  if (n < pool::vector_parallel_min) {
    double sum = -0.0;
    for (std::size_t i = 0; i < n; ++i) sum = sum + xp[i] * yp[i];
    return sum;
  }
  return pool::sum_chunk_terms(n, pool::vector_chunk, [=](std::size_t i) { return xp[i] * yp[i]; });
}

/// y_i <- s*y_i + x_i; returns Σ y_i² of the new values.
inline double xpby(std::span<double> y, double s, std::span<const double> x) {
  const std::size_t n = std::min(x.size(), y.size());
  const double* xp = x.data();
  double* yp = y.data();
  const auto term = [=](std::size_t i) {
    const double t = s * yp[i] + xp[i];
    yp[i] = t;
    return t * t;
  };
  if (n < pool::vector_parallel_min) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum = sum + term(i);
    return sum;
  }
  return pool::sum_chunk_terms(n, pool::vector_chunk, term);
}

/// A ring of the most recent right vectors, oldest overwritten first. With
/// K = 2 every slot also keeps an image (N times the vector, N the inverse
/// preconditioner), so that projections use the N-inner product.
template <std::size_t K>
  requires(K == 1 || K == 2)
struct WindowRing {
  std::vector<double> vectors;  // slot s: [s*dim, (s+1)*dim)
  std::vector<double> images;   // same layout; empty when K = 1
  std::size_t dim = 0;
  std::size_t head = 0;   // slot of the next push
  std::size_t count = 0;  // filled slots, at most the capacity

  /// `capacity` slots of `dim` zeros each.
  WindowRing(std::size_t capacity, std::size_t dim)
      : vectors(capacity * dim, 0.0), images(K == 2 ? capacity * dim : 0, 0.0), dim(dim) {}

  std::size_t capacity() const noexcept { return dim == 0 ? 0 : vectors.size() / dim; }

  std::span<const double> vector_slot(std::size_t s) const {
    return std::span<const double>(vectors).subspan(s * dim, dim);
  }
  std::span<const double> image_slot(std::size_t s) const
    requires(K == 2)
  {
    return std::span<const double>(images).subspan(s * dim, dim);
  }

  void push(std::span<const double> v)
    requires(K == 1)
  {
    const std::size_t s = advance(v.size());
    std::copy(v.begin(), v.end(), vectors.begin() + static_cast<std::ptrdiff_t>(s * dim));
  }

  /// Stores v and, beside it, w*scale (over the first min(|w|, dim) entries).
  void push(std::span<const double> v, std::span<const double> w, double scale)
    requires(K == 2)
  {
    const std::size_t s = advance(v.size());
    std::copy(v.begin(), v.end(), vectors.begin() + static_cast<std::ptrdiff_t>(s * dim));
    double* img = images.data() + s * dim;
    const std::size_t len = std::min(w.size(), dim);
    for (std::size_t i = 0; i < len; ++i) img[i] = w[i] * scale;
  }

  /// Modified Gram–Schmidt against every stored vector, oldest first.
  void reorthogonalize(std::span<double> v) const
    requires(K == 1)
  {
    const std::size_t k = capacity();
    const std::size_t start = count < k ? 0 : head;
    for (std::size_t j = 0; j < count; ++j) {
      const auto q = vector_slot((start + j) % k);
      const double d = dot(v, q);
      axpby(-d, q, 1.0, v);
    }
  }

  /// The same in the N-inner product: d = <v, N q>, v -= d*q, w -= d*N q.
  void reorthogonalize(std::span<double> v, std::span<double> w) const
    requires(K == 2)
  {
    const std::size_t k = capacity();
    const std::size_t start = count < k ? 0 : head;
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t s = (start + j) % k;
      const auto q = vector_slot(s);
      const auto r = image_slot(s);
      const double d = dot(v, r);
      axpby(-d, q, 1.0, v);
      axpby(-d, r, 1.0, w);
    }
  }

 private:
  // Checks the pushed length and moves head and count; returns the slot.
  std::size_t advance(std::size_t len) {
    if (len != dim) {
      common::fatal(common::fill("window push of {} entries does not match dim {}",
                                 common::format_number(len), common::format_number(dim)));
    }
    if (capacity() == 0) common::fatal("window push into a ring without slots");
    const std::size_t s = head;
    head = (head + 1) % capacity();
    if (count < capacity()) ++count;
    return s;
  }
};

namespace detail {
template <std::size_t K>
std::optional<WindowRing<K>> make_window(std::size_t m, std::size_t n, std::size_t local_size) {
  const std::size_t k = std::min({m, n, local_size});
  if (k == 0) return std::nullopt;
  return WindowRing<K>(k, n);
}
}  // namespace detail

/// Work vectors of the plain iteration (m = rows, n = columns).
struct GolubKahanBuffers {
  std::vector<double> u;       // m
  std::vector<double> v;       // n
  std::vector<double> work_m;  // m, receives A v
  std::vector<double> work_n;  // n, receives Aᵀ u
  std::optional<WindowRing<1>> window;

  /// Zeroed vectors; a window of min(m, n, local_size) slots when that is > 0.
  GolubKahanBuffers(std::size_t m, std::size_t n, std::size_t local_size)
      : u(m, 0.0), v(n, 0.0), work_m(m, 0.0), work_n(n, 0.0),
        window(detail::make_window<1>(m, n, local_size)) {}
};

/// Work vectors of the preconditioned iteration: v is the preconditioned
/// direction, p its companion with M p = α v after each normalisation.
struct ModifiedGolubKahanBuffers {
  std::vector<double> u;       // m
  std::vector<double> v;       // n
  std::vector<double> p;       // n
  std::vector<double> work_m;  // m
  std::vector<double> work_n;  // n
  std::optional<WindowRing<2>> window;

  ModifiedGolubKahanBuffers(std::size_t m, std::size_t n, std::size_t local_size)
      : u(m, 0.0), v(n, 0.0), p(n, 0.0), work_m(m, 0.0), work_n(n, 0.0),
        window(detail::make_window<2>(m, n, local_size)) {}
};

}  // namespace schwarz_precond::lsmr
