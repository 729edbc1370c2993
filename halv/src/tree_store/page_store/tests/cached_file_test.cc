#include "halv/src/tree_store/page_store/cached_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace halv::tree_store::page_store {
namespace {

constexpr uint32_t kPage = 512;

struct Fixture {
  std::shared_ptr<MemoryFile> file = std::make_shared<MemoryFile>();
  std::shared_ptr<FaultInjectingBackend::Counters> counters = std::make_shared<FaultInjectingBackend::Counters>();
  std::unique_ptr<CachedFile> cache;

  Fixture(uint64_t read_budget, uint64_t write_budget, FaultInjectingBackend::Plan plan = {}) {
    file->bytes.assign(64 * kPage, 0);
    for (size_t i = 0; i < file->bytes.size(); ++i) file->bytes[i] = static_cast<uint8_t>(i / kPage + 1);
    auto mem = std::move(InMemoryBackend::open(file).value());
    cache = std::make_unique<CachedFile>(std::make_unique<FaultInjectingBackend>(std::move(mem), plan, counters),
                                         kPage, read_budget, write_budget);
  }
  uint8_t on_disk(uint64_t page) {
    std::lock_guard lock(file->mu);
    return file->bytes[page * kPage];
  }
};

TEST(CachedFile, ReadPrefersWriteBufferUnlessKnownClean) {
  Fixture f(1 << 20, 1 << 20);
  {
    auto w = f.cache->write(2 * kPage, kPage, false);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->mem()[0], 3);  // the file's bytes
    w->mem()[0] = 99;
  }
  EXPECT_EQ((*f.cache->read(2 * kPage, kPage, false))->at(0), 99);
  EXPECT_EQ((*f.cache->read(2 * kPage, kPage, true))->at(0), 3);  // the file, not the buffer
  ASSERT_TRUE(f.cache->flush().ok());
  EXPECT_EQ(f.on_disk(2), 99);
  EXPECT_EQ((*f.cache->read(2 * kPage, kPage, true))->at(0), 99);  // moved into the read cache
}

TEST(CachedFile, ZeroReadBudgetStillReturnsPage) {
  Fixture f(0, 1 << 20);
  auto r = f.cache->read(5 * kPage, kPage, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->at(0), 6);
  EXPECT_EQ(f.cache->read_cache_bytes(), 0u);  // the page just read was evicted again
  EXPECT_FALSE(f.cache->read_cache_holds(5 * kPage));
}

TEST(CachedFile, WriteBudgetOfOnePageEvictsReturnedPage) {
  Fixture f(1 << 20, kPage);
  {
    auto w = f.cache->write(1 * kPage, kPage, true);
    w->mem()[0] = 42;
  }
  uint64_t syncs = f.counters->syncs.load();
  {
    auto w2 = f.cache->write(3 * kPage, kPage, true);
    ASSERT_TRUE(w2.ok());
  }
  EXPECT_EQ(f.on_disk(1), 42);  // written out without a sync
  EXPECT_EQ(f.counters->syncs.load(), syncs);
  EXPECT_FALSE(f.cache->write_buffer_holds(1 * kPage));

  // A page still out for writing is never evicted.
  Fixture g(1 << 20, kPage);
  auto held = g.cache->write(1 * kPage, kPage, true);
  held->mem()[0] = 7;
  auto other = g.cache->write(3 * kPage, kPage, true);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(g.cache->write_buffer_holds(1 * kPage));
  EXPECT_EQ(g.on_disk(1), 2);
}

TEST(CachedFile, OverwriteOfUncachedPageIsZeroWithoutReading) {
  Fixture f(1 << 20, 1 << 20);
  uint64_t reads = f.counters->reads.load();
  auto w = f.cache->write(4 * kPage, kPage, true);
  ASSERT_TRUE(w.ok());
  for (uint8_t b : w->mem()) ASSERT_EQ(b, 0);
  EXPECT_EQ(f.counters->reads.load(), reads);
}

TEST(CachedFile, LatchAfterFailedWrite) {
  FaultInjectingBackend::Plan plan;
  plan.fail_write = 1;
  Fixture f(1 << 20, 1 << 20, plan);
  ASSERT_TRUE(f.cache->read(7 * kPage, kPage, false).ok());  // cached before the failure
  { auto w = f.cache->write(1 * kPage, kPage, true); }
  auto flushed = f.cache->flush();
  ASSERT_FALSE(flushed.ok());
  EXPECT_EQ(flushed.error().kind(), StorageError::Kind::Io);
  EXPECT_TRUE(f.cache->io_failed());
  const std::string previous = "Previous I/O error occurred. Please close and re-open the database.";
  EXPECT_EQ(f.cache->read(9 * kPage, kPage, false).error().to_string(), previous);
  EXPECT_EQ(f.cache->flush_and_sync(false).error().to_string(), previous);
  auto cached = f.cache->read(7 * kPage, kPage, false);
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ((*cached)->at(0), 8);
  EXPECT_EQ(f.cache->resize(1 << 20).error().to_string(), previous);
  EXPECT_TRUE(f.cache->write_buffer_holds(1 * kPage));  // the buffer keeps the page
}

