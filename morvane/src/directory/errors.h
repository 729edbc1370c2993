// The failure records of the directory layer. They travel unchanged inside the engine's error
// type; their debug forms are the ones the engine's error texts embed.
#pragma once

#include <string>

#include "morvane-common/io_error.h"
#include "morvane/src/directory/version.h"

namespace morvane::directory {

using common::IoErrorPtr;

// A footer named an index format this engine cannot read.
struct Incompatibility {
  Version library_version;
  Version index_version;
  // "Library version: {}, index version: {}. Change morvane to a version compatible with index
  // format {} (e.g. {}.{}.x) and rebuild your project."
  std::string text() const;
};

struct OpenDirectoryError {
  enum class Kind { DoesNotExist, NotADirectory, IoError };
  Kind kind;
  std::string path;
  IoErrorPtr io_error;  // IoError only
  std::string debug() const;
};

struct OpenReadError {
  enum class Kind { FileDoesNotExist, IoError, IncompatibleIndex };
  Kind kind;
  std::string path;
  IoErrorPtr io_error;              // IoError only
  Incompatibility incompatibility;  // IncompatibleIndex only
  static OpenReadError not_found(std::string path) { return {Kind::FileDoesNotExist, std::move(path), {}, {}}; }
  static OpenReadError io(IoErrorPtr e, std::string path) { return {Kind::IoError, std::move(path), std::move(e), {}}; }
  std::string debug() const;
};

struct OpenWriteError {
  enum class Kind { FileAlreadyExists, IoError };
  Kind kind;
  std::string path;
  IoErrorPtr io_error;
  std::string debug() const;
};

struct LockError {
  enum class Kind { LockBusy, IoError };
  Kind kind;
  IoErrorPtr io_error;
  std::string debug() const;
};

struct DeleteFileError {
  enum class Kind { FileDoesNotExist, IoError };
  Kind kind;
  std::string path;
  IoErrorPtr io_error;
};

// The I/O error of an errno value.
inline IoErrorPtr os_error(int code) { return common::io_error_from_errno(code); }

}  // namespace morvane::directory
