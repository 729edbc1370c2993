// A bounded cache of recently written nodes, so that equal nodes (shared suffixes) are written
// once: 10,000 buckets of two slots, most recently used first, no resizing.
//
// The slots of a bucket are made when the bucket is first used: a builder of a few keys (one per
// field of a small segment) would otherwise allocate and clear all 20,000 slots, each holding a
// draft node, for a handful of nodes. `bucket_slots_` maps a bucket to its pair in `slots_` (0:
// not made yet, otherwise the pair's index plus one). Which nodes are shared is the same either
// way: a bucket is still chosen by the node's hash modulo 10,000.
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

  // The buckets used so far (each holds two slots).
  size_t buckets_made() const { return slots_.size() / 2; }

 private:
  struct Slot {
    uint64_t hash = 0;  // full hash: rejects most mismatches without touching the node's heap data
    uint64_t address = NONE_ADDRESS;
    NodeDraft node;
  };
  std::vector<uint32_t> bucket_slots_;
  std::vector<Slot> slots_;
};

}  // namespace morvane::fst::raw
