// kel:facade
// IoError: an input/output failure as a value. Either an operating-system error (it carries the
// errno it came from and the system's message for it) or a failure this program detected itself
// (damaged bytes, a short read), which carries a kind and a message but no code.
//
// Errors are immutable once built and travel behind IoErrorPtr (a shared pointer with an atomic
// count), so the same error can sit inside several engine errors and cross threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::common {

// The closed set of failure kinds that callers branch on.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  Interrupted,
  StorageFull,
  Unsupported,
  OutOfMemory,
  Other,
};

// The kind's name as written in debug texts ("NotFound", "InvalidData", ...).
std::string_view io_error_kind_name(IoErrorKind kind);

// The kind an errno value maps to (ENOENT -> NotFound, EACCES/EPERM -> PermissionDenied, ...).
IoErrorKind io_error_kind_from_errno(int errnum);

class IoError {
 public:
  // A failure detected by this program: no operating-system code.
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // An operating-system error: kind from the errno, message from the system's error text.
  static IoError from_errno(int errnum);
  // The same, its message led by what was being done: "{context}: {system's text}".
  static IoError from_errno(int errnum, std::string_view context);

  IoErrorKind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }
  const std::string& message() const { return message_; }

  // "{message} (os error {code})" for operating-system errors; the message alone otherwise.
  std::string display() const;
  // Names kind, code and message:
  //   IoError { kind: NotFound, code: 2, message: "No such file or directory" }
  //   IoError { kind: InvalidData, message: "Reach end of buffer while reading VInt" }
  std::string debug() const;

  bool operator==(const IoError&) const = default;

 private:
  IoErrorKind kind_;
  std::optional<int> os_code_;
  std::string message_;
};

using IoErrorPtr = std::shared_ptr<const IoError>;

// Builders of shared errors, the form every fallible reader returns.
IoErrorPtr make_io_error(IoErrorKind kind, std::string message);
IoErrorPtr io_error_from_errno(int errnum);
IoErrorPtr io_error_from_errno(int errnum, std::string_view context);
// The current thread's errno, captured now.
IoErrorPtr last_os_error();
// A write the system took nothing of: WriteZero, "failed to write whole buffer".
IoErrorPtr write_zero_error();

// format("{}", error) writes the display text.
void append_display(std::string& out, const IoError& e);
void append_display(std::string& out, const IoErrorPtr& e);

}  // namespace morvane::common
