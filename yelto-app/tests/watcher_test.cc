#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "morvane-common/log.h"
#include "yelto-app/src/main/platform/watcher.h"
#include "yelto-app/tests/test_support.h"

namespace yelto::platform {
namespace {

namespace fs = std::filesystem;
using Kind = WatchEvent::Kind;

// Collects notifications from the notifier's thread.
class Recorder {
 public:
  WatchHandler handler() {
    return [this](WatchNotification n) {
      std::lock_guard<std::mutex> l(mu_);
      if (n.ok()) {
        for (auto& p : n->paths) events_.emplace_back(n->kind, p);
        // A rescan names the watched paths to read again.
        if (n->kind == Kind::Rescan)
          for (auto& p : n->roots) events_.emplace_back(n->kind, p);
      } else {
        errors_.push_back(n.error());
      }
      cv_.notify_all();
    };
  }
  // Waits until (kind, path) has arrived.
  bool wait_for(Kind kind, const std::string& path, int ms = 5000) { return wait_any({{kind, path}}, ms); }
  // Waits until one of `events` has arrived.
  bool wait_any(const std::vector<std::pair<Kind, std::string>>& events, int ms = 5000) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
      return std::any_of(events.begin(), events.end(), [&](const auto& e) {
        return std::find(events_.begin(), events_.end(), e) != events_.end();
      });
    });
  }
  std::vector<std::pair<Kind, std::string>> events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  bool saw(const std::string& path) {
    for (auto& [k, p] : events())
      if (p == path) return true;
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> l(mu_);
    events_.clear();
  }
  // The order in which two events arrived (index of the first occurrence).
  std::ptrdiff_t index_of(Kind kind, const std::string& path) {
    auto e = events();
    auto it = std::find(e.begin(), e.end(), std::make_pair(kind, path));
    return it == e.end() ? -1 : it - e.begin();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Kind, std::string>> events_;
  std::vector<std::string> errors_;
};

// Waits out notifications still in flight (the kernel delivers them in order, so a marker file's
// creation arriving means everything the notifier tells at once before it has arrived). What the
// notifier's walks find (the entries of a folder that arrived, a watched path looked at again) may
// come later: a test waits for that itself.
void settle(Recorder& r, const testing::TempDir& t, const std::string& dir) {
  static int n = 0;
  std::string marker = t / (dir + "/.marker" + std::to_string(n++));
  t.write(marker.substr(t.path().size() + 1));
  ASSERT_TRUE(r.wait_for(Kind::Create, marker));
}

