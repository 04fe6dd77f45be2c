// The process-wide work-stealing pool. Every parallel loop of the library goes
// through this header; nothing else includes TBB.
//
// The pool is a task arena of its own, started on first use and sized from
// QUORIN_NUM_THREADS, then OMP_NUM_THREADS, else the processors available to
// the process. Every loop runs in it, whichever thread starts it: a thread
// from outside enters it, and a task of the pool runs the loop there
// directly. Exceptions thrown inside a task cancel the loop and are rethrown
// to the caller of the loop.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

namespace pool {

namespace detail {
tbb::task_arena& arena();

// Whether this thread is running work of the pool's arena: set while it
// runs a loop's body, or the function in_pool entered the arena for.
// oneTBB's current thread index cannot tell: once oneTBB has seen a thread,
// the index names a slot of an arena even after the thread left the pool's.
inline thread_local bool in_arena = false;

// Marks the calling thread as running work of the pool's arena for its
// lifetime.
class InArena {
 public:
  InArena() noexcept : was_(in_arena) { in_arena = true; }
  ~InArena() { in_arena = was_; }
  InArena(const InArena&) = delete;
  InArena& operator=(const InArena&) = delete;

 private:
  bool was_;
};

// Runs f inside the pool's arena. A call made while running work of that
// arena runs f there directly: entering the arena again would drop the
// isolation of the task that made it (see isolated).
template <class F>
decltype(auto) in_pool(F&& f) {
  if (in_arena) return std::forward<F>(f)();
  return arena().execute([&]() -> decltype(auto) {
    InArena inside;
    return std::forward<F>(f)();
  });
}
}  // namespace detail

/// Parses a thread-count setting: a positive decimal integer, else nothing.
std::optional<std::size_t> parse_thread_count(const char* text);

/// Number of threads of the pool (starts the pool).
std::size_t thread_count();

/// Calls f(begin, end) for consecutive chunks [c*chunk, min(n, (c+1)*chunk)),
/// in parallel. The chunk boundaries are fixed; only their scheduling varies.
template <class F>
void for_chunks(std::size_t n, std::size_t chunk, F&& f) {
  if (n == 0) return;
  const std::size_t n_chunks = (n + chunk - 1) / chunk;
  detail::in_pool([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n_chunks, 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
          detail::InArena inside;
          for (std::size_t c = r.begin(); c != r.end(); ++c) {
            const std::size_t b = c * chunk;
            f(b, b + chunk < n ? b + chunk : n);
          }
        },
        tbb::simple_partitioner());
  });
}

/// Vectors of this many entries or more are worked on in chunks of
/// vector_chunk on the pool; shorter ones on the calling thread.
inline constexpr std::size_t vector_parallel_min = 10000;
inline constexpr std::size_t vector_chunk = 4096;

/// The pieces for_vector splits n entries into: one below
/// vector_parallel_min, else the chunks of vector_chunk.
inline std::size_t vector_pieces(std::size_t n) noexcept {
  return n < vector_parallel_min ? 1 : (n + vector_chunk - 1) / vector_chunk;
}

/// Calls f(piece, begin, end) for every piece of [0, n) that for_vector
/// makes (piece in [0, vector_pieces(n))). For work that keeps a result per
/// piece and joins them in piece order.
template <class F>
void for_vector_pieces(std::size_t n, F&& f) {
  if (n < vector_parallel_min) {
    f(std::size_t{0}, std::size_t{0}, n);
  } else {
    for_chunks(n, vector_chunk,
               [&](std::size_t b, std::size_t e) { f(b / vector_chunk, b, e); });
  }
}

/// Calls f(begin, end) over [0, n): in one piece below vector_parallel_min,
/// otherwise over the fixed chunks of vector_chunk in parallel. For work
/// whose result does not depend on the split (an entry each, a largest
/// value) or that joins its chunks in a fixed order.
template <class F>
void for_vector(std::size_t n, F&& f) {
  for_vector_pieces(n, [&](std::size_t, std::size_t b, std::size_t e) { f(b, e); });
}

/// Calls f(begin, end) for runs that cover [0, n), in parallel. The pool
/// chooses the runs (any length from 1 index up) and adapts them to the load;
/// use it where the result does not depend on the split.
template <class F>
void for_range(std::size_t n, F&& f) {
  if (n == 0) return;
  detail::in_pool([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
          detail::InArena inside;
          f(r.begin(), r.end());
        },
        tbb::auto_partitioner());
  });
}

/// Calls f(i) for every i in [0, n), in parallel, one index per task.
template <class F>
void for_each_index(std::size_t n, F&& f) {
  if (n == 0) return;
  detail::in_pool([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
          detail::InArena inside;
          for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
        },
        tbb::simple_partitioner());
  });
}

