// A segment as the segment updater holds it: its meta, the documents that deletes issued while it
// was being written removed (when any), and how far the writer's deletes have been applied to it.
#pragma once

#include <optional>

#include "morvane-common/bitset.h"
#include "morvane/src/index/segment_meta.h"
#include "morvane/src/indexer/delete_queue.h"

namespace morvane::indexer {

struct SegmentEntry {
  index::SegmentMeta meta;
  // One bit per document, set for live ones; absent when no delete reached the segment while it
  // was being written.
  std::optional<common::BitSet> alive_bitset;
  // The next delete not yet applied to the segment.
  DeleteCursor delete_cursor;

  const index::SegmentId& segment_id() const { return meta.id(); }
  // Live documents by the meta (max_doc - deleted).
  std::uint32_t num_docs() const { return meta.num_docs(); }
};

}  // namespace morvane::indexer