// Waits until `reached` holds (asked every few milliseconds), for at most `ms`.
bool eventually(const std::function<bool()>& reached, int ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!reached()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(InotifyNotifier, ReportsCreateModifyRemoveAndRenames) {
  testing::TempDir t;
  fs::create_directories(t / "w/sub");
  Recorder r;
  auto n = make_inotify_notifier(r.handler());
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE((*n)->watch(t / "w").ok());

  std::string a = t.write("w/sub/a.pdf", "one");  // created, written and closed
  EXPECT_TRUE(r.wait_for(Kind::Create, a));
  EXPECT_TRUE(r.wait_for(Kind::Modify, a));

  fs::rename(a, t / "w/sub/b.pdf");
  EXPECT_TRUE(r.wait_for(Kind::Modify, t / "w/sub/b.pdf"));
  EXPECT_TRUE(r.wait_for(Kind::Modify, a));
  EXPECT_LT(r.index_of(Kind::Modify, a), r.index_of(Kind::Modify, t / "w/sub/b.pdf"));  // old name first

  fs::remove(t / "w/sub/b.pdf");
  EXPECT_TRUE(r.wait_for(Kind::Remove, t / "w/sub/b.pdf"));
}

TEST(InotifyNotifier, WatchesFoldersCreatedLaterAndReportsWhatTheyHold) {
  testing::TempDir t;
  fs::create_directories(t / "w");
  Recorder r;
  auto n = make_inotify_notifier(r.handler());
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE((*n)->watch(t / "w").ok());

  fs::create_directories(t / "w/new/deeper");
  ASSERT_TRUE(r.wait_for(Kind::Create, t / "w/new"));
  settle(r, t, "w/new/deeper");  // the new folders are watched
  std::string f = t.write("w/new/deeper/c.txt");
  EXPECT_TRUE(r.wait_for(Kind::Modify, f));

  // A folder built outside the tree and moved in: its files are reported, and it is watched.
  t.write("outside/moved/d.pdf");
  t.write("outside/moved/inner/e.pdf");
  fs::rename(t / "outside/moved", t / "w/moved");
  EXPECT_TRUE(r.wait_for(Kind::Create, t / "w/moved/d.pdf"));
  EXPECT_TRUE(r.wait_for(Kind::Create, t / "w/moved/inner/e.pdf"));
  settle(r, t, "w/moved/inner");
}

TEST(InotifyNotifier, FollowsAFolderRenamedInsideTheTreeAndDropsOneMovedOut) {
  testing::TempDir t;
  fs::create_directories(t / "w/old");
  fs::create_directories(t / "away");
  Recorder r;
  auto n = make_inotify_notifier(r.handler());
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE((*n)->watch(t / "w").ok());

  t.write("w/old/kept.pdf");
  t.write("w/old/inner/deeper.pdf");
  settle(r, t, "w/old/inner");
  fs::rename(t / "w/old", t / "w/renamed");
  ASSERT_TRUE(r.wait_for(Kind::Modify, t / "w/renamed"));
  EXPECT_TRUE(r.wait_for(Kind::Remove, t / "w/old"));
  // What it holds is reported under its new name (its old name is a path that is gone).
  EXPECT_TRUE(r.wait_for(Kind::Create, t / "w/renamed/kept.pdf"));
  EXPECT_TRUE(r.wait_for(Kind::Create, t / "w/renamed/inner/deeper.pdf"));
  std::string f = t.write("w/renamed/x.pdf");
  EXPECT_TRUE(r.wait_for(Kind::Create, f));  // reported under the new name

  fs::rename(t / "w/renamed", t / "away/gone");
  ASSERT_TRUE(r.wait_for(Kind::Remove, t / "w/renamed"));
  settle(r, t, "w");
  r.clear();
  t.write("away/gone/y.pdf");
  settle(r, t, "w");
  for (auto& [k, p] : r.events()) EXPECT_EQ(p.find("gone"), std::string::npos) << p;
  EXPECT_FALSE(r.saw(t / "w/renamed/y.pdf"));
}

TEST(InotifyNotifier, AWatchedLinkIsFollowedAndNoLinkBelowIt) {
  // The rule of the folder scan: a root named through a link is watched where it leads, under the
  // name it was given; a linked folder below it is not walked into.
  testing::TempDir t;
  fs::create_directories(t / "real/sub");
  fs::create_directories(t / "elsewhere");
  fs::create_directory_symlink(t / "real", t / "root");
  fs::create_directory_symlink(t / "elsewhere", t / "real/linked");
  Recorder r;
  auto n = make_inotify_notifier(r.handler());
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE((*n)->watch(t / "root").ok());
  t.write("real/sub/a.pdf");
  EXPECT_TRUE(r.wait_for(Kind::Modify, t / "root/sub/a.pdf"));
  t.write("elsewhere/b.pdf");
  settle(r, t, "root");
  for (auto& [k, p] : r.events()) EXPECT_EQ(p.find("b.pdf"), std::string::npos) << p;
}

TEST(InotifyNotifier, AFolderSwappedForALinkAsItIsWatchedPutsNoWatchOutside) {
  // A new folder is reported by path; by the time its watch is added, a folder on its way may have
  // been swapped for a link to somewhere else. The watch lands on the folder that was reached, and
  // nothing outside the tree is reported.
  testing::TempDir t;
  fs::create_directories(t / "w/a");
  fs::create_directories(t / "fuera/b");
  auto armed = std::make_shared<std::atomic<bool>>(false);
  const std::string a = t / "w/a", old = t / "w/.vieja", outside = t / "fuera";
  InotifySystem swapping{[armed, a, old, outside](int fd, const char* path, unsigned mask) {
    if (armed->exchange(false)) {
      fs::rename(a, old);
      fs::create_directory_symlink(outside, a);
    }
    return inotify_add_watch(fd, path, mask);
  }};
  Recorder r;
  auto n = make_inotify_notifier(r.handler(), swapping);
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE((*n)->watch(t / "w").ok());
  armed->store(true);
  fs::create_directory(t / "w/a/b");
  ASSERT_TRUE(r.wait_for(Kind::Create, t / "w/a/b"));
  // The new folder is watched after its creation is told.
  ASSERT_TRUE(eventually([&] { return !armed->load(); }));
  settle(r, t, "w");
  t.write("fuera/b/secreto.pdf");
  settle(r, t, "w");
  for (auto& [k, p] : r.events()) EXPECT_EQ(p.find("secreto"), std::string::npos) << p;
}

TEST(InotifyNotifier, EveryNotificationNamesTheWatchedRootsThatHoldIt) {
  testing::TempDir t;
  fs::create_directories(t / "a/b");
  std::mutex mu;
  std::vector<WatchEvent> seen;
  std::condition_variable cv;
  auto n = make_inotify_notifier([&](WatchNotification note) {
    if (!note.ok()) return;
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(*note);
    cv.notify_all();
  });
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE((*n)->watch(t / "a").ok());
  ASSERT_TRUE((*n)->watch(t / "a/b/").ok());
  const std::string f = t.write("a/b/x.pdf");
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] {
    return std::any_of(seen.begin(), seen.end(), [&](const WatchEvent& e) { return e.paths[0] == f; });
  }));
  for (const WatchEvent& e : seen) {
    if (e.paths[0] == f) {
      EXPECT_EQ(e.roots, (std::vector<std::string>{t / "a", t / "a/b"}));
    }
  }
}

TEST(InotifyNotifier, UnwatchStopsTheReports) {
  testing::TempDir t;
  fs::create_directories(t / "a/sub");
  fs::create_directories(t / "b");
  Recorder r;
  auto n = make_inotify_notifier(r.handler());
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE((*n)->watch(t / "a").ok());
  ASSERT_TRUE((*n)->watch(t / "b").ok());
  ASSERT_TRUE((*n)->unwatch(t / "a/").ok());
  EXPECT_FALSE((*n)->unwatch(t / "a").ok());  // no longer watched
  EXPECT_FALSE((*n)->unwatch(t / "never").ok());
  t.write("a/sub/x.pdf");
  settle(r, t, "b");
  EXPECT_FALSE(r.saw(t / "a/sub/x.pdf"));
  EXPECT_FALSE((*n)->watch(t / "missing").ok());
}

