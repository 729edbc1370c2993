// The threads that serve the page's local-file requests: a few, fed by a queue, and a lane (the
// listed place a file lies below) that hangs holds at most its share of them.
#include "yelto-app/src/main/platform/request_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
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

}  // namespace
}  // namespace yelto::platform
