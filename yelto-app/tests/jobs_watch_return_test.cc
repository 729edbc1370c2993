// A listed folder (or a part of it) that leaves and comes back while the program runs, through the
// real notifier, change handler and worker: what it held leaves, what it holds when it is back is
// found, and it is followed again. Mounts are tmpfs mounts made by the test; where the test may not
// mount, those cases say they skipped.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "yelto-app/src/main/jobs/folder_job.h"
#include "yelto-app/tests/jobs_fixture.h"
#include "yelto-app/tests/jobs_watch_support.h"
#include "yelto-app/tests/test_support.h"

namespace yelto::jobs {
namespace {

namespace fs = std::filesystem;
using testing::WatchedFolder;

// The tmpfs mounts a test made, taken away (lazily, so a busy one goes too) when it ends.
class Mounts {
 public:
  ~Mounts() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  // A new, empty tmpfs at `at`; the error text when the system refuses it.
  std::string tmpfs(const std::string& at) {
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) return std::strerror(errno);
    made_.push_back(at);
    return {};
  }
  // What `from` shows, shown at `at` too.
  std::string bind(const std::string& from, const std::string& at) {
    if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::strerror(errno);
    made_.push_back(at);
    return {};
  }
  void unmount(const std::string& at) {
    ASSERT_EQ(::umount2(at.c_str(), 0), 0) << at << ": " << std::strerror(errno);
    std::erase(made_, at);
  }

