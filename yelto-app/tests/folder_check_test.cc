// What a path the user gives as a folder names, looked up on the real file system.
#include "yelto-app/src/main/platform/folder_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "yelto-app/tests/test_support.h"

namespace yelto::platform {
namespace {

TEST(FolderCheck, TellsAFolderFromWhatIsNot) {
  yelto::testing::TempDir dir;
  const std::string file = dir.write("notas.txt");
  std::filesystem::create_directories(dir / "docs");
  std::filesystem::create_symlink(dir / "docs", dir / "enlace");
  const struct {
    std::string path;
    FolderState want;
  } cases[] = {
      {dir / "docs", FolderState::Folder},
      {dir / "docs/", FolderState::Folder},
      {dir / "enlace", FolderState::Folder},  // a folder named through a link is the folder
      {dir / "falta", FolderState::Missing},
      {dir / "notas.txt/sub", FolderState::Missing},  // a part of the path is a file
      {file, FolderState::NotFolder},
      {"/dev/null", FolderState::NotFolder},
      {"", FolderState::NotAbsolute},
      {"docs", FolderState::NotAbsolute},
      {"~/docs", FolderState::NotAbsolute},
      {"./docs", FolderState::NotAbsolute},
      {std::string("/tmp\0/x", 7), FolderState::NotAbsolute},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_state(c.path), c.want) << c.path;
}

// Rights do not bind the superuser, so this is only seen under another user.
TEST(FolderCheck, AFolderThatCannotBeListedIsUnreadable) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser reads every folder";
  yelto::testing::TempDir dir;
  std::filesystem::create_directories(dir / "cerrada/dentro");
  ASSERT_EQ(::chmod((dir / "cerrada").c_str(), 0), 0);
  EXPECT_EQ(folder_state(dir / "cerrada"), FolderState::Unreadable);
  EXPECT_EQ(folder_state(dir / "cerrada/dentro"), FolderState::Unreadable);
  ASSERT_EQ(::chmod((dir / "cerrada").c_str(), 0700), 0);
}

}  // namespace
}  // namespace yelto::platform
