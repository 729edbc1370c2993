/*
 * Wraps the system's file calls so that failures come back as errno values in a result.
 * Descriptors opened by path are owned by Fd, which closes them, while the functions working on an
 * open file borrow a plain int. Calls that a signal may interrupt, such as opening, reading,
 * writing and locking, are retried on EINTR. Locking tries open-file-description locks first and
 * falls back to flock where the system does not know them, both through the replaceable table in
 * lock_calls().
 */
#include "morvane-common/posix_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

namespace morvane::common::posix {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-move would close the descriptor and lose it.
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    // The source gives up the descriptor, so only one object closes it.
    o.fd_ = -1;
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// O_CLOEXEC keeps the descriptor from leaking into programs started later. The mode matters only
// when O_CREAT makes a file, and the umask still applies to it.
OsResult<Fd> open_with(const std::string& path, int flags, mode_t mode = 0644) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return err(errno);
  }
}

// fcntl is variadic; this wrapper gives it a fixed signature that can be stored in LockCalls.
int call_fcntl(int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); }

}  // namespace

// ---- Opening ----

OsResult<Fd> open_read(const std::string& path) { return open_with(path, O_RDONLY); }

OsResult<Fd> create_new(const std::string& path, bool exclusive) {
  // With O_EXCL an existing path fails with EEXIST; with O_TRUNC an existing file is emptied and
  // reused.
  return open_with(path, O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC));
}

// No O_TRUNC here: the contents of an existing file stay.
OsResult<Fd> open_or_create_rw(const std::string& path) { return open_with(path, O_RDWR | O_CREAT); }

OsResult<Fd> open_rw(const std::string& path) { return open_with(path, O_RDWR); }

// ---- Files and folders ----

OsResult<std::uint64_t> file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return err(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {
FileVersion version_of(const struct stat& st) {
  // Times are joined into nanoseconds, 2 s and 5 ns giving 2'000'000'005; the seconds are made
  // 64-bit before multiplying.
  return FileVersion{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                     std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}
}  // namespace

OsResult<FileVersion> file_version(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return err(errno);
  return version_of(st);
}

// Describes whatever the path names now, following links, which may be another file than one
// opened from it earlier.
OsResult<FileVersion> file_version(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return err(errno);
  return version_of(st);
}

OsStatus set_file_size(int fd, std::uint64_t len) {
  // Checked before the cast, which would otherwise turn a huge length into a negative off_t.
  if (len > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return err(EFBIG);
  while (::ftruncate(fd, static_cast<off_t>(len)) != 0) {
    if (errno != EINTR) return err(errno);
  }
  return Unit{};
}

OsResult<bool> is_directory(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return err(errno);
  return S_ISDIR(st.st_mode);
}

OsResult<bool> exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that a parent in the path is not a folder, so nothing can be there. Other
  // errors, such as EACCES, leave the question open and are returned.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return err(errno);
}

OsResult<std::string> canonicalize(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the free below. The path
  // must exist.
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return err(errno);
  std::string out(r);
  std::free(r);
  return out;
}

OsResult<std::vector<std::string>> list_directory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return err(errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared first.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name(e->d_name);
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // Saved before closedir, which may change errno.
  int e = errno;
  ::closedir(d);
  if (e != 0) return err(e);
  return names;
}

OsResult<double> age_seconds(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return err(errno);
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The nanosecond part may be negative: from 8.75 s to 10.25 s is 2 - 0.5 = 1.5. A modification
  // time in the future gives a negative age.
  return double(now.tv_sec - st.st_mtim.tv_sec) + double(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
}

OsStatus rename_replace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return err(errno);
  return Unit{};
}

OsStatus rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Unit{};
  // EINVAL is how a file system without RENAME_NOREPLACE answers; any other error, EEXIST
  // included, is final.
  if (errno != EINVAL) return err(errno);
  // link also refuses an existing target, so nothing is replaced on this path either. Both names
  // lead to the file until the unlink.
  if (::link(from.c_str(), to.c_str()) != 0) return err(errno);
  (void)::unlink(from.c_str());
  return Unit{};
}

OsStatus remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return err(errno);
  return Unit{};
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string parent_folder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// ---- Reading and writing ----

OsResult<std::size_t> write_some(int fd, std::span<const std::uint8_t> bytes) {
  for (;;) {
    // May take fewer bytes than offered; the caller learns the count and passes the rest again.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return err(errno);
  }
}

// Reads from the current position until read returns 0 instead of asking for a size, because files
// under /proc report a size of 0.
OsResult<std::vector<std::uint8_t>> read_to_end(int fd) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno);
    }
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

