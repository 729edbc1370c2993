// The directory the index works on: wraps another Directory, records in ".managed.json" every file
// it creates (before the file exists), adds a footer to every file written through open_write and
// checks it in open_read, and deletes on request every recorded file that no live segment needs.
//
// Names beginning with "." are never recorded or collected. Garbage collection only ever deletes
// plain file names inside the index folder: a ".managed.json" naming an absolute path, a path
// with a folder part or ".." is refused as corrupted.
//
// Lock order: the managed list's lock, then the meta lock file (garbage collection); the list's
// lock is never taken while the meta lock is held without it.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "morvane-common/json.h"
#include "morvane-common/sync.h"
#include "morvane-common/thread_annotations.h"
#include "morvane/src/directory/directory.h"
#include "morvane/src/error/engine_error.h"

namespace morvane::directory {

struct GcReport {
  std::vector<std::string> deleted;
  std::vector<std::string> not_deleted;
};

class ManagedDirectory final : public Directory {
 public:
  static common::Result<ManagedDirectory, EngineError> open(std::unique_ptr<Directory> directory);

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug() const override;
  common::Result<common::FileHandlePtr, OpenReadError> get_file_handle(const std::string& path) const override;
  common::Result<common::FileSlice, OpenReadError> open_read(const std::string& path) const override;
  common::Status<DeleteFileError> delete_file(const std::string& path) const override;
  common::Result<bool, OpenReadError> exists(const std::string& path) const override;
  common::Result<BufferedWriter, OpenWriteError> open_write(const std::string& path) const override;
  common::Result<std::vector<std::uint8_t>, OpenReadError> atomic_read(const std::string& path) const override;
  IoStatus atomic_write(const std::string& path, std::span<const std::uint8_t> data) const override;
  IoStatus sync_directory() const override;
  common::Result<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override;
  WatchHandle watch(WatchCallback callback) const override;

  // Records `path` and persists the list (a no-op for "."-names and known names).
  IoStatus register_file(const std::string& path) const;
  // Records every name of `paths` with one save of the list: the files a new segment is about to
  // create, so that opening each of them for writing finds its name known and saves nothing. On
  // failure none of the new names is recorded.
  IoStatus register_files(std::span<const std::string> paths) const;
  // Deletes every managed file not among the living files; `living_files` is called once, while
  // the meta lock is held.
  common::Result<GcReport, EngineError> garbage_collect(
      const std::function<std::set<std::string>()>& living_files) const;

  // The managed names now (for tests and diagnostics).
  std::set<std::string> managed_paths() const;

 private:
  struct MetaInformation {
    // One exclusive lock: its only readers are garbage collection and debug, so a shared mode
    // would buy nothing. A holder that failed while holding it leaves it poisoned (fatal later).
    mutable common::PoisonMutex mutex;
    std::unordered_set<std::string> managed_paths GUARDED_BY(mutex);
    // Names garbage collection deleted whose removal the folder may not hold durably yet. Each
    // save of the list still names them; the save's final folder sync makes the removals durable
    // (they happened before it), so after it they are forgotten and the next save drops them. A
    // name is thus never missing from the saved list while its file may still come back after a
    // crash, and garbage collection needs no save (and no syncs) of its own: a saved name whose
    // file is gone costs nothing, the next collection counts it as deleted.
    std::unordered_set<std::string> removed_unsynced GUARDED_BY(mutex);
  };
  ManagedDirectory(std::unique_ptr<Directory> d, std::shared_ptr<MetaInformation> m)
      : directory_(std::move(d)), meta_(std::move(m)) {}
  IoStatus save_managed_paths_locked() const REQUIRES(meta_->mutex);

  std::unique_ptr<Directory> directory_;
  std::shared_ptr<MetaInformation> meta_;
};

// Reads the ".managed.json" text: a JSON array of plain file names. Errors are the parser's, or
// a refusal of a name that is not a plain file name of the folder.
common::Result<std::vector<std::string>, common::json::Error> parse_managed_list(std::string_view text);
// Whether garbage collection may delete `name`: not empty, not ".", "..", no '/', '\\' or NUL.
bool is_plain_file_name(std::string_view name);

}  // namespace morvane::directory
