// DictionaryBuilder: the distinct values of one Bytes or Str column while a segment is recorded.
//
// Each value gets an unordered id, in order of first appearance; the entries (u16 key length, key,
// u32 id) live in the columnar writer's shared arena, the slot table here. Serialising writes the
// values in byte order as the column's term dictionary and answers each unordered id's ordinal.
// Values are cut to their first 65,535 bytes (two values agreeing on those share one id).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "morvane-columnar/src/columnar/column_serializers.h"
#include "morvane-stacker/stacker.h"

namespace morvane::columnar {

// Unordered id -> term ordinal, one entry per distinct value.
struct TermOrdinalMapping {
  std::vector<uint32_t> ords;
  uint32_t to_ord(uint32_t unordered_id) const { return ords[unordered_id]; }
};

class DictionaryBuilder {
 public:
  uint32_t get_or_allocate_id(std::span<const uint8_t> value, stacker::MemoryArena& arena) {
    uint32_t id = 0;
    map_.mutate_or_create<uint32_t>(arena, value, [&](const uint32_t* current) {
      // For a new key the map's count is still that of the keys before it.
      id = current ? *current : static_cast<uint32_t>(map_.len());
      return id;
    });
    return id;
  }

  // Inserts every value, in byte order, into `out`'s dictionary.
  common::Result<TermOrdinalMapping, IoErrorPtr> serialize(const stacker::MemoryArena& arena,
                                                           DictionaryColumnWriter& out) const;

  size_t num_values() const { return map_.len(); }
  // The slot table's size in slots (8 bytes each).
  size_t capacity() const { return map_.capacity(); }

 private:
  stacker::SharedArenaHashMap map_;
};

}  // namespace morvane::columnar
