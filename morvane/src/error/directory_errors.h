// The failure records of the engine's directory layer and of index opening. They travel unchanged
// inside EngineError; their debug forms are what the engine's error texts embed, so they are fixed:
//   tuple form   Name(payload-debug)                       FileDoesNotExist("a\\b.idx")
//   struct form  Name { field: debug, field: debug }       IoError { io_error: ..., filepath: "x" }
//   unit form    Name                                      LockBusy
// Texts and paths appear in the debug form of common::debug_str (double quotes, escapes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "morvane-common/io_error.h"

namespace morvane {

// An engine or index-format version: the engine's own, or one read from a file footer.
struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  uint32_t index_format_version = 0;
  bool operator==(const Version&) const = default;
};

// Why an index file cannot be read by this engine. Display and debug are the same text.
class Incompatibility {
 public:
  struct IndexMismatch {
    Version library_version;
    Version index_version;
  };
  struct CompressionMismatch {
    std::string library_compression_format;
    std::string index_compression_format;
  };
  using Variant = std::variant<IndexMismatch, CompressionMismatch>;

  Incompatibility(IndexMismatch m) : v_(std::move(m)) {}
  Incompatibility(CompressionMismatch m) : v_(std::move(m)) {}
  static Incompatibility index_mismatch(Version library, Version index) {
    return IndexMismatch{library, index};
  }

  const Variant& variant() const { return v_; }
  // "Library version: 6, index version: 3. Change morvane to a version compatible with index
  // format 3 (e.g. 0.9.x) and rebuild your project."
  std::string text() const;

 private:
  Variant v_;
};

class OpenDirectoryError {
 public:
  struct DoesNotExist { std::string path; };
  struct NotADirectory { std::string path; };
  struct FailedToCreateTempDir { common::IoErrorPtr io_error; };
  struct IoError { common::IoErrorPtr io_error; std::string directory_path; };
  using Variant = std::variant<DoesNotExist, NotADirectory, FailedToCreateTempDir, IoError>;

  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&>>>
  OpenDirectoryError(T&& v) : v_(std::forward<T>(v)) {}

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }

  // "Directory does not exist: 'C:\x'." and the like (paths as plain text here).
  std::string display() const;
  std::string debug() const;

 private:
  Variant v_;
};

class OpenReadError {
 public:
  struct FileDoesNotExist { std::string path; };
  struct IoError { common::IoErrorPtr io_error; std::string filepath; };
  struct IncompatibleIndex { Incompatibility incompatibility; };
  using Variant = std::variant<FileDoesNotExist, IoError, IncompatibleIndex>;

  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&>>>
  OpenReadError(T&& v) : v_(std::forward<T>(v)) {}
  static OpenReadError file_does_not_exist(std::string path) { return FileDoesNotExist{std::move(path)}; }
  static OpenReadError io_error(common::IoErrorPtr e, std::string filepath) {
    return IoError{std::move(e), std::move(filepath)};
  }
  static OpenReadError incompatible_index(Incompatibility i) { return IncompatibleIndex{std::move(i)}; }

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  std::string debug() const;

 private:
  Variant v_;
};

class OpenWriteError {
 public:
  struct FileAlreadyExists { std::string path; };
  struct IoError { common::IoErrorPtr io_error; std::string filepath; };
  using Variant = std::variant<FileAlreadyExists, IoError>;

  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&>>>
  OpenWriteError(T&& v) : v_(std::forward<T>(v)) {}
  static OpenWriteError file_already_exists(std::string path) { return FileAlreadyExists{std::move(path)}; }
  static OpenWriteError io_error(common::IoErrorPtr e, std::string filepath) {
    return IoError{std::move(e), std::move(filepath)};
  }

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  std::string debug() const;

 private:
  Variant v_;
};

class LockError {
 public:
  // The lock file is held by someone else.
  struct LockBusy {};
  struct IoError { common::IoErrorPtr io_error; };
  using Variant = std::variant<LockBusy, IoError>;

  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&>>>
  LockError(T&& v) : v_(std::forward<T>(v)) {}
  static LockError lock_busy() { return LockBusy{}; }
  static LockError io_error(common::IoErrorPtr e) { return IoError{std::move(e)}; }

  const Variant& variant() const { return v_; }
  bool is_busy() const { return std::holds_alternative<LockBusy>(v_); }
  // "LockBusy" or "IoError(<I/O error debug>)".
  std::string debug() const;

 private:
  Variant v_;
};

// Damaged data found in a file (or in bytes not tied to a file).
struct DataCorruption {
  std::string comment;
  std::optional<std::string> filepath;

  static DataCorruption comment_only(std::string comment) { return {std::move(comment), std::nullopt}; }
  static DataCorruption with_path(std::string filepath, std::string comment) {
    return {std::move(comment), std::move(filepath)};
  }
  // "Data corruption: x." or "Data corruption (in file `\"a.del\"`): x." (display and debug alike).
  std::string text() const;
};

}  // namespace morvane
