/*
 * Keeps the in-memory record of who is using the database, with one mutex over all of it. A writer
 * passes through start_write_transaction, which blocks on writer_done_ until end_write_transaction
 * clears the live id. Readers and savepoints both add to the counts in live_read_transactions_, an
 * ordered map whose first key is thus the oldest transaction still held. The savepoint counter has
 * to be restored before the first savepoint is registered.
 */
#include "halv/src/transaction_tracker.h"

#include "morvane-common/fmt.h"

namespace halv {

using morvane::common::err;
using morvane::common::fatal;
using morvane::common::format;
using morvane::common::PoisonLock;
using morvane::common::Result;
using tree_store::page_store::CodeLocation;

TransactionTracker::TransactionTracker(TransactionId last_transaction_id)
    : last_transaction_id_(last_transaction_id) {}

void TransactionTracker::check_poison(const PoisonLock& lock) const {
  if (lock.poisoned()) fatal("transaction tracker lock poisoned");
}

TransactionId TransactionTracker::start_write_transaction() {
  PoisonLock lock(mu_);
  check_poison(lock);
  // A loop, because a wait can wake without cause, or another writer may take the free slot first.
  while (live_write_transaction_.has_value()) {
    // Waiting releases mu_ and takes it again; a holder that failed meanwhile poisoned it.
    writer_done_.wait(mu_);
    if (mu_.is_poisoned()) fatal("transaction tracker lock poisoned");
  }
  // Ending a transaction never lowers the counter, so ids are not reused: starting from 11, the
  // first writer gets 12 and the next 13, even if 12 was aborted.
  ++last_transaction_id_;
  live_write_transaction_ = last_transaction_id_;
  return last_transaction_id_;
}

void TransactionTracker::end_write_transaction(TransactionId id) {
  {
    PoisonLock lock(mu_);
    check_poison(lock);
    if (!live_write_transaction_) fatal("ending a write transaction when none is live");
    if (*live_write_transaction_ != id)
      fatal(format("ending write transaction {} while {} is live", id, *live_write_transaction_));
    live_write_transaction_.reset();
  }
  // Sent after mu_ is released, so the woken writer need not block on it again.
  writer_done_.notify_one();
}

Result<TransactionId, StorageError> TransactionTracker::register_read_transaction(
    const tree_store::page_store::PageManager& mem) {
  PoisonLock lock(mu_);
  if (lock.poisoned()) return err(StorageError::lock_poisoned(CodeLocation::here()));
  // Reading the id and counting the hold happen under one lock; otherwise
  // oldest_live_read_transaction could miss this reader in between. A failed read leaves no hold.
  TransactionId id = KEL_TRY(mem.get_last_committed_transaction_id());
  ++live_read_transactions_[id];
  return id;
}

void TransactionTracker::release_hold_locked(TransactionId id) {
  auto it = live_read_transactions_.find(id);
  if (it == live_read_transactions_.end() || it->second == 0)
    fatal(format("releasing transaction {} that holds no read", id));
  // An entry at zero must go, or it would still pass for the oldest. With two holds on 7 and one
  // on 9, the oldest becomes 9 after the second release of 7.
  if (--it->second == 0) live_read_transactions_.erase(it);
}

void TransactionTracker::deallocate_read_transaction(TransactionId id) {
  PoisonLock lock(mu_);
  check_poison(lock);
  release_hold_locked(id);
}

std::optional<TransactionId> TransactionTracker::oldest_live_read_transaction() {
  PoisonLock lock(mu_);
  check_poison(lock);
  if (live_read_transactions_.empty()) return std::nullopt;
  return live_read_transactions_.begin()->first;
}

void TransactionTracker::register_persistent_savepoint(SavepointId savepoint, TransactionId transaction) {
  PoisonLock lock(mu_);
  check_poison(lock);
  ++live_read_transactions_[transaction];
  valid_savepoints_[savepoint] = transaction;
}

void TransactionTracker::restore_savepoint_counter(SavepointId next) {
  PoisonLock lock(mu_);
  check_poison(lock);
  if (!valid_savepoints_.empty()) fatal("savepoint counter restored after a savepoint was registered");
  next_savepoint_id_ = next;
}

void TransactionTracker::deallocate_savepoint(SavepointId savepoint, TransactionId transaction) {
  {
    // This scope ends before the hold is released, because deallocate_read_transaction takes mu_
    // itself.
    PoisonLock lock(mu_);
    check_poison(lock);
    valid_savepoints_.erase(savepoint);
  }
  deallocate_read_transaction(transaction);
}

bool TransactionTracker::any_savepoint_exists() {
  PoisonLock lock(mu_);
  check_poison(lock);
  return !valid_savepoints_.empty();
}

std::optional<std::pair<SavepointId, TransactionId>> TransactionTracker::oldest_savepoint() {
  PoisonLock lock(mu_);
  check_poison(lock);
  if (valid_savepoints_.empty()) return std::nullopt;
  return *valid_savepoints_.begin();
}

uint64_t TransactionTracker::read_holds(TransactionId id) {
  PoisonLock lock(mu_);
  auto it = live_read_transactions_.find(id);
  return it == live_read_transactions_.end() ? 0 : it->second;
}

SavepointId TransactionTracker::next_savepoint_id() {
  PoisonLock lock(mu_);
  return next_savepoint_id_;
}

}  // namespace halv