TEST(InotifyNotifier, OverlappingWatchesKeepTheInnerOneAfterUnwatchingTheOuter) {
  testing::TempDir t;
  fs::create_directories(t / "a/b");
  Recorder r;
  auto n = make_inotify_notifier(r.handler());
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE((*n)->watch(t / "a").ok());
  ASSERT_TRUE((*n)->watch(t / "a/b").ok());
  ASSERT_TRUE((*n)->unwatch(t / "a").ok());
  std::string f = t.write("a/b/kept.pdf");
  EXPECT_TRUE(r.wait_for(Kind::Modify, f));
}

// One folder watched under two names (its path and a link to it): once one name is unwatched, its
// changes are reported under the name that stays, and none under the name that went.
TEST(InotifyNotifier, AFolderWatchedUnderTwoNamesIsReportedUnderTheNameThatStays) {
  testing::TempDir t;
  fs::create_directories(t / "docs/sub");
  fs::create_directory_symlink(t / "docs", t / "alias");
  fs::create_directories(t / "other");
  const std::string docs = t / "docs";
  const std::string alias = t / "alias";
  Recorder r;
  auto n = make_inotify_notifier(r.handler());
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE((*n)->watch(t / "other").ok());
  ASSERT_TRUE((*n)->watch(docs).ok());
  ASSERT_TRUE((*n)->watch(alias + "/").ok());

  struct Case {
    std::string unwatched, kept, kept_name, gone_name;
  };
  for (const Case& c : {Case{alias, docs, "docs", "alias"}, Case{docs, alias, "alias", "docs"}}) {
    SCOPED_TRACE(c.unwatched);
    ASSERT_TRUE((*n)->unwatch(c.unwatched).ok());
    r.clear();
    t.write("docs/sub/b" + c.kept_name + ".txt");
    EXPECT_TRUE(r.wait_for(Kind::Modify, t / (c.kept_name + "/sub/b" + c.kept_name + ".txt")));
    settle(r, t, "other");
    EXPECT_FALSE(r.saw(t / (c.gone_name + "/sub/b" + c.kept_name + ".txt")));
    ASSERT_TRUE((*n)->watch(c.unwatched).ok());
  }

  // A link to a folder inside the other listed one: only that folder's watch went by the link.
  const std::string inner = t / "inner";
  fs::create_directory_symlink(t / "docs/sub", inner);
  ASSERT_TRUE((*n)->unwatch(alias).ok());
  ASSERT_TRUE((*n)->watch(inner).ok());
  ASSERT_TRUE((*n)->unwatch(inner).ok());
  r.clear();
  t.write("docs/sub/c.txt");
  EXPECT_TRUE(r.wait_for(Kind::Modify, t / "docs/sub/c.txt"));
  settle(r, t, "other");
  EXPECT_FALSE(r.saw(t / "inner/c.txt"));
}

// A watched folder inside another watched one renamed, or replaced by a new one: the outer one
// follows each under its name (the renamed one keeps its watches, the new one gets its own).
TEST(InotifyNotifier, AWatchedFolderInsideAnotherRenamedOrReplacedIsFollowedByTheOuterOne) {
  testing::TempDir t;
  t.write("a/b/sub/x.txt");
  Recorder r;
  auto n = make_inotify_notifier(r.handler());
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE((*n)->watch(t / "a").ok());
  ASSERT_TRUE((*n)->watch(t / "a/b").ok());
  fs::rename(t / "a/b", t / "a/b2");
  ASSERT_TRUE(r.wait_for(Kind::Create, t / "a/b2/sub/x.txt"));
  fs::create_directories(t / "a/b");
  settle(r, t, "a/b");
  EXPECT_TRUE(r.wait_for(Kind::Modify, t.write("a/b2/sub/y.txt")));
  EXPECT_TRUE(r.wait_for(Kind::Modify, t.write("a/b/z.txt")));
}

TEST(InotifyNotifier, TheWatchLimitIsLoggedOnceAndTheRestGoesOn) {
  testing::TempDir t;
  for (int i = 0; i < 6; ++i) fs::create_directories(t / ("w/d" + std::to_string(i)));
  morvane::common::LogCapture log;
  auto calls = std::make_shared<std::atomic<int>>(0);
  InotifySystem limited{[calls](int fd, const char* path, unsigned mask) {
    if (++*calls > 3) {
      errno = ENOSPC;
      return -1;
    }
    return inotify_add_watch(fd, path, mask);
  }};
  Recorder r;
  auto n = make_inotify_notifier(r.handler(), limited);
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE((*n)->watch(t / "w").ok());  // the root and two folders fit
  int warnings = 0;
  for (auto& rec : log.records())
    if (rec.level == morvane::common::LogLevel::Warn && rec.message.find("limit") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 1);
  std::string f = t.write("w/top.pdf");  // the root still reports
  EXPECT_TRUE(r.wait_for(Kind::Modify, f));
  fs::create_directories(t / "w/later");  // no room for it; still no second warning
  ASSERT_TRUE(r.wait_for(Kind::Create, t / "w/later"));
  warnings = 0;
  for (auto& rec : log.records())
    if (rec.level == morvane::common::LogLevel::Warn && rec.message.find("limit") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 1);
}

