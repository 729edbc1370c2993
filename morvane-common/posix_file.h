// kel:facade
// The one seam to the operating system's files (Linux / POSIX): the engine's file-system directory
// and the database's file backend both call it, and nothing else of theirs calls the system.
//
// Every call returns the errno value of the failing system call as its error (retrying EINTR);
// callers turn it into their own error values. Files are opened close-on-exec. Nothing here logs,
// allocates per byte, or knows about index or database files.
//
// Locks are whole-file exclusive locks owned by the open file description (fcntl F_OFD_SETLK), not
// by the process, so two descriptors of one process exclude each other as two processes do. Where
// the kernel or file system has no such locks (EINVAL), flock takes over: it is owned by the open
// file description as well.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "morvane-common/result.h"

struct flock;

namespace morvane::common::posix {

template <class T>
using OsResult = Result<T, int>;
using OsStatus = Status<int>;

// An owned file descriptor; closing it releases any lock held through it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Hands the descriptor over to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

class Mapping;
struct MappingSlot;
// Maps `len` bytes of the file read-only and shared (below, with the other reading calls).
OsResult<std::unique_ptr<Mapping>> map_read_only(int fd, std::size_t len);

// A read-only shared mapping of a whole file (map_read_only); unmapped when destroyed.
//
// A page of it that the system cannot read in (another program cut the file short, or the disk
// failed) does not end the process: the fault replaces the whole mapping by zero pages, marks it
// faulted() and the faulting read goes on, seeing zeros like every read of it after. Whoever
// computed from its bytes asks faulted() afterwards and throws the result away. (mapping.cc holds
// the fault handler and why it is sound with threads.)
class Mapping {
 public:
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(addr_); }
  std::size_t size() const { return len_; }
  // Whether some read of it faulted: its bytes are zeros from then on.
  bool faulted() const;

 private:
  friend OsResult<std::unique_ptr<Mapping>> map_read_only(int fd, std::size_t len);
  // Takes over the mapping [addr, addr + len) and registers it with the fault handler.
  Mapping(const void* addr, std::size_t len);

  const void* addr_;
  std::size_t len_;
  MappingSlot* slot_ = nullptr;
};

// ---- Opening ----
OsResult<Fd> open_read(const std::string& path);
// Creates a new file for writing; EEXIST when it exists (or truncates it when not `exclusive`).
OsResult<Fd> create_new(const std::string& path, bool exclusive = true);
// Opens (creating when missing, never truncating) a file for reading and writing.
OsResult<Fd> open_or_create_rw(const std::string& path);
// Opens an existing file for reading and writing; ENOENT when it does not exist.
OsResult<Fd> open_rw(const std::string& path);

// ---- Files and folders ----
OsResult<std::uint64_t> file_size(int fd);
// Which file it is (device and inode), its length, the time of last change of its bytes, and the
// time its status last changed. Any program sets the first time as it likes (a backup puts it
// back after writing); the status time it cannot set: the system moves it on every write, and on
// every change of the times, rights, links or extended attributes. Two versions of one file that
// are equal were not written in between, unless within one tick of the system's clock.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t status_changed_ns = 0;
  bool same_file(const FileVersion& o) const { return device == o.device && inode == o.inode; }
  bool operator==(const FileVersion&) const = default;
};
OsResult<FileVersion> file_version(int fd);
// The version of the file the path names now (following links).
OsResult<FileVersion> file_version(const std::string& path);
OsStatus set_file_size(int fd, std::uint64_t len);
// Whether `path` names an existing folder; the error of stat otherwise.
OsResult<bool> is_directory(const std::string& path);
// true when the path exists, false on ENOENT/ENOTDIR, the errno otherwise.
OsResult<bool> exists(const std::string& path);
OsResult<std::string> canonicalize(const std::string& path);
// Names of the entries of a folder (without "." and "..").
OsResult<std::vector<std::string>> list_directory(const std::string& dir);
// Seconds since the last modification of `path`.
OsResult<double> age_seconds(const std::string& path);
OsStatus rename_replace(const std::string& from, const std::string& to);
// Renames without ever replacing: EEXIST when `to` exists. On a file system without that rename
// flag a hard link (then the removal of `from`) is just as exclusive.
OsStatus rename_no_replace(const std::string& from, const std::string& to);
OsStatus remove_file(const std::string& path);
// The folder holding `path` ("." for a bare name).
std::string parent_folder(const std::string& path);

// ---- Reading and writing ----
// Writes once at the current position; the number of bytes the system took.
OsResult<std::size_t> write_some(int fd, std::span<const std::uint8_t> bytes);
OsResult<std::vector<std::uint8_t>> read_to_end(int fd);
// Reads at `offset` until `out` is full or the file ends: the number of bytes read (fewer than
// asked means the end of the file).
OsResult<std::size_t> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);
// Writes all of `bytes` at `offset` unless the system takes nothing: the number written (fewer
// than asked means a write that wrote nothing).
OsResult<std::size_t> write_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes);

// ---- Durability ----
// The file's bytes and metadata (its length included).
OsStatus sync_file(int fd);
// The file's bytes and only the metadata needed to read them back (not its times).
OsStatus sync_data(int fd);
// Makes the folder's entries (creates, renames, removals) durable.
OsStatus sync_directory(const std::string& dir);

// ---- Locks ----
// Takes the lock without waiting: true when taken, false only when another holder has it. Any
// other failure (EIO, ENOLCK, ...) is its errno: a broken lock is an error, never "busy".
OsResult<bool> try_lock_exclusive(int fd);
// Takes the lock, waiting while another holder has it.
OsStatus lock_exclusive(int fd);
// Releases the lock (also when a forked child still shares the open file description).
void unlock(int fd);

// The lock system calls, replaceable by tests that need a lock to fail in a given way. Not for
// concurrent use: a test sets them, runs, and puts the previous ones back.
struct LockCalls {
  int (*ofd_lock)(int fd, int command, struct flock* lock);  // fcntl(fd, command, lock)
  int (*flock)(int fd, int operation);
};
LockCalls& lock_calls();

// ---- Other ----
// Fills `out` from the system's random source (retrying interruptions and short reads).
OsStatus fill_random(std::span<std::uint8_t> out);
// Text of an errno value as the system describes it.
std::string error_text(int code);

}  // namespace morvane::common::posix
