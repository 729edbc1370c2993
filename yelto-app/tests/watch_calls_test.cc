// The notifier's calls on listed places: a call that does not answer is given up at the limit, its
// place (and what lies below it) is not asked again while the call is stuck, other places are, and
// once the call ends its place answers again and is told.
#include "yelto-app/src/main/platform/watch_calls.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace yelto::platform {
namespace {

using namespace std::chrono_literals;

// A call that blocks until let go, as one on a share that stopped answering.
struct Held {
  std::mutex mu;
  std::condition_variable cv;
  bool let_go = false;
  void wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return let_go; });
  }
  void release() {
    {
      std::lock_guard l(mu);
      let_go = true;
    }
    cv.notify_all();
  }
};

TEST(PlaceCalls, AStuckPlaceCostsOneWaitAndAnswersAgainOnceItsCallEnds) {
  auto told = std::make_shared<std::atomic<int>>(0);
  PlaceCalls calls(200ms, [told] { ++*told; });
  auto held = std::make_shared<Held>();
  auto runs = std::make_shared<std::atomic<int>>(0);

  EXPECT_EQ(calls.run("/r/share", [] { return 7; }), 7);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(calls.run("/r/share", [held, runs] {
              ++*runs;
              held->wait();
              return 1;
            }),
            std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_TRUE(calls.silent("/r/share"));
  EXPECT_TRUE(calls.silent("/r/share/sub/x"));
  EXPECT_FALSE(calls.silent("/r"));
  EXPECT_FALSE(calls.silent("/r/shared"));

  // Below the stuck place: not made at all, at once. Elsewhere: made, on another thread.
  EXPECT_EQ(calls.run("/r/share/sub", [runs] { return ++*runs; }), std::nullopt);
  EXPECT_EQ(runs->load(), 1);
  EXPECT_EQ(calls.run("/r/local", [] { return 3; }), 3);
  EXPECT_TRUE(calls.take_answered().empty());

  held->release();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (calls.silent("/r/share") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(calls.silent("/r/share"));
  EXPECT_EQ(told->load(), 1);
  EXPECT_EQ(calls.take_answered(), std::vector<std::string>{"/r/share"});
  EXPECT_TRUE(calls.take_answered().empty());
  EXPECT_EQ(calls.run("/r/share/sub", [] { return 5; }), 5);
}

TEST(PlaceCalls, AStopEndsTheWaitAtOnceAndNoCallIsMadeAfterIt) {
  auto held = std::make_shared<Held>();
  auto calls = std::make_unique<PlaceCalls>(std::chrono::minutes(10));
  auto waiting = std::async(std::launch::async, [&] { return calls->run("/r/share", [held] {
                                                        held->wait();
                                                        return 1;
                                                      }); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  calls->stop();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::nullopt);
  auto made = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(calls->run("/r/local", [made] { return made->exchange(true); }), std::nullopt);
  EXPECT_FALSE(made->load());
  // Gone while its call is stuck: the call ends on its own once it is let go.
  calls.reset();
  held->release();
}

TEST(PlaceCalls, WhatACallThrowsReachesItsCaller) {
  PlaceCalls calls(10s);
  EXPECT_THROW(calls.run("/r", []() -> int { throw std::runtime_error("roto"); }), std::runtime_error);
  EXPECT_EQ(calls.run("/r", [] { return 2; }), 2);
}

}  // namespace
}  // namespace yelto::platform