// An exception out of a call on the walking thread (no memory, an error a library throws) ends
// that walk alone: the watch command is answered, the other folders are watched and told as before,
// and the folder whose walk failed is walked again and followed.
TEST(InotifyNotifier, AnExceptionInAWalkLeavesTheNotifierWatching) {
  const std::vector<std::pair<std::string, std::function<void()>>> throwers = {
      {"bad_alloc", [] { throw std::bad_alloc(); }},
      {"filesystem_error",
       [] { throw fs::filesystem_error("listing", std::make_error_code(std::errc::io_error)); }},
  };
  for (const auto& [name, thrower] : throwers) {
    SCOPED_TRACE(name);
    testing::TempDir t;
    fs::create_directories(t / "boom/sub");
    fs::create_directories(t / "calm");
    const std::string boom = t / "boom";
    auto thrown = std::make_shared<std::atomic<bool>>(false);
    InotifySystem system = InotifySystem::real();
    system.add_watch = [boom, thrown, thrower = thrower](int fd, const char* path, unsigned mask) {
      if (path == boom && !thrown->exchange(true)) thrower();
      return inotify_add_watch(fd, path, mask);
    };
    Recorder r;
    auto n = make_inotify_notifier(r.handler(), system);
    ASSERT_TRUE(n.ok());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE((*n)->watch(boom).ok());
    ASSERT_TRUE(thrown->load());
    ASSERT_TRUE((*n)->watch(t / "calm").ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    const std::string calm = t.write("calm/a.txt");
    EXPECT_TRUE(r.wait_for(Kind::Modify, calm));
    // Walked again: a folder below it reports.
    const std::string below = t / "boom/sub/b.txt";
    EXPECT_TRUE(eventually([&] {
      if (r.saw(below)) return true;
      t.write("boom/sub/b.txt");
      return false;
    }, 15000));
  }
}

// Whether the inotify instance behind `fd` holds the watch `wd` (its entry in /proc).
bool holds_watch(int fd, int wd) {
  std::FILE* f = std::fopen(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), "r");
  if (f == nullptr) return false;
  char line[512];
  const std::string want = "inotify wd:" + std::to_string(wd) + " ";
  bool found = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::string(line).rfind(want, 0) == 0) found = true;
  }
  std::fclose(f);
  return found;
}

// A watch put by a call given up (its folder did not answer) that ends after its folder was
// unwatched is taken off again: nothing holds it, and it would count against the system's limit
// for as long as the program runs.
TEST(InotifyNotifier, AWatchPutLateAfterItsFolderWasUnwatchedIsTakenOff) {
  testing::TempDir t;
  fs::create_directories(t / "slow");
  const std::string slow = t / "slow";
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int fd = -1;
    int wd = -1;
  };
  auto gate = std::make_shared<Gate>();
  InotifySystem system = InotifySystem::real();
  system.add_watch = [slow, gate](int fd, const char* path, unsigned mask) {
    if (path != slow) return inotify_add_watch(fd, path, mask);
    std::unique_lock l(gate->mu);
    gate->cv.wait(l, [&] { return gate->open; });
    gate->fd = fd;
    gate->wd = inotify_add_watch(fd, path, mask);
    gate->cv.notify_all();
    return gate->wd;
  };
  Recorder r;
  auto n = make_inotify_notifier(r.handler(), system);
  ASSERT_TRUE(n.ok());
  EXPECT_FALSE((*n)->watch(slow).ok());  // given up: the folder did not answer
  ASSERT_TRUE((*n)->unwatch(slow).ok());
  {
    std::unique_lock l(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
    ASSERT_TRUE(gate->cv.wait_for(l, std::chrono::seconds(5), [&] { return gate->wd >= 0; }));
  }
  EXPECT_TRUE(eventually([&] { return !holds_watch(gate->fd, gate->wd); }));
  // Still watching what it is asked to.
  fs::create_directories(t / "calm");
  ASSERT_TRUE((*n)->watch(t / "calm").ok());
  const std::string calm = t.write("calm/a.txt");
  EXPECT_TRUE(r.wait_for(Kind::Modify, calm));
}

