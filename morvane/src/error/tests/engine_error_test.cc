/*
 * Pins the exact texts of the engine's errors, the order of their kinds, the implicit conversions
 * and the full-disk check. Most tests are tables: each entry pairs a built error with what it must
 * give, and a loop compares them. Expected texts are written out whole, so a change of wording in
 * the error sources has to be made here as well. The small functions returning a Result serve the
 * conversion test, where an error crosses from one error type to another.
 */
#include "morvane/src/error/engine_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "morvane-common/fmt.h"
#include "morvane-common/result.h"

namespace morvane {
namespace {

using common::IoErrorKind;
using common::make_io_error;

// It holds no double quote, backslash or control character, so its debug form is the same text
// between quotes and the expected strings can paste it in unchanged.
const char* kWriterLockExplanation =
    "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
    "`IndexWriter` working on this `Directory`, in this process or in a different process.";

const Version kEngine{0, 22, 1, 6};
const Version kOldFooter{0, 9, 2, 3};
// Made from the two versions above. The formats 6 and 3 are compared, the example 0.9.x comes from
// the old footer, and its patch number 2 does not show.
const char* kMismatchText =
    "Library version: 6, index version: 3. Change morvane to a version compatible with index format 3 "
    "(e.g. 0.9.x) and rebuild your project.";

// The expected texts are owned strings because several are put together at run time from an I/O
// error's debug text or a shared constant.
struct Case {
  const char* name;
  EngineError error;
  std::string display;
  std::string debug;
};

// Each of the 18 variants has at least one case here. Entries given as a bare record or I/O handle
// also exercise the implicit conversion to EngineError.
std::vector<Case> engine_cases() {
  const auto enoent = common::io_error_from_errno(ENOENT);
  // Taken from the error itself, so the cases using it check where the cause is placed and not how
  // it is worded. The plain I/O case below spells out the display text instead.
  const std::string enoent_debug = enoent->debug();
  // Mind the two levels of escaping. The path C:\idx\a.idx has single backslashes, its debug form
  // doubles them, and the C++ literal doubles them again, which makes four. In the same way a
  // quote within a debug text is written as \\\" here when it has been escaped once.
  return {
      {"lock busy with explanation", EngineError::lock_failure(LockError::lock_busy(), kWriterLockExplanation),
       std::string("Failed to acquire Lockfile: LockBusy. Some(\"") + kWriterLockExplanation + "\")",
       std::string("LockFailure(LockBusy, Some(\"") + kWriterLockExplanation + "\"))"},
      {"lock busy without explanation", EngineError::lock_failure(LockError::lock_busy(), std::nullopt),
       "Failed to acquire Lockfile: LockBusy. None", "LockFailure(LockBusy, None)"},
      {"lock io error", EngineError::lock_failure(LockError::io_error(enoent), std::nullopt),
       "Failed to acquire Lockfile: IoError(" + enoent_debug + "). None",
       "LockFailure(IoError(" + enoent_debug + "), None)"},
      {"windows path not found", OpenReadError::file_does_not_exist("C:\\idx\\a.idx"),
       "Failed to open file for read: 'FileDoesNotExist(\"C:\\\\idx\\\\a.idx\")'",
       "OpenReadError(FileDoesNotExist(\"C:\\\\idx\\\\a.idx\"))"},
      {"read io error", OpenReadError::io_error(enoent, "x/\"q\".pos"),
       "Failed to open file for read: 'IoError { io_error: " + enoent_debug + ", filepath: \"x/\\\"q\\\".pos\" }'",
       "OpenReadError(IoError { io_error: " + enoent_debug + ", filepath: \"x/\\\"q\\\".pos\" })"},
      {"read incompatible", OpenReadError::incompatible_index(Incompatibility::index_mismatch(kEngine, kOldFooter)),
       std::string("Failed to open file for read: 'IncompatibleIndex(") + kMismatchText + ")'",
       std::string("OpenReadError(IncompatibleIndex(") + kMismatchText + "))"},
      {"write exists", OpenWriteError::file_already_exists("a.idx"),
       "Failed to open file for write: 'FileAlreadyExists(\"a.idx\")'",
       "OpenWriteError(FileAlreadyExists(\"a.idx\"))"},
      {"write io error", OpenWriteError::io_error(enoent, "b"),
       "Failed to open file for write: 'IoError { io_error: " + enoent_debug + ", filepath: \"b\" }'",
       "OpenWriteError(IoError { io_error: " + enoent_debug + ", filepath: \"b\" })"},
      {"directory missing", OpenDirectoryError(OpenDirectoryError::DoesNotExist{"/no/such"}),
       "Failed to open the directory: 'DoesNotExist(\"/no/such\")'",
       "OpenDirectoryError(DoesNotExist(\"/no/such\"))"},
      {"incompatible", Incompatibility::index_mismatch(kEngine, kOldFooter), kMismatchText,
       std::string("IncompatibleIndex(") + kMismatchText + ")"},
      {"corruption, comment only", DataCorruption::comment_only("x"), "Data corrupted: 'Data corruption: x.'",
       "DataCorruption(Data corruption: x.)"},
      {"corruption with path", DataCorruption::with_path("C:\\i\\s.del", "x"),
       "Data corrupted: 'Data corruption (in file `\"C:\\\\i\\\\s.del\"`): x.'",
       "DataCorruption(Data corruption (in file `\"C:\\\\i\\\\s.del\"`): x.)"},
      {"io error", enoent, "An IO error occurred: 'No such file or directory (os error 2)'",
       "IoError(" + enoent_debug + ")"},
      {"io error without code", make_io_error(IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"),
       "An IO error occurred: 'Reach end of buffer while reading VInt'",
       "IoError(IoError { kind: InvalidData, message: \"Reach end of buffer while reading VInt\" })"},
      {"index exists", EngineError::index_already_exists(), "Index already exists", "IndexAlreadyExists"},
      {"poisoned", EngineError::poisoned(), "A thread holding the locked panicked and poisoned the lock",
       "Poisoned"},
      {"field not found", EngineError::field_not_found("ti\"tle"), "The field does not exist: 'ti\"tle'",
       "FieldNotFound(\"ti\\\"tle\")"},
      {"invalid argument", EngineError::invalid_argument("bad"), "An invalid argument was passed: 'bad'",
       "InvalidArgument(\"bad\")"},
      {"error in thread", EngineError::error_in_thread("boom"), "An error occurred in a thread: 'boom'",
       "ErrorInThread(\"boom\")"},
      {"missing schema", EngineError::index_builder_missing_argument("schema"),
       "Missing required index builder argument when open/create index: 'schema'",
       "IndexBuilderMissingArgument(\"schema\")"},
      {"empty schema error", EngineError::schema_error(""), "Schema error: ''", "SchemaError(\"\")"},
      {"fast field", EngineError::fast_field_not_available("price"),
       "Schema error: 'Fast field not available: '\"price\"''",
       "SchemaError(\"Fast field not available: '\\\"price\\\"'\")"},
      {"system error", EngineError::system_error("t"), "System error.'t'", "SystemError(\"t\")"},
      {"internal error", EngineError::internal_error("i\n"), "Internal error: 'i\n'", "InternalError(\"i\\n\")"},
      {"deserialize", DeserializeError(DeserializeError::TypeMismatch{ValueType::U64, ValueType::String}),
       "Deserialize error: Type Mismatch: Expected U64 but found String",
       "DeserializeError(TypeMismatch { expected: U64, actual: String })"},
      {"aggregation", AggregationError(AggregationError::BucketLimitExceeded{10, 11}),
       "Aborting aggregation because bucket limit was exceeded. Limit: 10, Current: 11",
       "AggregationError(BucketLimitExceeded { limit: 10, current: 11 })"},
  };
}

TEST(EngineError, DisplayAndDebugTexts) {
  for (const Case& c : engine_cases()) {
    // Names the case in a failure message, as the comparisons below are the same for the whole
    // table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    // Formatting goes through append_display() and must give the same text as the direct call.
    EXPECT_EQ(common::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// kind() is a plain cast of the variant's index, so the alternatives of Variant and the names of
// Kind must stand in the same order. An alternative inserted in just one of the two lists shifts
// the kinds after it, and this test shows it.
TEST(EngineError, KindsFollowTheFixedOrder) {
  // Fails when an alternative is added or removed, as a reminder to bring Kind and the table below
  // into line.
  EXPECT_EQ(std::variant_size_v<EngineError::Variant>, 18u);
  struct KindCase {
    EngineError error;
    EngineError::Kind kind;
    // The position as a literal number. Without it, the same reordering of Variant and Kind would
    // go unnoticed, since the two would still agree with each other.
    size_t number;
  };
  // Number 6 is built from an I/O error by value, which takes the constructor that makes a new
  // shared handle. Number 15 is a bare Incompatibility, which must become IncompatibleIndex.
  const KindCase cases[] = {
      {AggregationError(AggregationError::InternalError{"x"}), EngineError::Kind::AggregationError, 0},
      {OpenDirectoryError(OpenDirectoryError::NotADirectory{"p"}), EngineError::Kind::OpenDirectoryError, 1},
      {OpenReadError::file_does_not_exist("p"), EngineError::Kind::OpenReadError, 2},
      {OpenWriteError::file_already_exists("p"), EngineError::Kind::OpenWriteError, 3},
      {EngineError::index_already_exists(), EngineError::Kind::IndexAlreadyExists, 4},
      {EngineError::lock_failure(LockError::lock_busy(), std::nullopt), EngineError::Kind::LockFailure, 5},
      {common::IoError(IoErrorKind::Other, "o"), EngineError::Kind::IoError, 6},
      {DataCorruption::comment_only("c"), EngineError::Kind::DataCorruption, 7},
      {EngineError::poisoned(), EngineError::Kind::Poisoned, 8},
      {EngineError::field_not_found("f"), EngineError::Kind::FieldNotFound, 9},
      {EngineError::invalid_argument("a"), EngineError::Kind::InvalidArgument, 10},
      {EngineError::error_in_thread("t"), EngineError::Kind::ErrorInThread, 11},
      {EngineError::index_builder_missing_argument("schema"), EngineError::Kind::IndexBuilderMissingArgument, 12},
      {EngineError::schema_error("s"), EngineError::Kind::SchemaError, 13},
      {EngineError::system_error("s"), EngineError::Kind::SystemError, 14},
      {Incompatibility::index_mismatch(kEngine, kOldFooter), EngineError::Kind::IncompatibleIndex, 15},
      {EngineError::internal_error("i"), EngineError::Kind::InternalError, 16},
      {DeserializeError(DeserializeError::Custom{"c"}), EngineError::Kind::DeserializeError, 17},
  };
  for (const KindCase& c : cases) {
    // There is no trace with a case name here, so the debug text tells which entry failed.
    EXPECT_EQ(c.error.kind(), c.kind) << c.error.debug();
    EXPECT_EQ(c.error.variant().index(), c.number) << c.error.debug();
  }
}

// Covers each of the four alternatives in three settings: its own display, its own debug form, and
// wrapped in an EngineError.
TEST(OpenDirectoryError, DisplayTexts) {
  // The temporary-directory case expects code 13 and the system's wording, "Permission denied (os
  // error 13)"; the other uses of this error take its debug text from the error itself.
  const auto eacces = common::io_error_from_errno(EACCES);
  struct DirCase {
    OpenDirectoryError error;
    std::string display;
    std::string debug;
  };
  // The first entry shows the difference between the forms: display keeps C:\x as it is, while
  // debug quotes it and doubles the backslash. The last entry quotes its path even in display.
  const DirCase cases[] = {
      {OpenDirectoryError::DoesNotExist{"C:\\x"}, "Directory does not exist: 'C:\\x'.", "DoesNotExist(\"C:\\\\x\")"},
      {OpenDirectoryError::NotADirectory{"/f"}, "Path exists but is not a directory: '/f'.", "NotADirectory(\"/f\")"},
      {OpenDirectoryError::FailedToCreateTempDir{eacces},
       "Failed to create a temporary directory: 'Permission denied (os error 13)'.",
       "FailedToCreateTempDir(" + eacces->debug() + ")"},
      {OpenDirectoryError::IoError{eacces, "/d"},
       "IoError '" + eacces->debug() + "' while create directory in: '\"/d\"'.",
       "IoError { io_error: " + eacces->debug() + ", directory_path: \"/d\" }"},
  };
  for (const DirCase& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // This type has its own append_display(), which gives the bare text. The one for EngineError
    // would put "Failed to open the directory" in front.
    EXPECT_EQ(common::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // The wrapped error embeds the debug form and not the display text, so the expected string is
    // built from c.debug.
    EXPECT_EQ(EngineError(c.error).display(), "Failed to open the directory: '" + c.debug + "'");
  }
}

TEST(Incompatibility, CompressionMismatchQuotesTheFormats) {
  // The library's format comes first and the index's second. The advice must name the second,
  // because the rebuilt library has to match the index.
  Incompatibility i = Incompatibility::CompressionMismatch{"lz4", "zstd"};
  EXPECT_EQ(i.text(),
            "Library was compiled with \"lz4\" compression, index was compressed with \"zstd\". "
            "Change the feature flag to \"zstd\" and rebuild the library");
  // An incompatibility stays without a prefix when it becomes an EngineError.
  EXPECT_EQ(EngineError(i).display(), i.text());
}

TEST(AggregationError, DisplayTexts) {
  struct AggCase {
    AggregationError error;
    const char* display;
  };
  // The two date histogram entries start as a DateHistogramParseError and convert to
  // AggregationError, which adds its own prefix. Sizes use decimal units: 1,500,000 bytes read as
  // 1.50 MB, and 999 stays in bytes.
  const AggCase cases[] = {
      {AggregationError::InternalError{"in\"ner"}, "InternalError: \"in\\\"ner\""},
      {AggregationError::InvalidRequest{"r"}, "InvalidRequest: \"r\""},
      {DateHistogramParseError(DateHistogramParseError::UnitNotRecognized{"7q"}),
       "Date histogram parse error: UnitNotRecognized(\"7q\")"},
      {DateHistogramParseError(DateHistogramParseError::OutOfBounds{"9"}),
       "Date histogram parse error: OutOfBounds(\"9\")"},
      {AggregationError::MemoryExceeded{common::ByteCount(1'500'000), common::ByteCount(999)},
       "Aborting aggregation because memory limit was exceeded. Limit: 1.50 MB, Current: 999 B"},
  };
  for (const AggCase& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // Wrapping must add nothing, since EngineError::display() returns the aggregation text
    // directly.
    EXPECT_EQ(EngineError(c.error).display(), c.display);
  }
  // The debug form gives the raw number of bytes, ByteCount(5), with no unit or rounding.
  EXPECT_EQ(AggregationError(AggregationError::MemoryExceeded{common::ByteCount(5), common::ByteCount(6)}).debug(),
            "MemoryExceeded { limit: ByteCount(5), current: ByteCount(6) }");
}

TEST(DeserializeError, DisplayTextsAndValueTypeNames) {
  // Each of the four alternatives appears once. The corrupted value shows its cause in display
  // form, without the kind UnexpectedEof.
  const std::pair<DeserializeError, const char*> cases[] = {
      {DeserializeError::UnsupportedType{ValueType::JSONObject},
       "Unsupported Type: JSONObject cannot be deserialized from the given visitor"},
      {DeserializeError::TypeMismatch{ValueType::Null, ValueType::PreTokStr},
       "Type Mismatch: Expected Null but found PreTokStr"},
      {DeserializeError::CorruptedValue{make_io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")},
       "The value could not be read: failed to fill whole buffer"},
      {DeserializeError::Custom{"free text"}, "free text"},
  };
  for (const auto& [error, display] : cases) EXPECT_EQ(error.display(), display);
  // Written out again in code order, apart from the table under test, so a swapped or missing name
  // there is caught.
  const char* names[] = {"Null",   "String", "U64",  "I64",       "F64",   "DateTime", "Facet",
                         "Bytes",  "IpAddr", "Bool", "PreTokStr", "Array", "Object",   "JSONObject"};
  // Codes run from 0 to 13. A new value type needs both this bound and the list above extended.
  for (uint8_t code = 0; code < 14; ++code) EXPECT_EQ(value_type_name(static_cast<ValueType>(code)), names[code]);
}

// The conversions let a reader's I/O error and a directory record propagate with KEL_TRY.
common::Result<int, common::IoErrorPtr> read_fails() {
  // The error type is the bare I/O handle, not EngineError, which gives the caller below something
  // to convert.
  return common::err(make_io_error(IoErrorKind::InvalidData, "Corrupted data. Invalid VInt 32"));
}
common::Result<int, EngineError> open_segment() {
  // read_fails() returns an error, so the macro leaves open_segment() at this line, with the I/O
  // handle converted to an EngineError. The return below is there for the success path.
  int v = KEL_TRY(read_fails());
  return v;
}
common::Result<int, EngineError> open_file() {
  // The record is handed over as an OpenReadError and becomes an EngineError through the implicit
  // constructor on return.
  return common::err(OpenReadError::file_does_not_exist("m"));
}

// Checks that an error reaches the caller with its payload intact, through the macro and through a
// plain return, and that I/O errors are held by shared handle.
TEST(EngineError, ConversionsKeepTheRecordWhole) {
  auto r = open_segment();
  // The assertions stop the test at the first wrong step, since the lines after them read the
  // error and dereference pointers that would be null.
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().get_if<EngineError::IoError>(), nullptr);
  EXPECT_EQ(r.error().display(), "An IO error occurred: 'Corrupted data. Invalid VInt 32'");

  auto f = open_file();
  ASSERT_FALSE(f.ok());
  // The record is unpacked in two steps: first the EngineError's alternative, then the alternative
  // inside OpenReadError.
  const OpenReadError* read = f.error().get_if<OpenReadError>();
  ASSERT_NE(read, nullptr);
  ASSERT_NE(read->get_if<OpenReadError::FileDoesNotExist>(), nullptr);
  EXPECT_EQ(read->get_if<OpenReadError::FileDoesNotExist>()->path, "m");

  // A plain I/O error moves into a fresh shared handle.
  EngineError e = common::IoError(IoErrorKind::NotFound, "gone");
  // Points into e, so it is valid only as long as e lives and keeps its value.
  const auto* io = e.get_if<EngineError::IoError>();
  ASSERT_NE(io, nullptr);
  // Must come before the copy below, which shares the handle and raises the count to 2.
  EXPECT_EQ(io->io_error.use_count(), 1);
  EXPECT_EQ(io->io_error->message(), "gone");

  // Copies share the handle.
  EngineError copy = e;
  // Compares addresses and not texts: two equal but separate errors would fail here.
  EXPECT_EQ(copy.get_if<EngineError::IoError>()->io_error.get(), io->io_error.get());
}

// A full disk is told apart from other failures wherever the write failed: the open of a new file,
// the write itself, an indexing thread whose failure reaches the commit as text.
TEST(EngineError, StorageFullIsFoundWhereverTheWriteFailed) {
  // ENOSPC must be found in each place that can hold it, and EIO, in the same kinds of record,
  // must not, so the answer depends on the cause and not on the record.
  const auto enospc = common::io_error_from_errno(ENOSPC);
  const auto eio = common::io_error_from_errno(EIO);
  // The thread and background cases hold just text. Formatting *enospc writes its display form
  // with the system code in brackets, which is what the search in is_storage_full() looks for. The
  // text about the killed writer has no such code and gives false. An existing file, a busy lock
  // and damaged data carry no I/O cause at all.
  const struct {
    const char* name;
    EngineError error;
    bool full;
  } cases[] = {
      {"I/O error", EngineError(enospc), true},
      {"other I/O error", EngineError(eio), false},
      {"open for write", OpenWriteError::io_error(enospc, "a.idx"), true},
      {"open for write, other", OpenWriteError::io_error(eio, "a.idx"), false},
      {"file already exists", OpenWriteError::file_already_exists("a.idx"), false},
      {"lock file", EngineError::lock_failure(LockError::io_error(enospc), std::nullopt), true},
      {"lock busy", EngineError::lock_failure(LockError::lock_busy(), std::nullopt), false},
      {"temporary directory", OpenDirectoryError(OpenDirectoryError::FailedToCreateTempDir{enospc}), true},
      {"thread's text", EngineError::error_in_thread(common::format("write failed: {}", *enospc)), true},
      {"background work's text", EngineError::system_error(common::format("{}", *enospc)), true},
      {"thread without the cause", EngineError::error_in_thread("The index writer was killed."), false},
      {"damaged file", DataCorruption::comment_only("bad"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_storage_full(c.error), c.full) << c.name;
}

}  // namespace
}  // namespace morvane
