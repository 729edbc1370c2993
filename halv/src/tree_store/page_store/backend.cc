/*
 * Puts three kinds of storage behind one interface: a locked file, a byte vector shared through a
 * MemoryFile, and a wrapper that makes chosen operations fail. Failed file calls yield errno
 * values, which become I/O errors, wrapped again in a DatabaseError while opening. A file backend
 * is built only once its exclusive lock is won, so opening by name and opening for creation both
 * go through from_fd. A new database takes open_creation_file, then writes and a sync on that
 * backend, then move_creation_file_into_place.
 */
#include "halv/src/tree_store/page_store/backend.h"

#include <cerrno>

#include "morvane-common/fmt.h"

namespace halv::tree_store::page_store {

using morvane::common::err;
using morvane::common::io_error_from_errno;
using morvane::common::unexpected_eof_error;
using morvane::common::write_zero_error;
using morvane::common::format;

// ---- FileBackend ----

namespace posix = morvane::common::posix;

namespace {

// Only a suffix is added, so the temporary file shares the folder of the final name ("a/db" gives
// "a/db.creating") and the later rename stays inside one directory.
std::string creation_path(const std::string& path) { return path + ".creating"; }

DatabaseError io_failure(int e) { return DatabaseError(StorageError::io(io_error_from_errno(e))); }

}  // namespace

Result<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::open(const std::string& path) {
  auto fd = posix::open_or_create_rw(path);
  if (!fd.ok()) return err(io_failure(fd.error()));
  return from_fd(std::move(*fd));
}

Result<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::from_fd(posix::Fd fd) {
  // Only a lock another handle holds means "already open"; any other failure of the lock call
  // (EIO, ENOLCK, ...) is an I/O error.
  auto taken = posix::try_lock_exclusive(fd.get());
  if (!taken.ok()) return err(io_failure(taken.error()));
  if (!*taken) return err(DatabaseError::already_open());
  return std::unique_ptr<FileBackend>(new FileBackend(std::move(fd)));
}

Result<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::open_existing(const std::string& path) {
  auto fd = posix::open_rw(path);
  if (!fd.ok()) {
    // A missing file is a success holding a null pointer, so callers must test the pointer as well
    // as the result.
    if (fd.error() == ENOENT) return std::unique_ptr<FileBackend>();
    return err(io_failure(fd.error()));
  }
  return from_fd(std::move(*fd));
}

Result<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::open_creation_file(const std::string& path) {
  auto fd = posix::open_or_create_rw(creation_path(path));
  if (!fd.ok()) return err(io_failure(fd.error()));
  // The lock has to come before set_len(0): emptying first would wipe a file that another handle
  // is still building.
  auto backend = KEL_TRY(from_fd(std::move(*fd)));
  // Locked: whatever is left from an interrupted creation is ours to start over.
  auto st = backend->set_len(0);
  if (!st.ok()) return err(DatabaseError(StorageError::io(std::move(st).error())));
  return backend;
}

Result<bool, DatabaseError> FileBackend::move_creation_file_into_place(const std::string& path) {
  std::string temp = creation_path(path);
  // Never replaces: two processes creating the same database at once must not both win.
  if (auto moved = posix::rename_no_replace(temp, path); !moved.ok()) {
    // Only EEXIST means the race was lost. Other errors are reported and leave the temporary file
    // where it is.
    if (moved.error() != EEXIST) return err(io_failure(moved.error()));
    (void)posix::remove_file(temp);
    return false;
  }
  // The rename changes a directory entry, which needs its own sync to survive a power loss. If
  // that sync fails, the caller gets an error although the file already carries its final name.
  if (auto synced = posix::sync_directory(posix::parent_folder(path)); !synced.ok())
    return err(io_failure(synced.error()));
  return true;
}

// The body runs before fd_ is destroyed, so the descriptor is still open when the lock is
// released.
FileBackend::~FileBackend() { posix::unlock(fd_.get()); }

std::string FileBackend::debug_text() const { return format("FileBackend {{ file: {} }}", fd_.get()); }

Result<uint64_t, IoErrorPtr> FileBackend::len() {
  auto n = posix::file_size(fd_.get());
  if (!n.ok()) return err(io_error_from_errno(n.error()));
  return *n;
}

Result<std::vector<uint8_t>, IoErrorPtr> FileBackend::read(uint64_t offset, size_t len) {
  std::vector<uint8_t> buf(len);
  auto n = posix::read_at(fd_.get(), offset, buf);
  if (!n.ok()) return err(io_error_from_errno(n.error()));
  // A short count is an error, not a short result: 1000 bytes read for a len of 4096 drops the
  // buffer.
  if (*n != len) return err(unexpected_eof_error());
  return buf;
}

Status<IoErrorPtr> FileBackend::set_len(uint64_t len) {
  if (auto st = posix::set_file_size(fd_.get(), len); !st.ok()) return err(io_error_from_errno(st.error()));
  len_changed_.store(true);
  return Unit{};
}

Status<IoErrorPtr> FileBackend::sync_data(bool /*eventual*/) {
  // The data sync skips the inode; when the length changed the full sync makes the size durable too.
  bool full = len_changed_.exchange(false);
  auto st = full ? posix::sync_file(fd_.get()) : posix::sync_data(fd_.get());
  if (!st.ok()) {
    // The size may still not be durable after a failed full sync, so the flag goes back up and the
    // next attempt is full too.
    if (full) len_changed_.store(true);
    return err(io_error_from_errno(st.error()));
  }
  return Unit{};
}

Status<IoErrorPtr> FileBackend::write(uint64_t offset, std::span<const uint8_t> data) {
  auto n = posix::write_at(fd_.get(), offset, data);
  if (!n.ok()) return err(io_error_from_errno(n.error()));
  if (*n != data.size()) return err(write_zero_error());
  return Unit{};
}

// ---- InMemoryBackend ----

Result<std::unique_ptr<InMemoryBackend>, DatabaseError> InMemoryBackend::open(
    std::shared_ptr<MemoryFile> file) {
  // Test and set of `locked` happen under one hold of the mutex, so two simultaneous opens cannot
  // both find it false.
  std::lock_guard lock(file->mu);
  if (file->locked) return err(DatabaseError::already_open());
  file->locked = true;
  // The move empties `file`, but the new backend keeps the MemoryFile alive, so the guard still
  // unlocks a living mutex.
  return std::unique_ptr<InMemoryBackend>(new InMemoryBackend(std::move(file)));
}

InMemoryBackend::~InMemoryBackend() {
  // The guard is released at the end of the body, before file_ drops its reference and possibly
  // destroys the mutex.
  std::lock_guard lock(file_->mu);
  file_->locked = false;
}

Result<uint64_t, IoErrorPtr> InMemoryBackend::len() {
  std::lock_guard lock(file_->mu);
  return static_cast<uint64_t>(file_->bytes.size());
}

Result<std::vector<uint8_t>, IoErrorPtr> InMemoryBackend::read(uint64_t offset, size_t len) {
  std::lock_guard lock(file_->mu);
  // Comparing len with what remains avoids an overflow in offset + len. With 100 bytes, offset 90
  // and len 20 fail since 20 > 10, while offset 100 with len 0 gives an empty vector.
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
  // This copies the whole file. Without the flag, `durable` keeps its previous contents.
  if (file_->track_durability) file_->durable = file_->bytes;
  return Unit{};
}

Status<IoErrorPtr> InMemoryBackend::write(uint64_t offset, std::span<const uint8_t> data) {
  std::lock_guard lock(file_->mu);
  uint64_t end = offset + data.size();
  // The first test catches wrap-around: an offset of 2^64 - 1 with 2 bytes gives an end of 1.
  if (end < offset || end > (uint64_t{1} << 40)) return err(other_io_error("in-memory file too large"));
  // A write beyond the end fills the gap with zeros: 5 bytes at offset 20 of a 10-byte file make
  // it 25 long, with bytes 10 to 19 zero.
  if (end > file_->bytes.size()) file_->bytes.resize(static_cast<size_t>(end));
  std::copy(data.begin(), data.end(), file_->bytes.begin() + static_cast<ptrdiff_t>(offset));
  return Unit{};
}

// ---- FaultInjectingBackend ----

bool FaultInjectingBackend::should_fail(std::atomic<uint64_t>& counter, uint64_t target) {
  // Calls are numbered from 1 and counted even when they fail. With a target of 3, calls 1 and 2
  // pass and call 3 fails; call 4 passes again unless fail_everything_after is set.
  uint64_t n = counter.fetch_add(1) + 1;
  if (plan_.fail_everything_after && counters_->failed.load()) return true;
  if (target != 0 && n == target) {
    counters_->failed.store(true);
    return true;
  }
  return false;
}

Result<uint64_t, IoErrorPtr> FaultInjectingBackend::len() {
  // Asking for the length is not counted and cannot be the first failure; it only fails once
  // another operation has.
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
  // This must be read before should_fail, which raises `failed` itself; read afterwards, the first
  // failing write would look like one on a dead disk and leave no torn half.
  bool dead_before = plan_.fail_everything_after && counters_->failed.load();
  if (should_fail(counters_->writes, plan_.fail_write)) {
    // Of 4096 bytes the first 2048 reach the inner backend. Its result is ignored because the
    // caller gets EIO either way.
    if (!dead_before) (void)inner_->write(offset, data.subspan(0, data.size() / 2));
    return err(io_error_from_errno(EIO));
  }
  return inner_->write(offset, data);
}

}  // namespace halv::tree_store::page_store
