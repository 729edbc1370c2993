// Admitting a local path that the page or a command names: only inside allowed roots.
//
// A root is a folder (everything below it is admitted) or a file (only that file). The program's
// roots are the indexed folders, the configured PST files and its private temporary folder. A path
// is admitted when it is absolute, holds no NUL byte and no ".." component, exists, and its fully
// resolved form (every symbolic link followed) equals a resolved root or lies below a resolved
// folder root. So a link inside an indexed folder that points outside every root is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morvane-common/io_error.h"
#include "morvane-common/result.h"

namespace yelto::platform {

enum class AccessDenial { NotAbsolute, DotDot, NotFound, OutsideRoots };

struct AccessError {
  AccessDenial reason;
  std::string path;
  // Spanish text for the user: "ruta no permitida: {path}" or "no existe: {path}".
  std::string display() const;
};

// The resolved path of `path` when a root admits it.
morvane::common::Result<std::string, AccessError> resolve_allowed(
    std::string_view path, const std::vector<std::string>& roots);

// Opens an already resolved path for reading without following any symbolic link on the way (a
// link swapped in after the check is refused); regular files only (a folder gives EISDIR, any other
// kind EINVAL; a named pipe is refused without waiting for a writer). Returns the descriptor or -1
// with errno set.
int open_resolved_file(const std::string& resolved);

// A regular file opened with open_resolved_file, read from its start; the descriptor is closed
// when the object goes.
class ResolvedFile {
 public:
  static morvane::common::Result<ResolvedFile, morvane::common::IoErrorPtr> open(const std::string& resolved);
  ResolvedFile(ResolvedFile&& other) noexcept;
  ResolvedFile& operator=(ResolvedFile&&) = delete;
  ResolvedFile(const ResolvedFile&) = delete;
  ~ResolvedFile();

  // The file's size when it was opened.
  std::uint64_t size() const { return size_; }
  // Reads on until the end of the file or until `limit` bytes have been read in all (a file that
  // grows meanwhile is cut at the limit). Memory grows with what is read, never beyond `limit`.
  morvane::common::Result<std::string, morvane::common::IoErrorPtr> read_up_to(std::size_t limit);

 private:
  ResolvedFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

}  // namespace yelto::platform
