#include "morvane/src/indexer/index_writer.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "morvane-common/fmt.h"
#include "morvane-common/log.h"
#include "morvane-common/thread.h"
#include "morvane/src/indexer/delete_application.h"
#include "morvane/src/indexer/delete_queue.h"
#include "morvane/src/indexer/index_writer_status.h"
#include "morvane/src/indexer/segment_writer.h"
#include "morvane/src/query/scoring_mode.h"
#include "morvane/src/query/term_query.h"

namespace morvane::indexer {

using common::err;
using common::format;
using common::Result;
using common::Status;
using common::Unit;

namespace {

constexpr char kTarget[] = "morvane::indexer::index_writer";
constexpr char kPreparedCommitTarget[] = "morvane::indexer::prepared_commit";
constexpr char kLockText[] =
    "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
    "`IndexWriter` working on this `Directory`, in this process or in a different process.";
constexpr char kWriterKilled[] =
    "The index writer was killed. It can happen if an indexing worker encountered an Io error for instance.";
// How a thread that ended by a fatal error (an exception) reports itself: its payload carries no
// message the caller could rely on.
constexpr char kThreadEndedAbnormally[] = "Any { .. }";

EngineError worker_thread_error(std::string_view context) {
  return EngineError::error_in_thread(
      format("{}. A worker thread encountered an error (io::Error most likely) or panicked.", context));
}

// What one indexing thread owns.
struct WorkerState {
  AddBatchReceiver receiver;
  IndexWriterBomb bomb;
  SegmentUpdater updater;
  DeleteCursor cursor;
  std::uint64_t budget;
  index::Index index;
};

// Builds one segment from `first` and the batches after it, flushes and registers it.
Status<EngineError> index_documents(std::uint64_t budget, index::Segment segment, AddBatch first,
                                    AddBatchReceiver& receiver, const SegmentUpdater& updater,
                                    DeleteCursor cursor) {
  SegmentWriter writer = KEL_TRY(SegmentWriter::for_segment(budget, segment));
  std::optional<AddBatch> batch = std::move(first);
  while (batch) {
    for (AddOperation& op : *batch) KEL_TRY_STATUS(writer.add_document(std::move(op)));
    batch.reset();
    if (writer.mem_usage() >= budget - kMarginInBytes) {
      KEL_LOG_INFO(kTarget, "Buffer limit reached, flushing segment with maxdoc={}.", writer.max_doc());
      break;
    }
    while (true) {
      auto next = receiver.recv();
      if (!next.ok()) break;  // the channel ended
      if (next->empty()) continue;
      batch = std::move(next).value();
      break;
    }
  }
  if (!updater.is_alive()) return Unit{};
  const std::uint32_t max_doc = writer.max_doc();
  const std::vector<Opstamp> doc_opstamps = KEL_TRY(std::move(writer).finalize());
  index::Segment finished{segment.index, segment.meta.with_max_doc(max_doc)};
  std::optional<common::BitSet> alive = KEL_TRY(apply_pending_deletes(finished, cursor, doc_opstamps));
  index::SegmentMeta meta = finished.meta;
  meta.clear_temp_doc_store();
  return std::move(updater.schedule_add_segment(SegmentEntry{std::move(meta), std::move(alive), std::move(cursor)}))
      .wait();
}

Status<EngineError> worker_loop(WorkerState& state) {
  while (true) {
    std::optional<AddBatch> first;
    while (!first) {
      auto batch = state.receiver.recv();
      if (!batch.ok()) {
        state.bomb.defuse();
        return Unit{};
      }
      if (!batch->empty()) first = std::move(batch).value();
    }
    state.cursor.skip_to(first->front().opstamp);
    KEL_TRY_STATUS(index_documents(state.budget, state.index.new_segment(), std::move(*first), state.receiver,
                                   state.updater, state.cursor));
  }
}

struct Worker {
  common::JoinHandle handle;
  std::shared_ptr<std::optional<EngineError>> result;
};

// The thread's result once it has ended.
Status<EngineError> join_worker(Worker& worker) {
  if (std::optional<std::string> failure = worker.handle.join()) {
    return err(EngineError::error_in_thread(kThreadEndedAbnormally));
  }
  if (*worker.result) return err(std::move(**worker.result));
  return Unit{};
}

}  // namespace

std::uint32_t indexing_thread_count(std::uint64_t memory_budget, std::uint32_t num_cpus) {
  std::uint32_t n = std::min(kMaxNumThreads, std::max<std::uint32_t>(num_cpus, 1));
  if (memory_budget / n < kMemoryBudgetNumBytesMin)
    n = static_cast<std::uint32_t>(std::max<std::uint64_t>(memory_budget / kMemoryBudgetNumBytesMin, 1));
  return n;
}

struct IndexWriter::State {
  State(index::Index i, Stamper s) : index(std::move(i)), stamper(std::move(s)) {}

