// A Directory held in memory, for tests. Files become visible (empty) at open_write and take their
// bytes as they are written; readers get a copy of the bytes at open time. Locks exclude holders
// of the same RamDirectory (and its clones); watch callbacks are called when "meta.json" is
// replaced through atomic_write.
#pragma once

#include <memory>

#include "morvane/src/directory/directory.h"

namespace morvane::directory {

class RamDirectory final : public Directory {
 public:
  RamDirectory();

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

  // Test hook: make delete_file of `path` fail with an I/O error (as a mapped file on some systems).
  void set_undeletable(const std::string& path, bool undeletable) const;
  // Test hook: make atomic_write fail with an I/O error.
  void set_fail_atomic_writes(bool fail) const;
  // Number of atomic writes done so far.
  std::size_t atomic_write_count() const;
  // Number of sync_directory calls so far.
  std::size_t sync_count() const;

 private:
  struct State;
  explicit RamDirectory(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace morvane::directory
