// Test helpers: schema JSON round trips, bytes as hexadecimal text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvane-common/json.h"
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

// "00 0A FF": upper-case pairs separated by one blank.
inline std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", b[i]);
    out += buf;
  }
  return out;
}

// The bytes of a text written as hex() writes it.
inline std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < h.size(); i += 3) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace morvane::schema::testing
