// A bounded cache of recently written nodes, so that equal nodes (shared suffixes) are written
// once: 10,000 buckets of two slots, most recently used first, no resizing.
#pragma once

#include <cstdint>
#include <vector>

#include "morvane-fst/src/raw/node.h"

namespace morvane::fst::raw {

class NodeRegistry {
 public:
  static constexpr size_t kBuckets = 10'000;

  NodeRegistry();

  struct Lookup {
    bool found;
    uint64_t address;  // when found
    size_t slot;       // when not found: the slot that takes the address once written
  };
  // Looks the node up; on a miss the node is stored in its bucket's first slot.
  Lookup entry(const NodeDraft& node);
  void set_address(size_t slot, uint64_t address) { slots_[slot].address = address; }

 private:
  struct Slot {
    uint64_t hash = 0;  // full hash: rejects most mismatches without touching the node's heap data
    uint64_t address = NONE_ADDRESS;
    NodeDraft node;
  };
  std::vector<Slot> slots_;
};

}  // namespace morvane::fst::raw
