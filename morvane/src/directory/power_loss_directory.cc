/*
 * Simulates a folder that can lose power by holding two versions of its state: the entry map and
 * each file's bytes as they are now, and both as of their last sync. Mutating calls pass through
 * State::step() first, and once it has refused, later steps and file reads fail as well. Writers,
 * lock guards and clones share one State and its single mutex. A file made through open_write
 * comes back whole from reboot() only if its writer was terminated and the folder synced, in
 * either order.
 */
#include "morvane/src/directory/power_loss_directory.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>


namespace morvane::directory {

using common::err;
using common::FileHandlePtr;
using common::Result;
using common::Status;
using common::Unit;
using common::IoErrorPtr;

namespace {

// A file: its bytes now and as of its last sync.
struct Inode {
  std::vector<std::uint8_t> bytes;
  // Empty until the first terminate, so a file whose name alone was synced comes back from a
  // reboot with no bytes.
  std::vector<std::uint8_t> durable;
};

IoErrorPtr power_cut_error() { return common::make_io_error(common::IoErrorKind::Other, "the power is cut"); }

}  // namespace

struct PowerLossDirectory::State {
  std::mutex mutex;
  std::condition_variable lock_released;
  // Guarded by mutex: the folder now and as of its last sync.
  std::map<std::string, std::shared_ptr<Inode>> entries;
  // Shares its inodes with entries, so a later terminate still makes the bytes of an already
  // synced name durable.
  std::map<std::string, std::shared_ptr<Inode>> durable_entries;
  std::set<std::string> held_locks;
  // Counts the steps that succeeded; the one that finds the power gone is not added.
  std::uint64_t steps = 0;
  std::optional<std::uint64_t> cut_at;  // the step that finds the power gone
  bool dark = false;
  std::uint64_t temp_names = 0;
  WatchCallbackList callbacks;

