#include "morvane/src/postings/recorder.h"

#include <algorithm>
#include <tuple>

#include "morvane-common/vint.h"

namespace morvane::postings {

namespace {

void append_vint(stacker::ArenaByteList& list, stacker::MemoryArena& arena, uint32_t v) {
  uint8_t buf[common::vint::kMaxLenU64];
  const size_t n = common::vint::serialize_u64(v, buf);
  list.extend_from_slice(arena, std::span<const uint8_t>(buf, n));
}

// Decodes the vints this process wrote itself into the arena.
uint32_t next_vint(std::span<const uint8_t>& in) { return common::vint::read_u32(in).value_or(0); }

}  // namespace

void DocsRecorder::start_doc(uint32_t doc, stacker::MemoryArena& arena) {
  append_vint(list, arena, doc - current_doc_);
  current_doc_ = doc;
}

void DocsRecorder::serialize(const stacker::MemoryArena& arena, const OldToNew* mapping,
                             FieldSerializer& serializer, ReplayBuffers& buffers) const {
  buffers.bytes.clear();
  list.read_to_end(arena, buffers.bytes);
  std::span<const uint8_t> in(buffers.bytes);
  uint32_t doc = 0;
  if (!mapping) {
    while (!in.empty()) {
      doc += next_vint(in);
      serializer.write_doc(doc, 0, {});
    }
    return;
  }
  buffers.values.clear();
  while (!in.empty()) {
    doc += next_vint(in);
    buffers.values.push_back((*mapping)[doc]);
  }
  std::sort(buffers.values.begin(), buffers.values.end());
  for (uint32_t d : buffers.values) serializer.write_doc(d, 0, {});
}

void DocsAndFreqsRecorder::start_doc(uint32_t doc, stacker::MemoryArena& arena) {
  ++doc_count_;
  append_vint(list, arena, doc - current_doc_);
  current_doc_ = doc;
}

void DocsAndFreqsRecorder::end_doc(stacker::MemoryArena& arena) {
  append_vint(list, arena, current_tf);
  current_tf = 0;
}

void DocsAndFreqsRecorder::serialize(const stacker::MemoryArena& arena, const OldToNew* mapping,
                                     FieldSerializer& serializer, ReplayBuffers& buffers) const {
  buffers.bytes.clear();
  list.read_to_end(arena, buffers.bytes);
  std::span<const uint8_t> in(buffers.bytes);
  uint32_t doc = 0;
  std::vector<std::pair<uint32_t, uint32_t>> sorted;
  while (!in.empty()) {
    doc += next_vint(in);
    const uint32_t tf = in.empty() ? current_tf : next_vint(in);
    if (mapping) {
      sorted.emplace_back((*mapping)[doc], tf);
    } else {
      serializer.write_doc(doc, tf, {});
    }
  }
  if (!mapping) return;
  std::sort(sorted.begin(), sorted.end());
  for (auto [d, tf] : sorted) serializer.write_doc(d, tf, {});
}

void DocsFreqsPositionsRecorder::start_doc(uint32_t doc, stacker::MemoryArena& arena) {
  ++doc_count_;
  append_vint(list, arena, doc - current_doc_);
  current_doc_ = doc;
}

void DocsFreqsPositionsRecorder::add_occurrence(uint32_t position, stacker::MemoryArena& arena) {
  append_vint(list, arena, position + 1);
}

void DocsFreqsPositionsRecorder::end_doc(stacker::MemoryArena& arena) {
  static constexpr uint8_t kEndOfDoc = 0x80;  // vint 0
  list.extend_from_slice(arena, std::span<const uint8_t>(&kEndOfDoc, 1));
}

void DocsFreqsPositionsRecorder::serialize(const stacker::MemoryArena& arena,
                                           const OldToNew* mapping, FieldSerializer& serializer,
                                           ReplayBuffers& buffers) const {
  buffers.bytes.clear();
  list.read_to_end(arena, buffers.bytes);
  std::span<const uint8_t> in(buffers.bytes);
  uint32_t doc = 0;
  // With a mapping: (new doc, first delta index, delta count) into `all`, sorted afterwards.
  std::vector<std::tuple<uint32_t, size_t, size_t>> docs;
  std::vector<uint32_t> all;
  while (!in.empty()) {
    doc += next_vint(in);
    buffers.values.clear();
    uint32_t prev = 1;
    while (!in.empty()) {
      const uint32_t v = next_vint(in);
      if (v == 0) break;
      buffers.values.push_back(v - prev);
      prev = v;
    }
    if (mapping) {
      docs.emplace_back((*mapping)[doc], all.size(), buffers.values.size());
      all.insert(all.end(), buffers.values.begin(), buffers.values.end());
    } else {
      serializer.write_doc(doc, static_cast<uint32_t>(buffers.values.size()), buffers.values);
    }
  }
  if (!mapping) return;
  std::sort(docs.begin(), docs.end());
  for (auto [d, start, n] : docs) {
    serializer.write_doc(d, static_cast<uint32_t>(n), std::span<const uint32_t>(all).subspan(start, n));
  }
}

}  // namespace morvane::postings
