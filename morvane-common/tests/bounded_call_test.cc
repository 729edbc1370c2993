#include "morvane-common/bounded_call.h"

#include <gtest/gtest.h>

#include "morvane-common/fatal.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace morvane::common {
namespace {

using namespace std::chrono_literals;

// A call that hangs as a file-system call on a share that stopped answering does, until the test
// lets it go.
class Gate {
 public:
  void wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_; });
  }
  void let_go() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(BoundedCall, ACallThatEndsInTimeGivesItsAnswer) {
  const std::optional<std::string> got = bounded_call("/answer", {}, [] { return std::string("hecho"); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "hecho");
}

// A hung call is given up at its limit; while it stays stuck its key starts no second thread,
// other keys go on, and once it comes back it lets go of what it held and its key runs again.
TEST(BoundedCall, AHungCallIsGivenUpAndHoldsItsKeyAloneUntilItEnds) {
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<std::atomic<int>>(0);
  const CallBound bound{100ms, [started](const std::string&) { started->fetch_add(1); }};
  auto held = std::make_shared<std::string>("lo que la llamada tiene");
  const std::weak_ptr<std::string> watched = held;

  EXPECT_FALSE(bounded_call("/share/buzon.pst", bound, [gate, held = std::move(held)] {
    gate->wait();
    return held->size();
  }));
  EXPECT_EQ(started->load(), 1);

  EXPECT_FALSE(bounded_call("/share/buzon.pst", bound, [] { return std::size_t{0}; }))
      << "the stuck key ran a second call";
  EXPECT_EQ(started->load(), 1) << "the stuck key started a second thread";
  EXPECT_EQ(bounded_call("/local/otro.pst", bound, [] { return 2; }), 2);
  EXPECT_FALSE(watched.expired()) << "the stuck call owns what it captured";

  gate->let_go();
  wait_for_bounded_calls();
  EXPECT_TRUE(watched.expired()) << "what the call held outlived it";
  EXPECT_EQ(bounded_call("/share/buzon.pst", bound, [] { return 3; }), 3);
}

// A call that ends by a fatal error ends: its caller hears of the error as if it had made the call
// itself (it waits no limit out, and does not take the file for one that does not answer), and the
// key is free for the next call. A call given up that later ends by one leaves its key all the same.
TEST(BoundedCall, ACallEndedByAFatalErrorTellsItsCallerAndLeavesItsKey) {
  const CallBound patient{std::chrono::seconds(20), {}};
  EXPECT_THROW(bounded_call("/share/roto.pst", patient, []() -> int { fatal("el índice está roto"); }), FatalError);
  EXPECT_EQ(bounded_call("/share/roto.pst", patient, [] { return 3; }), 3) << "the key stayed held";

  auto gate = std::make_shared<Gate>();
  EXPECT_FALSE(bounded_call("/share/tarde.pst", {100ms, {}}, [gate]() -> int {
    gate->wait();
    fatal("el índice está roto");
  }));
  gate->let_go();
  wait_for_bounded_calls();
  EXPECT_EQ(bounded_call("/share/tarde.pst", patient, [] { return 4; }), 4) << "the key stayed held";
}

// A call that waits for an earlier call of its key hears at once that the earlier one was given
// up (its key now stuck), instead of waiting its own limit out behind it.
TEST(BoundedCall, ACallWaitingBehindOneGivenUpIsToldAtOnce) {
  auto gate = std::make_shared<Gate>();
  auto running = std::make_shared<Gate>();
  const CallBound first{1s, [running](const std::string&) { running->let_go(); }};
  auto earlier = std::async(std::launch::async, [&] {
    return bounded_call("/share/lento.pst", first, [gate] {
      gate->wait();
      return 1;
    });
  });
  running->wait();
  auto waiting = std::async(std::launch::async, [] {
    return bounded_call("/share/lento.pst", CallBound{std::chrono::seconds(30), {}}, [] { return 2; });
  });
  EXPECT_FALSE(earlier.get());
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(15)), std::future_status::ready)
      << "the waiting call waited its own limit out";
  EXPECT_FALSE(waiting.get());
  gate->let_go();
  wait_for_bounded_calls();
}

}  // namespace
}  // namespace morvane::common
