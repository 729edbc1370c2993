#include "morvane/src/directory/mmap_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

#include <fcntl.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "morvane-common/log.h"
#include "morvane/src/directory/crc32.h"
#include "morvane/src/directory/managed_directory.h"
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

std::int64_t ns_of(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// Waits until the clock the file system stamps files with has passed the file's status time: a
// change made within the same tick would leave that time as it is.
void wait_past_status_time(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  struct timespec now{};
  do {
    ::usleep(500);
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  } while (ns_of(now) <= ns_of(st.st_ctim));
}

// Writes `bytes` at `at` in the file as it is, keeping its length.
void write_in_place(const std::string& path, std::size_t at, const std::string& bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(at));
  f << bytes;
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
// changes the time of change; these files carry no footer, so their bytes cannot be checked and
// the map is given up whenever a time moves (the status time too, as a change of rights moves
// it), but only a changed length says the bytes are wrong
// (tested with footers below). A file removed, or replaced by a rename, leaves the map with the
// old file's own bytes.
TEST(MmapDirectory, TheCheckFailsOnceTheMappedFileWasCutGrownOrWrittenButNotWhenItIsRemovedOrReplaced) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t len = 2 * page + 300;
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
    bool vouched;
    std::size_t reopened_len;  // the length the next open maps, when the map was found changed
    bool known_damage = false;  // the error says the index must be rebuilt
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, true, len},
      {"cut inside its last page",
       [&](const std::string& path) { ASSERT_TRUE(testing::cut_short_by_another_process(path, 2 * page + 100)); },
       false, 2 * page + 100, true},
      {"grown", [&](const std::string& path) { std::ofstream(path, std::ios::binary | std::ios::app) << "more"; },
       false, len + 4, true},
      {"written over in place", [&](const std::string& path) { write_in_place(path, page + 7, "yy"); }, false, len},
      {"its times moved", [&](const std::string& path) { ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0); },
       false, len},
      {"its rights changed", [](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0400), 0); }, false, len},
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
    wait_past_status_time(path);

    c.change(path);
    const bool tail_read = bytes[2 * page + 200] == 'x';
    const auto checked = handle->check_reads();
    EXPECT_EQ(checked.ok(), c.vouched);
    if (!checked.ok()) {
      EXPECT_EQ(checked.error()->kind(), common::IoErrorKind::InvalidData);
      EXPECT_EQ(checked.error()->message().find("the index must be rebuilt") != std::string::npos, c.known_damage)
          << checked.error()->message();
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

// An index file written through the managed directory (it ends in a footer with its payload's
// checksum), mapped, and then changed by another program. Backups, sync clients and touch set a
// file's times without writing a byte: the bytes are then looked at once against the checksum the
// footer carried when the file was mapped, and the same bytes are no damage, whatever the times
// say. Other bytes of the same length are (a byte written over, or another whole file of the index
// copied over it), even when the times are put back as they were: the status time, which no
// program sets, still moved. Another length is damage too; such a file stays damaged for the next
// opens until it is put right.
TEST(MmapDirectory, AMappedFileWhoseTimesMovedIsCheckedByItsChecksumNotByItsTimes) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t payload_len = 3 * page + 123;
  const auto payload = [&](char seed) {
    std::string p(payload_len, '\0');
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(seed + i * 7 % 251);
    return p;
  };
  // Another file of the same length: a payload whose checksum has as many decimal digits.
  const auto digits = [&](char seed) { return std::to_string(crc32(payload(seed))).size(); };
  char other_seed = 'b';
  while (digits(other_seed) != digits('a')) ++other_seed;
  const auto whole = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const std::string& other)> change;
    bool vouched;
    std::size_t looks = 0;  // how often the bytes are looked at (logged) when vouched
  };
  const Case cases[] = {
      {"access time set back with whole seconds, time of change moved by a minute",
       [](const std::string& path, const std::string&) {
         struct stat st{};
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         const struct timeval times[2] = {{st.st_atim.tv_sec - 3600, 0}, {st.st_mtim.tv_sec + 60, 0}};
         ASSERT_EQ(::utimes(path.c_str(), times), 0);
       },
       true, 1},
      {"touched", [](const std::string& path, const std::string&) { ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0); },
       true, 1},
      {"its rights changed, not a byte written", [](const std::string& path, const std::string&) {
         ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
       },
       true, 1},
      {"a byte of its payload written over",
       [&](const std::string& path, const std::string&) { write_in_place(path, 2 * page + 5, "?"); }, false},
      {"a byte of its payload written over, then its times put back to the nanosecond (a restore, touch -r)",
       [&](const std::string& path, const std::string&) {
         struct stat before{};
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         write_in_place(path, 2 * page + 5, "?");
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         struct stat after{};
         ASSERT_EQ(::stat(path.c_str(), &after), 0);
         ASSERT_EQ(ns_of(after.st_mtim), ns_of(before.st_mtim));
         ASSERT_EQ(after.st_size, before.st_size);
       },
       false},
      {"another whole file of the index of the same length copied over it",
       [&](const std::string& path, const std::string& other) { write_in_place(path, 0, whole(other)); }, false},
      {"cut inside its last page",
       [&](const std::string& path, const std::string&) {
         ASSERT_TRUE(testing::cut_short_by_another_process(path, static_cast<off_t>(3 * page + 50)));
       },
       false},
      {"grown", [](const std::string& path, const std::string&) { std::ofstream(path, std::ios::binary | std::ios::app) << "x"; },
       false},
      {"replaced by a rename",
       [](const std::string& path, const std::string& other) { std::filesystem::copy_file(other, path + ".new");
                                                               std::filesystem::rename(path + ".new", path); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    auto managed = *ManagedDirectory::open(std::make_unique<MmapDirectory>(*MmapDirectory::open(tmp.path())));
    for (const auto& [name, seed] : {std::pair{"seg.idx", 'a'}, std::pair{"other.idx", other_seed}}) {
      auto w = *managed.open_write(name);
      ASSERT_TRUE(w.write_all(payload(seed)).ok());
      ASSERT_TRUE(w.terminate().ok());
    }
    const std::string path = tmp.file("seg.idx");
    ASSERT_EQ(std::filesystem::file_size(path), std::filesystem::file_size(tmp.file("other.idx")));
    // An old time of change: a change within the same clock tick as the write would not show.
    const struct timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    const std::string original = whole(path);
    const common::FileSlice file = *managed.open_read("seg.idx");
    const FileHandlePtr handle = file.handle();
    const common::OwnedBytes bytes = *file.read_bytes();
    ASSERT_TRUE(handle->check_reads().ok());
    wait_past_status_time(path);

    common::LogCapture logs;
    c.change(path, tmp.file("other.idx"));
    const auto checked = handle->check_reads();
    ASSERT_EQ(checked.ok(), c.vouched) << (checked.ok() ? "" : checked.error()->message());
    auto again = managed.open_read("seg.idx");
    if (c.vouched) {
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), payload('a')) << "the map must keep the bytes it vouches for";
      // The bytes were looked at once: the next checks, and the next open, take the map as it is.
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(handle->check_reads().ok());
      std::size_t looked = 0;
      for (const common::LogRecord& r : logs.records()) looked += r.message.find("its bytes are the same") != std::string::npos;
      EXPECT_EQ(looked, c.looks);
      ASSERT_TRUE(again.ok()) << again.error().debug();
      EXPECT_EQ(again->read_bytes()->data(), bytes.data()) << "the map was given up";
      continue;
    }
    EXPECT_EQ(checked.error()->kind(), common::IoErrorKind::InvalidData);
    EXPECT_NE(checked.error()->message().find("the index must be rebuilt"), std::string::npos)
        << checked.error()->message();
    EXPECT_TRUE(logs.contains(common::LogLevel::Error, "morvane::directory::mmap_directory", path));
    EXPECT_FALSE(handle->check_reads().ok()) << "a finding does not change back";
    // Mapped again as it now is, the file is damaged still: its new map says so before anything
    // is made of its bytes (or its footer does not even read).
    if (again.ok()) {
      EXPECT_NE(again->read_bytes()->data(), bytes.data());
      EXPECT_FALSE(again->handle()->check_reads().ok());
    }
    // Put back as it was (from a backup, in place, later): read again, and whole.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << original;
    const struct timespec later[2] = {{2'000'000'000, 0}, {2'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    auto repaired = managed.open_read("seg.idx");
    ASSERT_TRUE(repaired.ok()) << repaired.error().debug();
    EXPECT_TRUE(repaired->handle()->check_reads().ok());
    const common::OwnedBytes now = *repaired->read_bytes();
    EXPECT_EQ(std::string(now.begin(), now.end()), payload('a'));
  }
}

