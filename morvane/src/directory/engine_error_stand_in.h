// The engine error values the storage layer returns, with their display texts. A narrow stand-in
// for the engine's error type until that library is available; the variants and texts follow it.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "morvane-common/io_error.h"
#include "morvane/src/directory/errors.h"

namespace morvane::directory {

struct DataCorruption {
  std::string comment;
  // Stays unset when no file is named; text() then leaves out the part in parentheses.
  std::optional<std::string> filepath;
  // "Data corruption (in file `\"path\"`): comment."
  std::string text() const;
};

// A kind plus what that kind needs: a typed record in payload_, a message in text_, or, for
// LockFailure, a record and an optional reason. The private constructor does not check that kind
// and payload match, so a new kind needs a factory that pairs them and a case in display().
class EngineError {
 public:
  enum class Kind {
    OpenReadError,
    OpenWriteError,
    LockFailure,
    IoError,
    DataCorruption,
    InvalidArgument,
    IndexBuilderMissingArgument,
    SchemaError,
    SystemError,
    IncompatibleIndex,
  };

  static EngineError open_read(OpenReadError e) { return EngineError(Kind::OpenReadError, std::move(e)); }
  static EngineError open_write(OpenWriteError e) { return EngineError(Kind::OpenWriteError, std::move(e)); }
  // The reason goes into text_ beside the LockError; without one, text_ stays unset.
  static EngineError lock_failure(LockError e, std::optional<std::string> why = std::nullopt) {
    EngineError r(Kind::LockFailure, std::move(e));
    r.text_ = std::move(why);
    return r;
  }
  static EngineError io(IoErrorPtr e) { return EngineError(Kind::IoError, std::move(e)); }
  static EngineError data_corruption(DataCorruption d) { return EngineError(Kind::DataCorruption, std::move(d)); }
  static EngineError incompatible(Incompatibility i) { return EngineError(Kind::IncompatibleIndex, i); }
  // Meant for InvalidArgument, IndexBuilderMissingArgument, SchemaError and SystemError: the
  // payload stays empty, so display() would throw from std::get for the other kinds.
  static EngineError with_text(Kind kind, std::string text) {
    EngineError r(kind, std::monostate{});
    r.text_ = std::move(text);
    return r;
  }

  Kind kind() const { return kind_; }
  // This and the next two accessors return null when the payload holds another type. The pointer
  // refers into this object and must not outlive it.
  const DataCorruption* data_corruption() const { return std::get_if<DataCorruption>(&payload_); }
  const OpenReadError* open_read_error() const { return std::get_if<OpenReadError>(&payload_); }
  const LockError* lock_error() const { return std::get_if<LockError>(&payload_); }
  // Set only by with_text, or by lock_failure when a reason was given.
  const std::optional<std::string>& text() const { return text_; }

  std::string display() const;

 private:
  using Payload = std::variant<std::monostate, OpenReadError, OpenWriteError, LockError, IoErrorPtr,
                               DataCorruption, Incompatibility>;
  EngineError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
  std::optional<std::string> text_;
};

void append_display(std::string& out, const EngineError& e);

}  // namespace morvane::directory
