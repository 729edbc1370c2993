// The threads that serve the page's local-file requests: a few, fed by a queue, and a lane (the
// listed place a file lies below) that hangs holds at most its share of them.
#include "yelto-app/src/main/platform/request_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace yelto::platform {
namespace {

TEST(RequestPool, ALaneThatHangsHoldsItsShareOfTheThreadsAndTheOthersGoOn) {
  RequestPool pool(4, 2);
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  int hung_now = 0, hung_most = 0, hung_done = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // 200 requests below a folder that does not answer.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(pool.submit("/nas", [&] {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
        hung_most = std::max(hung_most, ++hung_now);
      }
      released.wait();
      std::lock_guard lock(mu);
      --hung_now;
      ++hung_done;
      cv.notify_all();
    }));
  }
  // Requests below other folders are served meanwhile, on the threads left.
  std::vector<std::future<void>> others;
  std::vector<std::promise<void>> answered(20);
  for (int i = 0; i < 20; ++i) {
    others.push_back(answered[static_cast<std::size_t>(i)].get_future());
    ASSERT_TRUE(pool.submit(i % 2 == 0 ? "/docs" : "/tmp/Yelto", [&, i] {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      answered[static_cast<std::size_t>(i)].set_value();
    }));
  }
  bool all_answered = true;
  for (auto& f : others) all_answered = all_answered && f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(all_answered) << "requests of healthy folders waited behind the hung one";
    EXPECT_LE(hung_most, 2);
    EXPECT_LE(threads.size(), 4u);
  }
  // Once the folder answers, every request queued below it is served.
  release.set_value();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return hung_done == 200; }));
  EXPECT_LE(threads.size(), 4u);
}

// Two listed folders on one network share that stops answering: each holds its share of the
// threads, and a file of a healthy folder is still served; more hung folders than that never hold
// more threads than the pool's bound.
TEST(RequestPool, FoldersThatHangTogetherTakeNoThreadFromAHealthyOne) {
  RequestPool pool(4, 2);
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::condition_variable cv;
  int running = 0, most = 0, ended = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> hung;
  for (int i = 0; i < 12; ++i) hung.push_back("/nas/carpeta" + std::to_string(i));
  const auto submit_hung = [&](const std::string& lane) {
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(pool.submit(lane, [&] {
        {
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
          most = std::max(most, ++running);
        }
        released.wait();
        std::lock_guard lock(mu);
        --running;
        ++ended;
        cv.notify_all();
      }));
    }
  };
  const auto healthy_served = [&] {
    auto answered = std::make_shared<std::promise<void>>();
    std::future<void> done = answered->get_future();
    EXPECT_TRUE(pool.submit("/docs", [answered] { answered->set_value(); }));
    return done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  };
  submit_hung(hung[0]);
  submit_hung(hung[1]);
  EXPECT_TRUE(healthy_served()) << "two folders that hang took every thread";
  for (std::size_t i = 2; i < hung.size(); ++i) submit_hung(hung[i]);
  {
    std::lock_guard lock(mu);
    EXPECT_LE(threads.size(), RequestPool::kMostThreads);
    EXPECT_LE(most, static_cast<int>(RequestPool::kMostThreads));
  }
  release.set_value();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return ended == 5 * static_cast<int>(hung.size()); }));
}

// What a test's tasks share: the hung ones wait for the release, every one says it ran.
struct Runs {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
  int hung_running = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  std::function<void()> hung(std::string name) {
    return [this, name] {
      {
        std::lock_guard lock(mu);
        ++hung_running;
        cv.notify_all();
      }
      released.wait();
      done(name);
    };
  }
  std::function<void()> quick(std::string name) {
    return [this, name] { done(name); };
  }
  void done(const std::string& name) {
    std::lock_guard lock(mu);
    ran.push_back(name);
    cv.notify_all();
  }
  bool wait(const std::function<bool()>& until) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), until);
  }
  bool ran_it(const std::string& name) {
    std::lock_guard lock(mu);
    return std::find(ran.begin(), ran.end(), name) != ran.end();
  }
};

// Below a folder that hangs, the lane's own queue fills and its next request is refused at once;
// the other lanes' requests are still taken and served. Every lane together waits for no more
// than the pool's whole bound.
TEST(RequestPool, TheQueueIsBoundedPerLaneAndInAll) {
  RequestPool pool(4, 2);
  Runs runs;
  // The lane's two threads hang.
  ASSERT_TRUE(pool.submit("/nas", runs.hung("hung")));
  ASSERT_TRUE(pool.submit("/nas", runs.hung("hung")));
  ASSERT_TRUE(runs.wait([&] { return runs.hung_running == 2; }));
  for (std::size_t i = 0; i < RequestPool::kMostQueuedPerLane; ++i) {
    ASSERT_TRUE(pool.submit("/nas", runs.hung("queued"))) << i;
  }
  EXPECT_FALSE(pool.submit("/nas", runs.quick("refused")));
  ASSERT_TRUE(pool.submit("/docs", runs.quick("healthy")));
  EXPECT_TRUE(runs.wait([&] { return std::count(runs.ran.begin(), runs.ran.end(), "healthy") == 1; }));

  // Lanes that hang all fill the queue up to its bound, and then every lane is refused.
  std::size_t taken = 0, refused = 0;
  for (int lane = 0; lane < 5; ++lane) {
    for (std::size_t i = 0; i < RequestPool::kMostQueuedPerLane; ++i) {
      (pool.submit("/nas/carpeta" + std::to_string(lane), runs.hung("other")) ? taken : refused) += 1;
    }
  }
  EXPECT_GT(refused, 0u);
  // Those waiting, and those a thread took.
  EXPECT_LE(2 + RequestPool::kMostQueuedPerLane + taken, RequestPool::kMostQueued + RequestPool::kMostThreads);
  runs.release.set_value();
  EXPECT_TRUE(runs.wait([&] { return runs.ran.size() == 2 + RequestPool::kMostQueuedPerLane + 1 + taken; }));
  EXPECT_FALSE(runs.ran_it("refused"));
}

