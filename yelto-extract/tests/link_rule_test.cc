// The link rule in the scan and the extraction, on both of its routes (openat2 and the part-by-part
// walk): below a root a link is neither listed, followed, opened nor extracted, in any part of the
// way and however late it appears; a root that is a link is followed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "morvane-common/testing/link_rule_support.h"
#include "yelto-extract/src/lib/extractor.h"
#include "yelto-extract/src/lib/scan.h"

namespace yelto::extract {
namespace {

namespace fs = std::filesystem;
using morvane::common::testing::LinkRoute;

// On the tree of LinkTree (a root with a file, a folder, a FIFO, and links to a file and a folder
// outside it).
class LinkRule : public ::testing::TestWithParam<LinkRoute> {
 protected:
  void SetUp() override { options_.helpers.count = 1; }
  std::string at(const std::string& rel) const { return tree_.at(rel); }
  std::vector<std::string> bodies(const std::vector<SourceFile>& files) {
    Extractor extractor(options_);
    std::vector<std::string> out;
    for (const SourceFile& f : files) {
      auto doc = extractor.extract_file(f);
      out.push_back(doc ? doc->body : "(none)");
    }
    return out;
  }

  morvane::common::testing::ScopedLinkRoute route_{GetParam()};
  morvane::common::testing::LinkTree tree_;
  ExtractOptions options_;
};

TEST_P(LinkRule, NoLinkBelowARootIsListedOrRead) {
  // The scan lists neither the links nor what they name; a root that is a link is followed.
  std::vector<std::string> listed;
  const std::vector<SourceFile> scanned = scan_folder(at("root"), {}, {});
  for (const SourceFile& f : scanned) listed.push_back(f.path);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{at("root/own.txt"), at("root/sub/deep.txt")}));
  for (const SourceFile& f : scanned) EXPECT_EQ(f.root, at("root"));
  ASSERT_EQ(scan_folder(at("root/carpeta"), {}, {}).size(), 1u);
  EXPECT_EQ(scan_folder(at("root/carpeta"), {}, {})[0].path, at("root/carpeta/inner.txt"));
  EXPECT_EQ(bodies(scan_folder(at("root/carpeta"), {}, {})), std::vector<std::string>{"interior fuera"});
  // One file below a root (the single-file job's) is listed only when it is a file itself, reached
  // from a root that holds it without a link.
  const std::vector<std::string> roots = {at("root")};
  EXPECT_EQ(scan_file(roots, at("root/own.txt"), {}, {}).size(), 1u);
  EXPECT_EQ(scan_file(roots, at("root/sub/deep.txt"), {}, {}).size(), 1u);
  for (const char* rel : {"root/enlace.txt", "root/environ.txt", "root/carpeta", "root/carpeta/inner.txt",
                          "root/sub", "root/pipe.txt", "outside/secret.txt"}) {
    EXPECT_TRUE(scan_file(roots, at(rel), {}, {}).empty()) << rel;
  }
  EXPECT_TRUE(scan_file({}, at("root/own.txt"), {}, {}).empty());
  // The extractor does not open a link even when asked to, whatever it names.
  std::vector<SourceFile> asked;
  for (const char* rel : {"root/enlace.txt", "root/environ.txt", "root/carpeta/inner.txt", "root/own.txt"}) {
    SourceFile f;
    f.id = f.path = at(rel);
    f.root = at("root");
    f.kind = FileKind::Txt;
    asked.push_back(f);
  }
  SourceFile rootless;
  rootless.id = rootless.path = at("root/enlace.txt");
  rootless.kind = FileKind::Txt;
  asked.push_back(rootless);
  EXPECT_EQ(bodies(asked), (std::vector<std::string>{"(none)", "(none)", "(none)", "propio dentro", "(none)"}));
}

TEST_P(LinkRule, AFolderSwappedForALinkBetweenTheScanAndTheExtractionIsNotRead) {
  // The folder job scans first and extracts in batches later: a folder below the root replaced by a
  // link in between must not bring in what the link names.
  tree_.write("outside/deep.txt", "fuera del indice");
  std::vector<SourceFile> scanned = scan_folder(at("root"), {}, {});
  std::sort(scanned.begin(), scanned.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  ASSERT_EQ(scanned.size(), 2u);
  fs::rename(tree_.base() / "root/sub", tree_.base() / "root/.old");
  fs::create_directory_symlink(tree_.base() / "outside", tree_.base() / "root/sub");
  EXPECT_EQ(bodies(scanned), (std::vector<std::string>{"propio dentro", "(none)"}));
  // The single-file job sees no file there either.
  EXPECT_TRUE(scan_file({at("root")}, at("root/sub/deep.txt"), {}, {}).empty());
}

TEST_P(LinkRule, ADeepTreeIsWalkedWithoutFollowingALinkBeyondTheFoldersKeptOpen) {
  // Deeper than the folders the walk keeps open, folders are opened again from the root.
  std::string rel = "root";
  for (int i = 0; i < 140; ++i) rel += "/d";
  fs::create_directories(tree_.base() / rel);
  tree_.write(rel + "/hondo.txt", "muy hondo");
  fs::create_directory_symlink(tree_.base() / "outside/dir", tree_.base() / (rel + "/enlace"));
  const std::vector<SourceFile> scanned = scan_folder(at("root"), {}, {});
  std::vector<std::string> listed;
  for (const SourceFile& f : scanned) listed.push_back(f.path.substr(f.path.rfind('/') + 1));
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"deep.txt", "hondo.txt", "own.txt"}));
  std::vector<SourceFile> deep;
  for (const SourceFile& f : scanned)
    if (f.path.ends_with("hondo.txt")) deep.push_back(f);
  EXPECT_EQ(bodies(deep), std::vector<std::string>{"muy hondo"});
}

INSTANTIATE_TEST_SUITE_P(Routes, LinkRule, ::testing::Values(LinkRoute::Openat2, LinkRoute::PartWalk),
                         [](const auto& info) { return morvane::common::testing::link_route_name(info.param); });

}  // namespace
}  // namespace yelto::extract