// A call that threw after it put a watch (the listing of a folder, which watches the folders in it
// one by one) has no answer to hold the watch: once the folder is unwatched, it is not left behind.
TEST(InotifyNotifier, AWatchPutByACallThatThrewIsNotLeftBehind) {
  testing::TempDir t;
  fs::create_directories(t / "boom/a");
  fs::create_directories(t / "boom/b");
  const std::string boom = t / "boom";
  struct Put {
    std::mutex mu;
    int fd = -1;
    int wd = -1;
    bool thrown = false;
  };
  auto put = std::make_shared<Put>();
  InotifySystem system = InotifySystem::real();
  system.add_watch = [put](int fd, const char* path, unsigned mask) {
    std::lock_guard l(put->mu);
    // The folders below the listed one, watched through their open descriptors: the first is
    // watched, the second throws.
    if (put->thrown || std::string_view(path).rfind("/proc/self/fd/", 0) != 0) return inotify_add_watch(fd, path, mask);
    if (put->wd < 0) {
      put->fd = fd;
      put->wd = inotify_add_watch(fd, path, mask);
      return put->wd;
    }
    put->thrown = true;
    throw std::bad_alloc();
  };
  Recorder r;
  auto n = make_inotify_notifier(r.handler(), system);
  ASSERT_TRUE(n.ok());
  EXPECT_FALSE((*n)->watch(boom).ok());
  ASSERT_TRUE((*n)->unwatch(boom).ok());
  const auto [fd, wd] = [&] {
    std::lock_guard l(put->mu);
    return std::pair(put->fd, put->wd);
  }();
  ASSERT_GE(wd, 0);
  EXPECT_TRUE(eventually([&] { return !holds_watch(fd, wd); }));
}

// The system's limit of watches: the handler is told which watched folders have a folder below them
// without a watch, until they are watched in full again; the log names the limit and how to raise it.
TEST(InotifyNotifier, AFolderTheWatchLimitLeavesPartlyUnwatchedIsNamedUntilWatchedInFull) {
  testing::TempDir t;
  for (int i = 0; i < 3; ++i) fs::create_directories(t / ("w/d" + std::to_string(i)));
  fs::create_directories(t / "otra");
  morvane::common::LogCapture log;
  // Watches the system still allows for folders of their own (the folders on the way to a watched
  // one, shared by every watched folder below them, are not counted).
  auto room = std::make_shared<std::atomic<int>>(2);
  InotifySystem limited{[room](int fd, const char* path, unsigned mask) {
                          if ((mask & IN_MASK_ADD) == 0 && room->fetch_sub(1) <= 0) {
                            errno = ENOSPC;
                            return -1;
                          }
                          return inotify_add_watch(fd, path, mask);
                        },
                        [] { return std::optional<std::uint64_t>(8192); }};
  std::mutex mu;
  std::vector<std::vector<std::string>> named;
  auto n = make_inotify_notifier(
      [&](WatchNotification note) {
        if (!note.ok() || note->kind != Kind::Unfollowed) return;
        std::lock_guard<std::mutex> l(mu);
        named.push_back(note->roots);
      },
      limited);
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE((*n)->watch(t / "otra").ok());
  ASSERT_TRUE((*n)->watch(t / "w").ok());  // w fits, the folders below it do not
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(named, (std::vector<std::vector<std::string>>{{t / "w"}}));
  }
  std::vector<std::string> warnings;
  for (auto& rec : log.records())
    if (rec.level == morvane::common::LogLevel::Warn) warnings.push_back(rec.message);
  ASSERT_EQ(warnings.size(), 1u);
  for (const std::string& part : {std::string("fs.inotify.max_user_watches = 8192"), t / "w",
                                  std::string("sysctl fs.inotify.max_user_watches=524288"), std::string("/etc/sysctl.d/")})
    EXPECT_NE(warnings[0].find(part), std::string::npos) << part << " in: " << warnings[0];

  // The limit raised and the folder watched again: every folder fits, it is named no more.
  room->store(100);
  ASSERT_TRUE((*n)->watch(t / "w").ok());
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(named, (std::vector<std::vector<std::string>>{{t / "w"}, {}}));
}

TEST(InotifyNotifier, WatchesASingleFile) {
  testing::TempDir t;
  std::string f = t.write("box.pst", "a");
  Recorder r;
  auto n = make_inotify_notifier(r.handler());
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE((*n)->watch(f).ok());
  t.write("box.pst", "b");
  EXPECT_TRUE(r.wait_for(Kind::Modify, f));
}

// A watched folder deleted and put back between the moment it was found gone and the moment the
// folder above it is watched for its name: no notification tells of its return, and it is watched
// all the same, and named to be read again.
TEST(InotifyNotifier, AFolderPutBackAsTheFolderAboveIsWatchedForItIsFollowed) {
  testing::TempDir t;
  fs::create_directories(t / "w");
  fs::create_directories(t / "lado");
  t.write("copia/a.txt");
  auto armed = std::make_shared<std::atomic<bool>>(false);
  const std::string w = t / "w", copy = t / "copia";
  InotifySystem racing{[armed, w, copy](int fd, const char* path, unsigned mask) {
    if ((mask & IN_MASK_ADD) != 0 && armed->exchange(false)) fs::rename(copy, w);
    return inotify_add_watch(fd, path, mask);
  }};
  Recorder r;
  auto n = make_inotify_notifier(r.handler(), racing);
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE((*n)->watch(w).ok());
  ASSERT_TRUE((*n)->watch(t / "lado").ok());
  armed->store(true);
  fs::remove(w);
  // The folder above is watched for its name after the removal is told.
  ASSERT_TRUE(eventually([&] { return !armed->load(); }));
  EXPECT_TRUE(r.wait_for(Kind::Rescan, w));
  const std::string f = t.write("w/nuevo.txt");
  EXPECT_TRUE(r.wait_for(Kind::Modify, f));
}

