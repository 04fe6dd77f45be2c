// Where the fields of a preconditioner byte stream lie: the walker follows
// the format's grammar from the start and lists each integer, float and bool
// it passes, up to the end of the value or the first byte that breaks the
// grammar. The mutator aims its field-level edits with this map. Counts are
// followed as written but the walk stops at the end of the bytes, so a huge
// count costs no more than the stream's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fuzz {

enum class FieldKind : std::uint8_t { Int, F64, Bool };

struct Field {
  std::size_t offset;
  std::size_t size;  // bytes the field takes in the stream
  FieldKind kind;
};

std::vector<Field> field_map(std::span<const std::uint8_t> bytes);

}  // namespace fuzz
