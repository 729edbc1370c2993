/*
 * Checks which errors met in reading become DataCorruption and which pass through, and how the
 * helpers word a place. A table of errors runs through the same call with one file name and one
 * place. Single checks then cover a missing name, a missing place and the kept system code.
 */
#include "morvane/src/error/damage.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace morvane {
namespace {

using common::IoErrorKind;
using common::make_io_error;

// The table stores EngineError values, so the loop calls the overload taking an EngineError; the
// calls after it pass the I/O handle itself.
TEST(DamagedFile, ErrorsOfReadingAFile) {
  struct Case {
    const char* what;
    EngineError error;
    EngineError::Kind kind;
    std::string display;  // empty: the error's own display, unchanged
  };
  const EngineError invalid_argument = EngineError::invalid_argument("no");
  // In a full text, the place and ": " come before the reader's message, and
  // DataCorruption::text() adds the last full stop.
  const Case cases[] = {
      {"bytes found wrong", make_io_error(IoErrorKind::InvalidData, "bit width above 32"),
       EngineError::Kind::DataCorruption,
       "Data corrupted: 'Data corruption (in file `\"s.idx\"`): field \"body\", term \"apple\": bit width above "
       "32.'"},
      {"bytes missing", make_io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"),
       EngineError::Kind::DataCorruption,
       "Data corrupted: 'Data corruption (in file `\"s.idx\"`): field \"body\", term \"apple\": failed to fill "
       "whole buffer.'"},
      {"a range outside the file", make_io_error(IoErrorKind::InvalidInput, "end of requested range exceeds"),
       EngineError::Kind::DataCorruption,
       "Data corrupted: 'Data corruption (in file `\"s.idx\"`): field \"body\", term \"apple\": end of requested "
       "range exceeds.'"},
      {"a failing system call", common::io_error_from_errno(EIO), EngineError::Kind::IoError, ""},
      {"a failed allocation", make_io_error(IoErrorKind::OutOfMemory, "zstd context"), EngineError::Kind::IoError, ""},
      {"corruption naming no file", DataCorruption::comment_only("offsets out of order"),
       EngineError::Kind::DataCorruption,
       "Data corrupted: 'Data corruption (in file `\"s.idx\"`): field \"body\", term \"apple\": offsets out of "
       "order.'"},
      {"corruption naming its file", DataCorruption::with_path("other.del", "x"), EngineError::Kind::DataCorruption,
       ""},
      {"a document that does not read back", DeserializeError(DeserializeError::Custom{"bad value"}),
       EngineError::Kind::DataCorruption,
       "Data corrupted: 'Data corruption (in file `\"s.idx\"`): field \"body\", term \"apple\": bad value.'"},
      {"no damage", invalid_argument, EngineError::Kind::InvalidArgument, ""},
  };
  // An array of characters and not a string literal, whose closing zero byte would become part of
  // the term.
  const uint8_t apple[] = {'a', 'p', 'p', 'l', 'e'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const EngineError e = damaged_file(c.error, "s.idx", term_place("body", apple));
    EXPECT_EQ(e.kind(), c.kind);
    if (!c.display.empty()) {
      EXPECT_EQ(e.display(), c.display);
    } else {
      // A file name or place added to an error that should pass through makes this fail.
      EXPECT_EQ(e.display(), c.error.display());  // passed on unchanged
    }
  }
  // The I/O form names the file the same way.
  const EngineError io = damaged_file(make_io_error(IoErrorKind::InvalidData, "x"), "s.pos");
  // With the default empty place, no stray ": " may stand before the message.
  EXPECT_EQ(io.display(), "Data corrupted: 'Data corruption (in file `\"s.pos\"`): x.'");
  // A file without a name: the place alone.
  const EngineError unnamed = damaged_file(make_io_error(IoErrorKind::InvalidData, "x"), "", document_place(7));
  // An empty path must drop the whole "(in file ...)" part, not print empty quotes.
  EXPECT_EQ(unnamed.display(), "Data corrupted: 'Data corruption: document 7: x.'");
  // A failing system call keeps its code.
  const EngineError eio = damaged_file(common::io_error_from_errno(EIO), "s.pos");
  // Stops the test here on a null pointer, which the next line would dereference.
  ASSERT_NE(eio.get_if<EngineError::IoError>(), nullptr);
  EXPECT_EQ(eio.get_if<EngineError::IoError>()->io_error->os_code(), std::optional<int>(EIO));
}

TEST(DamagedFile, PlacesNameFieldTermAndDocument) {
  // 0xC3 0xA9 is "é" in UTF-8, so the term is text: the letter stays as it is and just the quote
  // gets a backslash.
  const uint8_t text[] = {'p', 0xC3, 0xA9, 'a', '"'};
  // Byte 255 cannot occur in UTF-8, so the whole term is listed as numbers, even the bytes 0 and
  // 1, which would be valid alone.
  const uint8_t binary[] = {0, 1, 255};
  EXPECT_EQ(field_place("body"), "field \"body\"");
  EXPECT_EQ(term_place("body", text), "field \"body\", term \"péa\\\"\"");
  EXPECT_EQ(term_place("size", binary), "field \"size\", term [0, 1, 255]");
  // No bytes at all is valid UTF-8, hence "" and not [].
  EXPECT_EQ(term_place("body", {}), "field \"body\", term \"\"");
  EXPECT_EQ(document_place(12), "document 12");
}

}  // namespace
}  // namespace morvane