// A watched folder inside another watched one is deleted, so the outer folder's watch also waits
// for its name; the outer one is then unwatched. The inner one, put back, is still followed.
TEST(InotifyNotifier, AFolderAwaitedInsideAnotherStillComesBackWhenThatOneIsUnwatched) {
  testing::TempDir t;
  fs::create_directories(t / "a/b");
  fs::create_directories(t / "lado");
  Recorder r;
  auto n = make_inotify_notifier(r.handler());
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE((*n)->watch(t / "a").ok());
  ASSERT_TRUE((*n)->watch(t / "a/b").ok());
  ASSERT_TRUE((*n)->watch(t / "lado").ok());
  fs::remove(t / "a/b");
  settle(r, t, "lado");
  ASSERT_TRUE((*n)->unwatch(t / "a").ok());
  fs::create_directory(t / "a/b");
  // Named to be read again once watched again (what it holds by then is read by that pass).
  t.write("a/b/x.txt");
  EXPECT_TRUE(r.wait_for(Kind::Rescan, t / "a/b"));
  const std::string f = t.write("a/b/y.txt");
  EXPECT_TRUE(r.wait_for(Kind::Modify, f));
  // The outer folder itself is not reported any more.
  t.write("a/fuera.txt");
  settle(r, t, "a/b");
  EXPECT_FALSE(r.saw(t / "a/fuera.txt"));
}


// A listed path whose way back passes through links: each link on the way is followed as the system
// follows it, and one pointed elsewhere, a folder that comes back as a file, and the file replaced
// by a folder again, are all seen without polling.
TEST(InotifyNotifier, AGonePathIsAwaitedAlongItsWholeWayLinksIncluded) {
  testing::TempDir t;
  fs::create_directories(t / "x/docs");
  fs::create_directories(t / "lado");
  fs::create_directory_symlink(t / "x", t / "enlace");
  const std::string root = t / "enlace/docs";
  Recorder r;
  auto n = make_inotify_notifier(r.handler());
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE((*n)->watch(root).ok());
  ASSERT_TRUE((*n)->watch(t / "lado").ok());

  fs::remove_all(t / "x");
  ASSERT_TRUE(r.wait_for(Kind::Remove, root));
  // The link pointed to another folder that holds the listed name.
  t.write("y/docs/a.txt");
  fs::remove(t / "enlace");
  fs::create_directory_symlink(t / "y", t / "enlace");
  ASSERT_TRUE(r.wait_for(Kind::Rescan, root));
  r.clear();

  // Gone again; its folder above comes back as a file, then as a folder holding it.
  fs::remove_all(t / "y");
  ASSERT_TRUE(r.wait_for(Kind::Remove, root));
  t.write("y", "no soy carpeta");
  settle(r, t, "lado");
  EXPECT_FALSE(r.wait_for(Kind::Rescan, root, 0));
  fs::remove(t / "y");
  fs::create_directories(t / "y/docs");
  ASSERT_TRUE(r.wait_for(Kind::Rescan, root));
  const std::string f = t.write("y/docs/b.txt");
  EXPECT_TRUE(r.wait_for(Kind::Modify, root + "/b.txt")) << f;

  // The listed path comes back as a file: watched as one. (Its removal before is no proof that this
  // one was seen.)
  r.clear();
  fs::remove_all(t / "y/docs");
  ASSERT_TRUE(r.wait_for(Kind::Remove, root));
  r.clear();
  t.write("y/docs", "un fichero");
  EXPECT_TRUE(r.wait_for(Kind::Modify, root));
}

// A folder above a watched one renamed away tells nothing to the watched folder's own watches,
// which go with it: the watched path is followed all the same, part by part. What is done to the
// old folder where it went is not reported under the path; a link put in its place is followed to
// the folder it leads to, which is read, and that link replaced by a file leaves the path empty.
TEST(InotifyNotifier, AFolderAboveAWatchedOneRenamedAwayOrReplacedIsSeen) {
  testing::TempDir t;
  t.write("p/docs/a.txt");
  t.write("otro/docs/c.txt");
  fs::create_directories(t / "lado");
  const std::string root = t / "p/docs";
  Recorder r;
  auto n = make_inotify_notifier(r.handler());
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE((*n)->watch(root).ok());
  ASSERT_TRUE((*n)->watch(t / "lado").ok());

  fs::rename(t / "p", t / "p.vieja");
  ASSERT_TRUE(r.wait_for(Kind::Remove, root));
  t.write("p.vieja/docs/b.txt");
  settle(r, t, "lado");
  EXPECT_FALSE(r.saw(root + "/b.txt"));

  fs::create_directory_symlink(t / "otro", t / "p");
  ASSERT_TRUE(r.wait_for(Kind::Rescan, root));
  t.write("otro/docs/d.txt");
  EXPECT_TRUE(r.wait_for(Kind::Modify, root + "/d.txt"));
  r.clear();

  fs::remove(t / "p");
  t.write("p", "un fichero");
  EXPECT_TRUE(r.wait_for(Kind::Remove, root));
}