OsResult<std::size_t> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // pread leaves the descriptor's own position alone. If 10 bytes are wanted at offset 100 and 4
    // arrive, the next turn asks for 6 at 104.
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno);
    }
    if (n == 0) break;  // the end of the file
    done += static_cast<std::size_t>(n);
  }
  return done;
}

OsResult<std::size_t> write_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno);
    }
    if (n == 0) break;  // nothing taken: looping would never finish
    done += static_cast<std::size_t>(n);
  }
  // Can be less than bytes.size() without being an error, so callers need to compare the count.
  return done;
}

OsResult<std::unique_ptr<Mapping>> map_read_only(int fd, std::size_t len) {
  // A length of 0 fails with EINVAL. The mapping does not depend on the descriptor staying open.
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return err(errno);
  return std::unique_ptr<Mapping>(new Mapping(p, len));
}

// ---- Durability ----

OsStatus sync_file(int fd) {
  if (::fsync(fd) != 0) return err(errno);
  return Unit{};
}

OsStatus sync_data(int fd) {
  if (::fdatasync(fd) != 0) return err(errno);
  return Unit{};
}

OsStatus sync_directory(const std::string& dir) {
  // Syncing the folder is what makes names created, renamed or removed in it durable; O_DIRECTORY
  // rejects a path that is something else.
  auto fd = open_with(dir, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) return err(fd.error());
  // Some file systems cannot sync a folder; their entries are as durable as they get.
  if (::fsync(fd->get()) != 0 && errno != EINVAL) return err(errno);
  return Unit{};
}

// ---- Locks ----

LockCalls& lock_calls() {
  // One table for the process, returned by mutable reference: a function replaced in it is used by
  // later lock and unlock calls.
  static LockCalls calls{&call_fcntl, &::flock};
  return calls;
}

namespace {

struct flock whole_file(short type) {
  struct flock lk;
  // Open-file-description locks require l_pid to be 0, which the clearing provides.
  std::memset(&lk, 0, sizeof lk);
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;  // to the end of the file, however far it grows
  return lk;
}

// One attempt: 1 taken, 0 held elsewhere, -errno for any other failure.
int attempt_lock(int fd, bool wait) {
  const LockCalls& calls = lock_calls();
  struct flock lk = whole_file(F_WRLCK);
  for (;;) {
    // Such a lock belongs to the open file description, not the process, so two separate opens
    // within one process exclude each other too.
    if (calls.ofd_lock(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lk) == 0) return 1;
    int e = errno;
    if (e == EINTR) continue;
    // Held by another open file description; POSIX allows either code.
    if (!wait && (e == EAGAIN || e == EACCES)) return 0;
    // Only EINVAL leads on to flock; falling back after another error could leave processes using
    // two kinds of lock that do not see each other.
    if (e != EINVAL) return -e;
    break;  // no open-file-description locks here
  }
  for (;;) {
    if (calls.flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return 1;
    int e = errno;
    if (e == EINTR) continue;
    if (!wait && e == EWOULDBLOCK) return 0;
    return -e;
  }
}

}  // namespace

OsResult<bool> try_lock_exclusive(int fd) {
  int r = attempt_lock(fd, false);
  // Turns the negative code back into a plain errno value; a lock held elsewhere is 0 and becomes
  // false, not an error.
  if (r < 0) return err(-r);
  return r == 1;
}

OsStatus lock_exclusive(int fd) {
  // A waiting attempt does not return 0, so a result that is not negative means the lock was
  // taken.
  int r = attempt_lock(fd, true);
  if (r < 0) return err(-r);
  return Unit{};
}

void unlock(int fd) {
  // Whichever of the two took it; the other call does nothing.
  struct flock lk = whole_file(F_UNLCK);
  (void)lock_calls().ofd_lock(fd, F_OFD_SETLK, &lk);
  (void)lock_calls().flock(fd, LOCK_UN);
}

// ---- Other ----

OsStatus fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno);
    }
    // getrandom may fill only part of a large request: after 256 of 300 bytes, the next turn asks
    // for the remaining 44.
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return Unit{};
}

std::string error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text pointer.
  const char* s = ::strerror_r(code, buf, sizeof buf);
  return std::string(s);
}

}  // namespace morvane::common::posix