/// Fold-and-reduce over [0, n): the range is halved down to jobs of at least
/// min_len indices (fixed split points), each job folds its contiguous run
/// into its own accumulator made by identity(), fold(acc, begin, end), and
/// finished halves are joined left with right: reduce(left, right) -> T.
template <class T, class Identity, class Fold, class Reduce>
T fold_reduce(std::size_t n, std::size_t min_len, Identity&& identity, Fold&& fold,
              Reduce&& reduce) {
  if (min_len == 0) min_len = 1;
  return detail::in_pool([&]() -> T {
    using I = std::remove_reference_t<Identity>;
    using F = std::remove_reference_t<Fold>;
    using R = std::remove_reference_t<Reduce>;
    struct Body {
      I* identity;
      F* fold;
      R* reduce;
      T acc;
      Body(I* i, F* f, R* r) : identity(i), fold(f), reduce(r), acc((*i)()) {}
      Body(Body& other, tbb::split)
          : identity(other.identity), fold(other.fold), reduce(other.reduce),
            acc((*identity)()) {}
      void operator()(const tbb::blocked_range<std::size_t>& r) {
        detail::InArena inside;
        (*fold)(acc, r.begin(), r.end());
      }
      void join(Body& right) {
        detail::InArena inside;
        acc = (*reduce)(std::move(acc), std::move(right.acc));
      }
    };
    Body body(&identity, &fold, &reduce);
    if (n <= min_len) {
      if (n > 0) fold(body.acc, std::size_t{0}, n);
      return std::move(body.acc);
    }
    // Grain 2*min_len - 1 keeps every leaf at least min_len long.
    tbb::parallel_deterministic_reduce(
        tbb::blocked_range<std::size_t>(0, n, 2 * min_len - 1), body,
        tbb::simple_partitioner());
    return std::move(body.acc);
  });
}

/// Fold-and-reduce over a vector of n entries: in one accumulator on the
/// calling thread below vector_parallel_min, otherwise as fold_reduce over
/// jobs of at least vector_chunk entries. For results that do not depend on
/// the split (a largest value, whether any entry is so).
template <class T, class Identity, class Fold, class Reduce>
T fold_vector(std::size_t n, Identity&& identity, Fold&& fold, Reduce&& reduce) {
  if (n < vector_parallel_min) {
    T acc = identity();
    fold(acc, std::size_t{0}, n);
    return acc;
  }
  return fold_reduce<T>(n, vector_chunk, identity, fold, reduce);
}

namespace detail {

// Chunks a leaf of the halving sum forms at once, interleaved.
inline constexpr std::size_t sum_lanes = 4;
// Chunk ranges at least this long fork their halves onto the pool.
inline constexpr std::size_t sum_fork_chunks = 2 * sum_lanes;

// The halving join of sums[0, k): one sum s gives 0 + s, a longer run its
// left half (the first k/2) plus its right half.
inline double join_halves(const double* sums, std::size_t k) {
  if (k == 1) return 0.0 + sums[0];
  const std::size_t m = k / 2;
  return join_halves(sums, m) + join_halves(sums + m, k - m);
}

// The total of chunks [c0, c1) as the halving join of their sums, halves
// of at least sum_fork_chunks chunks forked onto the pool; leaf(c0, k, out)
// writes the sums of the k ≤ sum_lanes chunks from c0.
template <class Leaf>
double halving_sum(std::size_t c0, std::size_t c1, bool fork, const Leaf& leaf) {
  const std::size_t k = c1 - c0;
  if (k <= sum_lanes) {
    double sums[sum_lanes] = {};
    leaf(c0, k, sums);
    return join_halves(sums, k);
  }
  const std::size_t m = c0 + k / 2;
  double left = 0.0, right = 0.0;
  if (fork && k >= sum_fork_chunks) {
    tbb::parallel_invoke(
        [&] {
          InArena inside;
          left = halving_sum(c0, m, fork, leaf);
        },
        [&] {
          InArena inside;
          right = halving_sum(m, c1, fork, leaf);
        });
  } else {
    left = halving_sum(c0, m, fork, leaf);
    right = halving_sum(m, c1, fork, leaf);
  }
  return left + right;
}

// Forms the sums of k ≤ sum_lanes consecutive chunks from c0 (each from +0,
// adding term(i) in index order) with the chunks' additions interleaved:
// the chains of several chunks overlap where one alone waits on each add.
template <class Term>
void interleaved_chunk_sums(std::size_t n, std::size_t chunk, std::size_t c0, std::size_t k,
                            const Term& term, double* out) {
  std::size_t base[sum_lanes] = {};
  std::size_t len[sum_lanes] = {};
  double s[sum_lanes] = {};
  std::size_t common = chunk;
  for (std::size_t j = 0; j < k; ++j) {
    base[j] = (c0 + j) * chunk;
    len[j] = std::min(chunk, n - base[j]);
    common = std::min(common, len[j]);
    s[j] = 0.0;
  }
  if (k == sum_lanes) {
    for (std::size_t i = 0; i < common; ++i) {
      for (std::size_t j = 0; j < sum_lanes; ++j) s[j] = s[j] + term(base[j] + i);
    }
  } else {
    for (std::size_t i = 0; i < common; ++i) {
      for (std::size_t j = 0; j < k; ++j) s[j] = s[j] + term(base[j] + i);
    }
  }
  for (std::size_t j = 0; j < k; ++j) {
    for (std::size_t i = common; i < len[j]; ++i) s[j] = s[j] + term(base[j] + i);
    out[j] = s[j];
  }
}

}  // namespace detail

