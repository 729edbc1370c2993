// Test helpers: schema JSON round trips.
#pragma once

#include <string>
#include <string_view>

#include "morvane-common/json/record.h"
#include "morvane-common/json/writer.h"
#include "morvane/src/schema/schema.h"

namespace morvane::schema::testing {

inline common::json::JsonResult<Schema> parse_schema(std::string_view text) {
  return common::json::read_text(text, [](common::json::Source& s) { return Schema::read(s); });
}

inline std::string schema_text(const Schema& s, common::json::Style style = common::json::Style::Compact) {
  std::string out;
  common::json::Writer w(out, {.style = style});
  s.write(w);
  return out;
}

// The message of the error that reading `text` gives, or "ok".
inline std::string schema_error(std::string_view text) {
  auto r = parse_schema(text);
  return r.ok() ? std::string("ok") : r.error().message;
}

}  // namespace morvane::schema::testing
