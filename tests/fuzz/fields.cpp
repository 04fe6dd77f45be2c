#include "fuzz/fields.hpp"

namespace fuzz {

namespace {

/// Thrown where the grammar can go no further.
struct Stop {};

class Walker {
 public:
  Walker(std::span<const std::uint8_t> bytes, std::vector<Field>& out) : bytes_(bytes), out_(out) {}

  void preconditioner() {
    const std::uint64_t variant = integer();
    if (variant == 1) {
      f64_seq();
    } else if (variant == 0) {
      const std::uint64_t entries = integer();
      for (std::uint64_t i = 0; i < entries; ++i) entry();
    }
  }

 private:
  void entry() {
    u32_seq();  // global indices
    const std::uint64_t weights = integer();
    if (weights == 0) {
      integer();
    } else if (weights == 1) {
      f64_seq();
    } else {
      throw Stop{};
    }
    block();  // c
    block();  // ct
    f64_seq();  // eliminated inverse diagonal
    const std::uint64_t factor = integer();
    if (factor == 0) {
      integer();  // n_total
      integer();  // n
      for (int i = 0; i < 3; ++i) u32_seq();  // pivots, col_ptr, rows
      for (int i = 0; i < 2; ++i) f64_seq();  // fvals, inv_d
    } else if (factor == 1) {
      f64_seq();
      integer();
    } else {
      throw Stop{};
    }
    boolean();  // eliminate_q
    integer();  // n_local
    integer();  // n_reduced
  }

  void block() {
    u32_seq();
    u32_seq();
    f64_seq();
    integer();
    integer();
  }

  void u32_seq() {
    const std::uint64_t count = integer();
    for (std::uint64_t i = 0; i < count; ++i) integer();
  }

  void f64_seq() {
    const std::uint64_t count = integer();
    for (std::uint64_t i = 0; i < count; ++i) f64();
  }

  /// LEB128 up to ten bytes, without the width checks of the reader: the map
  /// only needs to know where the field ends.
  std::uint64_t integer() {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 10; ++i) {
      if (pos_ == bytes_.size()) throw Stop{};
      const std::uint8_t b = bytes_[pos_++];
      value |= std::uint64_t{b & 0x7fu} << (7 * i);
      if ((b & 0x80) == 0) {
        out_.push_back({start, pos_ - start, FieldKind::Int});
        return value;
      }
    }
    throw Stop{};
  }

  void f64() {
    if (bytes_.size() - pos_ < 8) throw Stop{};
    out_.push_back({pos_, 8, FieldKind::F64});
    pos_ += 8;
  }

  void boolean() {
    if (pos_ == bytes_.size()) throw Stop{};
    out_.push_back({pos_, 1, FieldKind::Bool});
    ++pos_;
  }

  std::span<const std::uint8_t> bytes_;
  std::vector<Field>& out_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<Field> field_map(std::span<const std::uint8_t> bytes) {
  std::vector<Field> fields;
  try {
    Walker(bytes, fields).preconditioner();
  } catch (Stop) {
  }
  return fields;
}

}  // namespace fuzz
