/*
 * Keeps an index's segments in two registers, committed and uncommitted, behind one reader-writer
 * lock. New segments enter the uncommitted register, and a commit replaces the contents of both
 * with the entries it is given, all as committed. A merge copies its input entries out at the
 * start, runs without the lock, and at the end swaps the inputs for the result in whichever
 * register then holds all of them. Inputs must therefore come from a single register.
 */
#include "morvane/src/indexer/segment_manager.h"

#include <mutex>

#include "morvane-common/log.h"

namespace morvane::indexer {

using common::err;
using index::SegmentId;
using index::SegmentMeta;

namespace {
constexpr char kTarget[] = "morvane::indexer::segment_manager";
}

std::string debug_ids(const std::vector<SegmentId>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ", ";
    out += index::debug_string(ids[i]);
  }
  out += "]";
  return out;
}

// An entry with the same id is replaced. The id is copied out first because the entry is moved
// from in the same call.
void SegmentRegister::add_segment_entry(SegmentEntry entry) {
  const SegmentId id = entry.segment_id();
  entries_.insert_or_assign(id, std::move(entry));
}

bool SegmentRegister::contains_all(const std::vector<SegmentId>& ids) const {
  for (const SegmentId& id : ids)
    if (!entries_.contains(id)) return false;
  return true;
}

// Returns a copy, so the caller may go on using it after the manager's lock is released.
std::optional<SegmentEntry> SegmentRegister::get(const SegmentId& id) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<SegmentEntry> SegmentRegister::segment_entries() const {
  std::vector<SegmentEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry);
  return out;
}

std::vector<SegmentMeta> SegmentRegister::segment_metas() const {
  std::vector<SegmentMeta> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry.meta);
  return out;
}

std::vector<SegmentMeta> SegmentRegister::get_mergeable_segments(
    const std::unordered_set<SegmentId>& in_merge) const {
  std::vector<SegmentMeta> out;
  for (const auto& [id, entry] : entries_)
    if (!in_merge.contains(id)) out.push_back(entry.meta);
  return out;
}

std::vector<SegmentId> SegmentRegister::segment_ids() const {
  std::vector<SegmentId> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(id);
  return out;
}

// Emptiness is judged by the meta's live count; alive_bitset is not consulted.
void SegmentRegister::remove_empty_segments() {
  std::erase_if(entries_, [](const auto& kv) { return kv.second.num_docs() == 0; });
}

// Every segment starts as committed, without a bitset and with its own copy of the cursor, so
// deletes from that position on still have to be applied to it.
SegmentManager SegmentManager::from_segments(const std::vector<SegmentMeta>& metas, const DeleteCursor& cursor) {
  SegmentManager m;
  for (const SegmentMeta& meta : metas) m.committed_.add_segment_entry(SegmentEntry{meta, std::nullopt, cursor});
  return m;
}

// The mutex itself cannot be moved: the new manager gets a fresh one, and only the source needs
// locking, as no other thread can know the new object yet.
SegmentManager::SegmentManager(SegmentManager&& other) noexcept {
  std::unique_lock lock(other.mutex_);
  uncommitted_ = std::move(other.uncommitted_);
  committed_ = std::move(other.committed_);
}

std::vector<SegmentEntry> SegmentManager::segment_entries() const {
  std::shared_lock lock(mutex_);
  std::vector<SegmentEntry> out = uncommitted_.segment_entries();
  std::vector<SegmentEntry> committed = committed_.segment_entries();
  out.insert(out.end(), std::make_move_iterator(committed.begin()), std::make_move_iterator(committed.end()));
  return out;
}

void SegmentManager::add_segment(SegmentEntry entry) {
  std::unique_lock lock(mutex_);
  uncommitted_.add_segment_entry(std::move(entry));
}

