/*
 * Tests the directory locks on real folders: between handles in one process, between threads and
 * between processes. kIndexWriterLock is refused at once while someone else holds it, whereas
 * kMetaLock makes the caller wait. A lock is held as long as the returned DirectoryLock lives, so
 * the end of a scope, a reset or the death of the process releases it. A failure other than a lock
 * held elsewhere must come back as an I/O error and not as busy.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "morvane-common/posix_file.h"
#include "morvane/src/directory/mmap_directory.h"
#include "morvane/src/directory/tests/test_util.h"

namespace morvane::directory {
namespace {

using testing::TempDir;

TEST(Lock, SecondWriterLockInTheSameProcessIsBusy) {
  TempDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  auto clone = dir.box_clone();
  {
    auto first = dir.acquire_lock(kIndexWriterLock);
    ASSERT_TRUE(first.ok());
    for (const Directory* d : {static_cast<const Directory*>(&dir), static_cast<const Directory*>(clone.get())}) {
      auto second = d->acquire_lock(kIndexWriterLock);
      ASSERT_FALSE(second.ok());
      EXPECT_EQ(second.error().debug(), "LockBusy");
    }
    // A second directory opened on the same folder is refused as well.
    auto other = *MmapDirectory::open(tmp.path());
    EXPECT_FALSE(other.acquire_lock(kIndexWriterLock).ok());
  }
  // The end of the scope released the first lock. The lock file stays behind, empty: what counts
  // is the system's lock on it, not its existence.
  EXPECT_TRUE(dir.acquire_lock(kIndexWriterLock).ok());
  EXPECT_TRUE(std::filesystem::exists(tmp.file(".morvane-writer.lock")));
  EXPECT_EQ(std::filesystem::file_size(tmp.file(".morvane-writer.lock")), 0u);
}

TEST(Lock, StaleLockFileDoesNotBlock) {
  TempDir tmp;
  { std::ofstream(tmp.file(".morvane-writer.lock")) << "left by a stopped process"; }
  auto dir = *MmapDirectory::open(tmp.path());
  {
    auto lock = dir.acquire_lock(kIndexWriterLock);
    EXPECT_TRUE(lock.ok());
  }
  // The text left in the file is 25 bytes long, so taking the lock neither emptied it nor added to
  // it.
  EXPECT_EQ(std::filesystem::file_size(tmp.file(".morvane-writer.lock")), 25u) << "never truncated";
}

TEST(Lock, BlockingLockWaitsForTheHolder) {
  TempDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  // Moved to the heap so that reset can release it at a chosen moment. The moved-from lock dies at
  // the end of this line and must not release anything.
  auto held = std::make_unique<DirectoryLock>(std::move(*dir.acquire_lock(kMetaLock)));
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto lock = dir.acquire_lock(kMetaLock);
    EXPECT_TRUE(lock.ok());
    acquired = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(acquired.load());
  held.reset();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

TEST(Lock, MissingFolderIsAnIoError) {
  TempDir tmp;
  std::filesystem::create_directory(tmp.file("gone"));
  // Opened while the folder still exists, so the error arises in acquire_lock, when the lock file
  // cannot be created.
  auto dir = *MmapDirectory::open(tmp.file("gone"));
  std::filesystem::remove(tmp.file("gone"));
  auto lock = dir.acquire_lock(kIndexWriterLock);
  ASSERT_FALSE(lock.ok());
  EXPECT_FALSE(lock.error().is_busy());
  EXPECT_EQ(std::get<LockError::IoError>(lock.error().variant()).io_error->kind(), common::IoErrorKind::NotFound);
}

int lock_call_fails_with(int code) {
  errno = code;
  return -1;
}

// Only a lock held elsewhere is busy: a lock call that fails in any other way (a broken file
// system, no lock records left) is an I/O error carrying the system's error, waiting or not.
TEST(Lock, ALockCallThatFailsIsAnIoErrorNotBusy) {
  TempDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  const auto saved = common::posix::lock_calls();
  for (int code : {EIO, ENOLCK}) {
    for (const Lock& lock : {kIndexWriterLock, kMetaLock}) {
      SCOPED_TRACE(::testing::Message() << lock.filepath << " errno " << code);
      // A lambda that captures cannot become a function pointer, so each error code has a lambda
      // of its own.
      common::posix::lock_calls().ofd_lock = code == EIO ? +[](int, int, struct flock*) { return lock_call_fails_with(EIO); }
                                                         : +[](int, int, struct flock*) { return lock_call_fails_with(ENOLCK); };
      auto taken = dir.acquire_lock(lock);
      // Restored before the assertions: ASSERT returns from the test on failure, and the replaced
      // call would then stay in place for the rest of the process.
      common::posix::lock_calls() = saved;
      ASSERT_FALSE(taken.ok());
      EXPECT_FALSE(taken.error().is_busy());
      ASSERT_TRUE(std::holds_alternative<LockError::IoError>(taken.error().variant()));
      EXPECT_EQ(std::get<LockError::IoError>(taken.error().variant()).io_error->os_code(), code);
    }
  }
  EXPECT_TRUE(dir.acquire_lock(kIndexWriterLock).ok());
}

// The lock excludes another process, and a holder that dies (SIGKILL) releases it.
TEST(Lock, ExcludesAnotherProcess) {
  TempDir tmp;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Opened after the fork, so the lock belongs to the child alone. The byte on the pipe tells
    // the parent that it is held, and pause keeps it held until the kill.
    auto dir = MmapDirectory::open(tmp.path());
    auto lock = dir->acquire_lock(kIndexWriterLock);
    char c = lock.ok() ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto dir = *MmapDirectory::open(tmp.path());
  auto busy = dir.acquire_lock(kIndexWriterLock);
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(busy.error().is_busy());
  // A blocking acquisition returns once the holder is killed.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(child, SIGKILL);
  });
  // The same file as kIndexWriterLock, but with waiting asked for.
  auto blocking = dir.acquire_lock(Lock{".morvane-writer.lock", true});
  EXPECT_TRUE(blocking.ok());
  killer.join();
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

// A reader's reload can still be taking the meta lock on a background thread when the process
// exits; the lock names must outlive the static destructors run by exit().
TEST(Lock, LockNamesOutliveTheProcessExit) {
  TempDir tmp;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Allocated and never deleted, so no static destructor takes the directory away from the
    // detached thread while exit runs.
    static MmapDirectory* dir = new MmapDirectory(*MmapDirectory::open(tmp.path()));
    std::thread([] {
      for (;;) (void)dir->acquire_lock(kMetaLock);
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::exit(0);
  }
  int status = 0;
  pid_t done = 0;
  // Polls for about 30 seconds at most (600 * 50 ms), so that a child stuck in exit fails the test
  // instead of hanging it.
  for (int i = 0; i < 600 && done == 0; ++i) {
    done = ::waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the process did not end";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace morvane::directory
