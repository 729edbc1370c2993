#include "morvane/src/indexer/delete_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace morvane::indexer {
namespace {

DeleteOperation op(Opstamp s) { return DeleteOperation{s, nullptr, nullptr}; }

// The stamps a cursor reads from where it stands to the end.
std::vector<Opstamp> drain(DeleteCursor& c) {
  std::vector<Opstamp> out;
  while (const DeleteOperation* o = c.get()) {
    out.push_back(o->opstamp);
    c.advance();
  }
  return out;
}

TEST(DeleteQueue, ANewCursorReadsWhatIsStillPendingAndLaterPushes) {
  DeleteQueue q;
  q.push(op(1));
  q.push(op(2));
  DeleteCursor c = q.cursor();
  q.push(op(3));
  EXPECT_EQ(drain(c), (std::vector<Opstamp>{1, 2, 3}));
  EXPECT_EQ(q.pending_len(), 0u);
  EXPECT_EQ(c.get(), nullptr);
  q.push(op(4));
  EXPECT_EQ(drain(c), std::vector<Opstamp>{4});
}

TEST(DeleteQueue, ACursorMadeAfterAFlushStartsAfterWhatWasFlushed) {
  DeleteQueue q;
  DeleteCursor first = q.cursor();
  q.push(op(1));
  EXPECT_EQ(drain(first), std::vector<Opstamp>{1});
  DeleteCursor later = q.cursor();
  q.push(op(2));
  EXPECT_EQ(drain(later), std::vector<Opstamp>{2});
  EXPECT_EQ(drain(first), std::vector<Opstamp>{2});
}

TEST(DeleteQueue, SkipToStopsAtTheFirstStampNotBelowTheTarget) {
  DeleteQueue q;
  DeleteCursor c = q.cursor();
  for (Opstamp s : {3, 5, 8}) q.push(op(s));
  DeleteCursor copy = c;
  c.skip_to(5);
  EXPECT_EQ(c.get()->opstamp, 5u);
  c.skip_to(6);
  EXPECT_EQ(c.get()->opstamp, 8u);
  c.skip_to(100);
  EXPECT_EQ(c.get(), nullptr);
  // Copies read on their own.
  EXPECT_EQ(drain(copy), (std::vector<Opstamp>{3, 5, 8}));
}

TEST(DeleteQueue, TwoCursorsAtTheEndShareTheOneNextBlock) {
  DeleteQueue q;
  DeleteCursor a = q.cursor();
  DeleteCursor b = q.cursor();
  q.push(op(1));
  q.push(op(2));
  EXPECT_EQ(a.get()->opstamp, 1u);  // makes the block
  q.push(op(3));                    // pending again: a block of its own later
  EXPECT_EQ(drain(b), (std::vector<Opstamp>{1, 2, 3}));
  EXPECT_EQ(drain(a), (std::vector<Opstamp>{1, 2, 3}));
}

TEST(DeleteQueue, ClearVoidsEveryOperationPushedBeforeIt) {
  DeleteQueue q;
  DeleteCursor c = q.cursor();
  q.push(op(1));
  EXPECT_EQ(c.get()->opstamp, 1u);  // in a block now
  q.push(op(2));                    // still pending
  q.clear();
  EXPECT_EQ(q.pending_len(), 0u);
  q.push(op(3));
  EXPECT_EQ(drain(c), std::vector<Opstamp>{3});
  EXPECT_EQ(drain(c), std::vector<Opstamp>{});
}

TEST(DeleteQueue, ManyCursorsOnManyThreadsReadEveryOperationOnce) {
  DeleteQueue q;
  std::vector<DeleteCursor> cursors;
  for (int i = 0; i < 4; ++i) cursors.push_back(q.cursor());
  constexpr Opstamp kOps = 20'000;
  std::vector<std::vector<Opstamp>> seen(cursors.size());
  std::vector<std::thread> readers;
  std::atomic<bool> done{false};
  for (std::size_t i = 0; i < cursors.size(); ++i) {
    readers.emplace_back([&, i] {
      while (true) {
        const bool finished = done.load();
        std::vector<Opstamp> got = drain(cursors[i]);
        seen[i].insert(seen[i].end(), got.begin(), got.end());
        if (finished) return;
      }
    });
  }
  for (Opstamp s = 0; s < kOps; ++s) q.push(op(s));
  done.store(true);
  for (auto& t : readers) t.join();
  std::vector<Opstamp> all(kOps);
  for (Opstamp s = 0; s < kOps; ++s) all[s] = s;
  for (const auto& s : seen) EXPECT_EQ(s, all);
}

// Deletes stamped on several threads at once: the queue holds them in stamp order, and whoever
// takes a stamp (as the segment updater does for a merge's target) then finds every delete stamped
// before it, so advancing a segment's deletes up to that stamp misses none.
TEST(DeleteQueue, StampedPushesStayInStampOrderAndEveryEarlierOneIsSeenByALaterStamp) {
  DeleteQueue q;
  const Stamper stamper(0);
  constexpr int kPushers = 4, kEach = 5000;
  DeleteCursor reader = q.cursor();
  std::atomic<bool> done{false};
  std::vector<Opstamp> seen;
  std::size_t own_stamps = 0;
  std::optional<Opstamp> missed_below;
  std::thread targets([&] {
    while (!missed_below) {
      const bool finished = done.load();
      const Opstamp target = stamper.stamp();
      ++own_stamps;
      for (Opstamp s : drain(reader)) seen.push_back(s);
      // Every stamp below the target is this thread's own or a delete it has read by now.
      const auto read_below = std::lower_bound(seen.begin(), seen.end(), target) - seen.begin();
      if (static_cast<std::size_t>(read_below) + own_stamps - 1 != target) missed_below = target;
      if (finished) return;
    }
  });
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p)
    pushers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) q.push_stamped(stamper, nullptr);
    });
  for (auto& t : pushers) t.join();
  done.store(true);
  targets.join();
  EXPECT_FALSE(missed_below) << "a delete stamped below " << *missed_below << " was not there yet";
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kPushers * kEach));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "the queue is not in stamp order";
}

TEST(DeleteQueue, ALongChainOfPassedBlocksIsReleasedWithoutDeepRecursion) {
  DeleteQueue q;
  auto keep = std::make_unique<DeleteCursor>(q.cursor());
  DeleteCursor mover = q.cursor();
  for (Opstamp s = 0; s < 300'000; ++s) {
    q.push(op(s));
    mover.advance();  // one block per operation
  }
  keep.reset();  // drops the first block, which holds the whole chain
  EXPECT_EQ(mover.get(), nullptr);
}

}  // namespace
}  // namespace morvane::indexer
