// The storage of the elimination graph's edge lists: for each vertex, the
// edges ever appended to its list, in order, those since removed marked in
// place with the moment of their removal.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "common/fatal.hpp"

namespace approx_chol {

/// One appended edge of a vertex's log: its weight (of one copy), its other
/// end, and in `twin` the position of its reverse edge in the other end's
/// log, with `whole` set for an edge built from the matrix. A removed edge
/// holds `removed` as its neighbor and, in place of its weight, the log
/// length at its removal (high half) and its rank among the removals (low
/// half).
struct LogRecord {
  std::uint64_t bits;  // the weight, or the removal's moment
  std::uint32_t neighbor;
  std::uint32_t twin;

  static constexpr std::uint32_t removed = 0xffffffffU;  // never a vertex
  static constexpr std::uint32_t whole = 0x80000000U;
  static constexpr std::uint32_t position_mask = 0x7fffffffU;

  double weight() const { return std::bit_cast<double>(bits); }
  std::uint32_t position() const { return twin & position_mask; }
};

/// A vertex's log: `len` records, room for `cap`; `live` edges in the list,
/// `removals` of them marked since the log was last rewritten.
class VertexLog {
 public:
  /// Positions must leave the top bit of `twin` free.
  static constexpr std::size_t max_records = LogRecord::position_mask;

  LogRecord* data() const { return data_.get(); }
  std::uint32_t len = 0;
  std::uint32_t cap = 0;
  std::uint32_t live = 0;
  std::uint32_t removals = 0;

  /// Room for at least `need` records, the records kept. A log that has to
  /// move gets a power of two of at least a quarter more, so that a log
  /// growing a little at a time moves rarely and freed blocks fit others.
  void reserve(std::size_t need) {
    if (need <= cap) return;
    std::size_t want = std::bit_ceil(need + need / 4);
    if (need > max_records) common::fatal("edge list too long");
    if (want > max_records) want = max_records;
    void* p = std::realloc(data_.get(), want * sizeof(LogRecord));
    if (p == nullptr) throw std::bad_alloc();
    (void)data_.release();
    data_.reset(static_cast<LogRecord*>(p));
    cap = static_cast<std::uint32_t>(want);
  }

  /// Room for exactly `records` records (an empty log only).
  void reserve_exact(std::uint32_t records) {
    if (records == 0) return;
    if (records > max_records) common::fatal("edge list too long");
    void* p = std::malloc(std::size_t{records} * sizeof(LogRecord));
    if (p == nullptr) throw std::bad_alloc();
    data_.reset(static_cast<LogRecord*>(p));
    cap = records;
  }

  /// Frees the records.
  void clear() {
    data_.reset();
    len = cap = live = removals = 0;
  }

 private:
  struct Free {
    void operator()(LogRecord* p) const { std::free(p); }
  };
  std::unique_ptr<LogRecord, Free> data_;
};

}  // namespace approx_chol
