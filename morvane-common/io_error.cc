/*
 * Builds I/O errors and their texts, from a kind and message given by the caller or from an errno
 * value. The errno route maps the number to a kind, takes the C library's text as the message and
 * keeps the number as the OS code, whose presence decides whether display() and debug() show one.
 * The pointer-returning functions wrap the result as a shared const error, so its holders can pass
 * it around without changing it.
 */
#include "morvane-common/io_error.h"

#include <cerrno>
#include <cstring>

#include "morvane-common/fmt.h"

namespace morvane::common {

namespace {

// strerror_r comes in two shapes (XSI returns int, GNU returns char*); both are handled here so the
// text is right whichever one the C library declares.
[[maybe_unused]] const char* strerror_result(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
// Overload resolution on the return type of strerror_r picks the function at compile time. The GNU
// form may return a text that is not in the buffer, so its pointer is the one to use.
[[maybe_unused]] const char* strerror_result(const char* s, const char*) { return s; }

std::string os_message(int errnum) {
  char buf[256] = {0};
  const char* s = strerror_result(strerror_r(errnum, buf, sizeof buf), buf);
  // Null here means the XSI form failed; the number still gives the reader something to look up.
  if (s == nullptr || *s == '\0') return format("Unknown error {}", errnum);
  return std::string(s);
}

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only by a value with no case above, where running off the end would be undefined
  // behaviour.
  return "Other";
}

IoErrorKind io_error_kind_from_errno(int errnum) {
  switch (errnum) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    // EWOULDBLOCK has the same value on Linux, so it lands here too.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSPC: return IoErrorKind::StorageFull;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    default: return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int errnum) {
  IoError e(io_error_kind_from_errno(errnum), os_message(errnum));
  e.os_code_ = errnum;
  return e;
}

IoError IoError::from_errno(int errnum, std::string_view context) {
  IoError e = from_errno(errnum);
  // Only the message gains the prefix; kind and code stay. Context "open x" with ENOENT displays
  // as "open x: No such file or directory (os error 2)".
  e.message_ = format("{}: {}", context, e.message_);
  return e;
}

std::string IoError::display() const {
  if (os_code_) return format("{} (os error {})", message_, *os_code_);
  return message_;
}

std::string IoError::debug() const {
  if (os_code_) {
    return format("IoError { kind: {}, code: {}, message: {} }", io_error_kind_name(kind_), *os_code_,
                  debug_str(message_));
  }
  return format("IoError { kind: {}, message: {} }", io_error_kind_name(kind_), debug_str(message_));
}

IoErrorPtr make_io_error(IoErrorKind kind, std::string message) {
  return std::make_shared<const IoError>(kind, std::move(message));
}

IoErrorPtr io_error_from_errno(int errnum) {
  return std::make_shared<const IoError>(IoError::from_errno(errnum));
}

IoErrorPtr io_error_from_errno(int errnum, std::string_view context) {
  return std::make_shared<const IoError>(IoError::from_errno(errnum, context));
}

// Call this straight after the failing call, since any library call in between may overwrite
// errno.
IoErrorPtr last_os_error() { return io_error_from_errno(errno); }

IoErrorPtr write_zero_error() { return make_io_error(IoErrorKind::WriteZero, "failed to write whole buffer"); }

void append_display(std::string& out, const IoError& e) { out += e.display(); }

void append_display(std::string& out, const IoErrorPtr& e) {
  // A null pointer adds nothing to the text.
  if (e) out += e->display();
}

}  // namespace morvane::common
