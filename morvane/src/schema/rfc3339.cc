/*
 * Turns a date-time text into nanoseconds since the epoch in UTC. The parser first matches the
 * shape from left to right, then checks the calendar ranges, and last combines days, time of day
 * and offset into seconds that are scaled with overflow checks. Each failure ends in an empty
 * result.
 */
#include "morvane/src/schema/rfc3339.h"

namespace morvane::schema {

namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;

// 2000 and 2024 are leap years, 1900 is not.
bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table; the caller tests the month earlier in the same
// condition.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads `n` ASCII digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

}  // namespace

std::optional<common::DateTime> parse_rfc3339(std::string_view s) {
  unsigned year, month, day, hour, minute, second;
  // The order of the tests matters: each length check comes before the index it guards, and a
  // field is used only after digits() has filled it.
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) || s.size() < 8 ||
      s[7] != '-' || !digits(s, 8, 2, day) || s.size() < 11 /* separator at 10: any byte */ ||
      !digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, minute) || s.size() < 17 ||
      s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are counted and skipped but not added, which also keeps `frac` below
      // 10^9.
      if (n < 9) frac = frac * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" has n = 1, so 5 is multiplied by ten eight
    // times and gives 500,000,000.
    for (std::size_t i = n; i < 9; ++i) frac *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset_secs = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const bool negative = s[pos] == '-';
    unsigned oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    if (oh >= 24 || om >= 60) return std::nullopt;
    // Signed arithmetic: the unsigned fields times -1 would wrap instead of negating.
    offset_secs = static_cast<std::int64_t>(oh) * 3600 + static_cast<std::int64_t>(om) * 60;
    if (negative) offset_secs = -offset_secs;
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the zone makes the whole input invalid.
  if (pos != s.size()) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  if (second == 60) {  // a leap second: the last representable instant of second 59
    second = 59;
    frac = kNanosPerSec - 1;
  }
  // The offset is subtracted because local time is ahead of UTC when it is positive:
  // 1970-01-01T00:00:00+01:00 gives -3600.
  const std::int64_t secs = common::days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                            offset_secs;
  // Before the epoch, borrow one second so that the lowest representable instant does not
  // overflow on the way: (secs + 1) x 10^9 - (10^9 - frac).
  const std::int64_t whole = secs < 0 && frac > 0 ? secs + 1 : secs;
  // For 1969-12-31T23:59:59.5Z, secs is -1 and frac 500,000,000, so whole is 0 and part
  // -500,000,000. Both forms describe the same instant, but here whole and part never pull in
  // opposite directions.
  const std::int64_t part = secs < 0 && frac > 0 ? frac - kNanosPerSec : frac;
  std::int64_t nanos;
  if (__builtin_mul_overflow(whole, kNanosPerSec, &nanos) || __builtin_add_overflow(nanos, part, &nanos)) {
    return std::nullopt;  // outside the representable range: refused, never wrapped
  }
  return common::DateTime::from_timestamp_nanos(nanos);
}

}  // namespace morvane::schema