  // One mutating step; false once the power is cut (the cut itself included).
  bool step() {
    if (dark) return false;
    // With steps at 5 and cut_at at 8, two more steps succeed and the third turns the state dark,
    // leaving steps at 7.
    if (cut_at && steps + 1 >= *cut_at) {
      dark = true;
      return false;
    }
    ++steps;
    return true;
  }
};

namespace {

using State = PowerLossDirectory::State;

class PowerLossWriter final : public TerminatingWrite {
 public:
  PowerLossWriter(std::shared_ptr<State> state, std::shared_ptr<Inode> file)
      : state_(std::move(state)), file_(std::move(file)) {}
  Result<std::size_t, IoErrorPtr> write(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(state_->mutex);
    if (!state_->step()) return err(power_cut_error());
    // Appends to the inode, not through the entry map, so a writer keeps working after its name is
    // deleted.
    file_->bytes.insert(file_->bytes.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  // Takes no step and succeeds even in the dark: write has already stored the bytes, and making
  // them durable is left to terminate_ref.
  IoStatus flush() override { return Unit{}; }
  IoStatus terminate_ref() override {
    std::lock_guard lock(state_->mutex);
    if (!state_->step()) return err(power_cut_error());
    file_->durable = file_->bytes;
    return Unit{};
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Inode> file_;
};

class PowerLossLockGuard final : public DirectoryLockGuard {
 public:
  PowerLossLockGuard(std::shared_ptr<State> state, std::string name) : state_(std::move(state)), name_(std::move(name)) {}
  ~PowerLossLockGuard() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->held_locks.erase(name_);
    }
    // Every waiter is woken because they share one condition variable but may want different
    // names.
    state_->lock_released.notify_all();
  }

 private:
  std::shared_ptr<State> state_;
  std::string name_;
};

}  // namespace

PowerLossDirectory::PowerLossDirectory() : state_(std::make_shared<State>()) {}

void PowerLossDirectory::cut_power_after(std::uint64_t n) const {
  std::lock_guard lock(state_->mutex);
  // Zero counts as 1, so the very next step fails. A second call replaces the target but does not
  // bring back power already lost.
  state_->cut_at = state_->steps + (n == 0 ? 1 : n);
}

bool PowerLossDirectory::power_is_cut() const {
  std::lock_guard lock(state_->mutex);
  // Turns true when a step runs into the cut, not when the cut is scheduled.
  return state_->dark;
}

std::uint64_t PowerLossDirectory::steps() const {
  std::lock_guard lock(state_->mutex);
  return state_->steps;
}

PowerLossDirectory PowerLossDirectory::reboot() const {
  std::lock_guard lock(state_->mutex);
  auto fresh = std::make_shared<State>();
  // Keyed by the old inode, so names sharing a file would share one again. The inodes are new, so
  // writers still open on the old state cannot change the rebooted folder.
  std::map<const Inode*, std::shared_ptr<Inode>> survivors;
  for (const auto& [name, inode] : state_->durable_entries) {
    auto& s = survivors[inode.get()];
    if (!s) s = std::make_shared<Inode>(Inode{inode->durable, inode->durable});
    fresh->entries[name] = s;
  }
  fresh->durable_entries = fresh->entries;
  return PowerLossDirectory(std::move(fresh));
}

std::unique_ptr<Directory> PowerLossDirectory::box_clone() const {
  return std::unique_ptr<Directory>(new PowerLossDirectory(state_));
}

std::string PowerLossDirectory::debug() const { return "PowerLossDirectory"; }

Result<FileHandlePtr, OpenReadError> PowerLossDirectory::get_file_handle(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  // Reads test dark without calling step(), so they never move the cut point.
  if (state_->dark) return err(OpenReadError::io_error(power_cut_error(), path));
  auto it = state_->entries.find(path);
  if (it == state_->entries.end()) return err(OpenReadError::file_does_not_exist(path));
  return common::make_bytes_handle(common::OwnedBytes(it->second->bytes));
}

Status<DeleteFileError> PowerLossDirectory::delete_file(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  // The step comes before the lookup, so deleting a missing file uses one up too.
  if (!state_->step()) return err(DeleteFileError{DeleteFileError::Kind::IoError, path, power_cut_error()});
  if (state_->entries.erase(path) == 0) return err(DeleteFileError{DeleteFileError::Kind::FileDoesNotExist, path, {}});
  return Unit{};
}

Result<bool, OpenReadError> PowerLossDirectory::exists(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  if (state_->dark) return err(OpenReadError::io_error(power_cut_error(), path));
  return state_->entries.contains(path);
}

Result<BufferedWriter, OpenWriteError> PowerLossDirectory::open_write(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  if (!state_->step()) return err(OpenWriteError::io_error(power_cut_error(), path));
  if (state_->entries.contains(path)) return err(OpenWriteError::file_already_exists(path));
  auto file = std::make_shared<Inode>();
  state_->entries[path] = file;
  return BufferedWriter(std::make_unique<PowerLossWriter>(state_, file));
}

Result<std::vector<std::uint8_t>, OpenReadError> PowerLossDirectory::atomic_read(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  if (state_->dark) return err(OpenReadError::io_error(power_cut_error(), path));
  auto it = state_->entries.find(path);
  if (it == state_->entries.end()) return err(OpenReadError::file_does_not_exist(path));
  return it->second->bytes;
}

IoStatus PowerLossDirectory::atomic_write(const std::string& path, std::span<const std::uint8_t> data) const {
  {
    // Held over all five steps, so no other handle can see the temporary name or sync the folder
    // halfway.
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    // The file-system directory's steps: create the temporary file, write it, sync it, rename it
    // over the target, sync the folder.
    if (!s.step()) return err(power_cut_error());
    // The remainder keeps the number within six digits, so the padding length below cannot wrap:
    // 42 gives ".tmp000042".
    const std::string number = std::to_string(s.temp_names++ % 1000000);
    const std::string temp = ".tmp" + std::string(6 - number.size(), '0') + number;
    auto file = std::make_shared<Inode>();
    s.entries[temp] = file;
    if (!s.step()) return err(power_cut_error());
    file->bytes.assign(data.begin(), data.end());
    if (!s.step()) return err(power_cut_error());
    file->durable = file->bytes;
    if (!s.step()) return err(power_cut_error());
    s.entries.erase(temp);
    s.entries[path] = file;
    // A cut here leaves the rename in entries alone; reboot() starts from durable_entries and so
    // returns the old file.
    if (!s.step()) return err(power_cut_error());
    // The sync covers the whole folder, so names created or removed earlier by other calls become
    // durable too.
    s.durable_entries = s.entries;
  }
  // Runs after the mutex is released, because a callback that reads this directory would otherwise
  // deadlock.
  if (path == "meta.json") (void)state_->callbacks.broadcast().get();
  return Unit{};
}

IoStatus PowerLossDirectory::sync_directory() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->step()) return err(power_cut_error());
  state_->durable_entries = state_->entries;
  return Unit{};
}

Result<DirectoryLock, LockError> PowerLossDirectory::acquire_lock(const Lock& lock) const {
  std::unique_lock guard(state_->mutex);
  if (state_->held_locks.contains(lock.filepath)) {
    if (!lock.is_blocking) return err(LockError::lock_busy());
    // Sleeping gives up the mutex, which lets the holder's guard erase the name; the name is
    // tested again on waking because another waiter may have taken it.
    state_->lock_released.wait(guard, [&] { return !state_->held_locks.contains(lock.filepath); });
  }
  state_->held_locks.insert(lock.filepath);
  return DirectoryLock(new PowerLossLockGuard(state_, lock.filepath));
}

WatchHandle PowerLossDirectory::watch(WatchCallback callback) const {
  return state_->callbacks.subscribe(std::move(callback));
}

}  // namespace morvane::directory
