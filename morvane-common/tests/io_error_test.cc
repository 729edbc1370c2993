/*
 * Pins down how an IoError is built and shown. An error made from an errno keeps that code, maps
 * it to a kind and takes its message from the system, while one made from a kind and a message has
 * no code. The display and debug texts are compared literally, so a change to either format fails
 * here.
 */
#include "morvane-common/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "morvane-common/fmt.h"

namespace morvane::common {
namespace {

TEST(IoError, OsErrorsCarryTheirCodeInDisplayAndDebug) {
  IoError e = IoError::from_errno(ENOENT);
  EXPECT_EQ(e.kind(), IoErrorKind::NotFound);
  ASSERT_TRUE(e.os_code().has_value());
  EXPECT_EQ(*e.os_code(), ENOENT);
  // The 2 is ENOENT on Linux; the suffix is added by display(), and message() stays without it.
  EXPECT_EQ(e.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.debug(), "IoError { kind: NotFound, code: 2, message: \"No such file or directory\" }");
}

TEST(IoError, OwnErrorsShowTheMessageAlone) {
  IoErrorPtr e = make_io_error(IoErrorKind::InvalidData, "Reach end of buffer while reading VInt");
  EXPECT_FALSE(e->os_code().has_value());
  // Passing the pointer itself to format prints the error's message, not an address.
  EXPECT_EQ(format("'{}'", e), "'Reach end of buffer while reading VInt'");
  EXPECT_EQ(e->debug(),
            "IoError { kind: InvalidData, message: \"Reach end of buffer while reading VInt\" }");
}

// EACCES and EPERM share one kind, and EISDIR has none of its own, so it falls to Other; the debug
// text still tells such codes apart.
TEST(IoError, ErrnoMapsToKinds) {
  struct Case {
    int errnum;
    IoErrorKind kind;
    const char* name;
  };
  const Case cases[] = {
      {ENOENT, IoErrorKind::NotFound, "NotFound"},
      {EACCES, IoErrorKind::PermissionDenied, "PermissionDenied"},
      {EPERM, IoErrorKind::PermissionDenied, "PermissionDenied"},
      {EEXIST, IoErrorKind::AlreadyExists, "AlreadyExists"},
      {EAGAIN, IoErrorKind::WouldBlock, "WouldBlock"},
      {EINVAL, IoErrorKind::InvalidInput, "InvalidInput"},
      {EINTR, IoErrorKind::Interrupted, "Interrupted"},
      {ENOSPC, IoErrorKind::StorageFull, "StorageFull"},
      {ENOMEM, IoErrorKind::OutOfMemory, "OutOfMemory"},
      {EISDIR, IoErrorKind::Other, "Other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errnum);
    IoErrorPtr e = io_error_from_errno(c.errnum);
    EXPECT_EQ(e->kind(), c.kind);
    EXPECT_EQ(io_error_kind_name(e->kind()), c.name);
    EXPECT_NE(e->debug().find(format("code: {}", c.errnum)), std::string::npos);
  }
}

TEST(IoError, UnknownErrnoStillHasAMessage) {
  IoError e = IoError::from_errno(99999);
  EXPECT_FALSE(e.message().empty());
  EXPECT_NE(e.display().find("(os error 99999)"), std::string::npos);
}

}  // namespace
}  // namespace morvane::common
