// EngineError: the one error every fallible operation of the full-text engine returns.
//
// A closed set of 18 variants (Kind gives their fixed order). display() is the text the user finally
// reads; debug() is the variant name with its payload's debug form. Both are fixed texts:
//   display  "Failed to open file for read: 'FileDoesNotExist(\"a.idx\")'"
//   debug    "OpenReadError(FileDoesNotExist(\"a.idx\"))"
// Values are immutable once built and may cross threads; I/O errors inside are shared handles.
//
// Conversions (implicit, so `return err(x)` and KEL_TRY work with each of these as the error):
//   common::IoErrorPtr / common::IoError -> IoError    OpenDirectoryError -> OpenDirectoryError
//   OpenReadError -> OpenReadError                      OpenWriteError -> OpenWriteError
//   DataCorruption -> DataCorruption                    Incompatibility -> IncompatibleIndex
//   AggregationError, DeserializeError -> their variants
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "morvane-common/io_error.h"
#include "morvane/src/error/aggregation_error.h"
#include "morvane/src/error/deserialize_error.h"
#include "morvane/src/error/directory_errors.h"

namespace morvane {

class EngineError {
 public:
  struct IndexAlreadyExists {};
  struct LockFailure {
    LockError error;
    std::optional<std::string> explanation;
  };
  struct IoError { common::IoErrorPtr io_error; };
  struct Poisoned {};
  struct FieldNotFound { std::string field_name; };
  struct InvalidArgument { std::string text; };
  struct ErrorInThread { std::string text; };
  // The name of the missing argument, a static text.
  struct IndexBuilderMissingArgument { std::string_view argument; };
  struct SchemaError { std::string text; };
  struct SystemError { std::string text; };
  struct IncompatibleIndex { Incompatibility incompatibility; };
  struct InternalError { std::string text; };

  // Alternatives in the fixed variant order; Kind names the same positions.
  using Variant = std::variant<AggregationError, OpenDirectoryError, OpenReadError, OpenWriteError,
                               IndexAlreadyExists, LockFailure, IoError, DataCorruption, Poisoned,
                               FieldNotFound, InvalidArgument, ErrorInThread, IndexBuilderMissingArgument,
                               SchemaError, SystemError, IncompatibleIndex, InternalError, DeserializeError>;
  enum class Kind : uint8_t {
    AggregationError,
    OpenDirectoryError,
    OpenReadError,
    OpenWriteError,
    IndexAlreadyExists,
    LockFailure,
    IoError,
    DataCorruption,
    Poisoned,
    FieldNotFound,
    InvalidArgument,
    ErrorInThread,
    IndexBuilderMissingArgument,
    SchemaError,
    SystemError,
    IncompatibleIndex,
    InternalError,
    DeserializeError,
  };

  // Any alternative of Variant (a record or one of the structs above).
  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&>>>
  EngineError(T&& v) : v_(std::forward<T>(v)) {}
  EngineError(common::IoErrorPtr e) : v_(IoError{std::move(e)}) {}
  // The error moves into a new shared handle.
  EngineError(common::IoError e) : v_(IoError{std::make_shared<const common::IoError>(std::move(e))}) {}
  EngineError(Incompatibility i) : v_(IncompatibleIndex{std::move(i)}) {}

  static EngineError index_already_exists() { return IndexAlreadyExists{}; }
  static EngineError lock_failure(LockError e, std::optional<std::string> explanation) {
    return LockFailure{std::move(e), std::move(explanation)};
  }
  static EngineError poisoned() { return Poisoned{}; }
  static EngineError field_not_found(std::string name) { return FieldNotFound{std::move(name)}; }
  static EngineError invalid_argument(std::string text) { return InvalidArgument{std::move(text)}; }
  static EngineError error_in_thread(std::string text) { return ErrorInThread{std::move(text)}; }
  static EngineError index_builder_missing_argument(std::string_view static_name) {
    return IndexBuilderMissingArgument{static_name};
  }
  static EngineError schema_error(std::string text) { return SchemaError{std::move(text)}; }
  // For thread start failures and background work that stopped: a fixed text or another failure's
  // display text.
  static EngineError system_error(std::string text) { return SystemError{std::move(text)}; }
  static EngineError internal_error(std::string text) { return InternalError{std::move(text)}; }
  // A missing fast-field column: SchemaError "Fast field not available: '\"name\"'".
  static EngineError fast_field_not_available(std::string_view field_name);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }

  std::string display() const;
  std::string debug() const;

 private:
  Variant v_;
};

// Whether the error comes of a full disk (ENOSPC): an I/O error of that kind, directly or inside
// the failure to open, write or lock a file, or the text of a thread's failure that carried one
// (an indexing thread's write that failed reaches the commit as its display text).
bool is_storage_full(const EngineError& e);

// format("{}", e) writes e.display().
void append_display(std::string& out, const EngineError& e);
void append_display(std::string& out, const OpenDirectoryError& e);

}  // namespace morvane
