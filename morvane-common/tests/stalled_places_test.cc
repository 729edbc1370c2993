// Places that stopped answering, over the test share: a call that gets no answer marks its place,
// later calls on it are refused at once, other places go on, and the place answers again (telling
// who waited) once the stuck call ends.
#include "morvane-common/stalled_places.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvane-common/testing/hanging_share.h"

namespace morvane::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Mode = testing::HangingShare::ReadMode;

// A share mounted on a folder of its own, for one test.
class Share {
 public:
  Share() {
    char tmpl[] = "/tmp/kel-places-XXXXXX";
    dir_ = ::mkdtemp(tmpl) != nullptr ? tmpl : "";
    share_ = std::make_unique<testing::HangingShare>(dir_, Mode::Synchronous);
  }
  ~Share() {
    share_.reset();
    ::rmdir(dir_.c_str());
  }
  testing::HangingShare& operator*() { return *share_; }
  testing::HangingShare* operator->() { return share_.get(); }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::unique_ptr<testing::HangingShare> share_;
};

// A stat of `path` as a place call bound to `patience`, waited for by `waiter`.
PlaceEnd look(const std::string& path, std::chrono::milliseconds patience, const std::string& waiter = "") {
  return place_call({path, waiter, {patience, {}}}, [path](Progress&) {
           struct stat st;
           return ::stat(path.c_str(), &st);
         })
      .end;
}

// Records what the watches are told.
struct Told {
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  PlaceWatch watch{[this](const std::string& place, const std::vector<std::string>& waiters) {
    std::lock_guard l(mu);
    got.emplace_back(place, waiters);
  }};
  std::vector<std::pair<std::string, std::vector<std::string>>> take() {
    std::lock_guard l(mu);
    return std::exchange(got, {});
  }
};

TEST(StalledPlaces, APlaceIsTheMountThatHoldsThePathOrWhereItsFolderLeads) {
  Share share;
  if (!share->mounted()) GTEST_SKIP() << "no share can be mounted here: " << share->why();
  EXPECT_EQ(place_of(share.at("a/b.txt")), share.dir());
  EXPECT_EQ(place_of(share.dir()), share.dir());
  EXPECT_NE(place_of(share.dir() + "x/b.txt"), share.dir());
  // A listed folder named through a link lies where the link leads.
  const std::string link = fs::temp_directory_path() / "kel-places-link";
  place_leads(link, share.at("docs"));
  EXPECT_EQ(place_of(link + "/c.pdf"), share.dir());
  EXPECT_NE(place_of(link + "x/c.pdf"), share.dir());
  place_leads(link, link);
  EXPECT_NE(place_of(link + "/c.pdf"), share.dir());
}

// The share stops answering: the first call waits the patience and is given up, and the place is
// known not to answer; later calls on it are refused at once, starting nothing (the share holds
// one look-up), while a place elsewhere answers as usual. Once the share answers, the stuck call
// ends, the place answers again, and whoever was refused is told.
TEST(StalledPlaces, OneWaitPerPlaceAndEveryLaterCallRefusedUntilItAnswers) {
  Share share;
  if (!share->mounted()) GTEST_SKIP() << "no share can be mounted here: " << share->why();
  share->put("a.txt", "uno", 1'700'000'000);
  share->put("b.txt", "dos", 1'700'000'000);
  Told told;
  EXPECT_EQ(look(share.at("a.txt"), 1s), PlaceEnd::Answered);
  share->hang_lookups();
  EXPECT_EQ(look(share.at("a.txt"), 1s, "/listed/a"), PlaceEnd::GaveUp);
  EXPECT_FALSE(place_answers(share.at("b.txt")));
  const std::size_t running = place_counts().calls_running;
  for (const char* name : {"a.txt", "b.txt", "c/d.txt"}) EXPECT_EQ(look(share.at(name), 60s, "/listed/b"), PlaceEnd::Refused);
  EXPECT_EQ(place_counts().calls_running, running) << "a refused call started a thread";
  EXPECT_EQ(places_waited_for("/listed/a"), std::vector<std::string>{share.dir()});
  EXPECT_EQ(look(fs::temp_directory_path().string(), 60s), PlaceEnd::Answered);
  EXPECT_TRUE(share->wait_for_held_lookups(1, 0s));
  EXPECT_FALSE(share->wait_for_held_lookups(2, 0s)) << "a second call was started on the share";

  share->answer_lookups();
  wait_for_place_calls();
  EXPECT_TRUE(place_answers(share.at("a.txt")));
  const auto got = told.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, share.dir());
  EXPECT_EQ(got[0].second, (std::vector<std::string>{"/listed/a", "/listed/b"}));
  EXPECT_TRUE(places_waited_for("/listed/a").empty());
  EXPECT_EQ(look(share.at("b.txt"), 1s), PlaceEnd::Answered);
}

// A place not yet known to answer takes one call at a time: calls asked at once of a share that
// has stopped answering leave one stuck look-up, not one per caller.
TEST(StalledPlaces, ACallAtATimeUntilThePlaceAnswered) {
  Share share;
  if (!share->mounted()) GTEST_SKIP() << "no share can be mounted here: " << share->why();
  share->hang_lookups();
  std::vector<std::future<PlaceEnd>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] { return look(share.at(std::to_string(i)), 1s); }));
  }
  int gave_up = 0;
  int refused = 0;
  for (auto& c : calls) {
    const PlaceEnd end = c.get();
    gave_up += end == PlaceEnd::GaveUp;
    refused += end == PlaceEnd::Refused;
  }
  EXPECT_EQ(gave_up, 1);
  EXPECT_EQ(refused, 3);
  EXPECT_FALSE(share->wait_for_held_lookups(2, 0s));
  share->answer_lookups();
  wait_for_place_calls();
}

