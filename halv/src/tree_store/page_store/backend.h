// The storage backend: the database's one seam to the operating system.
//
// FileBackend is a file through morvane-common's POSIX layer, locked over the whole file for the
// handle's life (an open-file-description lock, or flock where those are missing), so a second
// open of the same file fails, in another process or in this one.
// InMemoryBackend keeps the bytes in a shared MemoryFile that outlives the backend (tests reopen
// it); FaultInjectingBackend fails a chosen write or sync of the backend it wraps.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "halv/src/tree_store/page_store/error.h"
#include "morvane-common/posix_file.h"

namespace halv::tree_store::page_store {

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;
  virtual std::string debug_text() const = 0;
  virtual Result<uint64_t, IoErrorPtr> len() = 0;
  // Exactly `len` bytes; a read that reaches the end of the file first is an error.
  virtual Result<std::vector<uint8_t>, IoErrorPtr> read(uint64_t offset, size_t len) = 0;
  virtual Status<IoErrorPtr> set_len(uint64_t len) = 0;
  virtual Status<IoErrorPtr> sync_data(bool eventual) = 0;
  virtual Status<IoErrorPtr> write(uint64_t offset, std::span<const uint8_t> data) = 0;
};

class FileBackend final : public StorageBackend {
 public:
  // Opens (creating when missing, never truncating) and locks the file.
  // Lock held elsewhere: DatabaseAlreadyOpen; other failures: Storage(Io).
  static Result<std::unique_ptr<FileBackend>, DatabaseError> open(const std::string& path);
  // Takes ownership of an open descriptor and locks it; on failure the descriptor is closed.
  static Result<std::unique_ptr<FileBackend>, DatabaseError> from_fd(morvane::common::posix::Fd fd);

  // Safe creation: a new database is built in a temporary file beside the final name and renamed
  // into place only once complete, so the final name never holds a half-made database.
  // Opens and locks the file when it exists; none when it does not.
  static Result<std::unique_ptr<FileBackend>, DatabaseError> open_existing(const std::string& path);
  // The temporary file for building a new database at `path` (its name plus ".creating"),
  // created or reused, locked and emptied: a leftover of an interrupted creation is started over;
  // one being built by another open right now is DatabaseAlreadyOpen.
  static Result<std::unique_ptr<FileBackend>, DatabaseError> open_creation_file(const std::string& path);
  // Renames the (synced) temporary file of `path` to `path` and syncs the folder. When `path`
  // appeared meanwhile (another process created it), nothing is replaced: the temporary file is
  // removed and the result is false.
  static Result<bool, DatabaseError> move_creation_file_into_place(const std::string& path);
  ~FileBackend() override;

  std::string debug_text() const override;
  Result<uint64_t, IoErrorPtr> len() override;
  Result<std::vector<uint8_t>, IoErrorPtr> read(uint64_t offset, size_t len) override;
  Status<IoErrorPtr> set_len(uint64_t len) override;
  Status<IoErrorPtr> sync_data(bool eventual) override;
  Status<IoErrorPtr> write(uint64_t offset, std::span<const uint8_t> data) override;

 private:
  explicit FileBackend(morvane::common::posix::Fd fd) : fd_(std::move(fd)) {}
  morvane::common::posix::Fd fd_;
  // Set when the length changed since the last sync: then the inode must be synced too.
  std::atomic<bool> len_changed_{true};
};

// Bytes of an in-memory "file", shared between the backends opened over it.
// With `track_durability`, `durable` holds the bytes as of the last successful sync, and
// `lose_unsynced()` models a power loss.
struct MemoryFile {
  std::mutex mu;
  std::vector<uint8_t> bytes;    // guarded by mu
  bool locked = false;           // guarded by mu: a backend is open over it
  bool track_durability = false;  // guarded by mu
  std::vector<uint8_t> durable;  // guarded by mu

  void lose_unsynced() {
    std::lock_guard lock(mu);
    bytes = durable;
  }
};

class InMemoryBackend final : public StorageBackend {
 public:
  // Fails with DatabaseAlreadyOpen while another backend is open over the same file.
  static Result<std::unique_ptr<InMemoryBackend>, DatabaseError> open(std::shared_ptr<MemoryFile> file);
  static std::unique_ptr<InMemoryBackend> make_new() {
    return std::move(open(std::make_shared<MemoryFile>()).value());
  }
  ~InMemoryBackend() override;

  std::string debug_text() const override { return "InMemoryBackend"; }
  Result<uint64_t, IoErrorPtr> len() override;
  Result<std::vector<uint8_t>, IoErrorPtr> read(uint64_t offset, size_t len) override;
  Status<IoErrorPtr> set_len(uint64_t len) override;
  Status<IoErrorPtr> sync_data(bool eventual) override;
  Status<IoErrorPtr> write(uint64_t offset, std::span<const uint8_t> data) override;

  const std::shared_ptr<MemoryFile>& file() const { return file_; }

 private:
  explicit InMemoryBackend(std::shared_ptr<MemoryFile> f) : file_(std::move(f)) {}
  std::shared_ptr<MemoryFile> file_;
};

// Counts the operations of the backend it wraps and fails the chosen ones. A failing write first
// writes the first half of its data (a torn write), then reports the error. Once one operation has
// failed, `fail_everything_after` makes every later operation fail as well (a dead disk).
class FaultInjectingBackend final : public StorageBackend {
 public:
  struct Plan {
    uint64_t fail_write = 0;  // the Nth write (from 1) fails; 0 = never
    uint64_t fail_sync = 0;   // the Nth sync fails; 0 = never
    uint64_t fail_read = 0;   // the Nth read fails; 0 = never
    uint64_t fail_set_len = 0;
    bool fail_everything_after = false;
  };
  struct Counters {
    std::atomic<uint64_t> reads{0}, writes{0}, syncs{0}, set_lens{0};
    std::atomic<bool> failed{false};
  };

  FaultInjectingBackend(std::unique_ptr<StorageBackend> inner, Plan plan,
                        std::shared_ptr<Counters> counters = std::make_shared<Counters>())
      : inner_(std::move(inner)), plan_(plan), counters_(std::move(counters)) {}

  std::string debug_text() const override { return "FaultInjectingBackend"; }
  Result<uint64_t, IoErrorPtr> len() override;
  Result<std::vector<uint8_t>, IoErrorPtr> read(uint64_t offset, size_t len) override;
  Status<IoErrorPtr> set_len(uint64_t len) override;
  Status<IoErrorPtr> sync_data(bool eventual) override;
  Status<IoErrorPtr> write(uint64_t offset, std::span<const uint8_t> data) override;

  const std::shared_ptr<Counters>& counters() const { return counters_; }

 private:
  bool should_fail(std::atomic<uint64_t>& counter, uint64_t target);
  std::unique_ptr<StorageBackend> inner_;
  Plan plan_;
  std::shared_ptr<Counters> counters_;
};

}  // namespace halv::tree_store::page_store
