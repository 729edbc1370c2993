// Listed folders whose folders move or meet, through the real notifier, change handler and worker
// over a real index: a folder moved from one listed folder into another (or into a listed folder
// inside the one it was in), a folder listed under two names (its path and a listed link to it or
// to a folder inside it), and a listed folder that comes back while the system's limit of watches
// leaves no room for it. Afterwards the index holds what the disk shows under each listed name,
// and what is saved is found.
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvane-common/log.h"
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

// --- A folder moved between listed folders -------------------------------------------------------

struct MoveCase {
  const char* name;
  std::vector<std::string> listed;  // relative to the test's folder
  std::string from, to;             // the folder moved
  std::string left;                 // the listed folder switched off afterwards
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class FolderMovedBetweenListedFolders : public ::testing::TestWithParam<MoveCase> {};

// The moved folder (and the one inside it) is found where it is now and nowhere else; what is
// saved in it afterwards is found, and still is once the listed folder it left is switched off.
TEST_P(FolderMovedBetweenListedFolders, IsFollowedWhereItIsNow) {
  const MoveCase& c = GetParam();
  testing::Rig rig;
  yelto::testing::TempDir t;
  t.write("uno/otro.txt", "otro");
  t.write("uno/dentro/lado.txt", "lado");
  t.write("dos/lado.txt", "lado");
  t.write(c.from + "/viejo.txt", "viejo");
  t.write(c.from + "/hondo/abajo.txt", "abajo");
  std::vector<std::string> listed;
  for (const std::string& rel : c.listed) listed.push_back(t / rel);
  rig.configure(listed);
  index_folders(rig.ctx(), listed);
  WatchedFolder watched(rig);
  for (const std::string& path : listed) watched.watch(path);

  fs::rename(t / c.from, t / c.to);
  const std::vector<std::string> expected = testing::files_on_disk(listed);
  EXPECT_TRUE(watched.run_until([&] { return keys_below(rig, t.path()) == expected; }, std::chrono::seconds(20)))
      << "indexed:" << joined(keys_below(rig, t.path())) << "\nexpected:" << joined(expected);

  t.write(c.to + "/g1.txt", "kxprimero");
  t.write(c.to + "/hondo/g2.txt", "kxsegundo");
  EXPECT_TRUE(watched.run_until([&] { return rig.hits("kxprimero") == 1 && rig.hits("kxsegundo") == 1; }))
      << "a save in the moved folder was not indexed:" << joined(keys_below(rig, t.path()));

  watched.unwatch(t / c.left);
  std::vector<std::string> still;
  for (const std::string& path : listed) {
    if (path != t / c.left) still.push_back(path);
  }
  rig.configure(still);
  t.write(c.to + "/d1.txt", "kxtercero");
  t.write(c.to + "/hondo/d2.txt", "kxcuarto");
  EXPECT_TRUE(watched.run_until([&] { return rig.hits("kxtercero") == 1 && rig.hits("kxcuarto") == 1; }))
      << "a save in the moved folder was not indexed once " << c.left << " was switched off";
  for (const std::string& key : keys_below(rig, t.path())) EXPECT_FALSE(key.starts_with(t / c.from + "/")) << key;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FolderMovedBetweenListedFolders,
    ::testing::Values(MoveCase{"FromOneListedFolderIntoAnother", {"uno", "dos"}, "uno/sub", "dos/sub", "uno"},
                      MoveCase{"IntoAListedFolderInsideTheOneItWasIn", {"uno", "uno/dentro"}, "uno/sub",
                               "uno/dentro/sub", "uno"},
                      MoveCase{"OutOfAListedFolderInsideAnotherIntoTheOuterOne", {"uno", "uno/dentro"},
                               "uno/dentro/sub", "uno/sub", "uno/dentro"},
                      // A name as long as the system allows (255 bytes), in every notification's path.
                      MoveCase{"ANameOfTheLongestLength", {"uno", "dos"}, "uno/" + std::string(255, 'n'),
                               "dos/" + std::string(255, 'n'), "uno"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A folder listed under two names -------------------------------------------------------------

struct NamesCase {
  const char* name;
  std::string link_to;  // what the listed link "alias" leads to, relative to the test's folder
  bool link_off;        // whether the link is the name switched off (else "docs" is)
};

void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.name; }

class FolderListedUnderTwoNames : public ::testing::TestWithParam<NamesCase> {};

// "docs" and the link "alias" (to it, or to a folder inside it) are listed, and each name's pass
// indexed what it holds under its name. A file rewritten, one deleted and one saved in "docs/sub"
// change the documents of both names; once one name is switched off, the other still follows
// every change.
TEST_P(FolderListedUnderTwoNames, EveryNameGetsEveryChange) {
  const NamesCase& c = GetParam();
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string docs = t / "docs", alias = t / "alias";
  t.write("docs/fuera.txt", "fuera");
  t.write("docs/sub/reescrito.txt", "antiguo");
  t.write("docs/sub/borrado.txt", "borrado");
  t.write("docs/sub/hondo/dentro.txt", "dentro");
  fs::create_directory_symlink(t / c.link_to, alias);
  // "docs/sub" under each name.
  const std::string sub = docs + "/sub", alias_sub = c.link_to == "docs" ? alias + "/sub" : alias;
  rig.configure({docs, alias});
  index_folders(rig.ctx(), {docs, alias});
  ASSERT_EQ(rig.hits("antiguo"), 2u);
  WatchedFolder watched(rig);
  watched.watch(docs);
  watched.watch(alias);

  t.write("docs/sub/reescrito.txt", "renovado");  // written in place
  fs::remove(t / "docs/sub/borrado.txt");
  t.write("docs/sub/hondo/nuevo.txt", "nuevo");
  const auto under = [](const std::string& folder, std::vector<std::string> rels) {
    for (std::string& rel : rels) rel = folder + "/" + rel;
    std::sort(rels.begin(), rels.end());
    return rels;
  };
  const std::vector<std::string> changed{"hondo/dentro.txt", "hondo/nuevo.txt", "reescrito.txt"};
  EXPECT_TRUE(watched.run_until([&] {
    return keys_below(rig, sub) == under(sub, changed) && keys_below(rig, alias_sub) == under(alias_sub, changed) &&
           rig.hits("renovado") == 2 && rig.hits("antiguo") == 0 && rig.hits("nuevo") == 2;
  }, std::chrono::seconds(20)))
      << "renovado " << rig.hits("renovado") << ", antiguo " << rig.hits("antiguo") << ", nuevo "
      << rig.hits("nuevo") << "; indexed:" << joined(keys_below(rig, t.path()));

  // One name switched off: the other keeps following every change.
  const std::string off = c.link_off ? alias : docs, kept_sub = c.link_off ? sub : alias_sub;
  watched.unwatch(off);
  rig.configure({c.link_off ? docs : alias});
  t.write("docs/sub/reescrito.txt", "otravez");
  t.write("docs/sub/luego.txt", "luego");
  fs::remove(t / "docs/sub/hondo/dentro.txt");
  const std::vector<std::string> after = under(kept_sub, {"hondo/nuevo.txt", "luego.txt", "reescrito.txt"});
  EXPECT_TRUE(watched.run_until([&] {
    return keys_below(rig, kept_sub) == after && rig.hits("otravez") == 1 && rig.hits("luego") == 1;
  })) << "indexed:" << joined(keys_below(rig, t.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Links, FolderListedUnderTwoNames,
    ::testing::Values(NamesCase{"ALinkToTheFolderSwitchedOff", "docs", true},
                      NamesCase{"TheFolderSwitchedOffForALinkToIt", "docs", false},
                      NamesCase{"ALinkToAFolderInsideItSwitchedOff", "docs/sub", true},
                      NamesCase{"TheFolderSwitchedOffForALinkToAFolderInsideIt", "docs/sub", false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Changes lost while folders move ------------------------------------------------------------

// The kernel's queue of changes overflows (a busy handler) while a folder moves from one listed
// folder into another and files change in a folder listed under two names: once the notifier
// catches up, the index holds exactly what the disk shows under every listed name, and saves in the
// moved folder and under both names are found.
TEST(ChangesLostWhileFoldersMove, TheIndexEndsAsTheDiskUnderEveryName) {
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string uno = t / "uno", dos = t / "dos", docs = t / "docs", alias = t / "alias";
  t.write("uno/sub/a.txt", "alfa");
  t.write("uno/sub/hondo/b.txt", "beta");
  t.write("dos/ruido/a.txt", "ruido");
  t.write("docs/sub/reescrito.txt", "antiguo");
  t.write("docs/sub/borrado.txt", "borrado");
  fs::create_directory_symlink(docs, alias);
  const std::vector<std::string> listed{uno, dos, docs, alias};
  rig.configure(listed);
  index_folders(rig.ctx(), listed);
  ASSERT_EQ(rig.hits("antiguo"), 2u);
  morvane::common::LogCapture log;
  WatchedFolder watched(rig);
  for (const std::string& path : listed) watched.watch(path);

  watched.hold();
  t.write("dos/ruido/c.txt", "ruido");
  ASSERT_TRUE(watched.wait_held());
  // More changes than the kernel keeps: a file made and deleted over and over.
  std::size_t queue = 16384;
  if (std::ifstream in("/proc/sys/fs/inotify/max_queued_events"); in) in >> queue;
  for (std::size_t i = 0; i < queue / 2 + 100; ++i) {
    std::ofstream(t / "dos/ruido/tmp.txt") << i;
    fs::remove(t / "dos/ruido/tmp.txt");
  }
  fs::rename(t / "uno/sub", t / "dos/sub");
  t.write("docs/sub/reescrito.txt", "renovado");
  fs::remove(t / "docs/sub/borrado.txt");
  t.write("docs/sub/nuevo.txt", "nuevo");
  t.write("dos/sub/hondo/c.txt", "gamma");
  watched.release();

  const auto state = [&] {
    return "\nindexed:" + joined(keys_below(rig, t.path())) + "\non disk:" + joined(testing::files_on_disk(listed));
  };
  EXPECT_TRUE(watched.run_until_idle([&] {
    return keys_below(rig, t.path()) == testing::files_on_disk(listed) && rig.hits("renovado") == 2 &&
           rig.hits("antiguo") == 0 && rig.hits("gamma") == 1;
  })) << state();
  bool overflowed = false;
  for (const auto& rec : log.records()) overflowed = overflowed || rec.message.find("were lost") != std::string::npos;
  EXPECT_TRUE(overflowed) << "the queue did not overflow";

  t.write("dos/sub/hondo/g.txt", "kxprimero");
  t.write("docs/sub/h.txt", "kxsegundo");
  EXPECT_TRUE(watched.run_until([&] { return rig.hits("kxprimero") == 1 && rig.hits("kxsegundo") == 2; })) << state();
}

// --- The system's limit of watches ---------------------------------------------------------------

// A listed folder and the folder above it are deleted; the system's limit of watches is then
// reached, the folder above is made again and the listed one comes back. Nothing can tell of its
// return: it is named as not followed, read all the same once it is back, and once the limit
// leaves room again it is watched, named no more, and followed.
TEST(ListedFolderAtTheWatchLimit, ComingBackIsReadAndToldUntilItIsWatched) {
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string docs = t / "arriba/docs", side = t / "lado";
  t.write("arriba/docs/viejo.txt", "viejo");
  t.write("lado/x.txt", "x");
  // At the limit, the system still takes a watch of a folder it watches already: only new ones are
  // refused.
  struct Limit {
    std::atomic<bool> full{false};
    std::set<std::pair<dev_t, ino_t>> watched;  // set before `full`
  };
  auto limit = std::make_shared<Limit>();
  platform::InotifySystem limited{[limit](int fd, const char* path, unsigned mask) {
                                    struct stat st {};
                                    if (limit->full.load() &&
                                        (::stat(path, &st) != 0 || limit->watched.count({st.st_dev, st.st_ino}) == 0)) {
                                      errno = ENOSPC;
                                      return -1;
                                    }
                                    return inotify_add_watch(fd, path, mask);
                                  },
                                  [] { return std::optional<std::uint64_t>(8192); }};
  rig.configure({docs, side});
  index_folders(rig.ctx(), {docs, side});
  WatchedFolder watched(rig, limited);
  watched.watch(docs);
  watched.watch(side);
  const auto unfollowed = [&] { return *rig.app->state().unfollowed_folders.lock(); };

  fs::remove_all(t / "arriba");
  EXPECT_TRUE(watched.run_until([&] { return keys_below(rig, docs).empty(); })) << "still indexed after deletion";
  // What is watched now: the way to both listed folders, and the side one.
  for (fs::path p = side;; p = p.parent_path()) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    limit->watched.emplace(st.st_dev, st.st_ino);
    if (p == p.parent_path()) break;
  }
  limit->full.store(true);
  fs::create_directory(t / "arriba");
  // Every change so far handled: the folder above was looked at while it could not be watched.
  watched.settle(side);
  t.write("arriba/docs/nuevo.txt", "nuevo");
  EXPECT_TRUE(watched.run_until([&] {
    return keys_below(rig, docs) == std::vector<std::string>{docs + "/nuevo.txt"} &&
           unfollowed() == std::set<std::string>{docs};
  })) << "indexed:" << joined(keys_below(rig, docs)) << "; unfollowed: " << unfollowed().size();

  limit->full.store(false);
  EXPECT_TRUE(watched.run_until([&] { return unfollowed().empty(); })) << "still named as not followed";
  t.write("arriba/docs/seguido.txt", "seguido");
  EXPECT_TRUE(watched.run_until([&] { return rig.hits("seguido") == 1; })) << "not followed once watched";
}

}  // namespace
}  // namespace yelto::jobs
