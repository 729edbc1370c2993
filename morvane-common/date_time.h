// kel:facade
// DateTime: an instant as a signed 64-bit number of nanoseconds since 1970-01-01T00:00:00 UTC.
// The i64 range spans about 1677-09-21 to 2262-04-11, so every year shown has four digits.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace morvane::common {

// How finely a stored date keeps its time of day. Stored by these numbers.
enum class DateTimePrecision : uint8_t {
  Seconds = 0,
  Milliseconds = 1,
  Microseconds = 2,
  Nanoseconds = 3,
};

// A calendar date-time as read from text: the local fields and the offset from UTC that they were
// written in. Field ranges (month 1..12, a day of that month, hour 0..23, minute 0..59,
// second 0..59, nanosecond 0..999,999,999) are the caller's contract.
struct CalendarDateTime {
  int64_t year = 1970;
  uint32_t month = 1;
  uint32_t day = 1;
  uint32_t hour = 0;
  uint32_t minute = 0;
  uint32_t second = 0;
  uint32_t nanosecond = 0;
  int32_t offset_seconds = 0;  // local time = UTC + offset
};

// Days since 1970-01-01 of a proleptic Gregorian date (negative before it).
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day);

class DateTime {
 public:
  constexpr DateTime() = default;

  static constexpr DateTime from_timestamp_nanos(int64_t nanos) { return DateTime(nanos); }
  // Saturates at the ends of the i64 nanosecond range.
  static DateTime from_timestamp_micros(int64_t micros);
  static DateTime from_timestamp_millis(int64_t millis);
  static DateTime from_timestamp_secs(int64_t secs);
  // (days x 86400 + hours x 3600 + minutes x 60 + seconds - offset) x 10^9 + nanoseconds;
  // an instant outside the i64 range saturates at its end.
  static DateTime from_utc(const CalendarDateTime& c);

  constexpr int64_t into_timestamp_nanos() const { return nanos_; }
  // Divisions truncate toward zero.
  constexpr int64_t into_timestamp_micros() const { return nanos_ / 1'000; }
  constexpr int64_t into_timestamp_millis() const { return nanos_ / 1'000'000; }
  constexpr int64_t into_timestamp_secs() const { return nanos_ / 1'000'000'000; }

  // Drops the digits below the precision, truncating toward zero (dates before 1970 move toward
  // the epoch).
  DateTime truncate(DateTimePrecision precision) const;

  // RFC 3339 in UTC: 2024-03-05T10:20:30Z, with ".fraction" (trailing zeros dropped) when the
  // nanoseconds are not zero: 2024-03-05T10:20:30.5Z.
  std::string debug() const;

  friend constexpr auto operator<=>(DateTime, DateTime) = default;

 private:
  constexpr explicit DateTime(int64_t nanos) : nanos_(nanos) {}
  int64_t nanos_ = 0;
};

}  // namespace morvane::common
