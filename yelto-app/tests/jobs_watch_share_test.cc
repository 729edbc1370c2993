// A listed folder on a share that stops answering (its listings held, or its look-ups), beside a
// listed folder on the local disk, through the real notifier, change handler and worker: each way
// the notifier comes to look at the share (the retry of a folder whose listing failed, a folder
// made on the share, the rescan after lost notifications, a change of the mounts, a watch command)
// leaves the local folder followed meanwhile, the share told as not all followed, and once the
// share answers, what changed on it is found and it is followed again.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvane-common/channel.h"
#include "morvane-common/testing/hanging_share.h"
#include "yelto-app/src/main/jobs/watch.h"
#include "yelto-app/src/main/jobs/folder_job.h"
#include "yelto-app/tests/jobs_fixture.h"
#include "yelto-app/tests/jobs_watch_support.h"
#include "yelto-app/tests/test_support.h"

namespace yelto::jobs {
namespace {

namespace fs = std::filesystem;
namespace mc = morvane::common;
namespace mt = morvane::common::testing;
using testing::joined;
using testing::keys_below;
using testing::WatchedFolder;

constexpr std::int64_t kTime = 1'700'000'000;
// Bounds for a failure to show, not figures: on a loaded machine a job may take seconds.
constexpr std::chrono::seconds kWithin{30};

enum class Held { Listings, Lookups };

// How the notifier comes to look at the share once it stops answering.
enum class Way {
  RetryOfAFailedListing,  // a folder of it whose listing failed, tried again every 2 s
  FolderMadeOnIt,         // a folder made on the share, walked as it arrives
  LostNotifications,      // the kernel's queue overflowed: every listed folder watched again
  MountedWhileListed,     // the share mounted on the listed folder: the mounts changed
  WatchCommand,           // the share listed while it does not answer
};

struct ShareCase {
  const char* name;
  Way way;
  Held held;
};

class ShareStopsAnswering : public ::testing::TestWithParam<ShareCase> {};

TEST_P(ShareStopsAnswering, ALocalSaveIsFoundMeanwhileAndTheShareIsReadOnceItAnswers) {
  const ShareCase& c = GetParam();
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string local = t / "local", remote = t / "share", other = t / "otra", old = t / "vieja";
  t.write("local/x.txt", "equis");
  for (const std::string& folder : {remote, other, old}) fs::create_directories(folder);
  rig.configure({local, remote, other, old});
  WatchedFolder watched(rig, platform::InotifySystem::real());
  std::future<void> commands;
  // Declared last, so that it answers everything it holds (and goes) first.
  std::optional<mt::HangingShare> share;
  const auto mount = [&] {
    share.emplace(remote);
    if (share->mounted()) share->put("sub/a.txt", "kxprimero", kTime);
  };
  const auto hang = [&] {
    if (c.held == Held::Listings) {
      share->hang_listings();
    } else {
      share->hang_lookups();
    }
  };
  const auto held = [&](std::chrono::seconds within) {
    return c.held == Held::Listings ? share->wait_for_held_listings(1, within)
                                    : share->wait_for_held_lookups(1, within);
  };
  if (c.way != Way::MountedWhileListed) {
    mount();
    if (!share->mounted()) GTEST_SKIP() << "no share can be mounted here: " << share->why();
  }
  index_folders(rig.ctx(), {local, remote, old});
  watched.watch(local);
  watched.watch(old);
  const auto unfollowed = [&] { return *rig.app->state().unfollowed_folders.lock(); };
  const auto state = [&] {
    std::string out = "\nindexed:" + joined(keys_below(rig, t.path())) + "\nunfollowed:";
    for (const std::string& f : unfollowed()) out += " " + f;
    return out;
  };
  // Parks the notifier's thread in the handler (a save it is told of), so that what is done next
  // reaches it in one go once it is let go.
  const auto park = [&] {
    watched.hold();
    t.write("local/aparcar.txt", "aparcar");
    return watched.wait_held();
  };

  switch (c.way) {
    case Way::RetryOfAFailedListing:
      share->fail_listing("sub", EIO);
      watched.watch(remote);
      ASSERT_TRUE(watched.run_until([&] { return unfollowed() == std::set<std::string>{remote}; }, kWithin))
          << "the folder whose listing failed is not told" << state();
      hang();
      break;
    case Way::FolderMadeOnIt:
      watched.watch(remote);
      ASSERT_TRUE(park());
      ASSERT_EQ(::mkdir((remote + "/nueva").c_str(), 0755), 0) << std::strerror(errno);
      share->put("nueva/dentro.txt", "kxdentro", kTime);
      hang();
      watched.release();
      break;
    case Way::LostNotifications: {
      watched.watch(remote);
      // Changes of two files in turn (the kernel merges only a change like the one before it),
      // more than its queue holds; files of no kind that is read, so that they queue no job.
      const std::string a = t.write("local/a", "a"), b = t.write("local/b", "b");
      ASSERT_TRUE(park());
      for (int i = 0; i < 20000; ++i) ::utimensat(AT_FDCWD, (i % 2 == 0 ? a : b).c_str(), nullptr, 0);
      hang();
      watched.release();
      break;
    }
    case Way::MountedWhileListed:
      watched.watch(remote);
      ASSERT_TRUE(park());
      mount();
      if (!share->mounted()) {
        watched.release();
        GTEST_SKIP() << "no share can be mounted here: " << share->why();
      }
      hang();
      watched.release();
      break;
    case Way::WatchCommand:
      hang();
      // As the watch-control thread: the share's watch, then another folder's, then an unwatch.
      commands = std::async(std::launch::async, [&] {
        (void)watched.try_watch(remote);
        (void)watched.try_watch(other);
        watched.unwatch(old);
      });
      break;
  }
  ASSERT_TRUE(held(kWithin)) << "the notifier never asked the share";

  // Meanwhile: a save in the local folder is found, and the share is told as not all followed.
  share->put("sub/b.txt", "kxcompartido", kTime);
  t.write("local/nuevo.txt", "kxlocal");
  EXPECT_TRUE(watched.run_until([&] { return rig.hits("kxlocal") == 1 && unfollowed().count(remote) == 1; }, kWithin))
      << "while the share does not answer" << state();
  if (c.way == Way::WatchCommand) {
    EXPECT_EQ(commands.wait_for(kWithin), std::future_status::ready) << "the watch commands wait for the share";
    t.write("otra/otro.txt", "kxotro");
    EXPECT_TRUE(watched.run_until([&] { return rig.hits("kxotro") == 1; }, kWithin))
        << "a folder watched after the share's watch" << state();
  }
  EXPECT_TRUE(held(std::chrono::seconds(0))) << "the share answered meanwhile: the case shows nothing";

  // The share answers: what changed on it is found, and it is followed again.
  if (c.way == Way::RetryOfAFailedListing) share->fail_listing("sub", 0);
  share->answer_all();
  if (commands.valid()) commands.wait();
  const auto found = [&] {
    return rig.hits("kxcompartido") == 1 && (c.way != Way::FolderMadeOnIt || rig.hits("kxdentro") == 1) &&
           unfollowed().empty();
  };
  EXPECT_TRUE(watched.run_until(found, kWithin)) << "once the share answers" << state();
  t.write("local/luego.txt", "kxluego");
  EXPECT_TRUE(watched.run_until([&] { return rig.hits("kxluego") == 1; }, kWithin)) << state();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ShareStopsAnswering,
    ::testing::Values(ShareCase{"RetryOfAFailedListingListingsHeld", Way::RetryOfAFailedListing, Held::Listings},
                      ShareCase{"RetryOfAFailedListingLookupsHeld", Way::RetryOfAFailedListing, Held::Lookups},
                      ShareCase{"FolderMadeOnItListingsHeld", Way::FolderMadeOnIt, Held::Listings},
                      ShareCase{"FolderMadeOnItLookupsHeld", Way::FolderMadeOnIt, Held::Lookups},
                      ShareCase{"LostNotificationsListingsHeld", Way::LostNotifications, Held::Listings},
                      ShareCase{"LostNotificationsLookupsHeld", Way::LostNotifications, Held::Lookups},
                      ShareCase{"MountedWhileListedListingsHeld", Way::MountedWhileListed, Held::Listings},
                      ShareCase{"MountedWhileListedLookupsHeld", Way::MountedWhileListed, Held::Lookups},
                      ShareCase{"WatchCommandListingsHeld", Way::WatchCommand, Held::Listings},
                      ShareCase{"WatchCommandLookupsHeld", Way::WatchCommand, Held::Lookups}),
    [](const auto& info) { return std::string(info.param.name); });

// A share unwatched while its watch command's look at it is stuck is not told as not all followed
// once the look is given up.
TEST(ShareStuck, UnwatchedWhileItsLookIsStuckItIsNotToldAsNotAllFollowed) {
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string local = t / "local", remote = t / "share";
  t.write("local/x.txt", "equis");
  fs::create_directories(remote);
  rig.configure({local, remote});
  WatchedFolder watched(rig, platform::InotifySystem::real());
  std::future<void> command;
  mt::HangingShare share(remote);
  if (!share.mounted()) GTEST_SKIP() << "no share can be mounted here: " << share.why();
  watched.watch(local);
  share.hang_lookups();
  command = std::async(std::launch::async, [&] { (void)watched.try_watch(remote); });
  ASSERT_TRUE(share.wait_for_held_lookups(1, kWithin)) << "the notifier never asked the share";
  watched.unwatch(remote);
  ASSERT_EQ(command.wait_for(kWithin), std::future_status::ready) << "the watch command waits for the share";
  const auto unfollowed = [&] { return *rig.app->state().unfollowed_folders.lock(); };
  t.write("local/nuevo.txt", "kxlocal");
  EXPECT_TRUE(watched.settle_until(local, [&] { return rig.hits("kxlocal") == 1; }));
  EXPECT_TRUE(unfollowed().empty()) << *unfollowed().begin();
  EXPECT_TRUE(share.wait_for_held_lookups(1, std::chrono::seconds(0))) << "the share answered meanwhile";
}

// The notifier ends while its walk of a folder made on a share is stuck there: the end does not
// wait for the share.
TEST(ShareStuck, TheNotifierEndsWhileAWalkIsStuck) {
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string local = t / "local", remote = t / "share";
  t.write("local/x.txt", "equis");
  fs::create_directories(remote);
  rig.configure({local, remote});
  std::optional<WatchedFolder> watched(std::in_place, rig, platform::InotifySystem::real());
  mt::HangingShare share(remote);
  if (!share.mounted()) GTEST_SKIP() << "no share can be mounted here: " << share.why();
  watched->watch(local);
  watched->watch(remote);
  watched->hold();
  t.write("local/aparcar.txt", "aparcar");
  ASSERT_TRUE(watched->wait_held());
  ASSERT_EQ(::mkdir((remote + "/nueva").c_str(), 0755), 0) << std::strerror(errno);
  share.hang_lookups();
  watched->release();
  ASSERT_TRUE(share.wait_for_held_lookups(1, kWithin)) << "the notifier never asked the share";
  auto end = std::async(std::launch::async, [&] { watched.reset(); });
  EXPECT_EQ(end.wait_for(kWithin), std::future_status::ready) << "the notifier's end waits for the share";
  EXPECT_TRUE(share.wait_for_held_lookups(1, std::chrono::seconds(0))) << "the share answered meanwhile";
  share.answer_all();
  end.wait();
}

// The change handler's looks at a share that stops answering: the look at a path there is given up,
// no other look below that folder is made while it is stuck, and what was told after it is sent in
// its turn (a removal needs no look). Once the share answers, the listed folder that held the paths
// not looked at is read again.
TEST(ChangeLooksOnAShare, HoldNothingToldAfterThemAndHaveTheFolderReadOnceItAnswers) {
  yelto::testing::TempDir t;
  const std::string local = t / "local", remote = t / "share";
  fs::create_directories(remote);
  const std::string saved = t.write("local/a.txt", "a");
  auto [tx, rx] = mc::channel<app::Job>();
  ChangeLooks looks(std::chrono::milliseconds(500));
  mt::HangingShare share(remote);
  if (!share.mounted()) GTEST_SKIP() << "no share can be mounted here: " << share.why();
  share.put("sub/b.txt", "b", kTime);
  share.hang_lookups();
  using Kind = platform::WatchEvent::Kind;
  on_watch_event(tx, platform::WatchEvent{Kind::Create, {remote + "/sub/b.txt"}, {remote}}, nullptr, &looks);
  on_watch_event(tx, platform::WatchEvent{Kind::Modify, {remote + "/sub/c.txt"}, {remote}}, nullptr, &looks);
  on_watch_event(tx, platform::WatchEvent{Kind::Remove, {remote + "/sub/d.txt"}, {remote}}, nullptr, &looks);
  on_watch_event(tx, platform::WatchEvent{Kind::Modify, {saved}, {local}}, nullptr, &looks);

  const auto receive = [&](std::size_t want) {
    std::vector<app::Job> jobs;
    const auto deadline = std::chrono::steady_clock::now() + kWithin;
    while (jobs.size() < want && std::chrono::steady_clock::now() < deadline) {
      if (auto job = rx.recv_timeout(std::chrono::milliseconds(50)); job.ok()) jobs.push_back(std::move(job).value());
    }
    return jobs;
  };
  EXPECT_EQ(receive(2), (std::vector<app::Job>{app::Job{app::Job::RemoveFile{remote + "/sub/d.txt"}},
                                               app::Job{app::Job::UpsertFile{saved}}}));
  EXPECT_TRUE(share.wait_for_held_lookups(1, std::chrono::seconds(0))) << "the share answered meanwhile";
  EXPECT_FALSE(share.wait_for_held_lookups(2, std::chrono::milliseconds(200))) << "asked again while it is stuck";

  share.answer_all();
  EXPECT_EQ(receive(1), std::vector<app::Job>{app::Job{app::Job::IndexFolder{remote}}});
}

// A look that throws (no memory, an error a library throws) ends neither the looks' thread nor
// what was told after it: the path is not taken for gone, its listed folder is read again, and the
// changes told after it are sent in their turn.
TEST(ChangeLooks, ALookThatThrowsHasItsFolderReadAgainAndTheNextChangesSent) {
  yelto::testing::TempDir t;
  const std::string docs = t / "docs";
  const std::string boom = t.write("docs/boom.txt", "b");
  const std::string saved = t.write("docs/a.txt", "a");
  auto [tx, rx] = mc::channel<app::Job>();
  ChangeLooks looks(std::chrono::milliseconds(2000), [boom](const std::vector<std::string>& roots,
                                                            const std::string& path) {
    if (path == boom) throw std::bad_alloc();
    return mc::links::entry_type_in_roots(roots, path);
  });
  using Kind = platform::WatchEvent::Kind;
  on_watch_event(tx, platform::WatchEvent{Kind::Modify, {boom}, {docs}}, nullptr, &looks);
  on_watch_event(tx, platform::WatchEvent{Kind::Modify, {saved}, {docs}}, nullptr, &looks);
  on_watch_event(tx, platform::WatchEvent{Kind::Remove, {docs + "/gone.txt"}, {docs}}, nullptr, &looks);
  std::vector<app::Job> jobs;
  const auto deadline = std::chrono::steady_clock::now() + kWithin;
  while (jobs.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    if (auto job = rx.recv_timeout(std::chrono::milliseconds(50)); job.ok()) jobs.push_back(std::move(job).value());
  }
  EXPECT_EQ(jobs, (std::vector<app::Job>{app::Job{app::Job::IndexFolder{docs}}, app::Job{app::Job::UpsertFile{saved}},
                                         app::Job{app::Job::RemoveFile{docs + "/gone.txt"}}}));
}

}  // namespace
}  // namespace yelto::jobs
