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

/// Sum over chunks: chunk_sum(begin, end) for fixed chunks of `chunk`
/// entries; a job adds its chunks' sums in chunk order starting at zero, and
/// job totals are joined left + right.
template <class F>
double sum_chunks(std::size_t n, std::size_t chunk, F&& chunk_sum) {
  const std::size_t n_chunks = (n + chunk - 1) / chunk;
  return fold_reduce<double>(
      n_chunks, 1, [] { return 0.0; },
      [&](double& acc, std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c != c1; ++c) {
          const std::size_t b = c * chunk;
          acc = acc + chunk_sum(b, b + chunk < n ? b + chunk : n);
        }
      },
      [](double l, double r) { return l + r; });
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
