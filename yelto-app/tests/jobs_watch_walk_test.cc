// Folders that arrive in a listed folder but cannot all be watched or listed when they do, through
// the real notifier, change handler and worker over a real index: a folder moved in while the
// system's limit of watches leaves room for part of it, then moved on to another listed folder, and
// the limit raised; a folder moved in whose listing fails part way. Afterwards the index holds what
// the disk shows, the listed folders not all followed are named (and only those), and once there is
// room again what is saved in them is found.
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "morvane-common/testing/folder_faults.h"
#include "yelto-app/src/main/jobs/folder_job.h"
#include "yelto-app/tests/jobs_fixture.h"
#include "yelto-app/tests/jobs_watch_support.h"
#include "yelto-app/tests/test_support.h"

namespace yelto::jobs {
namespace {

namespace fs = std::filesystem;
using testing::keys_below;
using testing::joined;
using testing::WatchedFolder;

// The system's limit of watches as the test sets it: once full, only what was watched before is
// taken again (the system hands back the watch it has).
struct Limit {
  std::atomic<bool> full{false};
  std::mutex mu;
  std::set<std::pair<dev_t, ino_t>> watched;
};

platform::InotifySystem limited_by(std::shared_ptr<Limit> limit) {
  return {[limit](int fd, const char* path, unsigned mask) {
            struct stat st {};
            const bool there = ::stat(path, &st) == 0;
            std::lock_guard<std::mutex> l(limit->mu);
            if (limit->full.load() && (!there || limit->watched.count({st.st_dev, st.st_ino}) == 0)) {
              errno = ENOSPC;
              return -1;
            }
            const int wd = inotify_add_watch(fd, path, mask);
            if (wd >= 0 && there) limit->watched.emplace(st.st_dev, st.st_ino);
            return wd;
          },
          [] { return std::optional<std::uint64_t>(8192); }};
}

// A folder tree moved into a listed folder while the limit is reached: what it holds is found all
// the same, and that listed folder is named as not all followed. Moved on into the other listed
// folder, it is found there, and the name goes with it. Once the limit leaves room, the folders
// that had no watch get one, nothing is named any more, and a save in them is found.
TEST(FolderArrivingAtTheWatchLimit, IsReadToldWhereItIsAndFollowedOnceThereIsRoom) {
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string uno = t / "uno", dos = t / "dos";
  t.write("uno/sub/a.txt", "alfa");
  t.write("uno/sub/hondo/b.txt", "beta");
  t.write("dos/x.txt", "equis");
  t.write("fuera/nueva/c.txt", "kxgamma");
  t.write("fuera/nueva/honda/d.txt", "kxdelta");
  rig.configure({uno, dos});
  index_folders(rig.ctx(), {uno, dos});
  auto limit = std::make_shared<Limit>();
  WatchedFolder watched(rig, limited_by(limit));
  watched.watch(uno);
  watched.watch(dos);
  const auto unfollowed = [&] { return *rig.app->state().unfollowed_folders.lock(); };
  const auto matches = [&](const std::set<std::string>& named) {
    return keys_below(rig, t.path()) == testing::files_on_disk({uno, dos}) && unfollowed() == named;
  };
  const auto state = [&] {
    std::string out = "\nindexed:" + joined(keys_below(rig, t.path())) + "\nunfollowed:";
    for (const std::string& f : unfollowed()) out += " " + f;
    return out;
  };

  limit->full.store(true);
  fs::rename(t / "fuera/nueva", t / "uno/sub/nueva");
  EXPECT_TRUE(watched.run_until([&] { return matches({uno}); }, std::chrono::seconds(20)))
      << "moved in at the limit" << state();

  fs::rename(t / "uno/sub", t / "dos/sub");
  EXPECT_TRUE(watched.run_until([&] { return matches({dos}); }, std::chrono::seconds(20)))
      << "moved on to the other listed folder" << state();

  limit->full.store(false);
  EXPECT_TRUE(watched.run_until([&] { return unfollowed().empty(); })) << "still named once there is room" << state();
  t.write("dos/sub/nueva/honda/e.txt", "kxepsilon");
  t.write("dos/sub/nueva/f.txt", "kxzeta");
  EXPECT_TRUE(watched.run_until([&] { return rig.hits("kxepsilon") == 1 && rig.hits("kxzeta") == 1; }))
      << "a save in a folder watched once there was room is not found" << state();
  EXPECT_TRUE(watched.run_until([&] { return matches({}); })) << state();
}

// The listing of a folder moved into a listed folder fails part way (a share that drops): what the
// notifier could not list is not taken for absent, the folder is read again, and once the listing
// works what it holds is all found.
TEST(FolderArrivingUnlisted, WhatTheListingMissedIsReadAgain) {
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string docs = t / "docs";
  t.write("docs/x.txt", "equis");
  for (int i = 0; i < 6; ++i) t.write("fuera/sub/f" + std::to_string(i) + ".txt", "kxfila" + std::to_string(i));
  t.write("fuera/sub/hondo/g.txt", "kxhondo");
  rig.configure({docs});
  index_folders(rig.ctx(), {docs});
  WatchedFolder watched(rig);
  watched.watch(docs);

  morvane::common::testing::fail_listing(docs + "/sub", 1, EIO);
  fs::rename(t / "fuera/sub", docs + "/sub");
  // The notifier lists it as it arrives, before any job runs here.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t failed = 0;
  while ((failed = morvane::common::testing::listings_failed()) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  morvane::common::testing::clear_listing_fault();
  ASSERT_GT(failed, 0u) << "the notifier never listed the folder";

  EXPECT_TRUE(watched.run_until_idle([&] { return keys_below(rig, docs) == testing::files_on_disk({docs}); }))
      << "indexed:" << joined(keys_below(rig, docs)) << "\non disk:" << joined(testing::files_on_disk({docs}));
}

// A folder moved into a listed folder whose rights keep the system from watching it: what it holds
// is found all the same, and once its rights are given back (a change the folder above tells of),
// it is watched, and what is saved in it is found.
TEST(FolderArrivingUnwatchable, IsWatchedOnceItsRightsComeBack) {
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string docs = t / "docs", closed = t / "docs/cerrada";
  t.write("docs/x.txt", "equis");
  t.write("fuera/cerrada/a.txt", "kxalfa");
  t.write("fuera/cerrada/honda/b.txt", "kxbeta");
  rig.configure({docs});
  index_folders(rig.ctx(), {docs});
  // The tests run as root, whom rights do not stop: the system's answer is played.
  auto refused = std::make_shared<std::atomic<bool>>(true);
  platform::InotifySystem rights{[refused, closed](int fd, const char* path, unsigned mask) {
                                   struct stat st {}, shut {};
                                   if (refused->load() && ::stat(path, &st) == 0 && ::stat(closed.c_str(), &shut) == 0 &&
                                       st.st_ino == shut.st_ino && st.st_dev == shut.st_dev) {
                                     errno = EACCES;
                                     return -1;
                                   }
                                   return inotify_add_watch(fd, path, mask);
                                 },
                                 [] { return std::optional<std::uint64_t>(8192); }};
  WatchedFolder watched(rig, rights);
  watched.watch(docs);

  fs::rename(t / "fuera/cerrada", closed);
  EXPECT_TRUE(watched.run_until([&] { return keys_below(rig, docs) == testing::files_on_disk({docs}); }))
      << "indexed:" << joined(keys_below(rig, docs));

  refused->store(false);
  fs::permissions(closed, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  watched.settle(docs);
  t.write("docs/cerrada/c.txt", "kxgamma");
  t.write("docs/cerrada/honda/d.txt", "kxdelta");
  EXPECT_TRUE(watched.run_until([&] { return rig.hits("kxgamma") == 1 && rig.hits("kxdelta") == 1; }))
      << "a save in the folder is not found once its rights came back:" << joined(keys_below(rig, docs));
}

// A folder whose listing fails while the notifier walks the folders it is to watch (at a watch
// command, or as the folder arrives: a share that drops), as each way the walk happens. The folders
// below it that the walk did not reach have no watch: its listed folder is told as not all
// followed, and what is saved there meanwhile is not seen. Once the folder lists again, its folders
// are watched, the listed folder read again (the save made meanwhile is found) and no longer told,
// and a save there afterwards is found as it is made.
struct UnlistedCase {
  const char* name;
  bool arrives;  // moved into the listed folder after the watch command, or there before it
};

class FolderUnlistedInAWalk : public ::testing::TestWithParam<UnlistedCase> {};

TEST_P(FolderUnlistedInAWalk, IsToldAndFollowedOnceItLists) {
  const UnlistedCase& c = GetParam();
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string docs = t / "docs", sub = t / "docs/sub";
  t.write("docs/x.txt", "equis");
  const std::string from = c.arrives ? "fuera/sub" : "docs/sub";
  t.write(from + "/a.txt", "kxalfa");
  t.write(from + "/hondo/b.txt", "kxbeta");
  t.write(from + "/hondo/abajo/c.txt", "kxgamma");
  rig.configure({docs});
  index_folders(rig.ctx(), {docs});
  WatchedFolder watched(rig, platform::InotifySystem::real());
  const auto unfollowed = [&] { return *rig.app->state().unfollowed_folders.lock(); };
  const auto state = [&] {
    std::string out = "\nindexed:" + joined(keys_below(rig, docs)) + "\nunfollowed:";
    for (const std::string& f : unfollowed()) out += " " + f;
    return out;
  };

  morvane::common::testing::fail_listing(sub, 0, EIO);
  watched.watch(docs);
  if (c.arrives) fs::rename(t / from, sub);
  // The notifier lists it on its own (the watch command, or its thread as the folder arrives).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (morvane::common::testing::listings_failed() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(morvane::common::testing::listings_failed(), 0u) << "the notifier never listed the folder";
  EXPECT_TRUE(watched.run_until([&] { return unfollowed() == std::set<std::string>{docs}; }, std::chrono::seconds(20)))
      << "a listed folder holding a folder that could not be listed is not told" << state();
  t.write("docs/sub/hondo/d.txt", "kxdelta");
  t.write("docs/sub/hondo/abajo/e.txt", "kxepsilon");

  morvane::common::testing::clear_listing_fault();
  EXPECT_TRUE(watched.run_until([&] {
    return unfollowed().empty() && rig.hits("kxdelta") == 1 && rig.hits("kxepsilon") == 1;
  })) << "once the folder lists, what was saved meanwhile is not found, or it is still told" << state();
  t.write("docs/sub/hondo/f.txt", "kxzeta");
  t.write("docs/sub/hondo/abajo/g.txt", "kxeta");
  EXPECT_TRUE(watched.run_until([&] { return rig.hits("kxzeta") == 1 && rig.hits("kxeta") == 1; }))
      << "a save below the folder is not followed once it lists" << state();
  EXPECT_TRUE(watched.run_until([&] { return keys_below(rig, docs) == testing::files_on_disk({docs}); })) << state();
}

INSTANTIATE_TEST_SUITE_P(Walks, FolderUnlistedInAWalk,
                         ::testing::Values(UnlistedCase{"AtTheWatchCommand", false},
                                           UnlistedCase{"AsItArrives", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace yelto::jobs
