/*
 * Writes the texts of the directory layer's failure records and of index incompatibility. Each
 * variant type is visited, or tested for its alternative, and its payload formatted; causes in
 * debug form go through one helper. EngineError embeds these texts as they stand, so a changed
 * character here also changes the engine's messages.
 */
#include "morvane/src/error/directory_errors.h"

#include "morvane-common/fmt.h"
#include "morvane-common/overloaded.h"

namespace morvane {

using common::debug_str;
using common::format;
using common::Overloaded;
using common::IoErrorPtr;

namespace {
// A null handle prints as None, so a record without a cause can still be shown.
std::string io_debug(const IoErrorPtr& e) { return e ? e->debug() : "None"; }
}  // namespace

std::string Incompatibility::text() const {
  return std::visit(
      Overloaded{
          [](const IndexMismatch& m) {
            // The advice names the index's own version: one written by 0.9.2 with format 3 gives
            // "index format 3 (e.g. 0.9.x)". The patch number is left out.
            return format(
                "{}. {}",
                format("Library version: {}, index version: {}", m.library_version.index_format_version,
                       m.index_version.index_format_version),
                format("Change morvane to a version compatible with index format {} (e.g. {}.{}.x) and "
                       "rebuild your project.",
                       m.index_version.index_format_version, m.index_version.major, m.index_version.minor));
          },
          [](const CompressionMismatch& m) {
            // Unlike the version mismatch, this text ends without a full stop.
            return format("{}. {}",
                          format("Library was compiled with {} compression, index was compressed with {}",
                                 debug_str(m.library_compression_format),
                                 debug_str(m.index_compression_format)),
                          format("Change the feature flag to {} and rebuild the library",
                                 debug_str(m.index_compression_format)));
          },
      },
      v_);
}

std::string OpenDirectoryError::display() const {
  return std::visit(
      Overloaded{
          [](const DoesNotExist& e) { return format("Directory does not exist: '{}'.", e.path); },
          [](const NotADirectory& e) { return format("Path exists but is not a directory: '{}'.", e.path); },
          [](const FailedToCreateTempDir& e) {
            // The cause is in its display form here, such as "Permission denied (os error 13)";
            // the next case uses the debug form.
            return format("Failed to create a temporary directory: '{}'.", e.io_error);
          },
          [](const IoError& e) {
            // The path is quoted and escaped, so it reads '"/d"', while the two path cases above
            // print it plain.
            return format("IoError '{}' while create directory in: '{}'.", io_debug(e.io_error),
                          debug_str(e.directory_path));
          },
      },
      v_);
}

std::string OpenDirectoryError::debug() const {
  return std::visit(
      Overloaded{
          [](const DoesNotExist& e) { return format("DoesNotExist({})", debug_str(e.path)); },
          [](const NotADirectory& e) { return format("NotADirectory({})", debug_str(e.path)); },
          [](const FailedToCreateTempDir& e) {
            return format("FailedToCreateTempDir({})", io_debug(e.io_error));
          },
          [](const IoError& e) {
            // The outer braces are literal: only the {} pairs are replaced, and single braces need
            // no doubling.
            return format("IoError { io_error: {}, directory_path: {} }", io_debug(e.io_error),
                          debug_str(e.directory_path));
          },
      },
      v_);
}

std::string OpenReadError::debug() const {
  return std::visit(
      Overloaded{
          [](const FileDoesNotExist& e) { return format("FileDoesNotExist({})", debug_str(e.path)); },
          [](const IoError& e) {
            return format("IoError { io_error: {}, filepath: {} }", io_debug(e.io_error), debug_str(e.filepath));
          },
          [](const IncompatibleIndex& e) { return format("IncompatibleIndex({})", e.incompatibility.text()); },
      },
      v_);
}

std::string OpenWriteError::debug() const {
  return std::visit(
      Overloaded{
          [](const FileAlreadyExists& e) { return format("FileAlreadyExists({})", debug_str(e.path)); },
          [](const IoError& e) {
            return format("IoError { io_error: {}, filepath: {} }", io_debug(e.io_error), debug_str(e.filepath));
          },
      },
      v_);
}

std::string LockError::debug() const {
  // The one other alternative, LockBusy, has no payload, so its name is the whole text.
  if (const auto* e = std::get_if<IoError>(&v_)) return format("IoError({})", io_debug(e->io_error));
  return "LockBusy";
}

std::string DataCorruption::text() const {
  std::string out = "Data corruption";
  // Without a path the bracketed part is dropped. An empty path is still a path and prints as
  // `""`.
  if (filepath) common::format_append(out, " (in file `{}`)", debug_str(*filepath));
  // The full stop is added here, so comments come without one: "x" gives "x.", but "x." would give
  // "x..".
  common::format_append(out, ": {}.", comment);
  return out;
}

}  // namespace morvane
