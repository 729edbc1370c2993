/*
 * Builds the layers bottom-up: a full checkpoint block is serialized at once and replaced by one
 * covering checkpoint in the layer above, which may fill that one in turn. Writing closes the
 * partly filled blocks the same way, then emits the layers in reverse so that a reader meets the
 * top first.
 */
#include "morvane/src/store/index/skip_index_builder.h"

#include <optional>

#include "morvane-common/fatal.h"
#include "morvane-common/vint.h"

namespace morvane::store {

Checkpoint SkipIndexBuilder::Layer::flush_block() {
  const uint64_t start = bytes.size();
  pending.serialize(bytes);
  const Checkpoint covering{start, bytes.size(), pending.checkpoints.front().doc_start,
                            pending.checkpoints.back().doc_end};
  pending.clear();
  return covering;
}

void SkipIndexBuilder::insert(const Checkpoint& checkpoint) {
  Checkpoint current = checkpoint;
  // The 64th insert fills layer 0 for the eighth time, which fills layer 1 and opens layer 2 with
  // one checkpoint.
  for (size_t level = 0;; ++level) {
    if (level == layers_.size()) layers_.emplace_back();
    Layer& layer = layers_[level];
    if (!layer.pending.empty()) {
      const Checkpoint& prev_checkpoint = layer.pending.checkpoints.back();
      KEL_ASSERT(current.follows(prev_checkpoint));
    }
    layer.pending.push(current);
    if (layer.pending.size() < kCheckpointsPerBlock) return;
    current = layer.flush_block();
  }
}

void SkipIndexBuilder::write(std::vector<uint8_t>& out) {
  std::optional<Checkpoint> carried;
  for (Layer& layer : layers_) {
    // There is room: insert flushes at 8, so at most 7 are pending here. After 9 inserts, layer 1
    // holds one and receives the covering checkpoint of the ninth.
    if (carried) layer.pending.push(*carried);
    carried.reset();
    if (!layer.pending.empty()) carried = layer.flush_block();
  }
  // The checkpoint the topmost layer produces is dropped: nothing points at the top layer.
  common::vint::append_u64(layers_.size(), out);
  uint64_t end = 0;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    end += it->bytes.size();
    common::vint::append_u64(end, out);
  }
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    out.insert(out.end(), it->bytes.begin(), it->bytes.end());
  }
  layers_.clear();
}

}  // namespace morvane::store
