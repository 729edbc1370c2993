/*
 * Fixes the exact texts an AppError gives: display() and debug() for the constructors in a table,
 * then the kind and wording of errors wrapped from the system, the JSON reader and the engine.
 * Each test builds its own errors and shares no state with the others. The expected texts are
 * literals, so a changed template has to be changed here as well.
 */
#include "yelto-state/src/lib/app_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace yelto::state {
namespace {

using morvane::common::format;

// One table row: an error with both expected texts. In debug the C++ literal adds its own layer of
// escapes, so \\\" in a row means a backslash and a quote in the real text.
struct Case {
  AppError error;
  std::string display;
  std::string debug;
};

TEST(AppError, DisplayAndDebugTexts) {
  const Case cases[] = {
      {AppError::skipped("archivo cifrado"), "item omitido: archivo cifrado",
       "Skipped { reason: \"archivo cifrado\" }"},
      {AppError::limit_exceeded("tamaño", "30 MB > 20 MB"), "límite superado: tamaño (30 MB > 20 MB)",
       "LimitExceeded { what: \"tamaño\", detail: \"30 MB > 20 MB\" }"},
      {AppError::timeout("outlook"), "tiempo de espera agotado: outlook", "Timeout(\"outlook\")"},
      {AppError::auth("token \"caducado\""), "autenticación: token \"caducado\"",
       "Auth(\"token \\\"caducado\\\"\")"},
      // The number is followed directly by the letter s.
      {AppError::throttled(30), "throttling (reintentar tras 30s)",
       "Throttled { retry_after_secs: 30 }"},
      {AppError::throttled(18446744073709551615u),
       "throttling (reintentar tras 18446744073709551615s)",
       "Throttled { retry_after_secs: 18446744073709551615 }"},
      // Other shows its text alone; an empty text displays as nothing at all.
      {AppError::other("Index writer was killed."), "Index writer was killed.",
       "Other(\"Index writer was killed.\")"},
      {AppError::other(""), "", "Other(\"\")"},
      {AppError::other("C:\\datos"), "C:\\datos", "Other(\"C:\\\\datos\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(AppError, WrappedErrorsShowTheirOwnTexts) {
  AppError io = AppError::io(morvane::common::io_error_from_errno(ENOENT));
  EXPECT_EQ(io.kind(), AppError::Kind::Io);
  EXPECT_EQ(io.display(), "entrada/salida: No such file or directory (os error 2)");
  // Only the start is checked, as rfind from position 0 can match nowhere else; the wrapped
  // error's own debug form stays open.
  EXPECT_EQ(io.debug().rfind("Io(", 0), 0u) << io.debug();

  morvane::common::json::Error je;
  je.message = "expected value";
  je.line = 1;
  je.column = 3;
  // With line and column set, the position follows the message; the UTF-8 test below leaves them
  // at their defaults and gets the message alone.
  AppError ser = AppError::serialization(je);
  EXPECT_EQ(ser.kind(), AppError::Kind::Serialization);
  EXPECT_EQ(ser.display(), "serialización: expected value at line 1 column 3");
  EXPECT_EQ(ser.debug(), "Serialization(" + je.debug_string() + ")");
}

TEST(AppError, AccentedTemplatesAreUtf8) {
  // "ó" of "serialización" and "í" of "límite" are two bytes each: C3 B3 and C3 AD.
  morvane::common::json::Error je;
  je.message = "x";
  // Hex escapes fix the bytes whatever encoding the source is read in. Such an escape swallows any
  // hex digits after it, which works here because n and m are not hex digits.
  EXPECT_EQ(AppError::serialization(je).display(), "serializaci\xc3\xb3n: x");
  EXPECT_EQ(AppError::limit_exceeded("a", "b").display(), "l\xc3\xadmite superado: a (b)");
  EXPECT_EQ(AppError::auth("").display(), "autenticaci\xc3\xb3n: ");
}

TEST(AppError, EngineErrorsBecomeOtherWithTheirDisplayText) {
  AppError e = AppError::from_engine(std::string("Lock busy"));
  EXPECT_EQ(e.kind(), AppError::Kind::Other);
  EXPECT_EQ(e.display(), "Lock busy");
}

}  // namespace
}  // namespace yelto::state
