// The one rule for links: below a root a link is neither listed, followed, opened nor extracted; a
// root that is a link is followed.
#include "yelto-extract/src/lib/link_rule.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "yelto-extract/src/lib/extractor.h"
#include "yelto-extract/src/lib/scan.h"

namespace yelto::extract {
namespace {

namespace fs = std::filesystem;

// root/ with a file, a folder, a FIFO, and links to a file and a folder outside the root:
//   outside/secret.txt, outside/dir/inner.txt
//   root/own.txt, root/sub/, root/pipe.txt (FIFO), root/enlace.txt -> outside/secret.txt,
//   root/carpeta -> outside/dir, root/environ.txt -> /proc/self/environ
class LinkRule : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yelto-links-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    fs::create_directories(base_ / "outside/dir");
    fs::create_directories(base_ / "root/sub");
    std::ofstream(base_ / "outside/secret.txt") << "secreto fuera";
    std::ofstream(base_ / "outside/dir/inner.txt") << "interior fuera";
    std::ofstream(base_ / "root/own.txt") << "propio dentro";
    ASSERT_EQ(::mkfifo((base_ / "root/pipe.txt").c_str(), 0600), 0);
    fs::create_symlink(base_ / "outside/secret.txt", base_ / "root/enlace.txt");
    fs::create_directory_symlink(base_ / "outside/dir", base_ / "root/carpeta");
    fs::create_symlink("/proc/self/environ", base_ / "root/environ.txt");
  }
  void TearDown() override { fs::remove_all(base_); }
  std::string at(const std::string& rel) const { return (base_ / rel).string(); }

  fs::path base_;
};

TEST_F(LinkRule, EntriesAreWhatTheyAreThemselvesAndRootsAreFollowed) {
  const struct {
    const char* rel;
    EntryType entry, root;
  } cases[] = {
      {"root/own.txt", EntryType::File, EntryType::File},
      {"root/sub", EntryType::Folder, EntryType::Folder},
      {"root/pipe.txt", EntryType::Other, EntryType::Other},
      {"root/enlace.txt", EntryType::Link, EntryType::File},
      {"root/carpeta", EntryType::Link, EntryType::Folder},
      {"root/nada.txt", EntryType::Missing, EntryType::Missing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entry_type(at(c.rel)), c.entry) << c.rel;
    EXPECT_EQ(root_type(at(c.rel)), c.root) << c.rel;
  }
}

TEST_F(LinkRule, OnlyARegularFileThatIsNoLinkIsOpened) {
  struct stat st;
  const int fd = open_entry_for_reading(at("root/own.txt"), st);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(st.st_size, 13);
  char c = 0;
  EXPECT_EQ(::read(fd, &c, 1), 1);  // read as usual, not non-blocking
  ::close(fd);
  for (const char* rel : {"root/enlace.txt", "root/environ.txt", "root/carpeta", "root/sub", "root/pipe.txt",
                          "root/nada.txt"}) {
    EXPECT_EQ(open_entry_for_reading(at(rel), st), -1) << rel;  // the FIFO does not stall the open
  }
  EXPECT_GE(open_entry_folder(-1, at("root/sub")), 0);
  EXPECT_EQ(open_entry_folder(-1, at("root/carpeta")), -1);
}

TEST_F(LinkRule, NoLinkBelowARootReachesTheIndex) {
  // The scan lists neither the links nor what they name; a root that is a link is followed.
  std::vector<std::string> listed;
  for (const SourceFile& f : scan_folder(at("root"), {}, {})) listed.push_back(f.path);
  EXPECT_EQ(listed, std::vector<std::string>{at("root/own.txt")});
  ASSERT_EQ(scan_folder(at("root/carpeta"), {}, {}).size(), 1u);
  EXPECT_EQ(scan_folder(at("root/carpeta"), {}, {})[0].path, at("root/carpeta/inner.txt"));
  // One file below a root (the single-file job's) is listed only when it is a file itself.
  EXPECT_EQ(scan_file(at("root/own.txt"), {}, {}).size(), 1u);
  for (const char* rel : {"root/enlace.txt", "root/environ.txt", "root/carpeta", "root/sub", "root/pipe.txt"}) {
    EXPECT_TRUE(scan_file(at(rel), {}, {}).empty()) << rel;
  }
  // The extractor does not open a link even when asked to, whatever it names.
  ExtractOptions options;
  options.helpers.count = 1;
  Extractor extractor(options);
  for (const char* rel : {"root/enlace.txt", "root/environ.txt"}) {
    SourceFile f;
    f.id = f.path = at(rel);
    f.kind = FileKind::Txt;
    EXPECT_FALSE(extractor.extract_file(f).has_value()) << rel;
  }
  SourceFile own;
  own.id = own.path = at("root/own.txt");
  own.kind = FileKind::Txt;
  auto doc = extractor.extract_file(own);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->body, "propio dentro");
}

}  // namespace
}  // namespace yelto::extract
