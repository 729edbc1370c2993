/*
 * Turns the recorded values into a sorted term dictionary and a table from recording id to
 * ordinal: entries are gathered from the hash map, sorted by bytes, then inserted in that order.
 */
#include "morvane-columnar/src/dictionary/dictionary_builder.h"

#include <algorithm>

namespace morvane::columnar {

common::Result<TermOrdinalMapping, IoErrorPtr> DictionaryBuilder::serialize(const stacker::MemoryArena& arena,
                                                                            DictionaryColumnWriter& out) const {
  struct Entry {
    std::span<const uint8_t> key;  // in the arena
    uint32_t id;
  };
  std::vector<Entry> entries;
  entries.reserve(map_.len());
  map_.for_each(arena, [&](std::span<const uint8_t> key, stacker::Addr value) {
    entries.push_back({key, arena.read<uint32_t>(value)});
  });
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::lexicographical_compare(a.key.begin(), a.key.end(), b.key.begin(), b.key.end());
  });
  TermOrdinalMapping mapping;
  mapping.ords.assign(entries.size(), 0);
  for (size_t ord = 0; ord < entries.size(); ++ord) {
    KEL_TRY_STATUS(out.insert_term(entries[ord].key));
    // Ids are dense from 0 and index the table directly: 'b', 'a', 'ab' with ids 0, 1, 2 give ords
    // {2, 0, 1}.
    mapping.ords[entries[ord].id] = static_cast<uint32_t>(ord);
  }
  return mapping;
}

}  // namespace morvane::columnar
