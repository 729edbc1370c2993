/*
 * These tests exercise message channels between threads: unbounded, bounded and single-use. Both
 * ends can be copied, and a channel counts as disconnected for one side once the last handle of
 * the other side is gone. Receivers still drain what is queued before they see that, whereas a
 * failed send hands its value back. Since blocked calls wake on a disconnect, the tests take care
 * over which thread still holds a handle, because a forgotten one would keep a receiver waiting.
 */
#include "morvane-common/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "morvane-common/sync.h"
#include "morvane-common/thread.h"

namespace morvane::common {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ReceiverDrainsQueueThenSeesDisconnectedWhenEverySenderIsGone) {
  auto [tx, rx] = channel<std::string>();
  Sender<std::string> tx2 = tx;
  ASSERT_TRUE(tx.send("a").ok());
  tx.reset();
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);  // tx2 still alive
  ASSERT_TRUE(tx2.send("b").ok());
  tx2.reset();
  EXPECT_EQ(rx.recv().value(), "b");  // queued messages outlive their senders
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv_timeout(10ms).error(), RecvError::Disconnected);
}

TEST(Channel, SendFailsAndGivesTheValueBackWhenEveryReceiverIsGone) {
  auto [tx, rx] = channel<std::unique_ptr<int>>();
  Receiver<std::unique_ptr<int>> rx2 = rx;
  rx.reset();
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)).ok());  // rx2 still there
  rx2.reset();
  auto r = tx.send(std::make_unique<int>(42));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, SendError<std::unique_ptr<int>>::Kind::Disconnected);
  // The payload can only be moved, so returning it inside the error is what saves it from being
  // lost with the failed send.
  ASSERT_NE(r.error().value, nullptr);
  EXPECT_EQ(*r.error().value, 42);
}

TEST(Channel, BlockedReceiverWakesWhenLastSenderDrops) {
  auto [tx, rx] = channel<int>();
  // The sender is moved, not copied. If this thread kept one, the channel would stay connected and
  // the recv below would never return.
  JoinHandle h = spawn("dropper", [tx = std::move(tx)]() mutable {
    ::usleep(20000);
    tx.reset();
  });
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
  h.join();
}

TEST(Channel, RecvTimeoutTimesOutWhileSendersLive) {
  auto [tx, rx] = channel<int>();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_timeout(30ms).error(), RecvError::Timeout);
  // Only the lower limit is checked, since a busy machine may wake the thread later than asked.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  ASSERT_TRUE(tx.send(5).ok());
  EXPECT_EQ(rx.recv_timeout(30ms).value(), 5);
}

TEST(Channel, BoundedSendBlocksWhileFull) {
  auto [tx, rx] = bounded_channel<int>(2);
  ASSERT_TRUE(tx.send(1).ok());
  ASSERT_TRUE(tx.send(2).ok());
  // Where send would wait, try_send reports Full at once and returns the value.
  auto full = tx.try_send(3);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind, SendError<int>::Kind::Full);
  EXPECT_EQ(full.error().value, 3);

  std::atomic<bool> third_sent{false};
  JoinHandle h = spawn("producer", [&, tx = tx]() mutable {
    ASSERT_TRUE(tx.send(3).ok());
    third_sent = true;
  });
  ::usleep(30000);
  EXPECT_FALSE(third_sent.load());  // still waiting for room
  EXPECT_EQ(rx.recv().value(), 1);
  // The flag is set after send returns, so joining first makes sure that the store has happened
  // before it is read. The queue then holds 2 and 3.
  h.join();
  EXPECT_TRUE(third_sent.load());
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx.recv().value(), 2);
  EXPECT_EQ(rx.recv().value(), 3);
}

