/*
 * Runs the POSIX file helpers against real temporary files: locking, positioned reads and writes,
 * resizing, syncing and renaming. Failures come back as errno values in the result rather than as
 * exceptions. The lock helpers make their system calls through a replaceable table, lock_calls(),
 * so tests can stage failures and a kernel without open-file-description locks. That table is
 * shared by the process, so each replacement is scoped and undone.
 */
#include "morvane-common/posix_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>

namespace morvane::common::posix {
namespace {

class TempFile {
 public:
  // mkstemp writes the chosen name into the template in place, so the path is taken from tpl only
  // after the call.
  TempFile() {
    std::string tpl = (std::filesystem::temp_directory_path() / "kel-posix-XXXXXX").string();
    int fd = ::mkstemp(tpl.data());
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = tpl;
  }
  // A test may already have renamed or removed the file; remove just returns false for a missing
  // path.
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Replaces the lock system calls for one test and puts the real ones back.
class ScopedLockCalls {
 public:
  // The current table is copied in the initializer, before the body overwrites it.
  explicit ScopedLockCalls(LockCalls calls) : saved_(lock_calls()) { lock_calls() = calls; }
  ~ScopedLockCalls() { lock_calls() = saved_; }

 private:
  LockCalls saved_;
};

int ofd_fails_with_eio(int, int, struct flock*) {
  errno = EIO;
  return -1;
}
int ofd_fails_with_enolck(int, int, struct flock*) {
  errno = ENOLCK;
  return -1;
}
// EINVAL is how a kernel that doesn't know the command answers, and it is the one failure here
// that makes the lock helpers fall back to flock.
int ofd_missing(int, int, struct flock*) {
  errno = EINVAL;
  return -1;
}
int flock_fails_with_eio(int, int) {
  errno = EIO;
  return -1;
}

TEST(PosixFile, ASecondDescriptorOfTheFileFindsTheLockBusyUntilReleased) {
  TempFile file;
  for (bool without_ofd_locks : {false, true}) {
    SCOPED_TRACE(without_ofd_locks ? "flock" : "open-file-description locks");
    std::optional<ScopedLockCalls> calls;
    // Engaged in the second round only and destroyed at the end of it, which restores the table.
    if (without_ofd_locks) calls.emplace(LockCalls{&ofd_missing, &::flock});
    Fd first = std::move(*open_rw(file.path()));
    // The file has to be opened twice: both kinds of lock belong to the open file description, so
    // a dup of the first descriptor would share its lock instead of finding it busy.
    Fd second = std::move(*open_rw(file.path()));
    ASSERT_TRUE(*try_lock_exclusive(first.get()));
    auto busy = try_lock_exclusive(second.get());
    ASSERT_TRUE(busy.ok());
    // A busy lock is a successful result holding false, not an error.
    EXPECT_FALSE(*busy);
    unlock(first.get());
    EXPECT_TRUE(*try_lock_exclusive(second.get()));
    unlock(second.get());
  }
}

// Only a lock held elsewhere is busy: every other failure of the lock call is an error, waiting or
// not, with both lock mechanisms.
TEST(PosixFile, ALockCallThatFailsOtherwiseIsAnError) {
  struct Case {
    const char* what;
    LockCalls calls;
    int error;
  };
  const Case cases[] = {
      {"EIO", {&ofd_fails_with_eio, &::flock}, EIO},
      {"ENOLCK", {&ofd_fails_with_enolck, &::flock}, ENOLCK},
      {"EIO from flock after the fallback", {&ofd_missing, &flock_fails_with_eio}, EIO},
  };
  TempFile file;
  Fd fd = std::move(*open_rw(file.path()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedLockCalls calls(c.calls);
    auto taken = try_lock_exclusive(fd.get());
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error(), c.error);
    auto waited = lock_exclusive(fd.get());
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error(), c.error);
  }
}

TEST(PosixFile, PositionedReadsStopAtTheEndAndWritesGrowTheFile) {
  TempFile file;
  Fd fd = std::move(*open_rw(file.path()));
  const std::uint8_t bytes[] = {1, 2, 3, 4, 5};
  // Writing 5 bytes at offset 10 of an empty file leaves a gap of ten zero bytes and a size of 15.
  EXPECT_EQ(*write_at(fd.get(), 10, bytes), 5u);
  EXPECT_EQ(*file_size(fd.get()), 15u);
  std::uint8_t out[8] = {};
  // Eight bytes are asked for, but only offsets 12 to 14 exist, holding 3, 4 and 5.
  EXPECT_EQ(*read_at(fd.get(), 12, out), 3u);  // the end of the file
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[2], 5);
  ASSERT_TRUE(set_file_size(fd.get(), 11).ok());
  EXPECT_EQ(*read_at(fd.get(), 0, out), 8u);
  // After the cut to 11 bytes, offset 11 is the end, where a read gives 0 bytes and no error.
  EXPECT_EQ(*read_at(fd.get(), 11, out), 0u);
  EXPECT_TRUE(sync_data(fd.get()).ok());
  EXPECT_TRUE(sync_file(fd.get()).ok());
}

TEST(PosixFile, RenameWithoutReplacingRefusesAnExistingTarget) {
  // Both files exist from the start, so the first rename has a target to refuse; it succeeds once
  // that target is removed.
  TempFile from, to;
  auto refused = rename_no_replace(from.path(), to.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), EEXIST);
  ASSERT_TRUE(remove_file(to.path()).ok());
  ASSERT_TRUE(rename_no_replace(from.path(), to.path()).ok());
  EXPECT_FALSE(*exists(from.path()));
  EXPECT_TRUE(*exists(to.path()));
  EXPECT_EQ(parent_folder("/a/b/c"), "/a/b");
  EXPECT_EQ(parent_folder("/c"), "/");
  // A bare name has no separator, so its folder is the current one.
  EXPECT_EQ(parent_folder("c"), ".");
}

}  // namespace
}  // namespace morvane::common::posix
