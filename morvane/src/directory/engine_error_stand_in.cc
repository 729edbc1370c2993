/*
 * Builds the messages of EngineError and DataCorruption. display() switches on the kind and reads
 * the payload, text_ or both, relying on the factories to have filled what that kind needs; a
 * payload of another type makes std::get throw. Nested errors contribute their own debug(),
 * display() or text() string inside the outer sentence.
 */
#include "morvane/src/directory/engine_error_stand_in.h"

#include "morvane-common/fmt.h"

namespace morvane::directory {

using common::debug_str;
using common::format;
using common::format_append;

std::string DataCorruption::text() const {
  std::string out = "Data corruption";
  if (filepath) format_append(out, " (in file `{}`)", debug_str(*filepath));
  // The full stop is added here: the comment "bad" without a path gives "Data corruption: bad."
  format_append(out, ": {}.", comment);
  return out;
}

std::string EngineError::display() const {
  switch (kind_) {
    case Kind::OpenReadError:
      return format("Failed to open file for read: '{}'", std::get<OpenReadError>(payload_).debug());
    case Kind::OpenWriteError:
      return format("Failed to open file for write: '{}'", std::get<OpenWriteError>(payload_).debug());
    case Kind::LockFailure:
      // A busy lock with no reason given reads "Failed to acquire Lockfile: LockBusy. None".
      return format("Failed to acquire Lockfile: {}. {}", std::get<LockError>(payload_).debug(),
                    text_ ? format("Some({})", debug_str(*text_)) : std::string("None"));
    case Kind::IoError:
      return format("An IO error occurred: '{}'", std::get<IoErrorPtr>(payload_)->display());
    case Kind::DataCorruption:
      return format("Data corrupted: '{}'", std::get<DataCorruption>(payload_).text());
    case Kind::InvalidArgument: return format("An invalid argument was passed: '{}'", *text_);
    case Kind::IndexBuilderMissingArgument:
      return format("Missing required index builder argument when open/create index: '{}'", *text_);
    case Kind::SchemaError: return format("Schema error: '{}'", *text_);
    case Kind::SystemError: return format("System error.'{}'", *text_);
    case Kind::IncompatibleIndex: return std::get<Incompatibility>(payload_).text();
  }
  // Reached only if kind_ holds a value outside the enum.
  return {};
}

void append_display(std::string& out, const EngineError& e) { out += e.display(); }

}  // namespace morvane::directory
