// SegmentUpdater: owns an index writer's segment lists and its published metadata. Every change of
// them (registering a finished segment, committing, installing a merged segment) runs as a task on
// one thread, "segment_updater", one task at a time, so they never interleave; merges run beside
// it on four threads "merge_thread_0" to "merge_thread_3".
//
// A shared handle: the writer holds one, every queued task and merge job its own. Killing it (the
// writer's end) refuses every new task and merge; queued tasks still run, running merges stop at
// their next check and install nothing; shut_down() waits for all of it. When the last handle
// goes, both pools end.
//
// Locks: the active meta's lock, the merge policy's lock, the segment manager's lock and the merge
// inventory's lock are each taken alone, never one inside another; the pools' lock is held only
// to check the killed flag and queue a job, never while waiting.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "morvane-common/result.h"
#include "morvane/src/error/engine_error.h"
#include "morvane/src/index/index.h"
#include "morvane/src/index/index_meta.h"
#include "morvane/src/indexer/delete_queue.h"
#include "morvane/src/indexer/future_result.h"
#include "morvane/src/indexer/merge_operation.h"
#include "morvane/src/indexer/merge_policy.h"
#include "morvane/src/indexer/segment_entry.h"
#include "morvane/src/indexer/segment_manager.h"
#include "morvane/src/indexer/stamper.h"

namespace morvane::indexer {

class SegmentUpdater {
 public:
  // Loads "meta.json": its segments become the committed register (each with a copy of
  // `delete_cursor`), the file's metadata the active meta.
  static common::Result<SegmentUpdater, EngineError> create(index::Index index, Stamper stamper,
                                                            const DeleteCursor& delete_cursor);

  void kill() const;
  // The writer's end: kills, runs the queued tasks (which refuse what they would publish), stops
  // the running merges at their next check and waits for them, joins both pools' threads and
  // removes the files the cancelled merges wrote. Afterwards no thread of the updater touches the
  // directory, so the writer lock can go. Only from a thread of neither pool.
  void shut_down() const;
  bool is_alive() const;

  std::shared_ptr<const index::IndexMeta> load_meta() const;
  void store_meta(index::IndexMeta meta) const;
  std::shared_ptr<const MergePolicy> get_merge_policy() const;

  // Tasks: the finished segment joins the uncommitted register, then merges are considered.
  FutureResult<common::Unit> schedule_add_segment(SegmentEntry entry) const;
  // Tasks: deletes advanced to `opstamp` on every segment, all segments committed, "meta.json"
  // saved, garbage collected, merges considered. Gives `opstamp`.
  FutureResult<Opstamp> schedule_commit(Opstamp opstamp, std::optional<std::string> payload) const;
  // Empties both registers, as a task between tasks: a merge's installation and the save of
  // "meta.json" that follows it are one task, so the clear never lands between them (that save
  // would publish the cleared list without a commit). Waits for the task; not from the task thread.
  void remove_all_segments() const;

  // Saves the committed segments with `opstamp`; nothing (and success) on a killed updater.
  common::Status<EngineError> save_metas(Opstamp opstamp, std::optional<std::string> payload) const;
  // Deletes the index files no live segment meta names; the outcome is only logged.
  void garbage_collect_files() const;
  // Takes a stamp, asks the merge policy for candidates among the uncommitted and among the
  // committed segments that no merge holds, and starts one merge per candidate.
  void consider_merges() const;
  // Hands the operation's segments to a merge thread; the result is their merged segment's meta
  // (none when no document was left).
  FutureResult<std::optional<index::SegmentMeta>> start_merge(MergeOperation operation) const;
  // On the merge thread: installs the merged segment (none: the inputs had no live document) in
  // place of the operation's inputs, through a task.
  common::Result<std::optional<index::SegmentMeta>, EngineError> end_merge(MergeOperation operation,
                                                                           std::optional<SegmentEntry> merged) const;
  // Blocks until no merge is planned or running (tests, benchmarks, an orderly exit).
  void wait_merging_threads() const;
  const MergeOperationInventory& merge_operations() const;

  const SegmentManager& segment_manager() const;
  const index::Index& index() const;

  // Tests only: called on the task thread once a merged segment has replaced its inputs in the
  // registers, before "meta.json" is saved for it.
  void set_merge_installed_hook_for_testing(std::function<void()> hook) const;

  struct Inner;

 private:
  explicit SegmentUpdater(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  template <class T, class Task>
  FutureResult<T> schedule_task(Task task) const;
  common::Result<Opstamp, EngineError> commit_task(Opstamp opstamp, std::optional<std::string> payload) const;
  common::Result<std::optional<SegmentEntry>, EngineError> merge(const std::vector<SegmentEntry>& entries,
                                                                 Opstamp target_opstamp) const;
  common::Status<EngineError> end_merge_task(const MergeOperation& operation, std::optional<SegmentEntry> merged) const;

  std::shared_ptr<Inner> inner_;
};

}  // namespace morvane::indexer