// A watched folder that comes back while the system's limit of watches leaves no room for its own
// watch is still read again (its pass finds what came and what went) and named as not all followed,
// not reported removed.
TEST(InotifyNotifier, AFolderBackWhenTheWatchLimitLeavesNoRoomForItIsStillReadAgain) {
  testing::TempDir t;
  t.write("w/a.txt");
  t.write("copia/b.txt");
  fs::create_directories(t / "lado");
  const std::string w = t / "w";
  auto full = std::make_shared<std::atomic<bool>>(false);
  InotifySystem limited{[full, w](int fd, const char* path, unsigned mask) {
                          if (full->load() && path == w) {
                            errno = ENOSPC;
                            return -1;
                          }
                          return inotify_add_watch(fd, path, mask);
                        },
                        [] { return std::optional<std::uint64_t>(8192); }};
  Recorder r;
  std::mutex mu;
  std::vector<std::vector<std::string>> unfollowed;
  const WatchHandler record = r.handler();
  auto n = make_inotify_notifier(
      [&](WatchNotification note) {
        if (note.ok() && note->kind == Kind::Unfollowed) {
          std::lock_guard<std::mutex> l(mu);
          unfollowed.push_back(note->roots);
        }
        record(std::move(note));
      },
      limited);
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE((*n)->watch(w).ok());
  ASSERT_TRUE((*n)->watch(t / "lado").ok());

  full->store(true);
  fs::remove_all(w);
  ASSERT_TRUE(r.wait_for(Kind::Remove, w));
  r.clear();
  fs::rename(t / "copia", w);
  EXPECT_TRUE(r.wait_for(Kind::Rescan, w));
  settle(r, t, "lado");
  EXPECT_EQ(r.index_of(Kind::Remove, w), -1);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(unfollowed, (std::vector<std::vector<std::string>>{{w}}));
}

// A listed folder the system will not watch when it is listed, for another reason than its not being
// there (a share that answers with an error): it is followed all the same. Once it answers, a change
// of it seen on its way (its rights set anew) has it watched and named to be read.
TEST(InotifyNotifier, AFolderThatCannotBeWatchedWhenListedIsAwaitedWhateverTheReason) {
  testing::TempDir t;
  fs::create_directories(t / "recurso");
  const std::string share = t / "recurso";
  auto failing = std::make_shared<std::atomic<bool>>(true);
  InotifySystem answering{[failing, share](int fd, const char* path, unsigned mask) {
                            if (failing->load() && path == share) {
                              errno = EIO;
                              return -1;
                            }
                            return inotify_add_watch(fd, path, mask);
                          },
                          [] { return std::optional<std::uint64_t>(8192); }};
  Recorder r;
  auto n = make_inotify_notifier(r.handler(), answering);
  ASSERT_TRUE(n.ok());
  const auto answer = (*n)->watch(share);
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().find(std::strerror(EIO)), std::string::npos) << answer.error();

  failing->store(false);
  fs::permissions(share, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_TRUE(r.wait_for(Kind::Rescan, share));
  const std::string f = t.write("recurso/nuevo.txt");
  EXPECT_TRUE(r.wait_for(Kind::Modify, f));
}

// A listed folder that is gone each time the system is asked to watch it (deleted and made again
// over and over as it is listed): once the looks at it give up, its way is still watched, so that
// when it settles and is made again it is followed and read.
TEST(InotifyNotifier, AFolderThatKeepsLeavingAsItIsWatchedIsStillAwaited) {
  testing::TempDir t;
  fs::create_directories(t / "lado");
  fs::create_directories(t / "vaiven");
  const std::string w = t / "vaiven";
  auto vanishing = std::make_shared<std::atomic<bool>>(true);
  InotifySystem flapping{[vanishing, w](int fd, const char* path, unsigned mask) {
                           if (vanishing->load() && path == w) {
                             errno = ENOENT;
                             return -1;
                           }
                           return inotify_add_watch(fd, path, mask);
                         },
                         [] { return std::optional<std::uint64_t>(8192); }};
  Recorder r;
  auto n = make_inotify_notifier(r.handler(), flapping);
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE((*n)->watch(t / "lado").ok());
  EXPECT_FALSE((*n)->watch(w).ok());

  vanishing->store(false);
  fs::remove(w);
  fs::create_directories(w);
  EXPECT_TRUE(r.wait_for(Kind::Rescan, w));
  const std::string f = t.write("vaiven/nuevo.txt");
  EXPECT_TRUE(r.wait_for(Kind::Modify, f));
}

// Where mounts cannot be followed through the mount table, an unmount is still known by the
// notifications of what left: the folder it uncovers is watched and read again.
TEST(InotifyNotifier, AnUnmountSeenByItsNotificationsAloneHasItsFolderReadAgain) {
  testing::TempDir t;
  fs::create_directories(t / "w/disco");
  if (::mount("tmpfs", (t / "w/disco").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  t.write("w/disco/a.txt");
  InotifySystem no_table = InotifySystem::real();
  no_table.mount_table.clear();
  Recorder r;
  auto n = make_inotify_notifier(r.handler(), no_table);
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE((*n)->watch(t / "w").ok());
  ASSERT_EQ(::umount2((t / "w/disco").c_str(), MNT_DETACH), 0) << std::strerror(errno);
  EXPECT_TRUE(r.wait_for(Kind::Rescan, t / "w"));
  // The folder under it is watched.
  const std::string f = t.write("w/disco/debajo.txt");
  EXPECT_TRUE(r.wait_for(Kind::Modify, f));
}

}  // namespace
}  // namespace yelto::platform

