// The failure records of the directory layer. The records shared with the engine's error type
// (OpenDirectoryError, OpenReadError, OpenWriteError, LockError, DataCorruption) come from there;
// DeleteFileError is the directory's own and never becomes an engine error (its only consumer is
// garbage collection).
#pragma once

#include <string>

#include "morvane-common/io_error.h"
#include "morvane/src/error/directory_errors.h"
#include "morvane/src/error/engine_error.h"

namespace morvane::directory {

struct DeleteFileError {
  enum class Kind { FileDoesNotExist, IoError };
  Kind kind;
  std::string path;
  common::IoErrorPtr io_error;
};

// The I/O error of an errno value.
inline common::IoErrorPtr os_error(int code) { return common::io_error_from_errno(code); }

}  // namespace morvane::directory
