// A listed path that comes to show something else while the program runs, through the real
// notifier, change handler and worker over a real index: a listed folder inside another listed one
// renamed away and replaced, deleted and made again, or made later; a listed folder turned into a
// file and back; a listed folder behind a link loop, repaired; a listed link pointed at another
// folder and back. Afterwards the index holds what the disk shows under the listed paths, and each
// listed path is followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "yelto-app/src/main/jobs/folder_job.h"
#include "yelto-app/src/main/shell/app_state.h"
#include "yelto-app/tests/jobs_fixture.h"
#include "yelto-app/tests/jobs_watch_support.h"
#include "yelto-app/tests/test_support.h"

namespace yelto::jobs {
namespace {

namespace fs = std::filesystem;
using testing::keys_below;
using testing::joined;
using testing::WatchedFolder;

// Swaps what two paths name in one step (the path shows the other one at once).
void exchange(const std::string& a, const std::string& b) {
  ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0) << std::strerror(errno);
}

// `link` made to lead to `target` by a link renamed over it, as ln -sfn does.
void repoint_by_rename(const fs::path& link, const fs::path& target) {
  const fs::path made = link.string() + ".nuevo";
  fs::create_directory_symlink(target, made);
  fs::rename(made, link);
}

void repoint_by_removal(const fs::path& link, const fs::path& target) {
  fs::remove(link);
  fs::create_directory_symlink(target, link);
}

// --- A listed folder inside another listed one ---------------------------------------------------

struct InnerCase {
  const char* name;
  bool there_at_start;
  // Done to "proyecto/docs" (which held viejo.txt, when there at start); afterwards it holds
  // nuevo.txt.
  std::function<void(const yelto::testing::TempDir&)> change;
  // The keys expected below "proyecto" afterwards (relative to it).
  std::vector<std::string> expected;
};

void PrintTo(const InnerCase& c, std::ostream* os) { *os << c.name; }

class ListedFolderInsideAnother : public ::testing::TestWithParam<InnerCase> {};

// Both the project and its docs folder are listed. Whatever happens to the docs folder, the index
// then holds what the disk shows (no old document under "docs", a backup kept in the project
// found once, under its own name), and once the project is switched off, what is saved in the
// still listed docs folder is found.
TEST_P(ListedFolderInsideAnother, KeepsItsOwnFollowingWhenItIsReplaced) {
  const InnerCase& c = GetParam();
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string project = t / "proyecto", docs = t / "proyecto/docs";
  t.write("proyecto/otro.txt", "otro");
  if (c.there_at_start) t.write("proyecto/docs/viejo.txt", "viejo");
  rig.configure({project, docs});
  index_folders(rig.ctx(), {project, docs});
  WatchedFolder watched(rig);
  watched.watch(project);
  if (c.there_at_start) {
    watched.watch(docs);
  } else {
    EXPECT_FALSE(watched.try_watch(docs).ok());
  }

  c.change(t);
  std::vector<std::string> expected;
  for (const std::string& rel : c.expected) expected.push_back(project + "/" + rel);
  EXPECT_TRUE(watched.run_until([&] { return keys_below(rig, project) == expected; }, std::chrono::seconds(20)))
      << "indexed:" << joined(keys_below(rig, project)) << "\nexpected:" << joined(expected);
  EXPECT_EQ(rig.hits("nuevo"), 1u);

  // The project switched off: the docs folder is still followed.
  watched.unwatch(project);
  rig.configure({docs});
  t.write("proyecto/docs/guardado.txt", "guardado");
  t.write("proyecto/docs/hecha/dentro.txt", "adentro");
  EXPECT_TRUE(watched.run_until([&] { return rig.hits("guardado") == 1 && rig.hits("adentro") == 1; }))
      << "a save in the listed docs folder was not indexed";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ListedFolderInsideAnother,
    ::testing::Values(
        // Kept as a backup beside it and made afresh.
        InnerCase{"RenamedAwayAndMadeAfresh", true,
                  [](const yelto::testing::TempDir& t) {
                    fs::rename(t / "proyecto/docs", t / "proyecto/docs.viejo");
                    t.write("proyecto/docs/nuevo.txt", "nuevo");
                  },
                  {"docs.viejo/viejo.txt", "docs/nuevo.txt", "otro.txt"}},
        // Kept as a backup, and a clone made elsewhere moved into its place.
        InnerCase{"RenamedAwayAndACloneMovedIn", true,
                  [](const yelto::testing::TempDir& t) {
                    t.write("clon/nuevo.txt", "nuevo");
                    fs::rename(t / "proyecto/docs", t / "proyecto/docs.viejo");
                    fs::rename(t / "clon", t / "proyecto/docs");
                  },
                  {"docs.viejo/viejo.txt", "docs/nuevo.txt", "otro.txt"}},
        InnerCase{"DeletedAndMadeAgain", true,
                  [](const yelto::testing::TempDir& t) {
                    fs::remove_all(t / "proyecto/docs");
                    t.write("proyecto/docs/nuevo.txt", "nuevo");
                  },
                  {"docs/nuevo.txt", "otro.txt"}},
        InnerCase{"MissingWhenListedAndMadeLater", false,
                  [](const yelto::testing::TempDir& t) { t.write("proyecto/docs/nuevo.txt", "nuevo"); },
                  {"docs/nuevo.txt", "otro.txt"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A listed folder turned into a file ----------------------------------------------------------

// Its path comes to hold a file in one step: nothing that was below it is found any more. Turned
// back into the folder, what it holds is found again and it is followed.
TEST(ListedPathShowsSomethingElse, AFolderTurnedIntoAFileLosesWhatItHeldAndComesBackAsAFolder) {
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string listed = t / "carpeta";
  t.write("carpeta/a.txt", "dentro");
  t.write("carpeta/sub/b.txt", "dentro");
  t.write("fichero", "un fichero");
  rig.configure({listed});
  index_folders(rig.ctx(), {listed});
  ASSERT_EQ(rig.hits("dentro"), 2u);
  WatchedFolder watched(rig);
  watched.watch(listed);

  exchange(t / "fichero", listed);
  EXPECT_TRUE(watched.run_until([&] { return keys_below(rig, listed).empty() && rig.hits("dentro") == 0; },
                                std::chrono::seconds(20)))
      << "still indexed below a file:" << joined(keys_below(rig, listed));

  exchange(t / "fichero", listed);
  EXPECT_TRUE(watched.run_until([&] { return rig.hits("dentro") == 2; })) << "not read again as a folder";
  t.write("carpeta/seguido.txt", "seguido");
  EXPECT_TRUE(watched.run_until([&] { return rig.hits("seguido") == 1; })) << "not followed again";
}

// --- A listed folder that cannot be reached when it is watched -----------------------------------

// Two links that lead to each other stand on its way when it is listed: the notifier cannot watch
// it, and follows it all the same. Once one of them leads to a folder, it is read and followed.
TEST(ListedPathShowsSomethingElse, AFolderBehindALinkLoopIsReadAndFollowedOnceTheLoopIsRepaired) {
  testing::Rig rig;
  yelto::testing::TempDir t;
  t.write("real/docs/nuevo.txt", "nuevo");
  fs::create_directory_symlink(t / "b", t / "a");
  fs::create_directory_symlink(t / "a", t / "b");
  const std::string listed = t / "a/docs";
  rig.configure({listed});
  WatchedFolder watched(rig);
  const auto answer = watched.try_watch(listed);
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().find(std::strerror(ELOOP)), std::string::npos) << answer.error();

  repoint_by_rename(t / "b", t / "real");
  EXPECT_TRUE(watched.run_until([&] { return rig.hits("nuevo") == 1; })) << "not read once reachable";
  t.write("real/docs/seguido.txt", "seguido");
  EXPECT_TRUE(watched.run_until([&] { return rig.hits("seguido") == 1; })) << "not followed once reachable";
  EXPECT_EQ(keys_below(rig, listed), (std::vector<std::string>{listed + "/nuevo.txt", listed + "/seguido.txt"}));
}

// --- A listed link pointed elsewhere -------------------------------------------------------------

struct RepointCase {
  const char* name;
  std::function<void(const fs::path& link, const fs::path& target)> point;
};

void PrintTo(const RepointCase& c, std::ostream* os) { *os << c.name; }

class ListedLinkPointedElsewhere : public ::testing::TestWithParam<RepointCase> {};

// However the link is changed, what its old folder held leaves (nothing of it is found under the
// link's path any more), what the other folder holds is not found (the link no longer leads where
// it did when it was listed) and the folder's row says so; pointed back, its folder is found again
// and followed.
TEST_P(ListedLinkPointedElsewhere, WhatItLedToLeavesAndComesBackWithIt) {
  testing::Rig rig;
  yelto::testing::TempDir t;
  t.write("antes/viejo.txt", "viejo");
  t.write("despues/nuevo.txt", "nuevo");
  fs::create_directory_symlink(t / "antes", t / "enlace");
  const std::string link = t / "enlace";
  rig.configure({link});
  app::record_unrecorded_leads(*rig.app);
  index_folders(rig.ctx(), {link});
  ASSERT_EQ(rig.hits("viejo"), 1u);
  WatchedFolder watched(rig);
  watched.watch(link);

  using Told = std::map<std::string, std::vector<app::UnreadPart>>;
  const Told elsewhere{{link, {{link, app::UnreadWhy::LeadsElsewhere}}}};
  GetParam().point(link, t / "despues");
  EXPECT_TRUE(watched.run_until([&] {
    return keys_below(rig, link).empty() && *rig.app->state().unread_folders.lock() == elsewhere;
  }, std::chrono::seconds(20)))
      << "still indexed:" << joined(keys_below(rig, link));
  EXPECT_EQ(rig.hits("viejo"), 0u);
  EXPECT_EQ(rig.hits("nuevo"), 0u);

  GetParam().point(link, t / "antes");
  EXPECT_TRUE(watched.run_until([&] {
    return keys_below(rig, link) == std::vector<std::string>{link + "/viejo.txt"} &&
           rig.app->state().unread_folders.lock()->empty();
  })) << "indexed:" << joined(keys_below(rig, link));
  EXPECT_EQ(rig.hits("nuevo"), 0u);
  t.write("antes/seguido.txt", "seguido");
  EXPECT_TRUE(watched.run_until([&] { return rig.hits("seguido") == 1; })) << "not followed again";
}

INSTANTIATE_TEST_SUITE_P(Ways, ListedLinkPointedElsewhere,
                         ::testing::Values(RepointCase{"LinkRenamedOverIt", repoint_by_rename},
                                           RepointCase{"RemovedAndMadeAgain", repoint_by_removal}),
                         [](const auto& info) { return std::string(info.param.name); });


// --- Two folders that exchange their names in one step -----------------------------------------

// Two folders inside a listed one exchange their names (renameat2's exchange): each name shows what
// the other held, nothing stays found under the name it left, and saves in either are found under
// the name they are saved under.
TEST(FoldersExchanged, InsideAListedFolderEachNameShowsWhatItHoldsNow) {
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string listed = t / "w";
  t.write("w/a/uno.txt", "uno");
  t.write("w/b/dos.txt", "dos");
  rig.configure({listed});
  index_folders(rig.ctx(), {listed});
  WatchedFolder watched(rig);
  watched.watch(listed);

  exchange(t / "w/a", t / "w/b");
  const std::vector<std::string> expected{listed + "/a/dos.txt", listed + "/b/uno.txt"};
  EXPECT_TRUE(watched.run_until([&] { return keys_below(rig, listed) == expected; }, std::chrono::seconds(20)))
      << "indexed:" << joined(keys_below(rig, listed));
  t.write("w/a/tres.txt", "tres");
  t.write("w/b/cuatro.txt", "cuatro");
  const std::vector<std::string> after{listed + "/a/dos.txt", listed + "/a/tres.txt", listed + "/b/cuatro.txt",
                                       listed + "/b/uno.txt"};
  EXPECT_TRUE(watched.run_until([&] { return keys_below(rig, listed) == after; }, std::chrono::seconds(20)))
      << "indexed:" << joined(keys_below(rig, listed));
}

// A listed folder inside another listed one exchanges its name with a copy beside it: the old
// documents are found under the copy's name only, and once the outer folder is switched off, saves
// in the listed one are still found.
TEST(FoldersExchanged, AListedFolderInsideAnotherExchangedWithACopyKeepsItsOwnFollowing) {
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string project = t / "proyecto", docs = t / "proyecto/docs";
  t.write("proyecto/docs/viejo.txt", "viejo");
  t.write("proyecto/copia/nuevo.txt", "nuevo");
  rig.configure({project, docs});
  index_folders(rig.ctx(), {project, docs});
  WatchedFolder watched(rig);
  watched.watch(project);
  watched.watch(docs);

  exchange(t / "proyecto/docs", t / "proyecto/copia");
  const std::vector<std::string> expected{project + "/copia/viejo.txt", project + "/docs/nuevo.txt"};
  EXPECT_TRUE(watched.run_until([&] { return keys_below(rig, project) == expected; }, std::chrono::seconds(20)))
      << "indexed:" << joined(keys_below(rig, project));
  watched.unwatch(project);
  rig.configure({docs});
  t.write("proyecto/docs/guardado.txt", "guardado");
  EXPECT_TRUE(watched.run_until([&] { return rig.hits("guardado") == 1; })) << "not followed";
}

// --- A listed path that is a pipe ----------------------------------------------------------------

// A listed folder's path holds a named pipe from the start: the pass and the notifier never wait on
// it (a write to it is no change of a document), and once a folder takes its place, that folder is
// read and followed.
TEST(ListedPathShowsSomethingElse, APipeListedFromTheStartIsNeverWaitedOnAndAFolderInItsPlaceIsRead) {
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string listed = t / "tubo";
  ASSERT_EQ(::mkfifo(listed.c_str(), 0644), 0);
  rig.configure({listed});
  index_folders(rig.ctx(), {listed});
  WatchedFolder watched(rig);
  (void)watched.try_watch(listed);
  const int fd = ::open(listed.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
  watched.run_for(std::chrono::milliseconds(300));

  fs::remove(listed);
  t.write("tubo/a.txt", "dentro");
  EXPECT_TRUE(watched.run_until([&] { return rig.hits("dentro") == 1; })) << "not read once a folder";
  t.write("tubo/b.txt", "seguido");
  EXPECT_TRUE(watched.run_until([&] { return rig.hits("seguido") == 1; })) << "not followed once a folder";
}

}  // namespace
}  // namespace yelto::jobs
