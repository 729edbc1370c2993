// Postings recorders: the value of each term in the indexing term hash map, stored unaligned in
// the term index's arena; their variable part goes to an ArenaByteList in the postings arena.
//
//   DocsRecorder               (16 bytes) list | current_doc
//   DocsAndFreqsRecorder       (24 bytes) list | current_doc | current_tf | doc_count
//   DocsFreqsPositionsRecorder (20 bytes) list | current_doc | doc_count
// List contents (common vints): docs: doc deltas; freqs: d1 f1 d2 f2 ... dn (the last document's
// frequency stays in current_tf); positions: per document its delta, then position + 1 for each
// occurrence, then 0 (0x80) before the next document; the last document has no end mark.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "morvane-common/vint.h"
#include "morvane-stacker/stacker.h"
#include "morvane/src/postings/serializer.h"

namespace morvane::postings {

// Scratch space of one field's replay, reused for every term.
struct ReplayBuffers {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> values;
};

// Old → new document ids of a sorted segment (nullptr: ids unchanged).
using OldToNew = std::vector<uint32_t>;

// Appends v in the common vint encoding.
inline void append_vint(stacker::ArenaByteList& list, stacker::MemoryArena& arena, uint32_t v) {
  uint8_t buf[common::vint::kMaxLenU64];
  const size_t n = common::vint::serialize_u64(v, buf);
  list.extend_from_slice(arena, std::span<const uint8_t>(buf, n));
}

struct DocsRecorder {
  static constexpr bool kRecordsFreqs = false;
  stacker::ArenaByteList list;
  uint32_t current_doc_ = 0;

  void start_doc(uint32_t doc, stacker::MemoryArena& arena) {
    append_vint(list, arena, doc - current_doc_);
    current_doc_ = doc;
  }
  void add_occurrence(uint32_t, stacker::MemoryArena&) {}
  void end_doc(stacker::MemoryArena&) {}
  uint32_t current_doc() const { return current_doc_; }
  std::optional<uint32_t> doc_count() const { return std::nullopt; }
  void serialize(const stacker::MemoryArena& arena, const OldToNew* mapping,
                 FieldSerializer& serializer, ReplayBuffers& buffers) const;
};

struct DocsAndFreqsRecorder {
  static constexpr bool kRecordsFreqs = true;
  stacker::ArenaByteList list;
  uint32_t current_doc_ = 0;
  uint32_t current_tf = 0;
  uint32_t doc_count_ = 0;

  void start_doc(uint32_t doc, stacker::MemoryArena& arena) {
    ++doc_count_;
    append_vint(list, arena, doc - current_doc_);
    current_doc_ = doc;
  }
  void add_occurrence(uint32_t, stacker::MemoryArena&) { ++current_tf; }
  void end_doc(stacker::MemoryArena& arena) {
    append_vint(list, arena, current_tf);
    current_tf = 0;
  }
  uint32_t current_doc() const { return current_doc_; }
  std::optional<uint32_t> doc_count() const { return doc_count_; }
  void serialize(const stacker::MemoryArena& arena, const OldToNew* mapping,
                 FieldSerializer& serializer, ReplayBuffers& buffers) const;
};

struct DocsFreqsPositionsRecorder {
  static constexpr bool kRecordsFreqs = true;
  stacker::ArenaByteList list;
  uint32_t current_doc_ = 0;
  uint32_t doc_count_ = 0;

  void start_doc(uint32_t doc, stacker::MemoryArena& arena) {
    ++doc_count_;
    append_vint(list, arena, doc - current_doc_);
    current_doc_ = doc;
  }
  void add_occurrence(uint32_t position, stacker::MemoryArena& arena) { append_vint(list, arena, position + 1); }
  void end_doc(stacker::MemoryArena& arena) {
    static constexpr uint8_t kEndOfDoc = 0x80;  // vint 0
    list.extend_from_slice(arena, std::span<const uint8_t>(&kEndOfDoc, 1));
  }
  uint32_t current_doc() const { return current_doc_; }
  std::optional<uint32_t> doc_count() const { return doc_count_; }
  void serialize(const stacker::MemoryArena& arena, const OldToNew* mapping,
                 FieldSerializer& serializer, ReplayBuffers& buffers) const;
};

static_assert(sizeof(DocsRecorder) == 16);
static_assert(sizeof(DocsAndFreqsRecorder) == 24);
static_assert(sizeof(DocsFreqsPositionsRecorder) == 20);

}  // namespace morvane::postings
