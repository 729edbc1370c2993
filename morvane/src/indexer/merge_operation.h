// Merge operations: the merges planned or running on a segment updater. A segment is "in a merge"
// exactly while some operation naming it is alive, from its creation (before its job starts) until
// its result is installed or dropped, so it is never proposed to a second merge meanwhile.
#pragma once

#include <memory>
#include <unordered_set>
#include <vector>

#include "morvane/src/index/inventory.h"
#include "morvane/src/index/segment_id.h"
#include "morvane/src/indexer/stamper.h"

namespace morvane::indexer {

struct MergeOperationInner {
  // The inputs' deletes are advanced to this stamp before merging.
  Opstamp target_opstamp = 0;
  std::vector<index::SegmentId> segment_ids;
};

// A shared handle; listed in its inventory while any copy lives.
using MergeOperation = std::shared_ptr<const MergeOperationInner>;

class MergeOperationInventory {
 public:
  MergeOperation create(Opstamp target_opstamp, std::vector<index::SegmentId> segment_ids) const {
    return inventory_.track(MergeOperationInner{target_opstamp, std::move(segment_ids)});
  }
  std::unordered_set<index::SegmentId> segment_in_merge() const {
    std::unordered_set<index::SegmentId> ids;
    for (const MergeOperation& op : inventory_.list()) ids.insert(op->segment_ids.begin(), op->segment_ids.end());
    return ids;
  }
  std::size_t len() const { return inventory_.list().size(); }
  // Blocks until no operation is alive.
  void wait_until_empty() const { inventory_.wait_until_live_count(0); }
  // Blocks until exactly `count` operations are alive.
  void wait_until_count(std::size_t count) const { inventory_.wait_until_live_count(count); }

 private:
  mutable index::Inventory<MergeOperationInner> inventory_;
};

}  // namespace morvane::indexer
