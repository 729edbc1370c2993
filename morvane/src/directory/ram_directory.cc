/*
 * Implements a folder as a table from names to shared byte vectors, with no notion of durability:
 * syncing merely counts. Directory handles, writers and lock guards hold the one State by shared
 * pointer, so it lives until the last of them is gone. A writer appends straight to the vector it
 * was given, while atomic_write puts a new vector under the name. Tests can make deletions and
 * atomic writes fail through hooks kept in the same State.
 */
#include "morvane/src/directory/ram_directory.h"

#include <map>
#include <set>

#include "morvane-common/fmt.h"
#include "morvane-common/sync.h"
#include "morvane-common/thread_annotations.h"

namespace morvane::directory {

using common::err;
using common::FileHandlePtr;
using common::Result;
using common::Status;
using common::Unit;
using common::IoErrorPtr;

// One mutex guards the file table and the bytes of every file (writers append under it, readers
// copy under it), the held lock names and the test hooks.
struct RamDirectory::State {
  mutable common::AnnotatedMutex mutex;
  common::CondVar lock_released;
  // Table and writer share a vector, so removing or replacing the entry leaves an open writer with
  // a valid, though unlisted, buffer.
  std::map<std::string, std::shared_ptr<std::vector<std::uint8_t>>> files GUARDED_BY(mutex);
  std::set<std::string> held_locks GUARDED_BY(mutex);
  std::set<std::string> undeletable GUARDED_BY(mutex);
  bool fail_atomic_writes GUARDED_BY(mutex) = false;
  std::size_t atomic_writes GUARDED_BY(mutex) = 0;
  std::size_t syncs GUARDED_BY(mutex) = 0;
  // Not covered by the mutex: watch and atomic_write use it without holding the lock.
  WatchCallbackList callbacks;
};

namespace {

class RamWriter final : public TerminatingWrite {
 public:
  // `keep` owns the mutex's state, so the writer may outlive every directory handle.
  RamWriter(std::shared_ptr<void> keep, std::shared_ptr<std::vector<std::uint8_t>> file,
            common::AnnotatedMutex* mutex)
      : keep_(std::move(keep)), file_(std::move(file)), mutex_(mutex) {}
  Result<std::size_t, IoErrorPtr> write(std::span<const std::uint8_t> bytes) override {
    common::MutexLock lock(*mutex_);
    file_->insert(file_->end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  IoStatus flush() override { return Unit{}; }
  // Nothing is left to do at the end, since written bytes are visible at once; an unterminated
  // file reads the same as a finished one.
  IoStatus terminate_ref() override { return Unit{}; }

 private:
  // Typed as void because State is private to RamDirectory and cannot be named here; the shared
  // pointer still destroys it correctly.
  std::shared_ptr<void> keep_;
  std::shared_ptr<std::vector<std::uint8_t>> file_;  // its bytes are guarded by *mutex_
  // Points into the State that keep_ holds, so it stays valid as long as the writer does.
  common::AnnotatedMutex* mutex_;
};

class RamLockGuard final : public DirectoryLockGuard {
 public:
  RamLockGuard(std::shared_ptr<void> state, std::function<void()> release)
      : state_(std::move(state)), release_(std::move(release)) {}
  // release_ must not be empty: calling an empty std::function throws, and a throw from a
  // destructor ends the program.
  ~RamLockGuard() override { release_(); }

 private:
  std::shared_ptr<void> state_;
  std::function<void()> release_;
};

}  // namespace

RamDirectory::RamDirectory() : state_(std::make_shared<State>()) {}

std::unique_ptr<Directory> RamDirectory::box_clone() const {
  return std::unique_ptr<Directory>(new RamDirectory(state_));
}

std::string RamDirectory::debug() const { return "RamDirectory"; }

Result<FileHandlePtr, OpenReadError> RamDirectory::get_file_handle(const std::string& path) const {
  common::MutexLock lock(state_->mutex);
  auto it = state_->files.find(path);
  if (it == state_->files.end()) return err(OpenReadError::file_does_not_exist(path));
  // Read under the mutex, since a writer's insert may reallocate the vector.
  return common::make_bytes_handle(common::OwnedBytes(*it->second));
}

Status<DeleteFileError> RamDirectory::delete_file(const std::string& path) const {
  common::MutexLock lock(state_->mutex);
  // Checked before the table, so a marked name gives an I/O error even when no such file exists.
  if (state_->undeletable.contains(path)) {
    return err(DeleteFileError{DeleteFileError::Kind::IoError, path,
                               common::make_io_error(common::IoErrorKind::PermissionDenied, "file in use")});
  }
  if (state_->files.erase(path) == 0)
    return err(DeleteFileError{DeleteFileError::Kind::FileDoesNotExist, path, {}});
  return Unit{};
}

Result<bool, OpenReadError> RamDirectory::exists(const std::string& path) const {
  common::MutexLock lock(state_->mutex);
  return state_->files.contains(path);
}

Result<BufferedWriter, OpenWriteError> RamDirectory::open_write(const std::string& path) const {
  common::MutexLock lock(state_->mutex);
  // Lookup and insertion happen under one hold of the mutex, so two openers racing for a name
  // cannot both create it.
  if (state_->files.contains(path))
    return err(OpenWriteError::file_already_exists(path));
  auto file = std::make_shared<std::vector<std::uint8_t>>();
  state_->files[path] = file;
  return BufferedWriter(std::make_unique<RamWriter>(state_, file, &state_->mutex));
}

Result<std::vector<std::uint8_t>, OpenReadError> RamDirectory::atomic_read(const std::string& path) const {
  common::MutexLock lock(state_->mutex);
  auto it = state_->files.find(path);
  if (it == state_->files.end()) return err(OpenReadError::file_does_not_exist(path));
  return *it->second;
}

IoStatus RamDirectory::atomic_write(const std::string& path, std::span<const std::uint8_t> data) const {
  {
    common::MutexLock lock(state_->mutex);
    // Checked before any change: a failed write leaves the old file in place, is not counted and
    // calls no watcher.
    if (state_->fail_atomic_writes)
      return err(common::make_io_error(common::IoErrorKind::StorageFull, "disk full"));
    // Replaces the pointer, not the bytes, so a writer still open on the old file cannot append to
    // the new one.
    state_->files[path] = std::make_shared<std::vector<std::uint8_t>>(data.begin(), data.end());
    state_->atomic_writes += 1;
  }
  // The mutex is free again here, so a callback may use the directory without deadlocking.
  if (path == "meta.json") (void)state_->callbacks.broadcast().get();
  return Unit{};
}

IoStatus RamDirectory::sync_directory() const {
  common::MutexLock lock(state_->mutex);
  state_->syncs += 1;
  return Unit{};
}

std::size_t RamDirectory::sync_count() const {
  common::MutexLock lock(state_->mutex);
  return state_->syncs;
}

Result<DirectoryLock, LockError> RamDirectory::acquire_lock(const Lock& lock) const {
  common::MutexLock guard(state_->mutex);
  if (state_->held_locks.contains(lock.filepath)) {
    // The wait below gives up the mutex while asleep. It loops because a wakeup may be spurious,
    // meant for another name or lost to a faster waiter.
    if (!lock.is_blocking) return err(LockError::lock_busy());
    while (state_->held_locks.contains(lock.filepath)) state_->lock_released.wait(state_->mutex);
  }
  state_->held_locks.insert(lock.filepath);
  // The release function holds its own copies, since `lock` is the caller's reference and may be
  // gone by then.
  auto state = state_;
  std::string name = lock.filepath;
  return DirectoryLock(new RamLockGuard(state, [state, name] {
    {
      common::MutexLock g(state->mutex);
      state->held_locks.erase(name);
    }
    state->lock_released.notify_all();
  }));
}

WatchHandle RamDirectory::watch(WatchCallback callback) const {
  return state_->callbacks.subscribe(std::move(callback));
}

void RamDirectory::set_undeletable(const std::string& path, bool undeletable) const {
  common::MutexLock lock(state_->mutex);
  if (undeletable) {
    // The mark belongs to the name, not the file: it can be set before the file exists and lasts
    // until cleared.
    state_->undeletable.insert(path);
  } else {
    state_->undeletable.erase(path);
  }
}

void RamDirectory::set_fail_atomic_writes(bool fail) const {
  common::MutexLock lock(state_->mutex);
  // Stays in force until reset, and leaves writers from open_write unaffected.
  state_->fail_atomic_writes = fail;
}

std::size_t RamDirectory::atomic_write_count() const {
  common::MutexLock lock(state_->mutex);
  return state_->atomic_writes;
}

}  // namespace morvane::directory
