// SkipIndexBuilder: builds the layered skip index of a document store from its block checkpoints.
//
// Layer 0 holds one checkpoint per data block; layer k + 1 one checkpoint per checkpoint block of
// layer k, whose byte range is that block's position within layer k's bytes. Every block but a
// layer's last holds exactly 8 checkpoints. Serialized form (see FORMAT.md):
//   vint L | L × vint cumulative layer end | layer bytes, topmost layer first, layer 0 last
#pragma once

#include <cstdint>
#include <vector>

#include "morvane/src/store/index/checkpoint_block.h"

namespace morvane::store {

class SkipIndexBuilder {
 public:
  // Adds a layer-0 checkpoint; it must follow the previous one.
  void insert(const Checkpoint& checkpoint);
  // Appends the serialized skip index to `out`; the builder is spent afterwards.
  void write(std::vector<uint8_t>& out);

 private:
  struct Layer {
    std::vector<uint8_t> bytes;
    CheckpointBlock pending;
    // Serializes the pending block into the layer's bytes and returns its covering checkpoint.
    Checkpoint flush_block();
  };
  std::vector<Layer> layers_;
};

}  // namespace morvane::store
