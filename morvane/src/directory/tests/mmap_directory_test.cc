#include "morvane/src/directory/mmap_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "morvane/src/directory/tests/test_util.h"

namespace morvane::directory {

using common::FileHandlePtr;

namespace {

using testing::TempDir;

void put_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string content_of(const FileHandlePtr& h) {
  auto b = h->read_bytes(0, h->len());
  return std::string(b->begin(), b->end());
}

TEST(MmapDirectory, OpenErrors) {
  TempDir tmp;
  auto missing = MmapDirectory::open(tmp.file("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().debug(), "DoesNotExist(\"" + tmp.file("nope") + "\")");
  put_file(tmp.file("plain"), "x");
  auto file = MmapDirectory::open(tmp.file("plain"));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().debug(), "NotADirectory(\"" + tmp.file("plain") + "\")");
}

TEST(MmapDirectory, RootIsCanonicalAndShownInDebugForm) {
  TempDir tmp;
  std::filesystem::create_directory(tmp.file("sub"));
  auto dir = MmapDirectory::open(tmp.path() + "/sub/../sub/.");
  ASSERT_TRUE(dir.ok());
  const std::string canonical = std::filesystem::canonical(tmp.file("sub")).string();
  EXPECT_EQ(dir->root_path(), canonical);
  EXPECT_EQ(dir->debug(), "MmapDirectory(\"" + canonical + "\")");
}

TEST(MmapDirectory, ReadsShareOneMappingWhileAViewLives) {
  TempDir tmp;
  put_file(tmp.file("a"), "hello");
  put_file(tmp.file("empty"), "");
  auto dir = *MmapDirectory::open(tmp.path());

  auto e1 = dir.get_file_handle("empty");
  ASSERT_TRUE(e1.ok());
  EXPECT_EQ((*e1)->len(), 0u);
  // An empty file is not cached: while the first handle lives, a second call opens the file
  // again and sees what it holds now.
  put_file(tmp.file("empty"), "grown");
  auto e2 = dir.get_file_handle("empty");
  ASSERT_TRUE(e2.ok());
  EXPECT_EQ(content_of(*e2), "grown");
  EXPECT_EQ((*e1)->len(), 0u);

  const std::uint8_t* first_data;
  {
    auto h1 = *dir.get_file_handle("a");
    auto h2 = *dir.get_file_handle("a");
    EXPECT_EQ(content_of(h1), "hello");
    first_data = h1->read_bytes(0, 5)->data();
    EXPECT_EQ(h2->read_bytes(0, 5)->data(), first_data);
    auto slice = *dir.open_read("a");
    EXPECT_EQ(slice.len(), 5u);
    EXPECT_EQ(slice.read_bytes()->data(), first_data);
  }
  // Every view is gone: the next open maps the file anew (its new content shows).
  put_file(tmp.file("a"), "world!");
  auto h3 = *dir.get_file_handle("a");
  EXPECT_EQ(content_of(h3), "world!");
}

TEST(MmapDirectory, AFileCutShortUnderItsMapReadsAsZerosAndSaysSo) {
  TempDir tmp;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  put_file(tmp.file("seg.store"), std::string(3 * page, 'x'));
  auto dir = *MmapDirectory::open(tmp.path());
  const FileHandlePtr handle = *dir.get_file_handle("seg.store");
  const common::OwnedBytes bytes = *handle->read_bytes(0, handle->len());
  EXPECT_EQ(bytes[2 * page + 1], 'x');
  EXPECT_TRUE(handle->check_reads().ok());

  ASSERT_TRUE(testing::cut_short_by_another_process(tmp.file("seg.store"), 100));
  // The page is gone from the file: reading it faults, and the whole map reads as zeros since.
  EXPECT_EQ(bytes[2 * page + 1], 0);
  EXPECT_EQ(bytes[1], 0);
  auto checked = handle->check_reads();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error()->kind(), common::IoErrorKind::InvalidData);
  EXPECT_FALSE(common::FileSlice(handle).slice(0, 10).as_handle()->check_reads().ok()) << "a view of the faulted map";

  // The next open maps the file again as it now is, while the faulted map still lives.
  const FileHandlePtr again = *dir.get_file_handle("seg.store");
  EXPECT_EQ(again->len(), 100u);
  EXPECT_EQ(content_of(again), std::string(100, 'x'));
  EXPECT_TRUE(again->check_reads().ok());
  EXPECT_FALSE(handle->check_reads().ok());
}

// What another program does to a mapped file, and whether the handle's check then vouches for
// what was read through the map. A cut that ends inside a page faults nothing (the rest of the
// page reads as zeros): only the file's length tells. A write in place keeps the length and
// changes the time of change. A file removed, or replaced by a rename, leaves the map with the
// old file's own bytes.
TEST(MmapDirectory, TheCheckFailsOnceTheMappedFileWasCutGrownOrWrittenButNotWhenItIsRemovedOrReplaced) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t len = 2 * page + 300;
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
    bool vouched;
    std::size_t reopened_len;  // the length the next open maps, when the map was found changed
  };
  const auto write_in_place = [](const std::string& path, std::size_t at, const std::string& bytes) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at));
    f << bytes;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, true, len},
      {"cut inside its last page",
       [&](const std::string& path) { ASSERT_TRUE(testing::cut_short_by_another_process(path, 2 * page + 100)); },
       false, 2 * page + 100},
      {"grown", [&](const std::string& path) { std::ofstream(path, std::ios::binary | std::ios::app) << "more"; },
       false, len + 4},
      {"written over in place", [&](const std::string& path) { write_in_place(path, page + 7, "yy"); }, false, len},
      {"removed", [](const std::string& path) { std::filesystem::remove(path); }, true, 0},
      {"replaced by a rename",
       [&](const std::string& path) {
         put_file(path + ".new", std::string(100, 'n'));
         std::filesystem::rename(path + ".new", path);
       },
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string path = tmp.file("seg.idx");
    put_file(path, std::string(len, 'x'));
    // An old time of change: a write within the same clock tick as the file's creation would
    // otherwise leave it as it was.
    const struct timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    auto dir = *MmapDirectory::open(tmp.path());
    const FileHandlePtr handle = *dir.get_file_handle("seg.idx");
    const common::OwnedBytes bytes = *handle->read_bytes(0, handle->len());
    ASSERT_TRUE(handle->check_reads().ok());

    c.change(path);
    const bool tail_read = bytes[2 * page + 200] == 'x';
    const auto checked = handle->check_reads();
    EXPECT_EQ(checked.ok(), c.vouched);
    if (!checked.ok()) {
      EXPECT_EQ(checked.error()->kind(), common::IoErrorKind::InvalidData);
    } else {
      EXPECT_TRUE(tail_read) << "the map must keep the bytes it vouches for";
    }
    // While a view lives, the next open shares its map, unless the map was found changed: the file
    // is then mapped again as it now is.
    auto again = dir.get_file_handle("seg.idx");
    ASSERT_TRUE(again.ok());
    if (c.vouched) {
      EXPECT_EQ((*again)->read_bytes(0, 1)->data(), bytes.data());
      continue;
    }
    EXPECT_EQ((*again)->len(), c.reopened_len);
    EXPECT_TRUE((*again)->check_reads().ok());
    EXPECT_FALSE(handle->check_reads().ok()) << "a finding does not change back";
  }
}

