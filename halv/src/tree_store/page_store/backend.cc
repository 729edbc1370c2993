#include "halv/src/tree_store/page_store/backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "morvane-common/fmt.h"

namespace halv::tree_store::page_store {

using morvane::common::format;

// ---- FileBackend ----

Result<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return err(DatabaseError(StorageError::io(io_error_from_errno(errno))));
  return from_fd(fd);
}

Result<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::from_fd(int fd) {
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;  // to the end of the file, however long it grows
  if (::fcntl(fd, F_OFD_SETLK, &lk) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EAGAIN || e == EACCES) return err(DatabaseError::already_open());
    return err(DatabaseError(StorageError::io(io_error_from_errno(e))));
  }
  return std::unique_ptr<FileBackend>(new FileBackend(fd));
}

namespace {

std::string creation_path(const std::string& path) { return path + ".creating"; }

DatabaseError io_failure(int e) { return DatabaseError(StorageError::io(io_error_from_errno(e))); }

// The folder holding `path`, so that a rename in it can be made durable.
std::string folder_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::open_existing(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::unique_ptr<FileBackend>();
    return err(io_failure(errno));
  }
  return from_fd(fd);
}

Result<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::open_creation_file(const std::string& path) {
  std::string temp = creation_path(path);
  int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return err(io_failure(errno));
  auto backend = KEL_TRY(from_fd(fd));
  // Locked: whatever is left from an interrupted creation is ours to start over.
  auto st = backend->set_len(0);
  if (!st.ok()) return err(DatabaseError(StorageError::io(std::move(st).error())));
  return backend;
}

Result<bool, DatabaseError> FileBackend::move_creation_file_into_place(const std::string& path) {
  std::string temp = creation_path(path);
  // Never replaces: two processes creating the same database at once must not both win.
  int rc = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) {
    // A file system without that rename flag: a hard link is just as exclusive.
    rc = ::link(temp.c_str(), path.c_str());
    if (rc == 0) (void)::unlink(temp.c_str());
  }
  if (rc != 0) {
    int e = errno;
    if (e != EEXIST) return err(io_failure(e));
    (void)::unlink(temp.c_str());
    return false;
  }
  int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return err(io_failure(errno));
  rc = ::fsync(dir);
  int e = errno;
  ::close(dir);
  if (rc != 0) return err(io_failure(e));
  return true;
}

FileBackend::~FileBackend() {
  struct flock lk {};
  lk.l_type = F_UNLCK;
  lk.l_whence = SEEK_SET;
  (void)::fcntl(fd_, F_OFD_SETLK, &lk);
  ::close(fd_);
}

std::string FileBackend::debug_text() const { return format("FileBackend {{ file: {} }}", fd_); }

Result<uint64_t, IoErrorPtr> FileBackend::len() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return err(io_error_from_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

Result<std::vector<uint8_t>, IoErrorPtr> FileBackend::read(uint64_t offset, size_t len) {
  std::vector<uint8_t> buf(len);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd_, buf.data() + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(io_error_from_errno(errno));
    }
    // Zero bytes: the end of the file. Looping would never finish.
    if (n == 0) return err(unexpected_eof_error());
    done += static_cast<size_t>(n);
  }
  return buf;
}

Status<IoErrorPtr> FileBackend::set_len(uint64_t len) {
  while (::ftruncate(fd_, static_cast<off_t>(len)) != 0) {
    if (errno != EINTR) return err(io_error_from_errno(errno));
  }
  len_changed_.store(true);
  return Unit{};
}

Status<IoErrorPtr> FileBackend::sync_data(bool /*eventual*/) {
  // fdatasync skips the inode; when the length changed the full fsync makes the size durable too.
  bool full = len_changed_.exchange(false);
  int rc = full ? ::fsync(fd_) : ::fdatasync(fd_);
  if (rc != 0) {
    if (full) len_changed_.store(true);
    return err(io_error_from_errno(errno));
  }
  return Unit{};
}

Status<IoErrorPtr> FileBackend::write(uint64_t offset, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(io_error_from_errno(errno));
    }
    if (n == 0) return err(write_zero_error());
    done += static_cast<size_t>(n);
  }
  return Unit{};
}