// A check that cannot be made (the file's metadata cannot be read) vouches for nothing and finds
// nothing: it is the system's error naming the file, and once the file can be looked at again the
// map serves on.
TEST(MmapDirectory, ACheckThatCannotBeMadeIsAnIoErrorNamingTheFile) {
  TempDir tmp;
  const std::string path = tmp.file("seg.term");
  put_file(path, std::string(5000, 't'));
  auto dir = *MmapDirectory::open(tmp.path());
  const FileHandlePtr handle = *dir.get_file_handle("seg.term");
  ASSERT_TRUE(handle->check_reads().ok());

  // The folder's name leads into a loop of links: stat fails with ELOOP. The file itself is left
  // alone (renamed away and back, its status time would move, and a file without a footer whose
  // status changed is mapped again).
  const std::string root = dir.root_path();
  std::filesystem::rename(root, root + ".away");
  std::filesystem::create_symlink(std::filesystem::path(root).filename(), root);
  common::LogCapture logs;
  const auto checked = handle->check_reads();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error()->os_code(), ELOOP);
  EXPECT_NE(checked.error()->display().find(dir.root_path() + "/seg.term"), std::string::npos) << checked.error()->display();
  EXPECT_EQ(checked.error()->display().find("rebuilt"), std::string::npos) << checked.error()->display();
  // The log names the file too, once while the check cannot be made (every search checks again).
  ASSERT_FALSE(handle->check_reads().ok());
  std::size_t logged = 0;
  for (const common::LogRecord& r : logs.records())
    logged += r.target == "morvane::directory::mmap_directory" && r.message.find(dir.root_path() + "/seg.term") != std::string::npos;
  EXPECT_EQ(logged, 1u);

  std::filesystem::remove(root);
  std::filesystem::rename(root + ".away", root);
  EXPECT_TRUE(handle->check_reads().ok());
  EXPECT_EQ((*dir.get_file_handle("seg.term"))->read_bytes(0, 1)->data(), handle->read_bytes(0, 1)->data());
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