TEST(MmapDirectory, MissingFilesAndExistingFiles) {
  TempDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  auto h = dir.get_file_handle("missing");
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().debug(), "FileDoesNotExist(\"" + dir.root_path() + "/missing\")");
  auto a = dir.atomic_read("missing");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().debug(), "FileDoesNotExist(\"missing\")");
  EXPECT_FALSE(*dir.exists("missing"));
  auto d = dir.delete_file("missing");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind, DeleteFileError::Kind::FileDoesNotExist);

  put_file(tmp.file("x"), "old");
  auto w = dir.open_write("x");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().debug(), "FileAlreadyExists(\"x\")");
  auto again = *dir.atomic_read("x");
  EXPECT_EQ(std::string(again.begin(), again.end()), "old");
  EXPECT_TRUE(*dir.exists("x"));
  EXPECT_TRUE(dir.delete_file("x").ok());
  EXPECT_FALSE(*dir.exists("x"));
  EXPECT_TRUE(dir.sync_directory().ok());
}

TEST(MmapDirectory, OpenWriteCreatesAndTerminateFinishes) {
  TempDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  auto w = dir.open_write("new");
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(*dir.exists("new")) << "the file exists from open_write on";
  std::string big(20000, 'q');
  ASSERT_TRUE(w->write_all("abc").ok());
  ASSERT_TRUE(w->write_all(big).ok());
  ASSERT_TRUE(w->terminate().ok());
  auto bytes = *dir.atomic_read("new");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc" + big);
}

