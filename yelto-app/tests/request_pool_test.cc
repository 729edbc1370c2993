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
#include <thread>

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

}  // namespace
}  // namespace yelto::platform