/// Sum over chunks: chunk_sum(begin, end) for fixed chunks of `chunk`
/// entries (the last one shorter). The chunk sums join by halving: a single
/// chunk's total is 0 + its sum, a run of chunks is the total of its first
/// half (the shorter one) plus that of the rest, the halves worked on in
/// parallel. The result depends on n and chunk only.
template <class F>
double sum_chunks(std::size_t n, std::size_t chunk, F&& chunk_sum) {
  if (n == 0) return 0.0;
  const std::size_t n_chunks = (n + chunk - 1) / chunk;
  const auto leaf = [&](std::size_t c0, std::size_t k, double* out) {
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t b = (c0 + j) * chunk;
      out[j] = chunk_sum(b, b + chunk < n ? b + chunk : n);
    }
  };
  const bool fork = thread_count() > 1;
  return detail::in_pool([&] { return detail::halving_sum(0, n_chunks, fork, leaf); });
}

/// The sum_chunks of chunk sums that start at +0 and add term(i) in index
/// order, bit for bit, with the sums of up to four neighbouring chunks formed
/// together. term(i) is called once per index; it may write entry i.
template <class Term>
double sum_chunk_terms(std::size_t n, std::size_t chunk, Term&& term) {
  if (n == 0) return 0.0;
  const std::size_t n_chunks = (n + chunk - 1) / chunk;
  const auto leaf = [&](std::size_t c0, std::size_t k, double* out) {
    detail::interleaved_chunk_sums(n, chunk, c0, k, term, out);
  };
  const bool fork = thread_count() > 1;
  return detail::in_pool([&] { return detail::halving_sum(0, n_chunks, fork, leaf); });
}

/// Short-circuiting loop: calls f(i) -> std::optional<E> (an error or
/// nothing) for i in [0, n) until one fails. Every failure sets a stop flag
/// that is tested before each further index. Of several failures, the one
/// from the lower half of the split tree wins. Jobs run runs of at least
/// min_len consecutive indices in order (fixed split points, as fold_reduce);
/// inside a job a failure also ends the run.
template <class E, class F>
std::optional<E> try_for_each(std::size_t n, std::size_t min_len, F&& f) {
  std::atomic<bool> stop{false};
  using Acc = std::optional<E>;
  return fold_reduce<Acc>(
      n, min_len, [] { return Acc{}; },
      [&](Acc& acc, std::size_t b, std::size_t e) {
        for (std::size_t i = b; i != e && !acc; ++i) {
          if (stop.load(std::memory_order_relaxed)) return;
          Acc r = f(i);
          if (r) {
            stop.store(true, std::memory_order_relaxed);
            acc = std::move(r);
          }
        }
      },
      [](Acc l, Acc r) { return l ? std::move(l) : std::move(r); });
}

/// The short-circuiting loop with one index per job.
template <class E, class F>
std::optional<E> try_for_each(std::size_t n, F&& f) {
  return try_for_each<E>(n, 1, std::forward<F>(f));
}

/// Fork-join: runs a and b, possibly in parallel, and returns when both end.
template <class A, class B>
void join(A&& a, B&& b) {
  detail::in_pool([&] {
    tbb::parallel_invoke(
        [&] {
          detail::InArena inside;
          a();
        },
        [&] {
          detail::InArena inside;
          b();
        });
  });
}

/// Runs f so that a thread waiting in a loop f starts takes only that loop's
/// tasks, none from outside f: a task that holds its thread's PerWorker
/// state while it waits is not interleaved with another that would use it.
template <class F>
decltype(auto) isolated(F&& f) {
  return tbb::this_task_arena::isolate(std::forward<F>(f));
}

/// Per-worker state: one T per pool thread that asks for it, created on first
/// use by the given factory.
template <class T>
class PerWorker {
 public:
  PerWorker() = default;
  template <class Factory>
  explicit PerWorker(Factory factory) : storage_(std::move(factory)) {}

  T& local() { return storage_.local(); }
  template <class F>
  void for_each(F&& f) {
    for (T& t : storage_) f(t);
  }
  std::size_t size() const { return storage_.size(); }

 private:
  tbb::enumerable_thread_specific<T> storage_;
};

}  // namespace pool
