// The executor's map on the calling thread and on pools: item order, errors, tasks that end by an
// exception or never run, and many maps in a row whose last task finishes as the caller returns.
// Run under ThreadSanitizer by the test command.
#include "morvane/src/core/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "morvane-common/thread.h"
#include "morvane/src/collector/top_docs.h"
#include "morvane/src/core/searcher.h"
#include "morvane/src/query/term_query.h"
#include "morvane/src/query/tests/query_test_util.h"

namespace morvane::core {
namespace {

using query::testing::body_doc;
using query::testing::body_term;
using query::testing::TestIndex;

constexpr char kSlotLeftEmpty[] = "Internal error: 'One of the mapped execution failed.'";

// pool.map(task, n), given a minute: a map that never returns ends the test program with a
// message rather than hang the test run.
template <class R, class Task>
Result<std::vector<R>, EngineError> map_or_abort(const Executor& pool, const Task& task, size_t n) {
  std::promise<Result<std::vector<R>, EngineError>> promise;
  auto future = promise.get_future();
  std::thread mapping([&] {
    try {
      promise.set_value(pool.map<R>(task, n));
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
  if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    std::fprintf(stderr, "the map of %zu items did not return within a minute\n", n);
    std::abort();
  }
  mapping.join();
  return future.get();
}

TEST(Executor, CallingThreadStopsAtTheFirstError) {
  std::vector<size_t> ran;
  auto r = Executor::calling_thread().map<int>(
      [&](size_t i) -> Result<int, EngineError> {
        ran.push_back(i);
        if (i == 2) return common::err(EngineError::internal_error("two"));
        return static_cast<int>(i * 10);
      },
      5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Internal error: 'two'");
  EXPECT_EQ(ran, (std::vector<size_t>{0, 1, 2}));
  auto ok = Executor::calling_thread().map<int>([](size_t i) -> Result<int, EngineError> { return static_cast<int>(i); }, 3);
  EXPECT_EQ(*ok, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(Executor::calling_thread().map<int>([](size_t) -> Result<int, EngineError> { return 1; }, 0)->empty());
}

TEST(Executor, PoolKeepsItemOrderWhateverFinishesFirst) {
  auto pool = *Executor::pool(4, "test-pool-");
  std::mutex mu;
  std::set<std::string> threads;
  auto r = pool->map<size_t>(
      [&](size_t i) -> Result<size_t, EngineError> {
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (8 - i)));
        std::lock_guard l(mu);
        threads.insert(std::string(common::current_thread_name()));
        return i * i;
      },
      8);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<size_t>{0, 1, 4, 9, 16, 25, 36, 49}));
  for (const std::string& name : threads) EXPECT_EQ(name.rfind("test-pool-", 0), 0u) << name;
}

TEST(Executor, PoolRunsEveryTaskAndReportsAnError) {
  auto pool = *Executor::pool(3, "test-pool-");
  std::atomic<int> ran{0};
  auto r = pool->map<int>(
      [&](size_t i) -> Result<int, EngineError> {
        ran += 1;
        if (i == 1) return common::err(EngineError::invalid_argument("one"));
        return 0;
      },
      6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineError::Kind::InvalidArgument);
  EXPECT_EQ(ran.load(), 6);
}

// A task that ends by an exception sends no result: its slot stays empty and the map fails, after
// every other task ran. The worker that ran it serves the next maps, also when every worker of
// the pool has had a task throw.
TEST(Executor, ATaskEndedByAnExceptionFailsItsMapAndTheWorkersLiveOn) {
  struct NotAStandardException {};
  struct Case {
    const char* name;
    size_t workers;
    size_t items;
    bool every_item_throws;
    std::function<void()> raise;
  };
  const std::vector<Case> cases = {
      {"first of three, one worker", 1, 3, false, [] { throw std::runtime_error("broken"); }},
      {"first of three, three workers", 3, 3, false, [] { throw std::runtime_error("broken"); }},
      {"out of memory, one worker", 1, 3, false, [] { throw std::bad_alloc(); }},
      {"not a standard exception", 2, 5, false, [] { throw NotAStandardException(); }},
      {"every item, three workers", 3, 9, true, [] { throw std::length_error("too long"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = *Executor::pool(c.workers, "test-pool-");
    std::atomic<size_t> finished{0};
    auto failed = map_or_abort<int>(
        *pool,
        [&](size_t i) -> Result<int, EngineError> {
          if (i == 0 || c.every_item_throws) c.raise();
          finished += 1;
          return static_cast<int>(i);
        },
        c.items);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), kSlotLeftEmpty);
    EXPECT_EQ(finished.load(), c.every_item_throws ? 0 : c.items - 1);
    for (int round = 0; round < 3; ++round) {
      auto again = map_or_abort<int>(
          *pool, [](size_t i) -> Result<int, EngineError> { return static_cast<int>(i) * 2; }, 4);
      ASSERT_TRUE(again.ok()) << again.error().display();
      EXPECT_EQ(*again, (std::vector<int>{0, 2, 4, 6}));
    }
  }
}

// A fatal error inside a task reaches the thread that called the map, as it would had the task run
// there, once every other task has finished (they may use what the caller holds).
TEST(Executor, AFatalErrorOfATaskIsRaisedOnTheCallingThreadAfterTheOtherTasks) {
  for (size_t workers : {1, 3}) {
    SCOPED_TRACE(workers);
    auto pool = *Executor::pool(workers, "test-pool-");
    std::atomic<int> finished{0};
    const auto task = [&](size_t i) -> Result<int, EngineError> {
      if (i == 1) common::fatal("invariant broken in item 1");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished += 1;
      return 0;
    };
    try {
      auto returned = map_or_abort<int>(*pool, task, 4);
      ADD_FAILURE() << "the map returned " << (returned.ok() ? "its results" : returned.error().display());
    } catch (const common::FatalError& e) {
      EXPECT_STREQ(e.what(), "invariant broken in item 1");
      EXPECT_EQ(finished.load(), 3);
    }
    auto again = map_or_abort<int>(*pool, [](size_t i) -> Result<int, EngineError> { return static_cast<int>(i); }, 3);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, (std::vector<int>{0, 1, 2}));
  }
}

// Once the map has raised a task's fatal error, the caller holds the only reference to it: a worker
// still letting go of its finished job (held there by the seam) must not be the one that frees the
// error after the caller is done with it, which the thread checker reports as a race.
TEST(Executor, AFatalErrorRaisedByTheMapBelongsToTheCallerAlone) {
  struct TracedFatal : common::FatalError {
    explicit TracedFatal(std::atomic<int>* live) : common::FatalError("broken"), live(live) { *live += 1; }
    TracedFatal(const TracedFatal& other) : common::FatalError(other), live(other.live) { *live += 1; }
    ~TracedFatal() override { *live -= 1; }
    std::atomic<int>* live;
  };
  std::atomic<int> live{0};
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  std::promise<void> worker_holding;
  auto pool = *Executor::pool(1, "test-pool-");
  pool->set_job_finished_hook_for_testing([&, released] {
    worker_holding.set_value();
    released.wait();
  });
  try {
    auto returned = pool->map<int>([&](size_t) -> Result<int, EngineError> { throw TracedFatal(&live); }, 1);
    ADD_FAILURE() << "the map returned " << (returned.ok() ? "its results" : returned.error().display());
  } catch (const common::FatalError& e) {
    EXPECT_STREQ(e.what(), "broken");
  }
  worker_holding.get_future().wait();
  EXPECT_EQ(live.load(), 0) << "the worker still holds the error the caller was given";
  let_go.set_value();
}

// Tasks that no worker takes are dropped without running; they count as finished.
TEST(Executor, APoolWithoutWorkersFailsItsMapsInsteadOfWaiting) {
  auto pool = *Executor::pool(0, "test-pool-");
  std::atomic<int> ran{0};
  auto r = map_or_abort<int>(
      *pool,
      [&](size_t) -> Result<int, EngineError> {
        ran += 1;
        return 0;
      },
      3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), kSlotLeftEmpty);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(map_or_abort<int>(*pool, [](size_t) -> Result<int, EngineError> { return 0; }, 0)->empty());
}

// The caller returns as soon as the last task of its map has finished, while that task's worker
// may still be signalling it: many short maps in a row, from two callers at once, must neither
// touch a finished map's state (the thread checker sees it) nor lose a result.
TEST(Executor, ManyShortMapsInARowFromTwoCallers) {
  auto pool = *Executor::pool(4, "test-pool-");
  std::atomic<int> bad{0};
  auto caller = [&](int seed) {
    for (int round = 0; round < 1500; ++round) {
      const size_t n = 1 + (round + seed) % 6;
      auto r = pool->map<size_t>([&](size_t i) -> Result<size_t, EngineError> { return i + 1; }, n);
      if (!r.ok() || r->size() != n || r->back() != n) bad += 1;
    }
  };
  std::thread other(caller, 1);
  caller(0);
  other.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Searcher, PoolAndCallingThreadGiveTheSameResults) {
  TestIndex t;
  std::mt19937 rng(4);
  for (int s = 0; s < 5; ++s) {
    std::vector<query::testing::TestDocument> docs;
    for (int d = 0; d < 200; ++d) {
      std::vector<std::string> words;
      for (int w = 0, n = 1 + rng() % 8; w < n; ++w) words.push_back(std::string(1, static_cast<char>('a' + rng() % 5)));
      docs.push_back(body_doc(words));
    }
    t.add(docs);
  }
  const Searcher searcher = t.searcher();
  auto pool = *Executor::pool(3, "search-");
  const query::TermQuery q(body_term("c"), schema::IndexRecordOption::WithFreqs);
  auto serial = searcher.search(q, collector::TopDocs(50));
  auto parallel = searcher.search(q, collector::TopDocs(50), *pool);
  ASSERT_TRUE(serial.ok() && parallel.ok());
  EXPECT_EQ(*serial, *parallel);
  EXPECT_EQ(*searcher.search(q, collector::CountCollector()), *searcher.search(q, collector::CountCollector(), *pool));
}

}  // namespace
}  // namespace morvane::core
