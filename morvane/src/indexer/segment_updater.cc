#include "morvane/src/indexer/segment_updater.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "morvane-common/fmt.h"
#include "morvane-common/log.h"
#include "morvane/src/indexer/delete_application.h"
#include "morvane/src/indexer/thread_pool.h"

namespace morvane::indexer {

using common::err;
using common::Result;
using common::Status;
using common::Unit;

namespace {
constexpr char kTarget[] = "morvane::indexer::segment_updater";
constexpr std::size_t kNumMergeThreads = 4;
}  // namespace

struct SegmentUpdater::Inner {
  Inner(index::Index i, Stamper s, SegmentManager m) : index(std::move(i)), manager(std::move(m)), stamper(std::move(s)) {}

  index::Index index;
  SegmentManager manager;
  Stamper stamper;
  std::atomic<bool> killed{false};
  // Guards active_meta.
  mutable std::shared_mutex meta_mutex;
  std::shared_ptr<const index::IndexMeta> active_meta;
  // Guards merge_policy.
  mutable std::shared_mutex policy_mutex;
  std::shared_ptr<const MergePolicy> merge_policy;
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

void SegmentUpdater::kill() const { inner_->killed.store(true, std::memory_order_release); }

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

void SegmentUpdater::remove_all_segments() const { inner_->manager.remove_all_segments(); }

Status<EngineError> SegmentUpdater::save_metas(Opstamp opstamp, std::optional<std::string> payload) const {
  if (!is_alive()) return Unit{};
  std::vector<index::SegmentMeta> metas = inner_->manager.committed_segment_metas();
  std::stable_sort(metas.begin(), metas.end(),
                   [](const index::SegmentMeta& a, const index::SegmentMeta& b) { return a.max_doc() > b.max_doc(); });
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
  const std::unordered_set<index::SegmentId> in_merge;
  auto [committed, uncommitted] = inner_->manager.mergeable_segments(in_merge);
  const std::shared_ptr<const MergePolicy> policy = get_merge_policy();
  (void)inner_->stamper.stamp();
  // Merging is not part of the engine yet: the candidates are computed and left alone.
  (void)policy->compute_merge_candidates(uncommitted);
  (void)policy->compute_merge_candidates(committed);
}

}  // namespace morvane::indexer