  // add_document and delete_term hold it shared; commits, clearing and the writer's end hold it
  // exclusively. It guards sender, status, workers, worker_id and dead.
  std::shared_mutex mutex;
  AddBatchSender sender;
  std::optional<IndexWriterStatus> status;
  std::vector<Worker> workers;
  std::uint64_t worker_id = 0;
  // Set once a commit found a failed thread: the writer then refuses to go on.
  bool dead = false;
  // A failed thread that a clear found: the next commit reports it.
  std::optional<EngineError> unreported_failure;

  index::Index index;
  Stamper stamper;
  DeleteQueue delete_queue;
  std::optional<SegmentUpdater> updater;
  directory::DirectoryLock lock;
  std::uint64_t budget_per_thread = 0;
  std::size_t num_threads = 0;
  // The stamp of the last commit this writer saved or started from; stamps after a clear stay
  // above it. Changed under the exclusive lock (by a commit).
  Opstamp committed_opstamp = 0;

  Status<EngineError> spawn_worker();
  // Ends the channel, joins every indexing thread (each flushes and registers the segment it was
  // building) and starts as many on a fresh channel. On a failed thread the writer becomes dead.
  Status<EngineError> restart_workers();
  void shut_down();
};

Status<EngineError> IndexWriter::State::spawn_worker() {
  std::optional<AddBatchReceiver> receiver = status->take_receiver_handle();
  if (!receiver) return err(EngineError::error_in_thread(kWriterKilled));
  auto result = std::make_shared<std::optional<EngineError>>();
  WorkerState worker{std::move(*receiver), status->create_bomb(), *updater, delete_queue.cursor(), budget_per_thread,
                     index};
  auto handle = common::try_spawn(
      format("thrd-morvane-index{}", worker_id),
      [worker = std::make_shared<WorkerState>(std::move(worker)), result]() mutable {
        // The state lives on this thread's stack, so a fatal error unwinding it releases the bomb.
        std::optional<WorkerState> state(std::move(*worker));
        worker.reset();
        Status<EngineError> r = worker_loop(*state);
        if (!r.ok()) *result = std::move(r).error();
      });
  if (!handle.ok()) {
    return err(EngineError(common::io_error_from_errno(handle.error().os_error)));
  }
  ++worker_id;
  workers.push_back(Worker{std::move(handle).value(), std::move(result)});
  return Unit{};
}

void IndexWriter::State::shut_down() {
  std::unique_lock guard(mutex);
  if (updater) updater->kill();
  {
    auto [tx, rx] = common::bounded_channel<AddBatch>(1);
    sender = std::move(tx);
  }
  for (Worker& w : workers) (void)join_worker(w);
  workers.clear();
  // No merge outlives the lock: one still writing files after it would meet the next writer's
  // garbage collection and managed list.
  if (updater) updater->shut_down();
  lock.reset();
}

Result<IndexWriter, EngineError> IndexWriter::create(const index::Index& index, std::uint64_t memory_budget) {
  const auto cpus = static_cast<std::uint32_t>(std::max(1u, std::thread::hardware_concurrency()));
  return create_with_num_threads(index, indexing_thread_count(memory_budget, cpus), memory_budget);
}

Result<IndexWriter, EngineError> IndexWriter::create_with_num_threads(const index::Index& index,
                                                                      std::uint32_t num_threads,
                                                                      std::uint64_t memory_budget) {
  num_threads = std::max<std::uint32_t>(num_threads, 1);
  auto lock = index.directory().acquire_lock(directory::kIndexWriterLock);
  if (!lock.ok()) return err(EngineError::lock_failure(std::move(lock).error(), std::string(kLockText)));
  const std::uint64_t per_thread = memory_budget / num_threads;
  if (per_thread < kMemoryBudgetNumBytesMin) {
    return err(EngineError::invalid_argument(
        format("The memory arena in bytes per thread needs to be at least {}.", kMemoryBudgetNumBytesMin)));
  }
  if (per_thread >= kMemoryBudgetNumBytesMax) {
    return err(EngineError::invalid_argument(
        format("The memory arena in bytes per thread cannot exceed {}", kMemoryBudgetNumBytesMax)));
  }
  auto [tx, rx] = common::bounded_channel<AddBatch>(kPipelineMaxSizeInDocs);
  const index::IndexMeta meta = KEL_TRY(index.load_metas());
  // A writer from the last stamp a commit may take could commit nothing: its first commit would
  // save a stamp that every later open refuses as damage.
  if (meta.opstamp >= index::kMaxOpstamp) {
    return err(EngineError(DataCorruption::with_path(
        index::kMetaFileName, format("Meta file holds the operation stamp {}, the last one a writer hands out: no "
                                     "writer can go on from it",
                                     meta.opstamp))));
  }
  // The first stamp comes after the commit this writer starts from. A committed segment's delete
  // stamp (at most the commit's) says which deletes it already holds, and a merge of committed
  // segments advances them to the commit's stamp: a delete of this writer stamped with that same
  // value would count as applied to some inputs and be skipped for them.
  auto state = std::make_unique<State>(index, Stamper(meta.opstamp + 1));
  state->committed_opstamp = meta.opstamp;
  state->lock = std::move(lock).value();
  state->budget_per_thread = per_thread;
  state->num_threads = num_threads;
  state->updater.emplace(KEL_TRY(SegmentUpdater::create(index, state->stamper, state->delete_queue.cursor())));
  // Files a writer of an earlier process left behind (a crash in the middle of a commit or a
  // merge) are removed before this writer creates any: a delete file it would write under the
  // same name would otherwise collide with such a leftover.
  state->updater->garbage_collect_files();
  state->status.emplace(std::move(rx));
  state->sender = std::move(tx);
  IndexWriter writer(std::move(state));
  for (std::uint32_t i = 0; i < num_threads; ++i) {
    std::unique_lock guard(writer.state_->mutex);
    KEL_TRY_STATUS(writer.state_->spawn_worker());
  }
  return writer;
}

IndexWriter::IndexWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
IndexWriter::IndexWriter(IndexWriter&& other) noexcept = default;

IndexWriter::~IndexWriter() {
  if (state_) state_->shut_down();
}

Result<Opstamp, EngineError> IndexWriter::add_document(schema::Document document) {
  const Opstamp opstamp = state_->stamper.stamp();
  std::shared_lock guard(state_->mutex);
  if (state_->status->is_alive()) {
    AddBatch batch;
    batch.push_back(AddOperation{opstamp, std::move(document)});
    if (state_->sender.send(std::move(batch)).ok()) return opstamp;
  }
  return err(worker_thread_error("An index writer was killed."));
}

Opstamp IndexWriter::delete_term(const schema::Term& term) {
  query::TermQuery query(term, schema::IndexRecordOption::Basic);
  auto weight = query.weight(query::ScoringMode::disabled(state_->index.schema()));
  std::shared_lock guard(state_->mutex);
  if (!weight.ok()) return state_->stamper.stamp();
  return state_->delete_queue.push_stamped(state_->stamper, std::shared_ptr<const query::Weight>(std::move(weight).value()));
}

struct PreparedCommit::Lock {
  std::unique_lock<std::shared_mutex> lock;
};

Status<EngineError> IndexWriter::State::restart_workers() {
  auto [tx, rx] = common::bounded_channel<AddBatch>(kPipelineMaxSizeInDocs);
  sender = std::move(tx);
  status.emplace(std::move(rx));
  std::vector<Worker> old = std::move(workers);
  workers.clear();
  // Every old thread is joined, whatever the others did: they end once they drained the old
  // channel and registered their segments.
  std::optional<EngineError> failure;
  for (Worker& w : old) {
    Status<EngineError> r = join_worker(w);
    if (!r.ok() && !failure) failure = std::move(r).error();
  }
  for (std::size_t i = 0; i < old.size() && !failure; ++i) {
    Status<EngineError> r = spawn_worker();
    if (!r.ok()) failure = std::move(r).error();
  }
  if (failure) {
    // Documents the failed thread held are lost: the writer must not commit anything after them.
    dead = true;
    status->kill();
    return err(std::move(*failure));
  }
  return Unit{};
}

Result<PreparedCommit, EngineError> IndexWriter::prepare_commit() {
  State& s = *state_;
  auto lock = std::make_unique<PreparedCommit::Lock>(PreparedCommit::Lock{std::unique_lock(s.mutex)});
  KEL_LOG_INFO(kTarget, "Preparing commit");
  if (s.dead) {
    if (std::optional<EngineError> failure = std::exchange(s.unreported_failure, std::nullopt))
      return err(std::move(*failure));
    return err(EngineError::error_in_thread(kWriterKilled));
  }
  KEL_TRY_STATUS(s.restart_workers());
  const Opstamp opstamp = s.stamper.stamp();
  // Refused before anything of the commit is written: meta.json with a stamp past the bound is
  // refused as damage by every later open, and the segments it names with it.
  if (opstamp > index::kMaxOpstamp) {
    return err(EngineError(DataCorruption::with_path(
        index::kMetaFileName,
        format("The commit would take the operation stamp {}, beyond the last one a writer hands out ({}): the "
               "stamp the writer started from cannot be right",
               opstamp, index::kMaxOpstamp))));
  }
  KEL_LOG_INFO(kTarget, "Prepared commit {}", opstamp);
  return PreparedCommit(state_.get(), std::move(lock), opstamp);
}

Result<Opstamp, EngineError> IndexWriter::commit() {
  PreparedCommit prepared = KEL_TRY(prepare_commit());
  return std::move(prepared).commit();
}

void IndexWriter::remove_all_documents() {
  std::unique_lock guard(state_->mutex);
  // Documents still in the channel or in an unflushed segment would otherwise be registered after
  // the clear and come back with the next commit. A failure makes the writer dead; the next commit
  // reports it.
  if (!state_->dead) {
    Status<EngineError> restarted = state_->restart_workers();
    if (!restarted.ok()) state_->unreported_failure = std::move(restarted).error();
  }
  state_->updater->remove_all_segments();
  state_->delete_queue.clear();
  // Stamps go on from where they are, never back: a segment's delete stamp and "meta.json" name
  // stamps handed out before the clear, and a stamp handed out twice would make a delete count as
  // applied where it is not (deletes queued before the clear are voided instead).
  state_->stamper.advance_to(state_->committed_opstamp + 1);
}

const SegmentUpdater& IndexWriter::segment_updater() const { return *state_->updater; }
const index::Index& IndexWriter::index() const { return state_->index; }
std::uint64_t IndexWriter::memory_budget_per_thread() const { return state_->budget_per_thread; }
std::size_t IndexWriter::num_threads() const { return state_->num_threads; }

PreparedCommit::PreparedCommit(IndexWriter::State* state, std::unique_ptr<Lock> lock, Opstamp opstamp)
    : state_(state), lock_(std::move(lock)), opstamp_(opstamp) {}
PreparedCommit::PreparedCommit(PreparedCommit&&) noexcept = default;
PreparedCommit::~PreparedCommit() = default;

Result<Opstamp, EngineError> PreparedCommit::commit() && {
  KEL_LOG_INFO(kPreparedCommitTarget, "committing {}", opstamp_);
  Result<Opstamp, EngineError> committed = std::move(state_->updater->schedule_commit(opstamp_, std::move(payload_))).wait();
  if (committed.ok()) state_->committed_opstamp = *committed;
  return committed;
}

}  // namespace morvane::indexer
