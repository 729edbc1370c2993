// SegmentManager: the segments an index writer works with, in two registers: committed (what the
// last saved "meta.json" lists) and uncommitted (what indexing threads finished since). Only the
// segment updater uses it; it does no input or output.
//
// One read-write lock guards both registers; every operation takes it once (committed_segment_metas
// twice, one critical section each) and calls nothing outside while holding it.
#pragma once

#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "morvane-common/result.h"
#include "morvane/src/error/engine_error.h"
#include "morvane/src/indexer/segment_entry.h"

namespace morvane::indexer {

// Segment entries by id; iteration order is unspecified.
class SegmentRegister {
 public:
  // Replaces (and releases) an entry of the same id.
  void add_segment_entry(SegmentEntry entry);
  void remove_segment(const index::SegmentId& id) { entries_.erase(id); }
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  std::size_t len() const { return entries_.size(); }
  // True for an empty list.
  bool contains_all(const std::vector<index::SegmentId>& ids) const;
  std::optional<SegmentEntry> get(const index::SegmentId& id) const;
  std::vector<SegmentEntry> segment_entries() const;
  std::vector<index::SegmentMeta> segment_metas() const;
  std::vector<index::SegmentMeta> get_mergeable_segments(
      const std::unordered_set<index::SegmentId>& in_merge) const;
  std::vector<index::SegmentId> segment_ids() const;
  // Removes the entries without live documents.
  void remove_empty_segments();

 private:
  std::unordered_map<index::SegmentId, SegmentEntry> entries_;
};

enum class RegisterKind { Committed, Uncommitted };

class SegmentManager {
 public:
  // Every meta committed, each with its own copy of `cursor` and no alive set.
  static SegmentManager from_segments(const std::vector<index::SegmentMeta>& metas, const DeleteCursor& cursor);

  SegmentManager() = default;
  SegmentManager(SegmentManager&& other) noexcept;

  // Copies of the uncommitted entries, then of the committed ones.
  std::vector<SegmentEntry> segment_entries() const;
  void add_segment(SegmentEntry entry);
  // The given entries become the committed register; the uncommitted one is emptied.
  void commit(std::vector<SegmentEntry> entries);
  void remove_all_segments();
  // Copies of the entries of `ids` (in that order), all from the uncommitted register or all from
  // the committed one; InvalidArgument otherwise.
  common::Result<std::vector<SegmentEntry>, EngineError> start_merge(const std::vector<index::SegmentId>& ids) const;
  // Replaces `ids` by `merged` (when any) in the register that holds them all.
  common::Result<RegisterKind, EngineError> end_merge(const std::vector<index::SegmentId>& ids,
                                                      std::optional<SegmentEntry> merged);
  // (committed, uncommitted) metas of the segments not in `in_merge`.
  std::pair<std::vector<index::SegmentMeta>, std::vector<index::SegmentMeta>> mergeable_segments(
      const std::unordered_set<index::SegmentId>& in_merge) const;
  // Drops the committed segments without live documents, then lists the committed metas.
  std::vector<index::SegmentMeta> committed_segment_metas();

 private:
  mutable std::shared_mutex mutex_;
  // Both guarded by mutex_.
  SegmentRegister uncommitted_;
  SegmentRegister committed_;
};

// "[Seg(\"0123abcd\"), Seg(\"4567ef01\")]".
std::string debug_ids(const std::vector<index::SegmentId>& ids);

}  // namespace morvane::indexer
