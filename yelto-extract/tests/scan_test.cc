/*
 * Checks how a folder scan turns paths on disk into SourceFile records, and how those records fare
 * when they are extracted. Most tests share a fixture that builds a small tree under /tmp before
 * each test and removes it afterwards; each test adds the files it needs, scans, and compares
 * paths, sizes, times or the list of unread folders. Where file permissions matter, the scan can
 * run in a forked child that has given up root, with its paths sent back over a pipe. The last
 * tests pass scan results on to an Extractor, since its output has to line up with the scan's
 * order.
 */
#include "yelto-extract/src/lib/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>

#include "morvane-common/testing/folder_faults.h"
#include "yelto-extract/src/lib/extractor.h"

namespace yelto::extract {
namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of its statement, so the bytes are in the file before
// a caller sets its times or scans it. Binary mode keeps the size equal to the text's length,
// which the size checks rely on: "bee" is 3 bytes.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A tree with every rule of the scan in it:
//   a.PDF b.txt c.exe Temporal.pdf Temp/x.pdf sub/d.md sub/e.png
//   link.txt -> b.txt, linkdir -> sub (links), locked/f.txt (a folder no one may read)
class ScanTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/yelto-scan-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // mkdtemp makes the folder with mode 0700. Without read and execute for others, the child of
    // scan_unprivileged could not list the root at all.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    write(root_ / "a.PDF", "%PDF");
    write(root_ / "b.txt", "bee");
    write(root_ / "c.exe", "MZ");
    write(root_ / "Temporal.pdf", "%PDF");
    write(root_ / "Temp" / "x.pdf", "%PDF");
    write(root_ / "sub" / "d.md", "# dee");
    write(root_ / "sub" / "e.png", "png");
    write(root_ / "locked" / "f.txt", "eff");
    fs::create_symlink(root_ / "b.txt", root_ / "link.txt");
    fs::create_directory_symlink(root_ / "sub", root_ / "linkdir");
    // Has to come after f.txt is written and the links are made: with no permissions left, an
    // ordinary user could no longer create anything in the folder.
    fs::permissions(root_ / "locked", fs::perms::none);
  }
  void TearDown() override {
    // An ordinary user cannot list or empty the folder until its permissions are back, and
    // remove_all would fail on it.
    fs::permissions(root_ / "locked", fs::perms::owner_all);
    fs::remove_all(root_);
  }

  // Paths relative to the root, sorted (the walk itself follows the listing order).
  std::vector<std::string> relative(const std::vector<SourceFile>& files) const {
    std::vector<std::string> out;
    for (const auto& f : files) {
      EXPECT_EQ(f.id, f.path);
      EXPECT_EQ(f.path.substr(0, root_.string().size() + 1), root_.string() + "/");
      out.push_back(f.path.substr(root_.string().size() + 1));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs the scan as an unprivileged user when the tests run as root (for whom no folder is
  // unreadable); the relative paths come back through a pipe.
  std::vector<std::string> scan_unprivileged(const std::vector<std::string>& kinds,
                                             const std::vector<std::string>& exclusions) {
    if (::geteuid() != 0) return relative(scan_folder(root_.string(), kinds, exclusions));
    int p[2];
    // A fatal ASSERT returns without a value, so it cannot be used in a function that returns a
    // vector; EXPECT records the failure and goes on.
    EXPECT_EQ(::pipe(p), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      // The group goes first: once the user id is dropped the process has no right left to change
      // its group. The child leaves through _exit with its own code for each failure, so it never
      // returns into the test runner or runs the parent's exit handlers.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      std::string out;
      for (const auto& f : scan_folder(root_.string(), kinds, exclusions)) out += f.path + "\n";
      if (::write(p[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(4);
      ::_exit(0);
    }
    ::close(p[1]);
    // The parent has closed its own write end, so the read loop ends when the child exits. Reading
    // comes before waitpid because a child with more output than the pipe holds would block in
    // write, and the two would wait for each other.
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<SourceFile> files;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      SourceFile f;
      // Only the path crosses the pipe, so kind, size and time are not filled in here. That is
      // enough for relative(), the only user of these records.
      f.id = f.path = text.substr(start, nl - start);
      files.push_back(f);
    }
    return relative(files);
  }

  // Has no trailing slash, so root_.string() + "/" is the exact prefix that relative() strips.
  fs::path root_;
};

using Paths = std::vector<std::string>;

// An empty kind list takes each supported kind, while a list holding only "" matches none. Naming
// "exe" does not make c.exe supported. Kinds and exclusions ignore case: "PNG" finds e.png and
// "SUB/" drops the folder sub.
TEST_F(ScanTree, KindListThenExclusions) {
  const struct {
    std::vector<std::string> kinds, exclusions;
    Paths expected;
  } cases[] = {
      // Links are neither listed nor followed; the unreadable folder is skipped; c.exe is of no kind.
      {{}, {}, {"Temp/x.pdf", "Temporal.pdf", "a.PDF", "b.txt", "sub/d.md", "sub/e.png"}},
      {{"pdf"}, {}, {"Temp/x.pdf", "Temporal.pdf", "a.PDF"}},
      {{"PNG"}, {}, {"sub/e.png"}},
      {{"exe", "txt"}, {}, {"b.txt"}},
      {{""}, {}, {}},
      // "Temp" excludes the folder temp and Temporal.pdf alike; an empty entry excludes nothing.
      {{"pdf"}, {"Temp"}, {"a.PDF"}},
      {{}, {"", "SUB/"}, {"Temp/x.pdf", "Temporal.pdf", "a.PDF", "b.txt"}},
      {{}, {""}, {"Temp/x.pdf", "Temporal.pdf", "a.PDF", "b.txt", "sub/d.md", "sub/e.png"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan_unprivileged(c.kinds, c.exclusions), c.expected);
  }
}

// A root that is a file passes through the same kind filter as a listed one: b.txt is dropped when
// only "pdf" is asked for, and c.exe even with no list.
TEST_F(ScanTree, AFileRootAndAMissingRoot) {
  const std::string b = (root_ / "b.txt").string();
  auto files = scan_folder(b, {}, {});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, b);
  EXPECT_EQ(files[0].kind, FileKind::Txt);
  EXPECT_EQ(files[0].size, 3u);
  EXPECT_TRUE(scan_folder(b, {"pdf"}, {}).empty());
  EXPECT_TRUE(scan_folder((root_ / "c.exe").string(), {}, {}).empty());
  EXPECT_TRUE(scan_folder((root_ / "nothing-here").string(), {}, {}).empty());
  EXPECT_TRUE(scan_paths({(root_ / "nothing-here").string(), ""}).empty());
}

// A folder that is there but cannot be read now is named, whether it is a root, a folder below
// one, or on the way to a root; what is not there is not.
TEST_F(ScanTree, FoldersThatCannotBeReadAreNamedAndAbsentOnesAreNot) {
  const std::string root = root_.string();
  morvane::common::testing::Unreadable locked(root + "/locked");
  ASSERT_TRUE(locked.really_unreadable());
  // In the third case the path asked for is itself reported, as it cannot be told whether the file
  // is there. In the last one, b.txt is a regular file, so nothing can exist below it and it
  // counts as absent.
  const struct {
    std::string scanned;
    Paths files;
    std::vector<std::string> unread;
  } cases[] = {
      {root, {"Temp/x.pdf", "Temporal.pdf", "a.PDF", "b.txt", "sub/d.md", "sub/e.png"}, {root + "/locked"}},
      {root + "/locked", {}, {root + "/locked"}},
      {root + "/locked/f.txt", {}, {root + "/locked/f.txt"}},
      {root + "/nothing-here", {}, {}},
      {root + "/b.txt/below", {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> unread;
    EXPECT_EQ(relative(scan_folder(c.scanned, {}, {}, &unread)), c.files) << c.scanned;
    EXPECT_EQ(unread, c.unread) << c.scanned;
  }
}

// A listing that ends with an error part way keeps what it listed and names the folder: the files
// not yet listed are not known to be gone.
TEST_F(ScanTree, AListingThatFailsPartWayNamesItsFolder) {
  // Twenty files are well over the 7 entries allowed below, so the error falls inside the listing
  // and not at its end.
  for (int i = 0; i < 20; ++i) write(root_ / "many" / (std::to_string(i) + ".txt"), "n");
  for (const int error : {EIO, ESTALE, EACCES}) {
    morvane::common::testing::fail_listing((root_ / "many").string(), 7, error);
    std::vector<std::string> unread;
    const std::vector<SourceFile> files = scan_folder(root_.string(), {"txt"}, {}, &unread);
    // Proves that the fault was really met, once; otherwise the checks below could be judging an
    // ordinary scan.
    EXPECT_EQ(morvane::common::testing::listings_failed(), 1u);
    morvane::common::testing::clear_listing_fault();
    EXPECT_EQ(unread, std::vector<std::string>{(root_ / "many").string()}) << error;
    // At most the 7 entries before the failure ("." and ".." among them), and b.txt beside.
    EXPECT_GE(files.size(), 1u + 5u);
    EXPECT_LE(files.size(), 1u + 7u);
  }
  // With the fault cleared the same folder gives its 20 files and names nothing, so the shorter
  // lists above came from the error alone.
  std::vector<std::string> unread;
  const std::vector<SourceFile> all = scan_folder((root_ / "many").string(), {"txt"}, {}, &unread);
  EXPECT_EQ(all.size(), 20u);
  EXPECT_TRUE(unread.empty());
}

// A trailing slash on the root is not doubled in the result. With several roots, results follow
// the order of the roots: sub gives two files, so index 2 is the first from Temp.
TEST_F(ScanTree, PathsKeepTheRootAsGiven) {
  auto files = scan_folder(root_.string() + "/sub/", {"md"}, {});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, root_.string() + "/sub/d.md");
  auto roots = scan_roots({(root_ / "sub").string(), (root_ / "Temp").string()}, {}, {});
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[2].path, (root_ / "Temp" / "x.pdf").string());
}

TEST_F(ScanTree, SizeAndModificationTime) {
  const fs::path old = root_ / "old.txt";
  write(old, "antiguo");
  // Before 1970: no time, but a size.
  timespec times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  // Nanoseconds are cut to milliseconds, not rounded: 987654321 ns gives 987, so the expected
  // value is 1700000000 * 1000 + 987.
  timespec later[2] = {{1700000000, 987654321}, {1700000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "b.txt").c_str(), later, 0), 0);
  // Counts the files checked, since a file missing from the scan would otherwise skip its checks
  // unnoticed.
  int seen = 0;
  for (const auto& f : scan_folder(root_.string(), {"txt"}, {})) {
    if (f.path == old.string()) {
      EXPECT_EQ(f.size, 7u);
      EXPECT_EQ(f.modified_ms, std::nullopt);
      ++seen;
    } else if (f.path == (root_ / "b.txt").string()) {
      EXPECT_EQ(f.size, 3u);
      EXPECT_EQ(f.modified_ms, 1700000000987);
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2);
}

TEST_F(ScanTree, ARootThatIsALinkToAFileGivesTheFilesOwnMetadata) {
  // The user named the link, so it is followed; its size and time are those of the file.
  timespec later[2] = {{1700000000, 5000000}, {1700000000, 5000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "b.txt").c_str(), later, 0), 0);
  const std::string link = (root_ / "link.txt").string();
  auto files = scan_folder(link, {}, {});
  ASSERT_EQ(files.size(), 1u);
  // The path stays the link's own, as the user gave it. The link's own size would be the length of
  // its target path, so a size of 3 shows that the target was examined.
  EXPECT_EQ(files[0].path, link);
  EXPECT_EQ(files[0].size, 3u);
  EXPECT_EQ(files[0].modified_ms, 1700000000005);
}

// Gives -1 when stat fails, which equals neither of the times compared with it.
std::int64_t seconds_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

TEST(ScanTimes, AModificationTimeBeyondMillisecondRangeIsAbsent) {
  // tmpfs keeps any 64-bit time; seconds * 1000 would not fit.
  char tmpl[] = "/dev/shm/yelto-scan-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const fs::path dir = tmpl;
  write(dir / "far.txt", "lejos");
  write(dir / "near.txt", "cerca");
  timespec far[2] = {{0, 0}, {9'000'000'000'000'000'000, 0}};
  // The last time that fits: 9223372036854775 * 1000 + 807 is exactly the largest 64-bit signed
  // value. The second element of each pair is the modification time.
  timespec edge[2] = {{0, 0}, {9'223'372'036'854'775, 807'000'000}};
  // A file system may accept a time and store a clamped one, so success of the call is not enough
  // and the seconds are read back.
  const bool stored = ::utimensat(AT_FDCWD, (dir / "far.txt").c_str(), far, 0) == 0 &&
                      ::utimensat(AT_FDCWD, (dir / "near.txt").c_str(), edge, 0) == 0 &&
                      seconds_of(dir / "far.txt") == far[1].tv_sec &&
                      seconds_of(dir / "near.txt") == edge[1].tv_sec;
  std::vector<SourceFile> files;
  if (stored) files = scan_folder(dir.string(), {}, {});
  // This test has no fixture to clean up after it, so the folder goes before any skip or assertion
  // can return early.
  fs::remove_all(dir);
  if (!stored) GTEST_SKIP() << "the file system does not keep such times";
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    if (f.path.ends_with("far.txt")) {
      EXPECT_EQ(f.modified_ms, std::nullopt);
      EXPECT_EQ(f.size, 5u);
    } else {
      EXPECT_EQ(f.modified_ms, std::numeric_limits<std::int64_t>::max());
    }
  }
}

// The byte FF cannot occur in UTF-8. The path with U+FFFD in its place names no file on disk, so
// extraction gives no value.
TEST_F(ScanTree, NamesThatAreNotUtf8AreReplacedAndDroppedAtExtraction) {
  const std::string bad = root_.string() + "/bad/mal\xff.txt";
  write(bad, "texto");
  auto files = scan_folder((root_ / "bad").string(), {"txt"}, {});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, root_.string() + "/bad/mal\uFFFD.txt");
  ExtractOptions options;
  options.helpers.path = KEL_EXTRACT_HELPER;
  Extractor extractor(options);
  EXPECT_FALSE(extractor.extract_file(files[0]).has_value());
}

TEST_F(ScanTree, DeepTreesPastTheOpenFolderLimit) {
  fs::path deep = root_ / "deep";
  // One-letter names keep the path to a few hundred characters, so the depth is what is tested and
  // not the path length limit.
  for (int i = 0; i < 200; ++i) deep /= "d";
  write(deep / "hondo.txt", "fondo");
  write(root_ / "deep" / "d" / "cerca.txt", "cerca");
  auto files = scan_folder((root_ / "deep").string(), {}, {});
  ASSERT_EQ(files.size(), 2u);
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(std::string(title_from_path(f.path)));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cerca.txt", "hondo.txt"}));
}

TEST_F(ScanTree, ParallelExtractionKeepsScanOrderAndDropsFailures) {
  for (int i = 0; i < 120; ++i) write(root_ / "many" / (std::to_string(i) + ".txt"), "n" + std::to_string(i));
  std::vector<SourceFile> files = scan_folder((root_ / "many").string(), {}, {});
  ASSERT_EQ(files.size(), 120u);
  // Failures in between: a file that vanished after the scan and one of no kind.
  files.insert(files.begin() + 7, SourceFile{std::nullopt, std::nullopt, "/gone.txt", "/gone.txt",
                                             SourceKind::File, FileKind::Txt});
  files.insert(files.begin() + 50, SourceFile{std::nullopt, std::nullopt, "/x.exe", "/x.exe",
                                              SourceKind::File, FileKind::Unsupported});
  ExtractOptions options;
  options.helpers.path = KEL_EXTRACT_HELPER;
  Extractor extractor(options);
  ThreadPool pool(4);
  const auto docs = extractor.extract_files(files, pool);
  ASSERT_EQ(docs.size(), 120u);
  // Advances only for files that should have a document, so 122 inputs pair with 120 results, and
  // a swapped or misplaced result shows as a wrong id.
  std::size_t d = 0;
  for (const auto& f : files) {
    if (f.path == "/gone.txt" || f.path == "/x.exe") continue;
    EXPECT_EQ(docs[d].id, f.id);
    const std::string stem = std::string(title_from_path(f.path));
    // Drops the 4 characters of ".txt": "17.txt" gives "17", and the body written for it was
    // "n17".
    EXPECT_EQ(docs[d].body, "n" + stem.substr(0, stem.size() - 4));
    ++d;
  }
}

}  // namespace
}  // namespace yelto::extract
