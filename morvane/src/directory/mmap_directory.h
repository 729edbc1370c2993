// The Directory over one folder of the file system.
//
// Reads go through shared read-only memory maps kept in a weak cache (a map lives as long as a
// byte view of it; two opens of a file while a view lives share one map). Empty files are never
// mapped. A file cut short (or unreadable on disk) under its map does not end the process: the
// map then serves zeros, its handle's check_reads() fails, and the next open maps the file again
// as it now is. check_reads() also fails once the file's length changed since it was mapped (a
// cut inside a page faults nothing, its tail reads as zeros), or once its time of change or its
// status time (which every write moves, and no program can put back) moved and its bytes no longer
// match the checksum of its footer; a moved time over the same bytes is no damage (mapped_file.h). New files are created with "create new" semantics and made durable by terminate.
// atomic_write writes a temporary ".tmp" + 6 random characters file in the folder, syncs it,
// renames it over the target and syncs the folder, so a crash leaves the old or the new file.
// Locks are whole-file locks owned by the open file description: a second holder in this process
// is refused exactly as one in another process.
#pragma once

#include <memory>
#include <string>

#include "morvane-common/result.h"
#include "morvane/src/directory/directory.h"

namespace morvane::directory {

class MmapDirectory final : public Directory {
 public:
  // Opens a folder. Temporary files of atomic writes that were interrupted long ago are removed.
  static common::Result<MmapDirectory, OpenDirectoryError> open(const std::string& path);

  const std::string& root_path() const;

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

  // Temporary files older than this are leftovers of an interrupted atomic write.
  static constexpr double kStaleTempSeconds = 600;

 private:
  struct Inner;
  explicit MmapDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// Whether `name` has the form of an atomic write's temporary file (".tmp" + 6 characters).
bool is_atomic_write_temp_name(std::string_view name);

}  // namespace morvane::directory