// ---- InMemoryBackend ----

Result<std::unique_ptr<InMemoryBackend>, DatabaseError> InMemoryBackend::open(
    std::shared_ptr<MemoryFile> file) {
  std::lock_guard lock(file->mu);
  if (file->locked) return err(DatabaseError::already_open());
  file->locked = true;
  return std::unique_ptr<InMemoryBackend>(new InMemoryBackend(std::move(file)));
}

InMemoryBackend::~InMemoryBackend() {
  std::lock_guard lock(file_->mu);
  file_->locked = false;
}

Result<uint64_t, IoErrorPtr> InMemoryBackend::len() {
  std::lock_guard lock(file_->mu);
  return static_cast<uint64_t>(file_->bytes.size());
}

Result<std::vector<uint8_t>, IoErrorPtr> InMemoryBackend::read(uint64_t offset, size_t len) {
  std::lock_guard lock(file_->mu);
  if (offset > file_->bytes.size() || len > file_->bytes.size() - offset)
    return err(unexpected_eof_error());
  return std::vector<uint8_t>(file_->bytes.begin() + static_cast<ptrdiff_t>(offset),
                              file_->bytes.begin() + static_cast<ptrdiff_t>(offset + len));
}

Status<IoErrorPtr> InMemoryBackend::set_len(uint64_t len) {
  std::lock_guard lock(file_->mu);
  if (len > (uint64_t{1} << 40)) return err(other_io_error("in-memory file too large"));
  file_->bytes.resize(static_cast<size_t>(len));
  return Unit{};
}

Status<IoErrorPtr> InMemoryBackend::sync_data(bool) {
  std::lock_guard lock(file_->mu);
  if (file_->track_durability) file_->durable = file_->bytes;
  return Unit{};
}

Status<IoErrorPtr> InMemoryBackend::write(uint64_t offset, std::span<const uint8_t> data) {
  std::lock_guard lock(file_->mu);
  uint64_t end = offset + data.size();
  if (end < offset || end > (uint64_t{1} << 40)) return err(other_io_error("in-memory file too large"));
  if (end > file_->bytes.size()) file_->bytes.resize(static_cast<size_t>(end));
  std::copy(data.begin(), data.end(), file_->bytes.begin() + static_cast<ptrdiff_t>(offset));
  return Unit{};
}

// ---- FaultInjectingBackend ----

bool FaultInjectingBackend::should_fail(std::atomic<uint64_t>& counter, uint64_t target) {
  uint64_t n = counter.fetch_add(1) + 1;
  if (plan_.fail_everything_after && counters_->failed.load()) return true;
  if (target != 0 && n == target) {
    counters_->failed.store(true);
    return true;
  }
  return false;
}

Result<uint64_t, IoErrorPtr> FaultInjectingBackend::len() {
  if (plan_.fail_everything_after && counters_->failed.load())
    return err(io_error_from_errno(EIO));
  return inner_->len();
}

Result<std::vector<uint8_t>, IoErrorPtr> FaultInjectingBackend::read(uint64_t offset, size_t len) {
  if (should_fail(counters_->reads, plan_.fail_read)) return err(io_error_from_errno(EIO));
  return inner_->read(offset, len);
}

Status<IoErrorPtr> FaultInjectingBackend::set_len(uint64_t len) {
  if (should_fail(counters_->set_lens, plan_.fail_set_len)) return err(io_error_from_errno(ENOSPC));
  return inner_->set_len(len);
}

Status<IoErrorPtr> FaultInjectingBackend::sync_data(bool eventual) {
  if (should_fail(counters_->syncs, plan_.fail_sync)) return err(io_error_from_errno(EIO));
  return inner_->sync_data(eventual);
}

Status<IoErrorPtr> FaultInjectingBackend::write(uint64_t offset, std::span<const uint8_t> data) {
  bool dead_before = plan_.fail_everything_after && counters_->failed.load();
  if (should_fail(counters_->writes, plan_.fail_write)) {
    if (!dead_before) (void)inner_->write(offset, data.subspan(0, data.size() / 2));
    return err(io_error_from_errno(EIO));
  }
  return inner_->write(offset, data);
}

}  // namespace halv::tree_store::page_store
