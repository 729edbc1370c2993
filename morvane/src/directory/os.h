// The directory layer's one seam to the operating system (Linux / POSIX).
//
// Every call returns the errno value of the failing system call as its error; the directory
// layer turns it into its own I/O error values. Files are opened close-on-exec. Nothing here
// logs, allocates per byte, or knows about index files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "morvane-common/result.h"

namespace morvane::directory::os {

template <class T>
using OsResult = common::Result<T, int>;
using OsStatus = common::Status<int>;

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
  void reset();

 private:
  int fd_ = -1;
};

// A read-only shared mapping of a whole file; unmapped when destroyed.
class Mapping {
 public:
  Mapping(const void* addr, std::size_t len) : addr_(addr), len_(len) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(addr_); }
  std::size_t size() const { return len_; }

 private:
  const void* addr_;
  std::size_t len_;
};

OsResult<Fd> open_read(const std::string& path);
// Creates a new file for writing; EEXIST when it exists.
OsResult<Fd> create_new(const std::string& path, bool exclusive = true);
// Opens (creating when missing, never truncating) a file for reading and writing.
OsResult<Fd> open_or_create_rw(const std::string& path);

OsResult<std::uint64_t> file_size(int fd);
// Whether `path` names an existing folder; the error of stat otherwise.
OsResult<bool> is_directory(const std::string& path);
// true when the path exists, false on ENOENT/ENOTDIR, the errno otherwise.
OsResult<bool> exists(const std::string& path);
OsResult<std::string> canonicalize(const std::string& path);

// Whole-file exclusive lock owned by the open file description (not by the process), so two
// descriptors of one process exclude each other. Blocking waits; non-blocking fails with EAGAIN.
OsStatus lock_exclusive(int fd, bool blocking);

// Writes once (retrying only EINTR); the number of bytes the system took.
OsResult<std::size_t> write_some(int fd, std::span<const std::uint8_t> bytes);
OsResult<std::vector<std::uint8_t>> read_to_end(int fd);
OsStatus sync_file(int fd);
// Makes the folder's entries (creates, renames, removals) durable.
OsStatus sync_directory(const std::string& dir);
OsStatus rename_replace(const std::string& from, const std::string& to);
OsStatus remove_file(const std::string& path);
OsResult<std::unique_ptr<Mapping>> map_read_only(int fd, std::size_t len);
// Names of the entries of a folder (without "." and "..").
OsResult<std::vector<std::string>> list_directory(const std::string& dir);
// Seconds since the last modification of `path`.
OsResult<double> age_seconds(const std::string& path);

// Fills `out` from the system's random source (retrying interruptions and short reads).
OsStatus fill_random(std::span<std::uint8_t> out);

// Text of an errno value as the system describes it.
std::string error_text(int code);

}  // namespace morvane::directory::os
