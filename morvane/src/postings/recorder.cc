#include "morvane/src/postings/recorder.h"

#include <algorithm>
#include <tuple>


namespace morvane::postings {

namespace {

// Decodes one of the vints this process wrote itself into the arena (7 bits a byte, low group
// first, bit 7 on the last byte). Always consumes at least one byte and at most five, so a
// damaged list can neither stall a replay nor shift past 32 bits.
inline uint32_t next_vint(std::span<const uint8_t>& in) {
  uint32_t v = 0;
  size_t i = 0;
  const size_t n = std::min<size_t>(in.size(), 5);
  while (i < n) {
    const uint8_t b = in[i];
    v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    ++i;
    if (b & 0x80) break;
  }
  in = in.subspan(i);
  return v;
}

// The list's bytes: read in place when they lie in one block (most terms occur a few times),
// else gathered into `bytes`.
std::span<const uint8_t> list_bytes(const stacker::ArenaByteList& list, const stacker::MemoryArena& arena,
                                    std::vector<uint8_t>& bytes) {
  if (const auto one = list.in_one_block(arena)) return *one;
  bytes.clear();
  list.read_to_end(arena, bytes);
  return bytes;
}

}  // namespace

void DocsRecorder::serialize(const stacker::MemoryArena& arena, const OldToNew* mapping,
                             FieldSerializer& serializer, ReplayBuffers& buffers) const {
  std::span<const uint8_t> in = list_bytes(list, arena, buffers.bytes);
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

void DocsAndFreqsRecorder::serialize(const stacker::MemoryArena& arena, const OldToNew* mapping,
                                     FieldSerializer& serializer, ReplayBuffers& buffers) const {
  std::span<const uint8_t> in = list_bytes(list, arena, buffers.bytes);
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

void DocsFreqsPositionsRecorder::serialize(const stacker::MemoryArena& arena,
                                           const OldToNew* mapping, FieldSerializer& serializer,
                                           ReplayBuffers& buffers) const {
  std::span<const uint8_t> in = list_bytes(list, arena, buffers.bytes);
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