namespace yelto::platform {
namespace {

// Holds the notifier's thread in its handler, so that what is done meanwhile reaches it as one batch.
class Gate {
 public:
  WatchHandler around(WatchHandler inner) {
    return [this, inner = std::move(inner)](WatchNotification n) {
      {
        std::unique_lock<std::mutex> l(mu_);
        if (closed_) {
          held_ = true;
          cv_.notify_all();
          cv_.wait(l, [&] { return !closed_; });
        }
      }
      inner(std::move(n));
    };
  }
  void close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    held_ = false;
  }
  bool wait_held() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(5), [&] { return held_; });
  }
  void open() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool held_ = false;
};

// A folder listed under two names (its path and a link to it) is replaced (renamed away, a new one
// made at its path) and the link's name is forgotten before the notifier reads the change: the name
// that stays is read again, and followed.
TEST(InotifyNotifier, AFolderUnderTwoNamesReplacedAsOneIsForgottenIsReadAgain) {
  testing::TempDir t;
  t.write("real/viejo.txt");
  t.write("lado/x.txt");
  fs::create_directory_symlink(t / "real", t / "enlace");
  const std::string real = t / "real";
  Recorder r;
  Gate g;
  auto n = make_inotify_notifier(g.around(r.handler()));
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE((*n)->watch(real).ok());
  ASSERT_TRUE((*n)->watch(t / "enlace").ok());
  ASSERT_TRUE((*n)->watch(t / "lado").ok());
  g.close();
  t.write("lado/y.txt");
  ASSERT_TRUE(g.wait_held());
  fs::rename(real, t / "real.viejo");
  t.write("real/nuevo.txt");
  ASSERT_TRUE((*n)->unwatch(t / "enlace").ok());
  g.open();
  EXPECT_TRUE(r.wait_for(Kind::Rescan, real)) << "the folder now at the path is never read";
  const std::string f = t.write("real/luego.txt");
  EXPECT_TRUE(r.wait_for(Kind::Modify, f));
}

// A folder made (with one inside it) and renamed before the notifier read the batch had no watch
// when it moved: it is watched under its new name all the same, and what it holds is reported.
TEST(InotifyNotifier, AFolderMadeAndRenamedInOneBatchIsWatchedUnderItsNewName) {
  testing::TempDir t;
  t.write("w/x.txt");
  t.write("lado/x.txt");
  Recorder r;
  Gate g;
  auto n = make_inotify_notifier(g.around(r.handler()));
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE((*n)->watch(t / "w").ok());
  ASSERT_TRUE((*n)->watch(t / "lado").ok());
  g.close();
  t.write("lado/y.txt");
  ASSERT_TRUE(g.wait_held());
  t.write("w/nueva/sub/a.txt");
  fs::rename(t / "w/nueva", t / "w/movida");
  g.open();
  EXPECT_TRUE(r.wait_for(Kind::Create, t / "w/movida/sub/a.txt"));
  const std::string inside = t.write("w/movida/sub/b.txt");
  EXPECT_TRUE(r.wait_for(Kind::Modify, inside));
  const std::string top = t.write("w/movida/c.txt");
  EXPECT_TRUE(r.wait_for(Kind::Modify, top));
}

// The folder above a listed one (and above a listed one inside it) renamed away, a file saved
// meanwhile, and renamed back, all in one batch: the save is found, and the folders stay followed.
TEST(InotifyNotifier, AFolderAboveRenamedAndBackInOneBatchLeavesItsListedFoldersFollowed) {
  for (const auto& [outer, inner] : {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "outer " << outer << ", inner " << inner);
    testing::TempDir t;
    t.write("arriba/proyecto/docs/viejo.txt");
    t.write("lado/x.txt");
    const std::string project = t / "arriba/proyecto", docs = t / "arriba/proyecto/docs";
    Recorder r;
    Gate g;
    auto n = make_inotify_notifier(g.around(r.handler()));
    ASSERT_TRUE(n.ok());
    if (outer) {
      ASSERT_TRUE((*n)->watch(project).ok());
    }
    if (inner) {
      ASSERT_TRUE((*n)->watch(docs).ok());
    }
    ASSERT_TRUE((*n)->watch(t / "lado").ok());
    g.close();
    t.write("lado/y.txt");
    ASSERT_TRUE(g.wait_held());
    fs::rename(t / "arriba", t / "a2");
    t.write("a2/proyecto/docs/mientras.txt");
    fs::rename(t / "a2", t / "arriba");
    g.open();
    EXPECT_TRUE(r.wait_any({{Kind::Modify, docs + "/mientras.txt"}, {Kind::Rescan, docs}, {Kind::Rescan, project}}));
    const std::string f = t.write("arriba/proyecto/docs/luego.txt");
    EXPECT_TRUE(r.wait_for(Kind::Modify, f));
    // Made with its folder: told by the folder's watch, or found by the walk of the folder that
    // arrived, which may come after a marker saved in it later.
    const std::string sub = t.write("arriba/proyecto/docs/sub/luego.txt");
    EXPECT_TRUE(r.wait_for(Kind::Create, sub));
    settle(r, t, "arriba/proyecto/docs/sub");
  }
}

}  // namespace
}  // namespace yelto::platform
