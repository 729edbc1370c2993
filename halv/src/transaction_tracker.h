// TransactionTracker: the shared bookkeeping of all transactions of one open database.
//
// It hands out write transaction ids and admits one write transaction at a time (later writers
// wait, without time-out), counts live reads per transaction id (a savepoint counts as one live
// read of the transaction it captured) so that a commit never frees a page a reader can still
// reach, and keeps the valid savepoints. It does no I/O.
//
// Lock order: the tracker's lock before the page manager's state lock (register_read_transaction
// asks the page manager for the last committed id while holding it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "halv/src/types.h"
#include "morvane-common/sync.h"
#include "morvane-common/thread_annotations.h"

namespace halv {

class TransactionTracker {
 public:
  // `last_transaction_id` is what the opener sets: the last committed id plus one, so the next
  // write transaction gets the last committed id plus two.
  explicit TransactionTracker(TransactionId last_transaction_id);
  TransactionTracker(const TransactionTracker&) = delete;
  TransactionTracker& operator=(const TransactionTracker&) = delete;

  // Waits while a write transaction is live, then issues the next id.
  TransactionId start_write_transaction() EXCLUDES(mu_);
  // The live write transaction must be `id` (fatal otherwise); wakes one waiting writer.
  void end_write_transaction(TransactionId id) EXCLUDES(mu_);

  // One hold on the last committed transaction id of `mem`. The only operation that reports a
  // poisoned lock as a value (StorageError::LockPoisoned).
  morvane::common::Result<TransactionId, StorageError> register_read_transaction(
      const tree_store::page_store::PageManager& mem) EXCLUDES(mu_);
  // Removes one hold; the id must hold at least one (fatal otherwise).
  void deallocate_read_transaction(TransactionId id) EXCLUDES(mu_);
  std::optional<TransactionId> oldest_live_read_transaction() EXCLUDES(mu_);

  void register_persistent_savepoint(SavepointId savepoint, TransactionId transaction) EXCLUDES(mu_);
  // No savepoint may be registered yet (fatal otherwise).
  void restore_savepoint_counter(SavepointId next) EXCLUDES(mu_);
  void deallocate_savepoint(SavepointId savepoint, TransactionId transaction) EXCLUDES(mu_);
  bool any_savepoint_exists() EXCLUDES(mu_);
  // The savepoint with the smallest id, as (savepoint id, transaction id).
  std::optional<std::pair<SavepointId, TransactionId>> oldest_savepoint() EXCLUDES(mu_);

  // For tests: the hold count of an id (0 when absent) and the restored savepoint counter.
  uint64_t read_holds(TransactionId id) EXCLUDES(mu_);
  SavepointId next_savepoint_id() EXCLUDES(mu_);

 private:
  // Every operation but register_read_transaction treats a poisoned lock as fatal.
  void check_poison(const morvane::common::PoisonLock& lock) const;
  void release_hold_locked(TransactionId id) REQUIRES(mu_);

  morvane::common::PoisonMutex mu_;
  std::condition_variable_any writer_done_;
  std::optional<TransactionId> live_write_transaction_ GUARDED_BY(mu_);
  TransactionId last_transaction_id_ GUARDED_BY(mu_);
  std::map<TransactionId, uint64_t> live_read_transactions_ GUARDED_BY(mu_);
  std::map<SavepointId, TransactionId> valid_savepoints_ GUARDED_BY(mu_);
  SavepointId next_savepoint_id_ GUARDED_BY(mu_) = 0;
};

}  // namespace halv
