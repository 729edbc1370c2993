/*
 * Renders the directory layer's error records as text. Each debug() picks a form by kind and
 * prints the data that kind carries; io_error is dereferenced only in the I/O cases, where it must
 * be set. EngineError::display() puts several of these strings inside its own messages.
 */
#include "morvane/src/directory/errors.h"

#include "morvane-common/fmt.h"

namespace morvane::directory {

using common::debug_str;
using common::format;

// With library format 7 and an index of format 6, version 0.22, the text names formats 7 and 6 and
// suggests 0.22.x.
std::string Incompatibility::text() const {
  return format(
      "Library version: {}, index version: {}. Change morvane to a version compatible with index "
      "format {} (e.g. {}.{}.x) and rebuild your project.",
      library_version.index_format_version, index_version.index_format_version,
      index_version.index_format_version, index_version.major, index_version.minor);
}

std::string OpenDirectoryError::debug() const {
  switch (kind) {
    case Kind::DoesNotExist: return format("DoesNotExist({})", debug_str(path));
    case Kind::NotADirectory: return format("NotADirectory({})", debug_str(path));
    case Kind::IoError:
      return format("IoError { io_error: {}, directory_path: {} }", io_error->debug(), debug_str(path));
  }
  return {};
}

std::string OpenReadError::debug() const {
  switch (kind) {
    case Kind::FileDoesNotExist: return format("FileDoesNotExist({})", debug_str(path));
    case Kind::IoError:
      return format("IoError { io_error: {}, filepath: {} }", io_error->debug(), debug_str(path));
    case Kind::IncompatibleIndex: return format("IncompatibleIndex({})", incompatibility.text());
  }
  return {};
}

std::string OpenWriteError::debug() const {
  // Every kind other than FileAlreadyExists takes the I/O form below.
  if (kind == Kind::FileAlreadyExists) return format("FileAlreadyExists({})", debug_str(path));
  return format("IoError { io_error: {}, filepath: {} }", io_error->debug(), debug_str(path));
}

std::string LockError::debug() const {
  if (kind == Kind::LockBusy) return "LockBusy";
  return format("IoError({})", io_error->debug());
}

}  // namespace morvane::directory
