// The link rule on both routes (openat2, and the part-by-part walk of a kernel without it): a root
// is followed as named; below it no link is, in any part of the way.
#include "morvane-common/link_rule.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "morvane-common/testing/link_rule_support.h"

namespace morvane::common::links {
namespace {

namespace fs = std::filesystem;
using testing::LinkRoute;

// The tree of testing::LinkTree, and more links:
//   root/sub/arriba -> .. (a link that stays inside), root/sub/propio.txt -> ../own.txt
//   home-link -> root (a root named through a link), file-link.txt -> root/own.txt
class LinkRuleTest : public ::testing::TestWithParam<LinkRoute> {
 protected:
  void SetUp() override {
    fs::create_directory_symlink("..", tree_.base() / "root/sub/arriba");
    fs::create_symlink("../own.txt", tree_.base() / "root/sub/propio.txt");
    fs::create_directory_symlink(tree_.base() / "root", tree_.base() / "home-link");
    fs::create_symlink(tree_.base() / "root/own.txt", tree_.base() / "file-link.txt");
  }
  std::string at(const std::string& rel) const { return tree_.at(rel); }

  testing::ScopedLinkRoute route_{GetParam()};
  testing::LinkTree tree_;
};

TEST_P(LinkRuleTest, EntriesBelowARootAreReachedWithoutALinkInAnyPart) {
  const struct {
    const char* root;
    const char* path;
    EntryType type;
    int open_error;  // of open_file_at_root; 0: opened
  } cases[] = {
      {"root", "root/own.txt", EntryType::File, 0},
      {"root", "root/sub/deep.txt", EntryType::File, 0},
      {"root/", "root/sub//./deep.txt", EntryType::File, 0},
      {"root", "root/sub", EntryType::Folder, EISDIR},
      {"root", "root", EntryType::Folder, EISDIR},
      {"root", "root/pipe.txt", EntryType::Other, EINVAL},
      {"root", "root/nada.txt", EntryType::Missing, ENOENT},
      // A link at the end or on the way, wherever it points (inside the root too).
      {"root", "root/enlace.txt", EntryType::Link, ELOOP},
      {"root", "root/environ.txt", EntryType::Link, ELOOP},
      {"root", "root/carpeta", EntryType::Link, ELOOP},
      {"root", "root/carpeta/inner.txt", EntryType::Link, ELOOP},
      {"root", "root/sub/arriba/own.txt", EntryType::Link, ELOOP},
      {"root", "root/sub/propio.txt", EntryType::Link, ELOOP},
      {"root", "root/sub/../own.txt", EntryType::Link, EXDEV},
      // A root is followed as named; what lies below it is not.
      {"home-link", "home-link/own.txt", EntryType::File, 0},
      {"home-link", "home-link/carpeta/inner.txt", EntryType::Link, ELOOP},
      {"file-link.txt", "file-link.txt", EntryType::File, 0},
      // Only a root that holds the path's text reaches it.
      {"root", "rootx/own.txt", EntryType::Missing, EXDEV},
      {"root", "outside/secret.txt", EntryType::Missing, EXDEV},
  };
  for (const auto& c : cases) {
    const std::string root = at(c.root), path = at(c.path);
    EXPECT_EQ(entry_type_at_root(root, path), c.type) << c.path;
    struct stat st;
    auto fd = open_file_at_root(root, path, st);
    if (c.open_error == 0) {
      ASSERT_TRUE(fd.ok()) << c.path << ": " << fd.error();
      char byte = 0;
      EXPECT_EQ(::read(fd->get(), &byte, 1), 1) << c.path;  // read as usual, not non-blocking
    } else {
      EXPECT_EQ(fd.ok() ? 0 : fd.error(), c.open_error) << c.path;  // the FIFO does not stall the open
    }
  }
}

TEST_P(LinkRuleTest, AFolderSwappedForALinkAfterItWasFoundLeadsNowhere) {
  // What a scan listed, or a change notification named, is read later: by then a folder on the way
  // may be a link to somewhere else.
  const std::string root = at("root"), file = at("root/sub/deep.txt");
  tree_.write("outside/deep.txt", "fuera");
  fs::rename(tree_.base() / "root/sub", tree_.base() / "root/.old");
  fs::create_directory_symlink(tree_.base() / "outside", tree_.base() / "root/sub");
  struct stat st;
  auto fd = open_file_at_root(root, file, st);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error(), ELOOP);
  EXPECT_EQ(entry_type_at_root(root, file), EntryType::Link);
  // The open folder of the root leads nowhere through it either.
  auto root_fd = open_root(root, O_PATH | O_DIRECTORY);
  ASSERT_TRUE(root_fd.ok());
  EXPECT_EQ(open_below(root_fd->get(), "sub", O_RDONLY | O_DIRECTORY).error(), ELOOP);
  EXPECT_TRUE(open_below(root_fd->get(), ".old", O_RDONLY | O_DIRECTORY).ok());
  EXPECT_TRUE(open_below(root_fd->get(), "", O_RDONLY | O_DIRECTORY).ok());
}

TEST_P(LinkRuleTest, OverlappingRootsSeeAnEntryAsTheRootThatReachesIt) {
  // The linked folder inside the indexed one is named too: the user chose it.
  const std::vector<std::string> both = {at("root"), at("root/carpeta")};
  EXPECT_EQ(entry_type_in_roots(both, at("root/carpeta/inner.txt")), EntryType::File);
  EXPECT_EQ(entry_type_in_roots({at("root")}, at("root/carpeta/inner.txt")), EntryType::Link);
  EXPECT_EQ(entry_type_in_roots(both, at("root/enlace.txt")), EntryType::Link);
  EXPECT_EQ(entry_type_in_roots(both, at("outside/secret.txt")), EntryType::Missing);
  EXPECT_EQ(entry_type_in_roots({}, at("root/own.txt")), EntryType::Missing);
}

// Folders nested so deep that the part below the root is longer than the kernel's longest path
// (4,096 bytes): made one level at a time from the folder before. Returns the part below `root`.
std::string make_deep_folders(const std::string& root, int levels) {
  const std::string name(200, 'd');
  std::string part;
  Fd at = open_root(root, O_PATH | O_DIRECTORY).value();
  for (int i = 0; i < levels; ++i) {
    const std::string level = name + std::to_string(i);
    EXPECT_EQ(::mkdirat(at.get(), level.c_str(), 0700), 0);
    at = Fd(::openat(at.get(), level.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    part += (part.empty() ? "" : "/") + level;
  }
  return part;
}

TEST_P(LinkRuleTest, AFileFartherBelowTheRootThanTheLongestPathIsStillReached) {
  const std::string root = at("root");
  const std::string part = make_deep_folders(root, 24);
  ASSERT_GT(part.size(), 4096u);
  {
    auto dir = open_below(open_root(root, O_PATH | O_DIRECTORY)->get(), part, O_PATH | O_DIRECTORY);
    ASSERT_TRUE(dir.ok()) << dir.error();
    const int fd = ::openat(dir->get(), "hondo.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "muy hondo", 9), 9);
    ::close(fd);
  }
  struct stat st;
  auto file = open_file_at_root(root, root + "/" + part + "/hondo.txt", st);
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(st.st_size, 9);
  EXPECT_EQ(entry_type_at_root(root, root + "/" + part + "/hondo.txt"), EntryType::File);
  EXPECT_EQ(entry_type_at_root(root, root + "/" + part), EntryType::Folder);
  EXPECT_EQ(entry_type_at_root(root, root + "/" + part + "/nada.txt"), EntryType::Missing);
  // A link deep down is refused like one near the root; so is climbing out of the root.
  {
    auto dir = open_below(open_root(root, O_PATH | O_DIRECTORY)->get(), part, O_PATH | O_DIRECTORY);
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(::symlinkat(at("outside/secret.txt").c_str(), dir->get(), "enlace.txt"), 0);
    ASSERT_EQ(::symlinkat(at("outside").c_str(), dir->get(), "fuera"), 0);
  }
  EXPECT_EQ(open_file_at_root(root, root + "/" + part + "/enlace.txt", st).error(), ELOOP);
  EXPECT_EQ(open_file_at_root(root, root + "/" + part + "/fuera/secret.txt", st).error(), ELOOP);
  EXPECT_EQ(entry_type_at_root(root, root + "/" + part + "/fuera/secret.txt"), EntryType::Link);
  auto root_fd = open_root(root, O_PATH | O_DIRECTORY);
  EXPECT_EQ(open_below(root_fd->get(), part + "/../../x", O_PATH).error(), EXDEV);
}

INSTANTIATE_TEST_SUITE_P(Routes, LinkRuleTest, ::testing::Values(LinkRoute::Openat2, LinkRoute::PartWalk),
                         [](const auto& info) { return testing::link_route_name(info.param); });

TEST(PartBelow, ComparesTheRootsTextThenASeparator) {
  const struct {
    const char* root;
    const char* path;
    std::optional<std::string_view> part;
  } cases[] = {
      {"/a/b", "/a/b/c/d.txt", "c/d.txt"}, {"/a/b/", "/a/b/c", "c"},   {"/a/b", "/a/b", ""},
      {"/a/b", "/a/bc/d", std::nullopt},   {"/a/b", "/a", std::nullopt}, {"/", "/etc/x", "etc/x"},
      {"", "/a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(part_below(c.root, c.path), c.part) << c.root << " " << c.path;
}

}  // namespace
}  // namespace morvane::common::links
