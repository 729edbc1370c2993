#include "morvane/src/indexer/segment_updater.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "morvane-common/fmt.h"
#include "morvane-common/log.h"
#include "morvane/src/indexer/delete_application.h"
#include "morvane/src/indexer/index_merger.h"
#include "morvane/src/indexer/segment_serializer.h"
#include "morvane/src/indexer/thread_pool.h"

namespace morvane::indexer {

using common::err;
using common::Result;
using common::Status;
using common::Unit;

namespace {

// Tracked(InnerSegmentMeta { ... }): the debug form of a segment meta handle.
std::string tracked_debug_string(const index::SegmentMeta& m) {
  const index::InnerSegmentMeta inner{m.id(), m.max_doc(), m.deletes(),
                                      std::make_shared<std::atomic<bool>>(m.include_temp_doc_store())};
  return "Tracked(" + index::debug_string(inner) + ")";
}

constexpr char kTarget[] = "morvane::indexer::segment_updater";
constexpr std::size_t kNumMergeThreads = 4;
}  // namespace

struct SegmentUpdater::Inner {
  Inner(index::Index i, Stamper s, SegmentManager m) : index(std::move(i)), manager(std::move(m)), stamper(std::move(s)) {}

  index::Index index;
  SegmentManager manager;
  Stamper stamper;
  // Set under pools_mutex: a job is queued on a pool only under it and only while not killed, so
  // once kill() returned nothing new reaches either pool.
  std::atomic<bool> killed{false};
  std::mutex pools_mutex;
  // Guards active_meta.
  mutable std::shared_mutex meta_mutex;
  std::shared_ptr<const index::IndexMeta> active_meta;
  // Guards merge_policy.
  mutable std::shared_mutex policy_mutex;
  std::shared_ptr<const MergePolicy> merge_policy;
  MergeOperationInventory merge_operations;
  // Guards merge_installed_hook.
  std::mutex hook_mutex;
  std::function<void()> merge_installed_hook;
  // Declared last, so they end first: their threads may still be finishing a job.
  std::unique_ptr<ThreadPool> merge_pool;
  std::unique_ptr<ThreadPool> task_pool;
};

Result<SegmentUpdater, EngineError> SegmentUpdater::create(index::Index index, Stamper stamper,
                                                           const DeleteCursor& delete_cursor) {
  index::IndexMeta loaded = KEL_TRY(index.load_metas());
  SegmentManager manager = SegmentManager::from_segments(loaded.segments, delete_cursor);
  auto inner = std::make_shared<Inner>(std::move(index), std::move(stamper), std::move(manager));
  auto task_pool = ThreadPool::create(1, [](std::size_t) { return std::string("segment_updater"); });
  if (!task_pool.ok()) return err(EngineError::system_error("Failed to spawn segment updater thread"));
  inner->task_pool = std::move(task_pool).value();
  auto merge_pool =
      ThreadPool::create(kNumMergeThreads, [](std::size_t i) { return common::format("merge_thread_{}", i); });
  if (!merge_pool.ok()) return err(EngineError::system_error("Failed to spawn segment merging thread"));
  inner->merge_pool = std::move(merge_pool).value();
  index::IndexMeta active = KEL_TRY(inner->index.load_metas());
  inner->active_meta = std::make_shared<const index::IndexMeta>(std::move(active));
  inner->merge_policy = std::make_shared<const LogMergePolicy>();
  return SegmentUpdater(std::move(inner));
}

void SegmentUpdater::kill() const {
  std::lock_guard lock(inner_->pools_mutex);
  inner_->killed.store(true, std::memory_order_release);
}

void SegmentUpdater::shut_down() const {
  std::unique_ptr<ThreadPool> tasks;
  std::unique_ptr<ThreadPool> merges;
  {
    std::lock_guard lock(inner_->pools_mutex);
    inner_->killed.store(true, std::memory_order_release);
    tasks = std::move(inner_->task_pool);
    merges = std::move(inner_->merge_pool);
  }
  // The queued tasks run first (a merge may be waiting for the installation task it queued before
  // the kill; killed, that task refuses it); then the merges end, each at its next check of the
  // killed flag, and their threads are joined.
  tasks.reset();
  merges.reset();
  // What the cancelled merges wrote is nobody's now.
  garbage_collect_files();
}

bool SegmentUpdater::is_alive() const { return !inner_->killed.load(std::memory_order_acquire); }

std::shared_ptr<const index::IndexMeta> SegmentUpdater::load_meta() const {
  std::shared_lock lock(inner_->meta_mutex);
  return inner_->active_meta;
}

void SegmentUpdater::store_meta(index::IndexMeta meta) const {
  auto shared = std::make_shared<const index::IndexMeta>(std::move(meta));
  std::unique_lock lock(inner_->meta_mutex);
  inner_->active_meta = std::move(shared);
}

std::shared_ptr<const MergePolicy> SegmentUpdater::get_merge_policy() const {
  std::shared_lock lock(inner_->policy_mutex);
  return inner_->merge_policy;
}

const SegmentManager& SegmentUpdater::segment_manager() const { return inner_->manager; }

const index::Index& SegmentUpdater::index() const { return inner_->index; }

template <class T, class Task>
FutureResult<T> SegmentUpdater::schedule_task(Task task) const {
  std::lock_guard lock(inner_->pools_mutex);
  if (!is_alive()) return FutureResult<T>::failed(EngineError::system_error("Segment updater killed"));
  auto [future, sender] = FutureResult<T>::create(kUpdaterFutureFailure);
  inner_->task_pool->execute(
      [task = std::move(task), sender = std::make_shared<typename FutureResult<T>::Sender>(std::move(sender))]() mutable {
        // A receiver that is gone makes the send fail; the result is then simply released.
        (void)sender->send(task());
      });
  return std::move(future);
}

FutureResult<Unit> SegmentUpdater::schedule_add_segment(SegmentEntry entry) const {
  return schedule_task<Unit>([self = *this, entry = std::move(entry)]() mutable -> Result<Unit, EngineError> {
    self.inner_->manager.add_segment(std::move(entry));
    self.consider_merges();
    return Unit{};
  });
}

FutureResult<Opstamp> SegmentUpdater::schedule_commit(Opstamp opstamp, std::optional<std::string> payload) const {
  return schedule_task<Opstamp>([self = *this, opstamp, payload = std::move(payload)]() mutable {
    return self.commit_task(opstamp, std::move(payload));
  });
}

Result<Opstamp, EngineError> SegmentUpdater::commit_task(Opstamp opstamp, std::optional<std::string> payload) const {
  // Deletes are advanced on copies: the registers change only once every segment succeeded.
  std::vector<SegmentEntry> entries = inner_->manager.segment_entries();
  for (SegmentEntry& entry : entries) KEL_TRY_STATUS(advance_segment_deletes(inner_->index, entry, opstamp));
  inner_->manager.commit(std::move(entries));
  KEL_TRY_STATUS(save_metas(opstamp, std::move(payload)));
  garbage_collect_files();
  consider_merges();
  return opstamp;
}

void SegmentUpdater::remove_all_segments() const {
  auto cleared = std::move(schedule_task<Unit>([self = *this]() -> Result<Unit, EngineError> {
                   self.inner_->manager.remove_all_segments();
                   return Unit{};
                 })).wait();
  // A killed updater runs no task and saves nothing any more: its registers are emptied here.
  if (!cleared.ok()) inner_->manager.remove_all_segments();
}

void SegmentUpdater::set_merge_installed_hook_for_testing(std::function<void()> hook) const {
  std::lock_guard lock(inner_->hook_mutex);
  inner_->merge_installed_hook = std::move(hook);
}

Status<EngineError> SegmentUpdater::save_metas(Opstamp opstamp, std::optional<std::string> payload) const {
  if (!is_alive()) return Unit{};
  std::vector<index::SegmentMeta> metas = inner_->manager.committed_segment_metas();
  // The register's hash order changes from one commit to the next (a rehash, the register filled
  // again), and the searcher numbers segments in this order: documents that tie in a sorted search
  // come in address order, so segments of equal size that swapped places would reorder them between
  // two pages. Their ids keep the place of every segment a commit does not touch.
  std::sort(metas.begin(), metas.end(), [](const index::SegmentMeta& a, const index::SegmentMeta& b) {
    if (a.max_doc() != b.max_doc()) return a.max_doc() > b.max_doc();
    return a.id() < b.id();
  });
  index::IndexMeta meta;
  meta.index_settings = inner_->index.settings();
  meta.segments = std::move(metas);
  meta.schema = inner_->index.schema();
  meta.opstamp = opstamp;
  meta.payload = std::move(payload);
  KEL_TRY_STATUS(index::save_metas(meta, inner_->index.directory()));
  store_meta(std::move(meta));
  return Unit{};
}

void SegmentUpdater::garbage_collect_files() const {
  KEL_LOG_INFO(kTarget, "Running garbage collection");
  const index::Index& index = inner_->index;
  (void)index.directory().garbage_collect([&index] { return index.living_files(); });
}

void SegmentUpdater::consider_merges() const {
  const std::unordered_set<index::SegmentId> in_merge = inner_->merge_operations.segment_in_merge();
  auto [committed, uncommitted] = inner_->manager.mergeable_segments(in_merge);
  const std::shared_ptr<const MergePolicy> policy = get_merge_policy();
  const Opstamp current = inner_->stamper.stamp();
  std::vector<MergeOperation> operations;
  for (MergeCandidate& c : policy->compute_merge_candidates(uncommitted))
    operations.push_back(inner_->merge_operations.create(current, std::move(c.ids)));
  const Opstamp committed_opstamp = load_meta()->opstamp;
  for (MergeCandidate& c : policy->compute_merge_candidates(committed))
    operations.push_back(inner_->merge_operations.create(committed_opstamp, std::move(c.ids)));
  // Nobody waits for a merge: each result is released at once.
  for (MergeOperation& op : operations) (void)start_merge(std::move(op));
}

FutureResult<std::optional<index::SegmentMeta>> SegmentUpdater::start_merge(MergeOperation operation) const {
  using Future = FutureResult<std::optional<index::SegmentMeta>>;
  if (operation->segment_ids.empty()) common::fatal("Segment_ids cannot be empty.");
  auto entries = inner_->manager.start_merge(operation->segment_ids);
  if (!entries.ok()) {
    KEL_LOG_WARN(kTarget, "Starting the merge failed for the following reason. This is not fatal. {}",
                 entries.error().display());
    return Future::failed(std::move(entries).error());
  }
  std::lock_guard lock(inner_->pools_mutex);
  if (!is_alive()) return Future::failed(EngineError::system_error("Segment updater killed"));
  KEL_LOG_INFO(kTarget, "Starting merge  - {}", debug_ids(operation->segment_ids));
  auto [future, sender] = Future::create(kMergeFutureFailure);
  inner_->merge_pool->execute([self = *this, operation = std::move(operation), entries = std::move(entries).value(),
                               sender = std::make_shared<Future::Sender>(std::move(sender))]() mutable {
    auto merged = self.merge(entries, operation->target_opstamp);
    entries.clear();
    if (!merged.ok()) {
      KEL_LOG_WARN(kTarget, "Merge of {} was cancelled: {}", debug_ids(operation->segment_ids), merged.error().debug());
      (void)sender->send(common::err(std::move(merged).error()));
      return;
    }
    (void)sender->send(self.end_merge(std::move(operation), std::move(merged).value()));
  });
  return std::move(future);
}

Result<std::optional<SegmentEntry>, EngineError> SegmentUpdater::merge(const std::vector<SegmentEntry>& entries,
                                                                       Opstamp target_opstamp) const {
  std::uint64_t live = 0;
  for (const SegmentEntry& e : entries) live += e.meta.max_doc() - e.meta.num_deleted_docs();
  if (live == 0) return std::optional<SegmentEntry>();
  const index::Index& index = inner_->index;
  const index::Segment segment = index.new_segment();
  std::vector<SegmentEntry> advanced = entries;
  for (SegmentEntry& e : advanced) KEL_TRY_STATUS(advance_segment_deletes(index, e, target_opstamp));
  // The merged segment goes on from one input's cursor, which is right only if every input's
  // cursor stands at the same place: the first delete after the target (the queue is in stamp
  // order). One that lags would re-apply its deletes to documents added after them, one ahead
  // would skip deletes the others still lack.
  for (SegmentEntry& e : advanced) {
    const DeleteOperation* next = e.delete_cursor.get();
    if (next != nullptr && next->opstamp <= target_opstamp) {
      return common::err(EngineError::internal_error(
          common::format("The delete cursors of the merged segments differ: segment {} still lacks the delete "
                         "stamped {} at the merge's target {}",
                         e.meta.id().uuid_string(), next->opstamp, target_opstamp)));
    }
  }
  const DeleteCursor cursor = advanced.front().delete_cursor;
  std::vector<index::Segment> inputs;
  for (const SegmentEntry& e : advanced) inputs.push_back(index::Segment{segment.index, e.meta});
  IndexMerger merger = KEL_TRY(IndexMerger::open(index.schema(), index.settings(), inputs));
  merger.cancel_when(&inner_->killed);
  SegmentSerializer serializer = KEL_TRY(SegmentSerializer::for_segment(segment, true));
  const std::uint32_t max_doc = KEL_TRY(std::move(merger).write(std::move(serializer)));
  index::SegmentMeta meta = segment.meta.with_max_doc(max_doc);
  meta.clear_temp_doc_store();
  return std::optional<SegmentEntry>(SegmentEntry{std::move(meta), std::nullopt, cursor});
}

Result<std::optional<index::SegmentMeta>, EngineError> SegmentUpdater::end_merge(MergeOperation operation,
                                                                                 std::optional<SegmentEntry> merged) const {
  std::optional<index::SegmentMeta> meta;
  if (merged) meta = merged->meta;
  auto future = schedule_task<Unit>([self = *this, operation = std::move(operation), merged = std::move(merged)]() mutable {
    return self.end_merge_task(operation, std::move(merged));
  });
  KEL_TRY_STATUS(std::move(future).wait());
  return meta;
}

Status<EngineError> SegmentUpdater::end_merge_task(const MergeOperation& operation,
                                                   std::optional<SegmentEntry> merged) const {
  KEL_LOG_INFO(kTarget, "End merge {}", merged ? "Some(" + tracked_debug_string(merged->meta) + ")" : std::string("None"));
  // A killed updater publishes nothing more: its writer is ending and may have released the lock.
  if (!is_alive()) return common::err(EngineError::system_error("Segment updater killed"));
  const Opstamp committed_opstamp = load_meta()->opstamp;
  if (merged) {
    // Deletes a commit applied to the inputs while the merge ran are applied to its result.
    const DeleteOperation* pending = merged->delete_cursor.get();
    if (pending != nullptr && pending->opstamp < committed_opstamp) {
      auto advanced = advance_segment_deletes(inner_->index, *merged, committed_opstamp);
      if (!advanced.ok()) {
        KEL_LOG_ERROR(kTarget, "Merge of {} was cancelled (advancing deletes failed): {}",
                      debug_ids(operation->segment_ids), advanced.error().debug());
        return common::err(std::move(advanced).error());
      }
    }
  }
  std::shared_ptr<const index::IndexMeta> previous = load_meta();
  const RegisterKind kind = KEL_TRY(inner_->manager.end_merge(operation->segment_ids, std::move(merged)));
  std::function<void()> hook;
  {
    std::lock_guard lock(inner_->hook_mutex);
    hook = inner_->merge_installed_hook;
  }
  if (hook) hook();
  if (kind == RegisterKind::Committed) KEL_TRY_STATUS(save_metas(previous->opstamp, previous->payload));
  consider_merges();
  previous.reset();
  garbage_collect_files();
  return Unit{};
}

void SegmentUpdater::wait_merging_threads() const { inner_->merge_operations.wait_until_empty(); }

const MergeOperationInventory& SegmentUpdater::merge_operations() const { return inner_->merge_operations; }

}  // namespace morvane::indexer
