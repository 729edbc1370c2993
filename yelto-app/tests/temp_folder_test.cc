// The private temporary folder's cleaning: everything at start, all but what another program was
// handed at quit; links removed as links.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "yelto-app/src/main/platform/temp_folder.h"
#include "yelto-app/tests/test_support.h"

namespace yelto::platform {
namespace {

using testing::TempDir;

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A folder as a run leaves it: copies, a view, scripts, the synchronisation's folder of
// attachments, and a link to a file of the user's that must survive.
struct LeftOver {
  TempDir t;
  std::string dir = t / "run/Yelto";
  std::string users = t.write("home/informe.docx", "del usuario");
  LeftOver() {
    t.write("run/Yelto/informe.pdf", "copia");
    t.write("run/Yelto/Re_ plan.html", "vista");
    t.write("run/Yelto/outlook_sync.ps1", "script");
    t.write("run/Yelto/outlookatt/a.xlsx", "adjunto");
    t.write("run/Yelto/outlookatt/deep/b.txt", "adjunto");
    std::filesystem::create_symlink(users, dir + "/enlace.docx");
    std::filesystem::create_symlink(t / "home", dir + "/enlace-carpeta");
  }
};

TEST(TempFolder, EmptyingRemovesEverythingAndNoLinkIsFollowed) {
  LeftOver l;
  TempFolder folder(l.dir);
  EXPECT_EQ(folder.empty(), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(l.dir));
  EXPECT_TRUE(entries(l.dir).empty());
  EXPECT_TRUE(std::filesystem::exists(l.users));
  EXPECT_EQ(entries(l.t / "home"), std::set<std::string>{"informe.docx"});
}

TEST(TempFolder, AtQuitWhatAnotherProgramWasHandedStays) {
  LeftOver l;
  TempFolder folder(l.dir);
  folder.keep_at_quit(l.dir + "/informe.pdf");
  folder.keep_at_quit(l.dir + "/outlookatt/a.xlsx");  // its folder stays whole
  folder.keep_at_quit(l.users);                       // not in the folder: nothing to keep
  folder.keep_at_quit(l.dir + "/../home/informe.docx");
  folder.keep_at_quit(l.dir);
  EXPECT_EQ(folder.empty_except_kept(), 0u);
  EXPECT_EQ(entries(l.dir), (std::set<std::string>{"informe.pdf", "outlookatt"}));
  EXPECT_TRUE(std::filesystem::exists(l.dir + "/outlookatt/deep/b.txt"));
  EXPECT_TRUE(std::filesystem::exists(l.users));
  // The next start removes them too.
  TempFolder next(l.dir);
  EXPECT_EQ(next.empty(), 0u);
  EXPECT_TRUE(entries(l.dir).empty());
}

TEST(TempFolder, WhatCannotBeRemovedIsCountedAndTheRestGoes) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold for root";
  LeftOver l;
  const std::string locked = l.dir + "/outlookatt/deep";
  ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
  TempFolder folder(l.dir);
  EXPECT_EQ(folder.empty(), 1u);
  EXPECT_EQ(entries(l.dir), std::set<std::string>{"outlookatt"});
  ::chmod(locked.c_str(), 0700);
}

// With the runtime folder and the application-data folder set to the same place, the data folder
// ("Yelto/data") lies inside this one ("Yelto"): it stays, whatever else goes.
TEST(TempFolder, TheDataFolderIsNeverRemoved) {
  LeftOver l;
  const std::string data = l.dir + "/data";
  l.t.write("run/Yelto/data/state.halv", "base de datos");
  l.t.write("run/Yelto/data/index/meta.json", "{}");
  TempFolder folder(l.dir, data);
  EXPECT_EQ(folder.empty(), 0u);
  EXPECT_EQ(entries(l.dir), std::set<std::string>{"data"});
  EXPECT_TRUE(std::filesystem::exists(data + "/index/meta.json"));
  // The data folder reached through a link to this folder: nothing is removed.
  l.t.write("run/Yelto/copia.pdf", "copia");
  std::filesystem::create_symlink(l.dir, l.t / "alias");
  TempFolder same(l.dir, l.t / "alias");
  EXPECT_EQ(same.empty(), 0u);
  EXPECT_TRUE(std::filesystem::exists(l.dir + "/copia.pdf"));
}

TEST(TempFolder, NoFolderNoWork) {
  TempFolder none("");
  none.keep_at_quit("/x");
  EXPECT_EQ(none.empty(), 0u);
  TempDir t;
  TempFolder missing(t / "not-made-yet");
  EXPECT_EQ(missing.empty_except_kept(), 0u);
  EXPECT_FALSE(std::filesystem::exists(t / "not-made-yet"));
}

}  // namespace
}  // namespace yelto::platform