// A disk of this machine takes no turns: a call on it starts while another waits for its first
// answer (the extraction threads read a local folder side by side).
TEST(StalledPlaces, CallsOnADiskOfThisMachineRunSideBySide) {
  const std::string here = fs::temp_directory_path().string();
  std::promise<void> second_ran;
  auto second_done = second_ran.get_future().share();
  auto first_in = std::make_shared<std::promise<void>>();
  std::future<void> first_started = first_in->get_future();
  std::future<PlaceEnd> first = std::async(std::launch::async, [&] {
    return place_call({here, "", {5s, {}}}, [second_done, first_in](Progress&) {
             first_in->set_value();
             return second_done.wait_for(4s) == std::future_status::ready;
           })
        .end;
  });
  first_started.wait();
  const PlaceEnd second = place_call({here, "", {5s, {}}}, [](Progress&) { return 0; }).end;
  if (second == PlaceEnd::Answered) second_ran.set_value();
  EXPECT_EQ(second, PlaceEnd::Answered);
  EXPECT_EQ(first.get(), PlaceEnd::Answered);
  EXPECT_TRUE(place_answers(here));
}

// A call that keeps getting answers is never given up, however long it takes in all; and a place
// that answered late gets twice the patience next time, up to the call's bound.
TEST(StalledPlaces, ProgressIsNoStallAndALateAnswerLengthensThePatience) {
  Share share;
  if (!share->mounted()) GTEST_SKIP() << "no share can be mounted here: " << share->why();
  const auto slow = place_call({share.at("lento"), {}, {300ms, {}}}, [](Progress& progress) {
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(100ms);
      progress.made(static_cast<std::uint64_t>(i));
    }
    return 10;
  });
  EXPECT_EQ(slow.end, PlaceEnd::Answered);
  EXPECT_EQ(slow.value, 10);

  EXPECT_EQ(place_patience(share.at("x"), {60s, {}}), kPlacePatience);
  share->hang_lookups();
  EXPECT_EQ(look(share.at("x"), 1s), PlaceEnd::GaveUp);
  share->answer_lookups();
  wait_for_place_calls();
  EXPECT_EQ(place_patience(share.at("x"), {60s, {}}), 2 * kPlacePatience);
  EXPECT_EQ(place_patience(share.at("x"), {1s, {}}), 1s);
}

// A place that answers only after an outage longer than the patience its call was given up after
// was away, not slow: it keeps its patience, so that outages one after another do not leave it
// minutes of patience (a pass over it holding the worker that long) the next time it stops.
TEST(StalledPlaces, AnOutageLongerThanThePatienceDoesNotLengthenIt) {
  Share share;
  if (!share->mounted()) GTEST_SKIP() << "no share can be mounted here: " << share->why();
  for (int outage = 0; outage < 2; ++outage) {
    SCOPED_TRACE(outage);
    share->hang_lookups();
    EXPECT_EQ(look(share.at("x"), 300ms), PlaceEnd::GaveUp);
    std::this_thread::sleep_for(900ms);
    share->answer_lookups();
    wait_for_place_calls();
    EXPECT_EQ(place_patience(share.at("x"), {60s, {}}), kPlacePatience);
  }
}

// A claim takes its turn as a call does: a call asked behind one that has had no answer waits for
// it. A claim that gets no answer marks the place, with a wait of its own standing for it until that
// returns; a second claim's wait is not run while the first stands.
TEST(StalledPlaces, AClaimTakesItsTurnAndItsWaitStandsForThePlace) {
  Share share;
  if (!share->mounted()) GTEST_SKIP() << "no share can be mounted here: " << share->why();
  Told told;
  std::optional<PlaceClaim> claim = PlaceClaim::take({share.at("f.pdf"), "/listed", {60s, {}}});
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(claim->patience(), kPlacePatience);
  std::atomic<bool> behind_ran{false};
  auto behind = std::async(std::launch::async, [&] {
    return place_call({share.at("g.pdf"), "/otro", {60s, {}}}, [&](Progress&) {
             behind_ran = true;
             return 0;
           })
        .end;
  });
  EXPECT_EQ(behind.wait_for(200ms), std::future_status::timeout) << "a call started beside a claim with no answer";
  std::promise<void> answered;
  std::shared_future<void> answer = answered.get_future().share();
  EXPECT_TRUE(claim->stopped([answer] { answer.wait(); }));
  EXPECT_EQ(behind.get(), PlaceEnd::Refused);
  EXPECT_FALSE(behind_ran.load());
  std::optional<PlaceClaim> second = PlaceClaim::take({share.at("h.pdf"), "/tercero", {60s, {}}});
  EXPECT_FALSE(second.has_value());
  answered.set_value();
  wait_for_place_calls();
  EXPECT_TRUE(place_answers(share.at("f.pdf")));
  const auto got = told.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, (std::vector<std::string>{"/listed", "/otro", "/tercero"}));
  // A claim that had its answer lets the next call start beside it; told at once when the place
  // answers already.
  std::optional<PlaceClaim> third = PlaceClaim::take({share.at("f.pdf"), {}, {60s, {}}});
  ASSERT_TRUE(third.has_value());
  third->answered();
  EXPECT_EQ(look(fs::temp_directory_path().string(), 1s), PlaceEnd::Answered);
  EXPECT_EQ(place_call({share.at("i.pdf"), {}, {1s, {}}}, [](Progress&) { return 1; }).end, PlaceEnd::Answered);
  wait_for_place(share.at("f.pdf"), "/ya");
  EXPECT_EQ(told.take().size(), 1u);
}

}  // namespace
}  // namespace morvane::common
