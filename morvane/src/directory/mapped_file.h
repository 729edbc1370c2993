// One file of a folder as a shared read-only memory map serves it, and the check of whether what
// was read through the map were the file's own bytes (common::FileHandle::check_reads).
//
// The map shares the file's pages: what another program does to the file shows through it.
// - A read of a page the file no longer has (cut short), or that the disk fails to read, faults:
//   the map serves zeros from then on (common::posix::Mapping). Known damage.
// - A cut that ends inside a page faults nothing (the rest of that page reads as zeros), and a file
//   grown keeps its map's length: only the file's length tells. Known damage.
// - A file written over in place keeps its length, and its time of change may be put back too (a
//   restore, touch -r, a sync client copying times): that time is the writer's to set. Its status
//   time is not (common::posix::FileVersion): every write moves it. It moves as well when another
//   program sets the times, rights or links without writing a byte (a backup putting access times
//   back with whole seconds, touch, chmod, a network file system reporting the server's time), so
//   a moved time alone says nothing of the bytes. Once either time moved, the file's bytes are
//   looked at once, against the checksum its footer carried when it was mapped (FooterSeal): the
//   same bytes are no damage, and the new version is taken as the file's; other bytes are known
//   damage. A file without a footer cannot be looked at: its map is given up (the next open maps
//   the file as it now is), but nothing claims its bytes are wrong.
// - A file damaged before it was mapped (while the program was closed) shows nothing of it: its
//   times moved before the map recorded them. Once a reader finds bytes it cannot make sense of, it
//   asks for them to be looked at (check_bytes): other bytes than the footer's checksum vouches for
//   are the same known damage as a file written over under its readers.
// - A file that the path no longer names (removed, or replaced by a rename) is not ours to judge:
//   the map keeps the old file's bytes, which nothing can change through the path.
// A check that cannot be made (the file's metadata cannot be read) is the system's I/O error,
// naming the file (logged once while it lasts); it vouches for nothing and finds nothing.
//
// Damage found, and a map given up, stay so for the life of the map: whatever read it since it
// was mapped is thrown away by its readers, and the folder's next open of the file maps it anew
// (stale()), where a file still as it was when found written over is damaged still (DamagedFiles);
// a file cut or grown fails there by its footer.
// Each finding is logged once, naming the file (target "morvane::directory::mmap_directory").
//
// Cost: a check is one stat of the file's path and one uncontended lock. Looking at the bytes
// reads the whole file once per change of its version, under the map's lock: checks of the same
// file made meanwhile wait for that one and take its result instead of reading it again.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "morvane-common/file_handle.h"
#include "morvane-common/io_error.h"
#include "morvane-common/posix_file.h"
#include "morvane-common/result.h"
#include "morvane-common/sync.h"
#include "morvane-common/thread_annotations.h"
#include "morvane/src/directory/footer.h"

namespace morvane::directory {

// Files of one folder whose bytes a check of their map found written over (the same length, other
// bytes than its footer's checksum vouches for), each with its version then. Mapped again as they
// were then, they are wrong still, and nothing else would tell: opening reads the footer, not the
// whole file. The new map starts given up with that finding, so what opens it fails naming the
// file instead of reading those bytes. Changed since (put back from a backup, replaced), a file's bytes are looked at once
// against its own footer before its new map serves anything. An entry goes once its file is found
// whole again, or is deleted through the folder. Shared by the folder and its maps; its lock is
// taken after theirs and nothing is taken under it.
class DamagedFiles {
 public:
  struct Finding {
    common::posix::FileVersion version;
    common::IoErrorPtr error;
  };
  void record(const std::string& path, Finding finding) EXCLUDES(mutex_);
  std::optional<Finding> find(const std::string& path) const EXCLUDES(mutex_);
  void forget(const std::string& path) EXCLUDES(mutex_);

