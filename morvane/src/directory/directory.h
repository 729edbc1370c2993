// The engine's storage interface: every file of an index is read, written, replaced, deleted and
// locked through a Directory, addressed by a path relative to the index folder.
//
// Implementations: MmapDirectory (the file system, reads through shared memory maps),
// RamDirectory (memory, for tests) and ManagedDirectory (wraps another one, records the files it
// creates, adds and checks footers, collects garbage). Every implementation is shared between
// threads; every operation may run concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "morvane-common/file_handle.h"
#include "morvane-common/file_slice.h"
#include "morvane-common/io_error.h"
#include "morvane-common/result.h"
#include "morvane/src/directory/errors.h"
#include "morvane/src/directory/watch_event_router.h"

namespace morvane::directory {

using IoStatus = common::Status<common::IoErrorPtr>;

// A byte sink that must be finished explicitly with terminate_ref(); dropping it unfinished
// leaves whatever reached the file.
class TerminatingWrite {
 public:
  virtual ~TerminatingWrite() = default;
  // Writes some of `bytes`; the number accepted.
  virtual common::Result<std::size_t, common::IoErrorPtr> write(std::span<const std::uint8_t> bytes) = 0;
  virtual IoStatus flush() = 0;
  // Writes every byte; a write that accepts nothing fails with "failed to write whole buffer".
  virtual IoStatus write_all(std::span<const std::uint8_t> bytes);
  // Finishes the file (for files: makes it durable). Nothing may be written afterwards.
  virtual IoStatus terminate_ref() = 0;
};

// What open_write returns: collects writes in an 8192-byte buffer before passing them on.
class BufferedWriter {
 public:
  static constexpr std::size_t kCapacity = 8192;

  explicit BufferedWriter(std::unique_ptr<TerminatingWrite> inner);
  BufferedWriter(BufferedWriter&&) noexcept = default;
  BufferedWriter& operator=(BufferedWriter&&) noexcept = default;
  // Writes the buffered bytes out (errors ignored); does not terminate.
  ~BufferedWriter();

  IoStatus write_all(std::span<const std::uint8_t> bytes);
  IoStatus write_all(std::string_view text) {
    return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Passes the buffer to the inner writer, then flushes it.
  IoStatus flush();
  // Buffer out, inner flush, inner terminate_ref; the first failure stops the sequence.
  IoStatus terminate();
  // Flushes the buffer and hands out the inner writer.
  common::Result<std::unique_ptr<TerminatingWrite>, common::IoErrorPtr> into_inner() &&;

 private:
  IoStatus flush_buffer();
  std::vector<std::uint8_t> buffer_;
  std::unique_ptr<TerminatingWrite> inner_;
};

// A lock file inside the index folder.
struct Lock {
  std::string filepath;
  bool is_blocking;
};
// The two locks are never destroyed: a reader's reload on the watch thread can still take the meta
// lock while the process exits and runs its static destructors.
// Taken without waiting by the index writer for its whole life.
inline const Lock& kIndexWriterLock = *new Lock{".morvane-writer.lock", false};
// Taken with waiting by reader reloads and by garbage collection while it decides.
inline const Lock& kMetaLock = *new Lock{".morvane-meta.lock", true};

// Holds a lock until destroyed.
class DirectoryLockGuard {
 public:
  virtual ~DirectoryLockGuard() = default;
};
using DirectoryLock = std::unique_ptr<DirectoryLockGuard>;

class Directory {
 public:
  virtual ~Directory() = default;

  virtual std::unique_ptr<Directory> box_clone() const = 0;
  virtual std::string debug() const = 0;
  virtual common::Result<common::FileHandlePtr, OpenReadError> get_file_handle(const std::string& path) const = 0;
  virtual common::Result<common::FileSlice, OpenReadError> open_read(const std::string& path) const;
  virtual common::Status<DeleteFileError> delete_file(const std::string& path) const = 0;
  virtual common::Result<bool, OpenReadError> exists(const std::string& path) const = 0;
  // Creates a new file; never opens an existing one.
  virtual common::Result<BufferedWriter, OpenWriteError> open_write(const std::string& path) const = 0;
  virtual common::Result<std::vector<std::uint8_t>, OpenReadError> atomic_read(const std::string& path) const = 0;
  // Replaces the whole content; readers see the old or the new file, never a mix.
  virtual IoStatus atomic_write(const std::string& path, std::span<const std::uint8_t> data) const = 0;
  virtual IoStatus sync_directory() const = 0;
  virtual common::Result<DirectoryLock, LockError> acquire_lock(const Lock& lock) const = 0;
  virtual WatchHandle watch(WatchCallback callback) const = 0;
};

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace morvane::directory