TEST(MmapDirectory, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
  TempDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  ASSERT_TRUE(dir.atomic_write("meta.json", as_bytes("first")).ok());
  ASSERT_TRUE(dir.atomic_write("meta.json", as_bytes("second")).ok());
  auto bytes = *dir.atomic_read("meta.json");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "second");
  ASSERT_TRUE(dir.atomic_write("empty", {}).ok());
  EXPECT_EQ(std::filesystem::file_size(tmp.file("empty")), 0u);
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    ++entries;
    EXPECT_FALSE(is_atomic_write_temp_name(e.path().filename().string())) << e.path();
  }
  EXPECT_EQ(entries, 2u);
  // A target in a missing folder fails and leaves nothing behind.
  EXPECT_FALSE(dir.atomic_write("nofolder/x", as_bytes("y")).ok());
}

TEST(MmapDirectory, OpenRemovesOnlyOldTemporaryLeftovers) {
  TempDir tmp;
  put_file(tmp.file(".tmpAbC123"), "old leftover");
  put_file(tmp.file(".tmpXyZ789"), "a write in progress");
  put_file(tmp.file(".tmpnot-a-temp"), "other");
  put_file(tmp.file("segment.idx"), "data");
  struct utimbuf old_times{1000, 1000};
  ASSERT_EQ(::utime(tmp.file(".tmpAbC123").c_str(), &old_times), 0);
  ASSERT_EQ(::utime(tmp.file(".tmpnot-a-temp").c_str(), &old_times), 0);
  ASSERT_EQ(::utime(tmp.file("segment.idx").c_str(), &old_times), 0);
  ASSERT_TRUE(MmapDirectory::open(tmp.path()).ok());
  EXPECT_FALSE(std::filesystem::exists(tmp.file(".tmpAbC123")));
  EXPECT_TRUE(std::filesystem::exists(tmp.file(".tmpXyZ789")));
  EXPECT_TRUE(std::filesystem::exists(tmp.file(".tmpnot-a-temp")));
  EXPECT_TRUE(std::filesystem::exists(tmp.file("segment.idx")));
}

TEST(MmapDirectory, TempNameForm) {
  EXPECT_TRUE(is_atomic_write_temp_name(".tmpabcXYZ"));
  EXPECT_TRUE(is_atomic_write_temp_name(".tmp000000"));
  EXPECT_FALSE(is_atomic_write_temp_name(".tmpabc"));
  EXPECT_FALSE(is_atomic_write_temp_name(".tmpabc-YZ"));
  EXPECT_FALSE(is_atomic_write_temp_name("xtmpabcXYZ"));
  EXPECT_FALSE(is_atomic_write_temp_name(".tmpabcXYZ1"));
}

}  // namespace
}  // namespace morvane::directory