TEST(Channel, BoundedSenderBlockedOnFullQueueFailsWhenReceiverGoes) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1).ok());
  std::atomic<int> outcome{0};
  JoinHandle h = spawn("producer", [&, tx = tx]() mutable {
    auto r = tx.send(2);
    // The outcome is 1 for sent, 2 for disconnected and 3 for any other failure.
    outcome = r.ok() ? 1 : (r.error().kind == SendError<int>::Kind::Disconnected ? 2 : 3);
  });
  ::usleep(20000);
  // The pause lets the producer block on the full queue first. Should it be slower than that, its
  // send finds no receiver and ends in the same result.
  rx.reset();
  h.join();
  EXPECT_EQ(outcome.load(), 2);
}

TEST(Channel, ManyProducersManyConsumersDeliverEachMessageOnce) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 500;
  auto [tx, rx] = bounded_channel<int>(8);
  std::vector<JoinHandle> threads;
  for (int p = 0; p < kProducers; ++p)
    threads.push_back(spawn("producer", [p, tx = tx]() mutable {
      // Producer p sends p * 500 to p * 500 + 499, so the 2000 numbers are all different and a
      // repeat can only mean a double delivery.
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send(p * kPerProducer + i).ok());
    }));
  // Consumers stop when recv fails, which needs every sender gone. Without this reset the one held
  // here would keep them waiting and the joins would hang.
  tx.reset();
  Mutex<std::vector<int>> seen;
  for (int c = 0; c < kConsumers; ++c)
    threads.push_back(spawn("consumer", [&seen, rx = rx]() mutable {
      for (;;) {
        auto r = rx.recv();
        if (!r.ok()) break;
        seen.lock()->push_back(*r);
      }
    }));
  rx.reset();
  // join returns a value when the thread ended by an error, so an empty result means a normal end.
  for (auto& t : threads) EXPECT_FALSE(t.join().has_value());
  auto all = seen.lock();
  // 2000 received and 2000 distinct together mean that none was lost and none came twice.
  std::set<int> unique(all->begin(), all->end());
  EXPECT_EQ(all->size(), static_cast<size_t>(kProducers * kPerProducer));
  EXPECT_EQ(unique.size(), all->size());
}

TEST(Channel, PerSenderOrderIsKept) {
  auto [tx, rx] = channel<int>();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i).ok());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rx.recv().value(), i);
}

TEST(Channel, UnreadMessagesHoldingASenderDoNotDeadlockOnReceiverDrop) {
  // A message that carries a sender of its own channel is released when the last receiver goes.
  struct Msg {
    std::shared_ptr<Sender<int>> back;
  };
  auto [tx, rx] = channel<Msg>();
  auto [itx, irx] = channel<int>();
  ASSERT_TRUE(tx.send(Msg{std::make_shared<Sender<int>>(itx)}).ok());
  itx.reset();
  rx.reset();
  // The queued message held the last sender of the second channel once itx was reset. Seeing
  // Disconnected here proves that dropping rx destroyed the unread message, even though tx is
  // still alive.
  EXPECT_EQ(irx.try_recv().error(), RecvError::Disconnected);
}

TEST(Oneshot, DeliversTheValue) {
  auto [tx, rx] = oneshot<std::string>();
  JoinHandle h = spawn("answer", [tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send("ok").ok()); });
  EXPECT_EQ(rx.recv().value(), "ok");
  h.join();
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
}

TEST(Oneshot, SenderDroppedWithoutSendingIsSeenAsDisconnected) {
  auto [tx, rx] = oneshot<int>();
  // The sender lives in the lambda, so it goes away when the fatal error ends the thread. That
  // wakes the receiver, and join reports the error.
  JoinHandle h = spawn("gives-up", [tx = std::move(tx)]() mutable {
    fatal("callback failed before answering");
  });
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
  EXPECT_TRUE(h.join().has_value());
}

TEST(Oneshot, SendFailsWhenReceiverIsGoneAndTryRecvSeesEmptyBeforehand) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_EQ(rx.recv_timeout(5ms).error(), RecvError::Timeout);
  { auto gone = std::move(rx); }
  auto r = tx.send(9);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().value, 9);
  // Even a failed send uses up the sender, so it cannot be tried again.
  EXPECT_FALSE(tx.valid());
}

}  // namespace
}  // namespace morvane::common
