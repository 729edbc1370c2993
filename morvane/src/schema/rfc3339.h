// Reading RFC 3339 date-time texts into DateTime.
#pragma once

#include <optional>
#include <string_view>

#include "morvane-common/date_time.h"

namespace morvane::schema {

// Parses YYYY-MM-DD, one separator byte of any value, hh:mm:ss, an optional fraction (digits past
// the ninth ignored), then "Z", "z" or an offset +hh:mm / -hh:mm (hours below 24). The whole text
// must match and the calendar fields must be valid; a leap second 60 reads as second 59 with
// 999,999,999 ns. An instant outside the nanosecond range gives nothing (it is never wrapped or
// clamped).
std::optional<common::DateTime> parse_rfc3339(std::string_view text);

}  // namespace morvane::schema