// A request its sender gave up while it waited is never run: when a thread would take it, nor
// when the lane's queue is full, where it makes room. What its task holds goes with it.
TEST(RequestPool, ARequestGivenUpIsDroppedUnrun) {
  RequestPool pool(4, 2);
  Runs runs;
  // The lane's two threads hang.
  ASSERT_TRUE(pool.submit("/nas", runs.hung("hung")));
  ASSERT_TRUE(pool.submit("/nas", runs.hung("hung")));
  ASSERT_TRUE(runs.wait([&] { return runs.hung_running == 2; }));
  std::atomic<bool> gave_up{false};
  auto holding = std::make_shared<int>(0);
  std::weak_ptr<int> held = holding;
  ASSERT_TRUE(pool.submit(
      "/nas", [task = runs.quick("given-up"), holding = std::move(holding)] { task(); },
      [&] { return gave_up.load(); }));
  ASSERT_TRUE(pool.submit("/nas", runs.quick("after")));
  gave_up = true;
  runs.release.set_value();
  ASSERT_TRUE(runs.wait([&] {
    return std::count(runs.ran.begin(), runs.ran.end(), "after") == 1 &&
           std::count(runs.ran.begin(), runs.ran.end(), "hung") == 2;
  }));
  EXPECT_FALSE(runs.ran_it("given-up"));
  // The thread that dropped it let its task go before it took the next one.
  EXPECT_TRUE(held.expired());
}

TEST(RequestPool, RequestsGivenUpMakeRoomInAFullLane) {
  RequestPool pool(4, 2);
  Runs runs;
  // The lane's two threads hang.
  ASSERT_TRUE(pool.submit("/nas", runs.hung("hung")));
  ASSERT_TRUE(pool.submit("/nas", runs.hung("hung")));
  ASSERT_TRUE(runs.wait([&] { return runs.hung_running == 2; }));
  std::atomic<bool> gave_up{false};
  for (std::size_t i = 0; i < RequestPool::kMostQueuedPerLane; ++i) {
    ASSERT_TRUE(pool.submit("/nas", runs.quick("given-up"), [&] { return gave_up.load(); }));
  }
  EXPECT_FALSE(pool.submit("/nas", runs.quick("refused")));
  gave_up = true;  // the page left: every request it sent is given up
  EXPECT_TRUE(pool.submit("/nas", runs.quick("after")));
  runs.release.set_value();
  ASSERT_TRUE(runs.wait([&] {
    return std::count(runs.ran.begin(), runs.ran.end(), "after") == 1 &&
           std::count(runs.ran.begin(), runs.ran.end(), "hung") == 2;
  }));
  EXPECT_FALSE(runs.ran_it("given-up"));
  EXPECT_FALSE(runs.ran_it("refused"));
}

// A lane takes its second thread from those the pool keeps even before they were ever started:
// two requests of one folder are served side by side by a pool that served nothing yet (a search
// under way does not hold up the next one).
TEST(RequestPool, ALaneTakesASecondThreadOfAPoolNotStartedYet) {
  RequestPool pool(4, 2);
  Runs runs;
  ASSERT_TRUE(pool.submit("/docs", runs.hung("first")));
  ASSERT_TRUE(runs.wait([&] { return runs.hung_running == 1; }));
  ASSERT_TRUE(pool.submit("/docs", runs.quick("second")));
  EXPECT_TRUE(runs.wait([&] { return std::count(runs.ran.begin(), runs.ran.end(), "second") == 1; }))
      << "the second request waited for the first";
  runs.release.set_value();
  EXPECT_TRUE(runs.wait([&] { return runs.ran.size() == 2; }));
}

// The program quits with requests queued behind a folder that hangs: the pool goes at once, without
// waiting for the threads stuck in that folder, and the requests still queued go with it, unrun and
// let go on the spot (a command's call answers then); the stuck ones end when the folder answers.
TEST(RequestPool, RequestsStillQueuedGoUnrunWithThePool) {
  Runs runs;
  auto holding = std::make_shared<int>(0);
  std::weak_ptr<int> held = holding;
  {
    RequestPool pool(4, 1);
    ASSERT_TRUE(pool.submit("/nas", runs.hung("hung")));
    ASSERT_TRUE(runs.wait([&] { return runs.hung_running == 1; }));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.submit("/nas", [task = runs.quick("queued"), holding] { task(); }));
  }
  holding.reset();
  EXPECT_TRUE(held.expired()) << "requests queued outlived their pool";
  runs.release.set_value();
  EXPECT_TRUE(runs.wait([&] { return runs.ran.size() == 1; }));
  EXPECT_FALSE(runs.ran_it("queued"));
}

}  // namespace
}  // namespace yelto::platform
