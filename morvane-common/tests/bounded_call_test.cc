#include "morvane-common/bounded_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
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

}  // namespace
}  // namespace morvane::common
