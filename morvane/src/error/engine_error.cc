/*
 * Turns an engine error into its user text and its debug text, and tells whether a full disk
 * caused it. All three are visits over the same variant. display() puts most payloads into a
 * sentence, debug() puts them behind the variant's name, and directory and lock records show their
 * debug form in both. The full-disk check looks at the I/O cause where the record holds one and
 * searches the text where only text is left.
 */
#include "morvane/src/error/engine_error.h"

#include <cerrno>

#include "morvane-common/fmt.h"
#include "morvane-common/overloaded.h"

namespace morvane {

using common::debug_str;
using common::format;
using common::Overloaded;
using common::IoErrorPtr;

namespace {

// A present but empty explanation gives Some(""), which stays distinct from None.
std::string optional_text_debug(const std::optional<std::string>& t) {
  return t ? format("Some({})", debug_str(*t)) : std::string("None");
}

std::string io_debug(const IoErrorPtr& e) { return e ? e->debug() : "None"; }

}  // namespace

// The name is quoted here and the sentence adds single quotes, so display() ends in '"price"''.
// debug() quotes the whole text once more and escapes the inner double quotes.
EngineError EngineError::fast_field_not_available(std::string_view field_name) {
  return schema_error(format("Fast field not available: '{}'", debug_str(field_name)));
}

std::string EngineError::display() const {
  using E = EngineError;
  // Aggregation errors and incompatibilities are returned without a prefix, because their texts
  // are complete sentences or messages of their own.
  return std::visit(
      Overloaded{
          [](const AggregationError& e) { return e.display(); },
          [](const OpenDirectoryError& e) { return format("Failed to open the directory: '{}'", e.debug()); },
          [](const OpenReadError& e) { return format("Failed to open file for read: '{}'", e.debug()); },
          [](const OpenWriteError& e) { return format("Failed to open file for write: '{}'", e.debug()); },
          [](const E::IndexAlreadyExists&) { return std::string("Index already exists"); },
          [](const E::LockFailure& e) {
            // The user sees the debug forms here, the Some(...) around the explanation included.
            return format("Failed to acquire Lockfile: {}. {}", e.error.debug(), optional_text_debug(e.explanation));
          },
          [](const E::IoError& e) { return format("An IO error occurred: '{}'", e.io_error); },
          [](const DataCorruption& e) { return format("Data corrupted: '{}'", e.text()); },
          [](const E::Poisoned&) {
            return std::string("A thread holding the locked panicked and poisoned the lock");
          },
          [](const E::FieldNotFound& e) { return format("The field does not exist: '{}'", e.field_name); },
          [](const E::InvalidArgument& e) { return format("An invalid argument was passed: '{}'", e.text); },
          [](const E::ErrorInThread& e) { return format("An error occurred in a thread: '{}'", e.text); },
          [](const E::IndexBuilderMissingArgument& e) {
            // The argument is a view and not a copy, so the text it points to must outlive the
            // error.
            return format("Missing required index builder argument when open/create index: '{}'", e.argument);
          },
          [](const E::SchemaError& e) { return format("Schema error: '{}'", e.text); },
          [](const E::SystemError& e) { return format("System error.'{}'", e.text); },
          [](const E::IncompatibleIndex& e) { return e.incompatibility.text(); },
          [](const E::InternalError& e) { return format("Internal error: '{}'", e.text); },
          [](const DeserializeError& e) { return format("Deserialize error: {}", e.display()); },
      },
      v_);
}

std::string EngineError::debug() const {
  using E = EngineError;
  // Free texts are escaped here but raw in display(): "i\n" shows a backslash and an n here, and a
  // real line break there. Corruption and incompatibility texts go in without added quotes.
  return std::visit(
      Overloaded{
          [](const AggregationError& e) { return format("AggregationError({})", e.debug()); },
          [](const OpenDirectoryError& e) { return format("OpenDirectoryError({})", e.debug()); },
          [](const OpenReadError& e) { return format("OpenReadError({})", e.debug()); },
          [](const OpenWriteError& e) { return format("OpenWriteError({})", e.debug()); },
          [](const E::IndexAlreadyExists&) { return std::string("IndexAlreadyExists"); },
          [](const E::LockFailure& e) {
            return format("LockFailure({}, {})", e.error.debug(), optional_text_debug(e.explanation));
          },
          [](const E::IoError& e) { return format("IoError({})", io_debug(e.io_error)); },
          [](const DataCorruption& e) { return format("DataCorruption({})", e.text()); },
          [](const E::Poisoned&) { return std::string("Poisoned"); },
          [](const E::FieldNotFound& e) { return format("FieldNotFound({})", debug_str(e.field_name)); },
          [](const E::InvalidArgument& e) { return format("InvalidArgument({})", debug_str(e.text)); },
          [](const E::ErrorInThread& e) { return format("ErrorInThread({})", debug_str(e.text)); },
          [](const E::IndexBuilderMissingArgument& e) {
            return format("IndexBuilderMissingArgument({})", debug_str(e.argument));
          },
          [](const E::SchemaError& e) { return format("SchemaError({})", debug_str(e.text)); },
          [](const E::SystemError& e) { return format("SystemError({})", debug_str(e.text)); },
          [](const E::IncompatibleIndex& e) { return format("IncompatibleIndex({})", e.incompatibility.text()); },
          [](const E::InternalError& e) { return format("InternalError({})", debug_str(e.text)); },
          [](const DeserializeError& e) { return format("DeserializeError({})", e.debug()); },
      },
      v_);
}

namespace {

// The kind decides, not the system code, so an error built by hand with StorageFull counts too. A
// null handle counts as not full.
bool full(const IoErrorPtr& e) { return e && e->kind() == common::IoErrorKind::StorageFull; }

// A failure that travels as text keeps the system's error as IoError::display wrote it.
bool tells_storage_full(std::string_view text) {
  // With ENOSPC 28, as on Linux, this looks for "(os error 28)". The closing bracket belongs to
  // the pattern, so "(os error 280)" does not match. The check depends on the wording of the I/O
  // error's display: if that changes, full disks reported as text are no longer found.
  return text.find(format("(os error {})", ENOSPC)) != std::string_view::npos;
}

}  // namespace

bool is_storage_full(const EngineError& e) {
  using E = EngineError;
  // The lambdas for exact types win over the generic one at the end, which answers false for the
  // rest, read errors and data corruption among them. Because of it a new variant compiles without
  // a case here, so one that can carry a failed write must be added by hand.
  return std::visit(
      Overloaded{
          [](const OpenDirectoryError& d) {
            // The other two alternatives hold just a path, so they fall through to false.
            if (const auto* io = d.get_if<OpenDirectoryError::IoError>()) return full(io->io_error);
            if (const auto* tmp = d.get_if<OpenDirectoryError::FailedToCreateTempDir>()) return full(tmp->io_error);
            return false;
          },
          [](const OpenWriteError& w) {
            const auto* io = w.get_if<OpenWriteError::IoError>();
            return io != nullptr && full(io->io_error);
          },
          [](const E::LockFailure& l) {
            const auto* io = std::get_if<LockError::IoError>(&l.error.variant());
            // LockError has no get_if of its own, hence the direct look into its variant. A busy
            // lock gives a null pointer and so false.
            return io != nullptr && full(io->io_error);
          },
          [](const E::IoError& io) { return full(io.io_error); },
          [](const E::ErrorInThread& t) { return tells_storage_full(t.text); },
          [](const E::SystemError& t) { return tells_storage_full(t.text); },
          [](const E::InternalError& t) { return tells_storage_full(t.text); },
          [](const auto&) { return false; },
      },
      e.variant());
}

// Appends and does not clear, so text already in out stays in front.
void append_display(std::string& out, const EngineError& e) { out += e.display(); }
void append_display(std::string& out, const OpenDirectoryError& e) { out += e.display(); }

}  // namespace morvane
