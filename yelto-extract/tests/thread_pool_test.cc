/*
 * Runs batches on a thread pool and has the callbacks bump atomic counters, so a skipped or
 * repeated index shows as a count other than one. The counters are checked after the batch call
 * has returned or its calling thread has been joined, when no callback should still be writing.
 * Two tests then reuse the pool after a throw or an early stop, to show that neither leaves it
 * stuck.
 */
#include "yelto-extract/src/lib/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace yelto::extract {
namespace {

TEST(ThreadPool, EveryIndexRunsOnceAcrossConcurrentCallers) {
  ThreadPool pool(4);
  EXPECT_EQ(pool.threads(), 4u);
  constexpr std::size_t kN = 5000;
  // Each caller owns its own 5000 slots: caller 2 at index 10 bumps slot 10010, so a mix-up
  // between batches shows too.
  std::vector<std::atomic<int>> hits(kN * 3);
  std::vector<std::thread> callers;
  for (int c = 0; c < 3; ++c) {
    // c is copied because the loop changes it while the thread runs; pool and hits outlive the
    // joins below.
    callers.emplace_back([&, c] {
      pool.for_each_index(kN, [&](std::size_t i) { hits[c * kN + i].fetch_add(1); });
    });
  }
  for (auto& t : callers) t.join();
  for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  pool.for_each_index(0, [](std::size_t) { FAIL(); });
}

TEST(ThreadPool, OrderedFilterMapKeepsInputOrderAndDropsEmpties) {
  ThreadPool pool(3);
  std::vector<int> input(1000);
  for (int i = 0; i < 1000; ++i) input[i] = i;
  const auto out = ordered_filter_map(pool, input, [](const int& v) -> std::optional<int> {
    // Uneven work so that workers finish out of order.
    if (v % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (v % 3 == 0) return std::nullopt;
    return v * 2;
  });
  std::vector<int> expected;
  for (int i = 0; i < 1000; ++i) {
    if (i % 3 != 0) expected.push_back(i * 2);
  }
  EXPECT_EQ(out, expected);
}

TEST(ThreadPool, ExceptionReachesTheCallerAfterTheBatch) {
  ThreadPool pool(2);
  std::atomic<int> ran{0};
  EXPECT_THROW(pool.for_each_index(100,
                                   [&](std::size_t i) {
                                     ++ran;
                                     // The count goes up before the throw, so index 50 is included
                                     // in the 100 expected.
                                     if (i == 50) throw std::runtime_error("x");
                                   }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 100);
  // The pool is still usable.
  std::atomic<int> again{0};
  pool.for_each_index(10, [&](std::size_t) { ++again; });
  EXPECT_EQ(again.load(), 10);
}

TEST(ThreadPool, AStopEndsTheBatchAfterALeadingRunOfIndices) {
  ThreadPool pool(3);
  // 0 holds before any index runs; 1000 holds only once all have run.
  for (const std::size_t stop_after : {0u, 1u, 40u, 1000u}) {
    std::vector<std::atomic<int>> hits(1000);
    std::atomic<std::size_t> ran{0};
    const std::size_t done = pool.for_each_index_until(
        hits.size(),
        [&](std::size_t i) {
          if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
          hits[i].fetch_add(1);
          ran.fetch_add(1);
        },
        [&] { return ran.load() >= stop_after; });
    // Indices already handed out finish, so a few more than asked for may run; all of them lead.
    EXPECT_GE(done, std::min<std::size_t>(stop_after, hits.size())) << stop_after;
    // For 40 and three threads, done may be 40 to 43; for 1000 both bounds become 1000.
    EXPECT_LE(done, std::min<std::size_t>(stop_after + pool.threads(), hits.size())) << stop_after;
    for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), i < done ? 1 : 0) << stop_after << " " << i;
  }
  // The pool goes on with whole batches.
  std::atomic<int> again{0};
  pool.for_each_index(10, [&](std::size_t) { ++again; });
  EXPECT_EQ(again.load(), 10);
}

}  // namespace
}  // namespace yelto::extract