TEST(CachedFile, ReaderKeepsItsBytesWhilePageIsRewritten) {
  Fixture f(1 << 20, 1 << 20);
  auto before = *f.cache->read(2 * kPage, kPage, false);
  {
    auto w = f.cache->write(2 * kPage, kPage, false);
    w->mem()[0] = 50;
  }
  EXPECT_EQ(before->at(0), 3);
  EXPECT_EQ((*f.cache->read(2 * kPage, kPage, false))->at(0), 50);
}

TEST(CachedFile, CancelAndInvalidateKeepCountersExact) {
  Fixture f(1 << 20, 1 << 20);
  ASSERT_TRUE(f.cache->read(3 * kPage, kPage, false).ok());
  EXPECT_EQ(f.cache->read_cache_bytes(), kPage);
  f.cache->invalidate_cache(3 * kPage, kPage);
  EXPECT_EQ(f.cache->read_cache_bytes(), 0u);
  { auto w = f.cache->write(6 * kPage, kPage, true); }
  EXPECT_EQ(f.cache->write_buffer_bytes(), kPage);
  f.cache->cancel_pending_write(6 * kPage);
  EXPECT_EQ(f.cache->write_buffer_bytes(), 0u);
  ASSERT_TRUE(f.cache->flush().ok());
  EXPECT_EQ(f.on_disk(6), 7);  // the cancelled page never reached the file
}

TEST(CachedFile, ProgrammingErrorsStop) {
  Fixture f(1 << 20, 1 << 20);
  auto w = f.cache->write(1 * kPage, kPage, true);
  EXPECT_THROW((void)f.cache->read(1 * kPage, kPage, false), morvane::common::FatalError);
  EXPECT_THROW((void)f.cache->flush(), morvane::common::FatalError);
}

// A page taken for writing while an earlier write of it is still open comes only from a damaged
// file (a branch naming one of its ancestors, found by fuzzing the table catalogue): the second
// write is a corruption error (it stopped the program), and the first keeps its bytes.
TEST(CachedFile, PageTakenForWritingTwiceIsCorruption) {
  Fixture f(1 << 20, 1 << 20);
  {
    auto w = f.cache->write(1 * kPage, kPage, false);
    ASSERT_TRUE(w.ok());
    w->mem()[0] = 77;
    auto again = f.cache->write(1 * kPage, kPage, false);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().to_string(), "DB corrupted: page at offset 512 taken for writing twice");
  }
  EXPECT_EQ((*f.cache->read(1 * kPage, kPage, false))->at(0), 77);
}

// Two pages of different orders at one offset come only from a damaged file that names both: the
// read or write of the second is a corruption error (it stopped the program), and the counters stay
// exact.
TEST(CachedFile, CachedLengthMismatchIsCorruption) {
  Fixture f(1 << 20, 1 << 20);
  ASSERT_TRUE(f.cache->read(3 * kPage, kPage, false).ok());
  auto r = f.cache->read(3 * kPage, 2 * kPage, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "DB corrupted: cache inconsistency 1024 != 512 for offset 1536");
  auto w = f.cache->write(3 * kPage, 2 * kPage, false);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().to_string(), "DB corrupted: cache inconsistency 1024 != 512 for offset 1536");
  EXPECT_EQ(f.cache->read_cache_bytes(), 0u);
  EXPECT_EQ(f.cache->write_buffer_bytes(), 0u);
  ASSERT_TRUE(f.cache->read(5 * kPage, kPage, false).ok());
  f.cache->invalidate_cache(5 * kPage, 2 * kPage);
  EXPECT_EQ(f.cache->read_cache_bytes(), 0u);
  EXPECT_TRUE(f.cache->write(3 * kPage, 2 * kPage, false).ok());  // the stale copy is gone
}

TEST(FileBackend, SecondOpenInSameProcessIsRefused) {
  auto dir = std::filesystem::temp_directory_path() / ("halv-lock-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "state.halv").string();
  {
    auto first = FileBackend::open(path);
    ASSERT_TRUE(first.ok());
    auto second = FileBackend::open(path);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");
    // Reads past the end are errors, not endless loops.
    auto past = (*first)->read(0, 10);
    ASSERT_FALSE(past.ok());
  }
  auto again = FileBackend::open(path);  // released with the first handle
  EXPECT_TRUE(again.ok());
  again = FileBackend::open((dir / "missing" / "x").string());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), DatabaseError::Kind::Storage);
  std::filesystem::remove_all(dir);
}

int no_ofd_locks(int, int, struct flock*) {
  errno = EINVAL;
  return -1;
}
int ofd_lock_fails_with_eio(int, int, struct flock*) {
  errno = EIO;
  return -1;
}

// Where the system has no open-file-description locks the file is locked with flock instead (a
// second open is still refused); a lock call that fails otherwise is an I/O error, never "already
// open".
TEST(FileBackend, LockFallsBackToFlockAndReportsLockFailures) {
  auto dir = std::filesystem::temp_directory_path() / ("halv-lock-fallback-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "state.halv").string();
  auto& calls = morvane::common::posix::lock_calls();
  const auto saved = calls;
  calls.ofd_lock = &no_ofd_locks;
  {
    auto first = FileBackend::open(path);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    auto second = FileBackend::open(path);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");
  }
  EXPECT_TRUE(FileBackend::open(path).ok());  // released with the first handle
  calls.ofd_lock = &ofd_lock_fails_with_eio;
  auto broken = FileBackend::open(path);
  calls = saved;
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().to_string(), "I/O error: Input/output error (os error 5)");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halv::tree_store::page_store
