// A Directory in memory that can lose power: for crash tests of everything that writes through a
// Directory (the directory layer itself, the index writer).
//
// It keeps what a file system keeps and what it has made durable, apart:
// - a file's bytes become durable when the file is synced (a writer's terminate);
// - the folder's entries (creations, renames over a name, removals) become durable when the folder
//   is synced (sync_directory, and the last step of every atomic_write).
// After cut_power_after(n), the n-th mutating step from then on and every step after it (reads
// included) fail with an I/O error, as on a machine that went dark. reboot() gives the folder as
// it comes back: the durable entries, each file with its durable bytes; the rest is gone.
//
// atomic_write takes the same steps as the file-system directory (a temporary file, its bytes, its
// sync, the rename over the target, the folder sync), each a step on its own, so a cut between any
// two leaves the old or the new file, never a mix. Locks and watches behave as RamDirectory's.
// Only one folder: a path is a name in it.
#pragma once

#include <cstdint>
#include <memory>

#include "morvane/src/directory/directory.h"

namespace morvane::directory {

class PowerLossDirectory final : public Directory {
 public:
  PowerLossDirectory();

  // Cuts the power at the n-th mutating step from now (n >= 1).
  void cut_power_after(std::uint64_t n) const;
  bool power_is_cut() const;
  // The mutating steps taken so far (to size a sweep of cut points).
  std::uint64_t steps() const;
  // The folder after a power cut now (or the cut that happened): durable state only, powered.
  PowerLossDirectory reboot() const;

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug() const override;
  common::Result<common::FileHandlePtr, OpenReadError> get_file_handle(const std::string& path) const override;
  common::Status<DeleteFileError> delete_file(const std::string& path) const override;
  common::Result<bool, OpenReadError> exists(const std::string& path) const override;
  common::Result<BufferedWriter, OpenWriteError> open_write(const std::string& path) const override;
  common::Result<std::vector<std::uint8_t>, OpenReadError> atomic_read(const std::string& path) const override;
  IoStatus atomic_write(const std::string& path, std::span<const std::uint8_t> data) const override;
  IoStatus sync_directory() const override;
  common::Result<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override;
  WatchHandle watch(WatchCallback callback) const override;

  struct State;

 private:
  explicit PowerLossDirectory(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace morvane::directory