// The entries must be the full set to keep, since a segment missing from them is dropped from both
// registers. A merge still running across the commit can finish if its inputs are among the
// entries; end_merge then finds them as committed.
void SegmentManager::commit(std::vector<SegmentEntry> entries) {
  std::unique_lock lock(mutex_);
  committed_.clear();
  uncommitted_.clear();
  for (SegmentEntry& entry : entries) committed_.add_segment_entry(std::move(entry));
}

void SegmentManager::remove_all_segments() {
  std::unique_lock lock(mutex_);
  committed_.clear();
  uncommitted_.clear();
}

// The entries are copies and both registers stay unchanged, so the inputs remain listed until
// end_merge. Ids split between the two registers are an error, while an empty list gives an empty
// result.
common::Result<std::vector<SegmentEntry>, EngineError> SegmentManager::start_merge(
    const std::vector<SegmentId>& ids) const {
  std::shared_lock lock(mutex_);
  const SegmentRegister* from = nullptr;
  if (!uncommitted_.empty() && uncommitted_.contains_all(ids)) {
    from = &uncommitted_;
  } else if (!committed_.empty() && committed_.contains_all(ids)) {
    from = &committed_;
  } else if (!ids.empty()) {
    return err(EngineError::invalid_argument(
        "Merge operation sent for segments that are not all uncommitted or committed."));
  }
  std::vector<SegmentEntry> out;
  out.reserve(ids.size());
  // The dereference relies on contains_all having succeeded under the same lock.
  if (from != nullptr)
    for (const SegmentId& id : ids) out.push_back(*from->get(id));
  return out;
}

// The registers are searched anew because they may have changed since start_merge. If a and b were
// uncommitted then and have been committed since, the result goes to the committed register and
// Committed is returned. Without a merged entry the inputs are just removed.
common::Result<RegisterKind, EngineError> SegmentManager::end_merge(const std::vector<SegmentId>& ids,
                                                                    std::optional<SegmentEntry> merged) {
  std::unique_lock lock(mutex_);
  SegmentRegister* target = nullptr;
  RegisterKind kind = RegisterKind::Uncommitted;
  if (uncommitted_.contains_all(ids)) {
    target = &uncommitted_;
  } else if (committed_.contains_all(ids)) {
    target = &committed_;
    kind = RegisterKind::Committed;
  } else {
    const std::vector<SegmentId> committed = committed_.segment_ids();
    const std::vector<SegmentId> uncommitted = uncommitted_.segment_ids();
    // The id lists were copied under the lock, so formatting and logging need not hold up other
    // threads.
    lock.unlock();
    KEL_LOG_WARN(kTarget, "segment_ids: {}, committed_ids: {}, uncommitted_ids {}", debug_ids(ids),
                 debug_ids(committed), debug_ids(uncommitted));
    KEL_LOG_WARN(kTarget, "couldn't find segment in SegmentManager");
    merged.reset();
    return err(EngineError::invalid_argument(
        "The segments that were merged could not be found in the SegmentManager. This is not necessarily a "
        "bug, and can happen after a rollback for instance."));
  }
  // Removal and insertion share one exclusive lock, so no reader sees the inputs gone without the
  // result, or both together.
  for (const SegmentId& id : ids) target->remove_segment(id);
  if (merged) target->add_segment_entry(std::move(*merged));
  return kind;
}

// The committed list comes first. The two are kept apart because start_merge and end_merge refuse
// a mix.
std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> SegmentManager::mergeable_segments(
    const std::unordered_set<SegmentId>& in_merge) const {
  std::shared_lock lock(mutex_);
  return {committed_.get_mergeable_segments(in_merge), uncommitted_.get_mergeable_segments(in_merge)};
}

// Not a plain getter: it erases committed segments without live documents, hence the exclusive
// lock first. Uncommitted ones are left alone. The metas are read under a second lock and show the
// register as it is by then.
std::vector<SegmentMeta> SegmentManager::committed_segment_metas() {
  {
    std::unique_lock lock(mutex_);
    committed_.remove_empty_segments();
  }
  std::shared_lock lock(mutex_);
  return committed_.segment_metas();
}

}  // namespace morvane::indexer