 private:
  std::vector<std::string> made_;
};

struct Place {
  const yelto::testing::TempDir& t;
  Mounts& mounts;
  // Set by a step that the system did not allow (a mount): the case is skipped with it.
  std::string refused;
  void mount_tmpfs(const std::string& rel) {
    fs::create_directories(t / rel);
    if (refused.empty()) refused = mounts.tmpfs(t / rel);
  }
};

struct ReturnCase {
  const char* name;
  // The folder listed (relative); the steps fill the place with "viejo" in it, take the folder away,
  // and bring it back holding "nuevo" and not "viejo".
  const char* listed;
  std::function<void(Place&)> before, leave, come_back;
  // Whether its leaving is seen before it comes back (else both are done at once).
  bool wait_for_leaving = true;
  // Where a file is saved to see it followed again (the listed folder when none).
  const char* followed = nullptr;
};

void PrintTo(const ReturnCase& c, std::ostream* os) { *os << c.name; }

class ListedFolderComesBack : public ::testing::TestWithParam<ReturnCase> {};

TEST_P(ListedFolderComesBack, WhatItHoldsThenIsFoundWhatItLacksGoesAndItIsFollowed) {
  const ReturnCase& c = GetParam();
  testing::Rig rig;
  yelto::testing::TempDir t;
  Mounts mounts;
  Place place{t, mounts, {}};
  const std::string listed = t / c.listed;
  rig.configure({listed});
  c.before(place);
  if (!place.refused.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << place.refused;
  index_folders(rig.ctx(), {listed});
  ASSERT_EQ(rig.hits("viejo"), 1u);
  WatchedFolder watched(rig);
  watched.watch(listed);

  c.leave(place);
  if (c.wait_for_leaving) {
    EXPECT_TRUE(watched.run_until([&] { return rig.hits("viejo") == 0; })) << "it never left";
  }
  c.come_back(place);
  if (!place.refused.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << place.refused;
  EXPECT_TRUE(watched.run_until([&] { return rig.hits("nuevo") == 1 && rig.hits("viejo") == 0; }))
      << "found: nuevo " << rig.hits("nuevo") << ", viejo " << rig.hits("viejo");

  // Followed again: a file saved in it, one in a folder made in it.
  const std::string followed = c.followed != nullptr ? c.followed : c.listed;
  t.write(followed + "/seguido.txt", "seguido");
  t.write(followed + "/hecha/dentro.txt", "adentro");
  EXPECT_TRUE(watched.run_until([&] { return rig.hits("seguido") == 1 && rig.hits("adentro") == 1; }))
      << "not followed again";
}

// The place's parts: a folder with the old file, and a copy of it with the new one.
void old_folder(Place& p, const std::string& rel) { p.t.write(rel + "/viejo.txt", "viejo"); }
void new_folder(Place& p, const std::string& rel) { p.t.write(rel + "/nuevo.txt", "nuevo"); }

INSTANTIATE_TEST_SUITE_P(
    Ways, ListedFolderComesBack,
    ::testing::Values(
        // A project tree restored from a backup, or cloned afresh: the folder above the listed one
        // goes with it and comes back whole (renamed into place), or folder by folder (copied).
        ReturnCase{"ParentDeletedAndRestoredWhole", "proyecto/docs",
                   [](Place& p) {
                     old_folder(p, "proyecto/docs");
                     new_folder(p, "copia/docs");
                   },
                   [](Place& p) { fs::remove_all(p.t / "proyecto"); },
                   [](Place& p) { fs::rename(p.t / "copia", p.t / "proyecto"); }},
        ReturnCase{"ParentDeletedAndCopiedBackFolderByFolder", "a/b/docs",
                   [](Place& p) {
                     old_folder(p, "a/b/docs");
                     new_folder(p, "copia/b/docs");
                   },
                   [](Place& p) { fs::remove_all(p.t / "a"); },
                   [](Place& p) { fs::copy(p.t / "copia", p.t / "a", fs::copy_options::recursive); }},
        // The folder above it renamed away (kept as a backup, and written to there) and another
        // put in its place: no notification of the listed folder itself tells of it.
        ReturnCase{"ParentRenamedAwayAndACopyPutBack", "proyecto/docs",
                   [](Place& p) {
                     old_folder(p, "proyecto/docs");
                     new_folder(p, "copia/docs");
                   },
                   [](Place& p) {
                     fs::rename(p.t / "proyecto", p.t / "proyecto.viejo");
                     p.t.write("proyecto.viejo/docs/fantasma.txt", "nuevo fantasma");
                   },
                   [](Place& p) { fs::rename(p.t / "copia", p.t / "proyecto"); }},
        // A listed link: the folder it leads to goes and comes back, the link never moves.
        ReturnCase{"LinkedFolderDeletedAndRestored", "enlace",
                   [](Place& p) {
                     old_folder(p, "datos/real");
                     new_folder(p, "copia");
                     fs::create_directory_symlink(p.t / "datos/real", p.t / "enlace");
                   },
                   [](Place& p) { fs::remove_all(p.t / "datos/real"); },
                   [](Place& p) { fs::copy(p.t / "copia", p.t / "datos/real", fs::copy_options::recursive); }},
        ReturnCase{"LinkedFolderRenamedAwayAndACopyPutBack", "enlace",
                   [](Place& p) {
                     old_folder(p, "real");
                     new_folder(p, "copia");
                     fs::create_directory_symlink(p.t / "real", p.t / "enlace");
                   },
                   [](Place& p) {
                     fs::rename(p.t / "real", p.t / "real.vieja");
                     // What is done to the old folder where it went is not the listed one's.
                     p.t.write("real.vieja/fantasma.txt", "nuevo fantasma");
                   },
                   [](Place& p) { fs::rename(p.t / "copia", p.t / "real"); }},
        ReturnCase{"LinkedFolderWholeWayDeletedAndRestored", "enlace",
                   [](Place& p) {
                     old_folder(p, "lejos/real");
                     new_folder(p, "copia/real");
                     fs::create_directory_symlink(p.t / "lejos/real", p.t / "enlace");
                   },
                   [](Place& p) { fs::remove_all(p.t / "lejos"); },
                   [](Place& p) { fs::copy(p.t / "copia", p.t / "lejos", fs::copy_options::recursive); }},
        // A drive unplugged and plugged back, a share reconnected.
        ReturnCase{"UnmountedAndMountedAgain", "disco",
                   [](Place& p) {
                     p.mount_tmpfs("disco");
                     old_folder(p, "disco");
                   },
                   [](Place& p) { p.mounts.unmount(p.t / "disco"); },
                   [](Place& p) {
                     p.mount_tmpfs("disco");
                     new_folder(p, "disco");
                   }},
        ReturnCase{"MountedAgainHoldingOtherFiles", "disco",
                   [](Place& p) {
                     p.mount_tmpfs("disco");
                     old_folder(p, "disco");
                     p.mount_tmpfs("otro");
                     new_folder(p, "otro");
                   },
                   [](Place& p) { p.mounts.unmount(p.t / "disco"); },
                   [](Place& p) { p.refused = p.mounts.bind(p.t / "otro", p.t / "disco"); },
                   /*wait_for_leaving=*/false},
        // A disk mounted on a folder inside the listed one.
        ReturnCase{"DiskOnASubfolderUnmountedAndMountedAgain", "w",
                   [](Place& p) {
                     p.t.write("w/propio.txt", "propio");
                     p.mount_tmpfs("w/disco");
                     old_folder(p, "w/disco");
                     p.mount_tmpfs("otro");
                     new_folder(p, "otro");
                   },
                   [](Place& p) { p.mounts.unmount(p.t / "w/disco"); },
                   [](Place& p) { p.refused = p.mounts.bind(p.t / "otro", p.t / "w/disco"); },
                   /*wait_for_leaving=*/true, "w/disco"}),
    [](const auto& info) { return std::string(info.param.name); });

// A listed folder that is not there when the program starts (a drive not plugged in yet): it is
// followed, and read, once it comes.
TEST(ListedFolderComesBack, OneMissingAtStartIsReadAndFollowedWhenItComes) {
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string listed = t / "llega/docs";
  rig.configure({listed});
  t.write("copia/docs/nuevo.txt", "nuevo");
  index_folders(rig.ctx(), {listed});
  WatchedFolder watched(rig);
  EXPECT_FALSE(watched.try_watch(listed).ok());
  fs::rename(t / "copia", t / "llega");
  EXPECT_TRUE(watched.run_until([&] { return rig.hits("nuevo") == 1; }));
  t.write("llega/docs/seguido.txt", "seguido");
  EXPECT_TRUE(watched.run_until([&] { return rig.hits("seguido") == 1; }));
}

}  // namespace
}  // namespace yelto::jobs
