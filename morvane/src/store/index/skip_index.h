// SkipIndex: reads the layered skip index written by SkipIndexBuilder and finds the data block that
// holds a document.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "morvane-common/owned_bytes.h"
#include "morvane/src/store/index/checkpoint_block.h"

namespace morvane::store {

// Walks the checkpoints of one layer, decoding its checkpoint blocks one after another.
class LayerCursor {
 public:
  explicit LayerCursor(common::OwnedBytes bytes) : bytes_(std::move(bytes)) {}
  // The next checkpoint; none when the layer's bytes are exhausted; an error when a block cannot
  // be decoded (the walk cannot go on past it).
  common::Result<std::optional<Checkpoint>, common::IoErrorPtr> next();

 private:
  common::OwnedBytes bytes_;
  size_t pos_ = 0;
  CheckpointBlock block_;
  size_t next_in_block_ = 0;
};

class SkipIndex {
 public:
  SkipIndex() = default;
  // Parses the layer table. Ends that descend or run past the bytes and truncated numbers are
  // InvalidData errors.
  static common::Result<SkipIndex, common::IoErrorPtr> open(common::OwnedBytes bytes);

  // The layer-0 checkpoint whose document range holds `doc`; none when no layer holds it or a
  // block on the way cannot be decoded. A store without layers answers {bytes 0..0, docs 0..1}.
  std::optional<Checkpoint> seek(uint32_t doc) const;

  // A cursor over layer 0 (the data blocks' checkpoints).
  LayerCursor layer0() const;
  size_t num_layers() const { return layers_.size(); }

 private:
  std::vector<common::OwnedBytes> layers_;  // topmost first, layer 0 last
};

}  // namespace morvane::store