 private:
  mutable common::AnnotatedMutex mutex_;
  std::unordered_map<std::string, Finding> files_ GUARDED_BY(mutex_);
};

class MappedState {
 public:
  // `mapping` covers the whole file at `path` (its full path), which was `version` when mapped.
  // A file that `damaged` holds is judged before anything reads it (DamagedFiles).
  static std::shared_ptr<const MappedState> create(std::unique_ptr<const common::posix::Mapping> mapping,
                                                   std::string path, common::posix::FileVersion version,
                                                   std::shared_ptr<DamagedFiles> damaged);
  MappedState(std::unique_ptr<const common::posix::Mapping> mapping, std::string path,
              common::posix::FileVersion version, std::shared_ptr<DamagedFiles> damaged);

  const common::posix::Mapping& mapping() const { return *mapping_; }

  // Fine while the map serves the file's bytes as they were when it was mapped (above). The
  // failures that say the bytes are wrong are InvalidData errors ending in "the index must be
  // rebuilt"; a map given up for a file without a checksum is InvalidData without those words; a
  // check that could not be made is the system's error naming the file.
  common::Status<common::IoErrorPtr> check() const EXCLUDES(mutex_);

  // common::FileHandle::check_bytes: the mapped bytes against the checksum the footer carried
  // when the file was mapped (a change since is looked into first, as check() does). Bytes that
  // differ are the failure "its bytes do not match its checksum; the index must be rebuilt", the
  // map is given up with it, and the file's version is kept among the damaged files. The bytes are
  // read once: found whole, they are not read again while the file stays as it is.
  common::Status<common::IoErrorPtr> check_bytes() const EXCLUDES(mutex_);

  // Whether a check found damage, or the map was given up: the next open maps the file again.
  bool stale() const { return mapping_->faulted() || given_up_.load(std::memory_order_acquire); }

 private:
  // The version of the file the path names now; none when it names no file or another one (a
  // check that cannot be made is the system's error naming the file).
  common::Result<std::optional<common::posix::FileVersion>, common::IoErrorPtr> current_version() const;
  // The check once the file's version was seen to differ from the recorded one.
  common::Status<common::IoErrorPtr> recheck() const REQUIRES(mutex_);
  // Gives the map up with `error`, logged, and answers it; `damaged_at`: the bytes of that version
  // of the file are known wrong (DamagedFiles).
  common::IoErrorPtr give_up(common::IoErrorPtr error, std::optional<common::posix::FileVersion> damaged_at) const
      REQUIRES(mutex_);
  // Whether the mapped bytes are those the footer vouches for (false without a footer).
  bool sealed() const;
  common::IoErrorPtr fault_error() const;

  std::unique_ptr<const common::posix::Mapping> mapping_;
  std::string path_;
  // Which file was mapped: a path that names another file leaves this map alone.
  std::uint64_t device_;
  std::uint64_t inode_;
  // The checksum the footer carried when the file was mapped; none without a readable footer.
  std::optional<FooterSeal> seal_;
  std::shared_ptr<DamagedFiles> damaged_;

  mutable common::AnnotatedMutex mutex_;
  // The file's version whose bytes are known to be those mapped.
  mutable common::posix::FileVersion version_ GUARDED_BY(mutex_);
  // Whether check_bytes() found the mapped bytes whole.
  mutable bool bytes_vouched_ GUARDED_BY(mutex_) = false;
  // Why the map was given up; set once, with given_up_.
  mutable common::IoErrorPtr finding_ GUARDED_BY(mutex_);
  mutable std::atomic<bool> given_up_{false};
  // Whether the fault was logged.
  mutable std::atomic<bool> fault_logged_{false};
  // Whether the failure of the last check that could not be made was logged.
  mutable std::atomic<bool> check_error_logged_{false};
};

// A handle reading through the state's map; its views share the map and copy nothing.
common::FileHandlePtr mapped_file_handle(std::shared_ptr<const MappedState> state);

}  // namespace morvane::directory
