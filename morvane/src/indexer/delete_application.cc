#include "morvane/src/indexer/delete_application.h"

#include <algorithm>
#include <mutex>

#include "morvane-common/fmt.h"

#include "morvane/src/core/segment_reader.h"
#include "morvane/src/index/alive_bitset.h"
#include "morvane/src/query/weight.h"

namespace morvane::indexer {

using common::BitSet;
using common::err;
using common::Result;
using common::Status;
using common::Unit;

namespace {

std::mutex hook_mutex;
std::function<void(DeletePassStep, const index::SegmentMeta&)> hook;

void delete_pass_at(DeletePassStep step, const index::SegmentMeta& before) {
  std::function<void(DeletePassStep, const index::SegmentMeta&)> seam;
  {
    std::lock_guard lock(hook_mutex);
    seam = hook;
  }
  if (seam) seam(step, before);
}

}  // namespace

void set_delete_pass_hook_for_testing(std::function<void(DeletePassStep, const index::SegmentMeta&)> h) {
  std::lock_guard lock(hook_mutex);
  hook = std::move(h);
}

Status<EngineError> delete_matching_docs(const core::SegmentReader& reader, const DeleteOperation& operation,
                                         std::span<const Opstamp> doc_opstamps, BitSet& alive, bool& changed) {
  return operation.target->for_each_no_score(reader, [&](std::span<const query::DocId> block) {
    for (const query::DocId doc : block) {
      if (!doc_opstamps.empty() && (doc >= doc_opstamps.size() || doc_opstamps[doc] >= operation.opstamp)) continue;
      if (doc >= alive.max_value()) continue;
      alive.remove(doc);
      changed = true;
    }
  });
}

Result<std::optional<BitSet>, EngineError> apply_pending_deletes(const index::Segment& segment, DeleteCursor& cursor,
                                                                 std::span<const Opstamp> doc_opstamps) {
  if (cursor.get() == nullptr) return std::optional<BitSet>();
  const Opstamp last = *std::max_element(doc_opstamps.begin(), doc_opstamps.end());
  const core::SegmentReader reader = KEL_TRY(core::SegmentReader::open(segment));
  BitSet alive = BitSet::new_full(segment.meta.max_doc());
  bool changed = false;
  while (const DeleteOperation* op = cursor.get()) {
    if (op->opstamp > last) break;
    KEL_TRY_STATUS(delete_matching_docs(reader, *op, doc_opstamps, alive, changed));
    cursor.advance();
  }
  // Matches found in the zeros of a file that could not be read are no matches.
  KEL_TRY_STATUS(reader.check_reads());
  if (!changed) return std::optional<BitSet>();
  return std::optional<BitSet>(std::move(alive));
}

Status<EngineError> advance_segment_deletes(const index::Index& index, SegmentEntry& entry, Opstamp target) {
  // Nothing to do when no delete at or before the target is left for this segment and the deletes
  // its indexing thread applied are in its meta (the first advance writes them). The segment's
  // delete stamp alone says nothing: a delete stamped before it may have been queued after it.
  const DeleteOperation* next = entry.delete_cursor.get();
  const bool pending = next != nullptr && next->opstamp <= target;
  if (!pending && (!entry.alive_bitset || entry.meta.delete_opstamp())) return Unit{};
  if (pending && entry.meta.delete_opstamp() == target) {
    // Its delete file for this target is written and holds fewer deletes than it must: a stamp
    // was handed out twice, or a delete was queued after a later stamp was taken.
    return err(EngineError::internal_error(
        common::format("Segment {} has a delete stamped {} not applied at its delete stamp {}",
                       entry.meta.id().uuid_string(), next->opstamp, target)));
  }
  if (entry.meta.max_doc() > 0 && entry.meta.num_deleted_docs() == entry.meta.max_doc()) {
    // Nothing is left to delete, and the delete file its meta names may never have been written
    // (below): the segment is not opened, only its cursor moves on.
    while (const DeleteOperation* op = entry.delete_cursor.get()) {
      if (op->opstamp > target) break;
      entry.delete_cursor.advance();
    }
    return Unit{};
  }
  index::Segment segment{std::make_shared<const index::Index>(index), entry.meta};
  const core::SegmentReader reader = KEL_TRY(core::SegmentReader::open(segment));
  delete_pass_at(DeletePassStep::Opened, entry.meta);
  BitSet alive = entry.alive_bitset ? *entry.alive_bitset : BitSet::new_full(reader.max_doc());
  const std::uint32_t before = entry.meta.num_deleted_docs();
  bool changed = false;
  while (const DeleteOperation* op = entry.delete_cursor.get()) {
    if (op->opstamp > target) break;
    KEL_TRY_STATUS(delete_matching_docs(reader, *op, {}, alive, changed));
    entry.delete_cursor.advance();
  }
  // The delete file in force is read through the same map as the rest: the check that vouches for
  // what the pass read comes after its last read. A delete file cut short in between would read
  // as zeros, every document as deleted, and the segment would be dropped.
  if (const core::AliveBitSet* from_file = reader.alive_bitset()) alive.intersect_update(*from_file);
  KEL_TRY_STATUS(reader.check_reads());
  delete_pass_at(DeletePassStep::Checked, entry.meta);
  const std::uint32_t deleted = reader.max_doc() - static_cast<std::uint32_t>(alive.len());
  if (deleted > before) {
    segment.meta = entry.meta.with_delete_meta(deleted, target);
    // A segment whose every document is deleted leaves at the next save of the metas (and a merge
    // skips it): its delete file would be written, synced and recorded only to be collected right
    // after, as each save of a file indexed alone in its segment did.
    if (deleted < reader.max_doc()) {
      directory::BufferedWriter writer = KEL_TRY(segment.open_write(index::SegmentComponent::Delete));
      KEL_TRY_STATUS(index::write_alive_bitset(alive, writer));
    }
    entry.meta = segment.meta;
  }
  return Unit{};
}

}  // namespace morvane::indexer
