/*
 * Checks how write transaction ids are handed out to one live writer at a time, and how readers
 * and savepoints hold transaction ids. Each tracker is built directly from a starting id, and a
 * page manager appears only where a read registration needs the last committed id. Starting and
 * ending must pair up, since a second start blocks until the first writer ends. Broken pairings
 * throw a fatal error and poison the tracker's lock, so the failure cases each get their own
 * tracker.
 */
#include "halv/src/transaction_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "halv/src/tree_store/page_store/backend.h"
#include "morvane-common/fatal.h"

namespace halv {
namespace {

using morvane::common::FatalError;
using tree_store::page_store::InMemoryBackend;
using tree_store::page_store::PageManager;
using tree_store::page_store::PageManagerOptions;

// Only its last committed id matters to these tests, so no recovery is run and no tree is built.
std::shared_ptr<PageManager> memory_page_manager() {
  auto pm = PageManager::open(InMemoryBackend::make_new(), true, PageManagerOptions{});
  EXPECT_TRUE(pm.ok());
  return std::move(pm).value();
}

// Makes `id` the last committed transaction id of the page manager.
void commit_id(PageManager& pm, TransactionId id) {
  // All three roots are absent: the commit serves just to move the id.
  ASSERT_TRUE(pm.commit(std::nullopt, std::nullopt, std::nullopt, id, false, false).ok());
}

TEST(TransactionTracker, IdsAfterReopenStartTwoAboveTheLastCommit) {
  // The opener passes the last committed id (7) plus one.
  TransactionTracker t(8);
  // The counter is advanced before it is returned, so 8 becomes 9 and 8 itself is not handed out.
  TransactionId open_time = t.start_write_transaction();
  EXPECT_EQ(open_time, 9u);
  // Without this end, the next start would wait forever on the same thread.
  t.end_write_transaction(open_time);
  EXPECT_EQ(t.start_write_transaction(), 10u);
}

TEST(TransactionTracker, SecondWriterWaitsUntilTheFirstEnds) {
  TransactionTracker t(0);
  TransactionId first = t.start_write_transaction();
  // 0 can stand for "still waiting" because a tracker built with 0 hands out 1 first.
  std::atomic<TransactionId> second{0};
  std::thread other([&] { second = t.start_write_transaction(); });
  // A slow thread start cannot fail the check below, since the value then simply stays 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(second.load(), 0u) << "the second writer must still wait";
  t.end_write_transaction(first);
  other.join();
  EXPECT_EQ(second.load(), first + 1);
  t.end_write_transaction(second);
}

TEST(TransactionTracker, ReadHoldsCountPerId) {
  auto pm = memory_page_manager();
  commit_id(*pm, 12);
  TransactionTracker t(13);
  EXPECT_EQ(t.oldest_live_read_transaction(), std::nullopt);
  TransactionId a = *t.register_read_transaction(*pm);
  TransactionId b = *t.register_read_transaction(*pm);
  EXPECT_EQ(a, 12u);
  EXPECT_EQ(b, 12u);
  EXPECT_EQ(t.read_holds(12), 2u);
  // Readers already registered keep holding 12; only the next registration picks up 15.
  commit_id(*pm, 15);
  TransactionId c = *t.register_read_transaction(*pm);
  EXPECT_EQ(c, 15u);
  EXPECT_EQ(t.oldest_live_read_transaction(), 12u);
  // One of two holds goes, so 12 remains the oldest until the second is released.
  t.deallocate_read_transaction(12);
  EXPECT_EQ(t.read_holds(12), 1u);
  EXPECT_EQ(t.oldest_live_read_transaction(), 12u);
  t.deallocate_read_transaction(12);
  EXPECT_EQ(t.read_holds(12), 0u);
  EXPECT_EQ(t.oldest_live_read_transaction(), 15u);
  t.deallocate_read_transaction(15);
  EXPECT_EQ(t.oldest_live_read_transaction(), std::nullopt);
}

TEST(TransactionTracker, SavepointsHoldTheirTransaction) {
  TransactionTracker t(20);
  // The counter is restored before any savepoint is registered; the other order is fatal.
  t.restore_savepoint_counter(6);
  EXPECT_EQ(t.next_savepoint_id(), 6u);
  EXPECT_FALSE(t.any_savepoint_exists());
  EXPECT_EQ(t.oldest_savepoint(), std::nullopt);
  // Registered with the higher id first, so the oldest must come from id order, not from insertion
  // order.
  t.register_persistent_savepoint(5, 9);
  t.register_persistent_savepoint(3, 7);
  EXPECT_TRUE(t.any_savepoint_exists());
  EXPECT_EQ(t.oldest_savepoint(), (std::pair<SavepointId, TransactionId>{3, 7}));
  // No reader exists here: the 7 comes from savepoint 3, whose hold counts like a reader's.
  EXPECT_EQ(t.oldest_live_read_transaction(), 7u);
  t.deallocate_savepoint(3, 7);
  EXPECT_EQ(t.oldest_savepoint(), (std::pair<SavepointId, TransactionId>{5, 9}));
  EXPECT_EQ(t.oldest_live_read_transaction(), 9u);
}

TEST(TransactionTracker, BrokenInvariantsAreFatal) {
  // Each case on a fresh tracker: a fatal error inside the lock poisons it.
  const std::function<void(TransactionTracker&)> cases[] = {
      [](TransactionTracker& t) { t.end_write_transaction(1); },  // none live
      [](TransactionTracker& t) { t.end_write_transaction(t.start_write_transaction() + 1); },
      [](TransactionTracker& t) { t.deallocate_read_transaction(4); },
      [](TransactionTracker& t) { t.deallocate_savepoint(1, 4); },
      [](TransactionTracker& t) {
        t.register_persistent_savepoint(1, 4);
        // Fatal because savepoint 1 is still registered, even though the new counter 2 lies above
        // it.
        t.restore_savepoint_counter(2);
      },
  };
  for (const auto& c : cases) {
    TransactionTracker t(0);
    EXPECT_THROW(c(t), FatalError);
  }
}

TEST(TransactionTracker, PoisonedLockStopsLaterUsersAndReadsGetAnError) {
  auto pm = memory_page_manager();
  TransactionTracker t(0);
  // No read holds id 4, so this throws with the lock held and poisons it for the calls below.
  EXPECT_THROW(t.deallocate_read_transaction(4), FatalError);
  EXPECT_THROW((void)t.start_write_transaction(), FatalError);
  EXPECT_THROW((void)t.any_savepoint_exists(), FatalError);
  // This call returns a result, so the poisoned lock arrives as an error value, where the two
  // calls above throw.
  auto r = t.register_read_transaction(*pm);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::LockPoisoned);
  EXPECT_EQ(r.error().to_string().rfind("Poisoned internal lock: ", 0), 0u);
}

}  // namespace
}  // namespace halv
