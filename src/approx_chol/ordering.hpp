// The minimum-degree queue: vertices in buckets by key (their current
// degree), each bucket a doubly linked list whose head is the vertex that
// entered or moved last. Keys above `scale` share buckets by multiples of
// `scale`, so the bucket array has 2 * scale + 1 entries.
//
// A key changes at once; a move between buckets is only noted, and the
// lists are brought up to date before the next pop. Since a move puts the
// vertex at the head of its new bucket, the lists then hold, in each bucket,
// the vertices whose last move led into it, the latest first, followed by
// the vertices that did not move, in their former order: each vertex is
// relinked once however often it moved.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "approx_chol/error.hpp"
#include "common/fatal.hpp"

namespace approx_chol {

struct QueueElem {
  std::uint32_t prev;
  std::uint32_t next;
  std::uint32_t key;
};

class DynamicOrdering {
 public:
  static constexpr std::uint32_t none = 0xffffffffU;  // no link / removed key
  static constexpr std::uint32_t max_key = 0xfffffffeU;

  std::vector<QueueElem> elems;
  std::vector<std::uint32_t> buckets;
  std::size_t min_bucket = 0;
  std::size_t len = 0;
  std::size_t scale = 1;
  std::size_t max_bucket = 2;

  /// Queues vertices 0..n-1 with the given degrees as keys; each enters at
  /// the head of its bucket, in increasing vertex order.
  static std::expected<DynamicOrdering, CsrError> new_with_scale(std::size_t n,
                                                                std::vector<std::size_t> degrees,
                                                                std::size_t k) {
    if (n >= (std::size_t{1} << 32)) {
      return std::unexpected(CsrError{csr_error::DimensionOverflow{n}});
    }
    DynamicOrdering q;
    q.scale = n * k == 0 ? 1 : n * k;
    q.max_bucket = 2 * q.scale;
    q.buckets.assign(q.max_bucket + 1, none);
    q.elems.resize(n);
    q.moved_.assign(n, 0);
    std::size_t lowest = q.max_bucket + 1;
    for (std::size_t v = 0; v < n; ++v) {
      // A degree beyond the largest key a queued vertex can hold is clamped.
      const auto d = static_cast<std::uint32_t>(std::min<std::size_t>(degrees[v], max_key));
      const std::size_t b = q.bucket_of(d);
      const std::uint32_t head = q.buckets[b];
      q.elems[v] = {none, head, d};
      if (head != none) q.elems[head].prev = static_cast<std::uint32_t>(v);
      q.buckets[b] = static_cast<std::uint32_t>(v);
      lowest = std::min(lowest, b);
    }
    q.min_bucket = n == 0 ? 0 : lowest;
    q.len = n;
    return q;
  }

  std::size_t bucket_of(std::size_t key) const {
    return key <= scale ? key : std::min(scale + key / scale, max_bucket);
  }

  std::uint32_t key(std::uint32_t v) const { return elem(v).key; }

  void pq_move(std::uint32_t v, std::uint32_t key) { move_to(elem(v), v, key); }

  void dec(std::uint32_t v) {
    QueueElem& e = elem(v);
    const std::uint32_t k = e.key;
    if (k != 0 && k != none) move_to(e, v, k - 1);
  }

  void dec_n(std::uint32_t v, std::uint32_t m) {
    QueueElem& e = elem(v);
    const std::uint32_t k = e.key;
    if (m == 0 || k == 0 || k == none) return;
    move_to(e, v, m > k ? 0 : k - m);
  }

  void inc(std::uint32_t v) {
    QueueElem& e = elem(v);
    const std::uint32_t k = e.key;
    if (k <= max_key - 1) move_to(e, v, k + 1);
  }

  /// Removes and returns a vertex of the lowest non-empty bucket: its head.
  std::optional<std::uint32_t> pop_min() {
    relink();
    if (len == 0 || min_bucket > max_bucket) return std::nullopt;
    std::size_t b = min_bucket;
    while (b <= max_bucket && buckets[b] == none) ++b;
    if (b > max_bucket) {
      min_bucket = max_bucket + 1;
      return std::nullopt;
    }
    min_bucket = b;
    const std::uint32_t v = buckets[b];
    const std::uint32_t next = elems[v].next;
    buckets[b] = next;
    if (next != none) elems[next].prev = none;
    elems[v].key = none;
    --len;
    return v;
  }

 private:
  struct Departure {
    std::uint32_t vertex;
    std::uint32_t bucket;  // the bucket it left at its first move
  };

  /// Gives v (whose element is e) the key `key`, noting a move when its
  /// bucket changes.
  void move_to(QueueElem& e, std::uint32_t v, std::uint32_t key) {
    const std::size_t ob = bucket_of(e.key);
    const std::size_t nb = bucket_of(key);
    e.key = key;
    if (ob == nb) return;
    if (moved_[v] == 0) {
      moved_[v] = 1;
      from_.push_back({v, static_cast<std::uint32_t>(ob)});
    }
    if (moves_len_ == moves_.size()) [[unlikely]] grow_moves();
    moves_[moves_len_++] = v;
    if (nb < min_bucket) min_bucket = nb;
  }

  [[gnu::noinline]] void grow_moves() { moves_.resize(std::max<std::size_t>(64, 2 * moves_.size())); }

  /// Brings the bucket lists up to date with the moves noted since the last
  /// pop: every vertex that moved leaves the bucket it was in, then enters
  /// the bucket of its key at the head, in the order of their last moves.
  void relink() {
    if (moves_len_ == 0) return;
    for (const Departure d : from_) {
      QueueElem& e = elems[d.vertex];
      if (e.prev == none) {
        buckets[d.bucket] = e.next;
      } else {
        elems[e.prev].next = e.next;
      }
      if (e.next != none) elems[e.next].prev = e.prev;
    }
    // Each vertex once, latest last move first; entering in the reverse of
    // that order leaves the latest at the head.
    if (order_.size() < from_.size()) order_.resize(from_.size());
    std::uint32_t* order = order_.data();
    std::size_t count = 0;
    for (std::size_t i = moves_len_; i-- > 0;) {
      const std::uint32_t v = moves_[i];
      if (moved_[v] == 1) {
        moved_[v] = 0;
        order[count++] = v;
      }
    }
    for (std::size_t i = count; i-- > 0;) {
      const std::uint32_t v = order[i];
      QueueElem& e = elems[v];
      const std::size_t nb = bucket_of(e.key);
      const std::uint32_t head = buckets[nb];
      e.prev = none;
      e.next = head;
      if (head != none) elems[head].prev = v;
      buckets[nb] = v;
    }
    moves_len_ = 0;
    from_.clear();
  }

  std::vector<std::uint8_t> moved_;  // 1 while a vertex has an unlinked move
  std::vector<Departure> from_;      // vertices that moved, in first-move order
  std::vector<std::uint32_t> moves_;  // every move, in order: the first moves_len_ entries
  std::size_t moves_len_ = 0;
  std::vector<std::uint32_t> order_;  // scratch of relink

  QueueElem& elem(std::uint32_t v) {
    if (v >= elems.size()) common::fatal("queue vertex out of range");
    return elems[v];
  }
  const QueueElem& elem(std::uint32_t v) const {
    if (v >= elems.size()) common::fatal("queue vertex out of range");
    return elems[v];
  }
};

}  // namespace approx_chol
