// Applying queued deletes to a segment: an indexing thread applies the deletes that arrived while
// its segment was being built (with each document's stamp, so a delete only removes documents
// added before it); the segment updater advances a segment's deletes up to a commit or merge
// stamp, writing the segment's new delete file.
#pragma once

#include <functional>
#include <optional>
#include <span>

#include "morvane-common/bitset.h"
#include "morvane-common/result.h"
#include "morvane/src/error/engine_error.h"
#include "morvane/src/index/index.h"
#include "morvane/src/indexer/delete_queue.h"
#include "morvane/src/indexer/segment_entry.h"

namespace morvane::core {
class SegmentReader;
}

namespace morvane::indexer {

// Runs one delete over a segment: clears the alive bit of every matching document whose stamp
// (when `doc_opstamps` is given, by document id) is lower than the delete's. Sets `changed` when
// anything matched.
common::Status<EngineError> delete_matching_docs(const core::SegmentReader& reader, const DeleteOperation& operation,
                                                 std::span<const Opstamp> doc_opstamps, common::BitSet& alive,
                                                 bool& changed);

// The deletes the cursor holds up to the newest document's stamp, applied to a segment just
// written: none when nothing matched (or nothing was queued), else the live documents. The cursor
// is left at the first delete newer than every document of the segment.
common::Result<std::optional<common::BitSet>, EngineError> apply_pending_deletes(
    const index::Segment& segment, DeleteCursor& cursor, std::span<const Opstamp> doc_opstamps);

// Applies the entry's deletes up to `target` to the segment; when more documents are deleted than
// its meta records, writes the delete file ".<target>.del" and gives the entry the new meta. When
// every document is deleted the file is not written (the meta still names it): such a segment is
// dropped at the next save of the metas, merges skip it, and later calls only move its cursor.
common::Status<EngineError> advance_segment_deletes(const index::Index& index, SegmentEntry& entry, Opstamp target);

// Test seam: called by advance_segment_deletes on the thread running the pass, with the segment's
// meta as the pass found it: once the pass has opened the segment (before it reads anything of it
// but the files' footers), and right after it checked the reads of the segment. An empty function
// removes it.
enum class DeletePassStep { Opened, Checked };
void set_delete_pass_hook_for_testing(std::function<void(DeletePassStep, const index::SegmentMeta& before)> hook);

}  // namespace morvane::indexer
