#include "morvane-common/json/error.h"

#include "morvane-common/fmt.h"

namespace morvane::common::json {

std::string Error::to_string() const {
  if (!has_position()) return message;
  return format("{} at line {} column {}", message, line, column);
}

std::string Error::debug_string() const {
  return format("Error({}, line: {}, column: {})", debug_str(message), line, column);
}

void append_display(std::string& out, const Error& error) { out += error.to_string(); }

}  // namespace morvane::common::json
