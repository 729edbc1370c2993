/*
 * Converts calendar dates and coarser timestamps to a signed 64-bit count of nanoseconds since
 * 1970-01-01T00:00:00Z, and back to text. The factories multiply in 128 bits and clamp the result,
 * so out-of-range times land on the nearest bound. from_utc reaches the count through
 * days_from_civil, and debug returns through its inverse, civil_from_days. Both rely on floor_div
 * to keep dates before the epoch on the right day.
 */
#include "morvane-common/date_time.h"

#include <cstdio>
#include <limits>

#include "morvane-common/fatal.h"

namespace morvane::common {

namespace {

constexpr int64_t kNanosPerSec = 1'000'000'000;
constexpr int64_t kSecsPerDay = 86'400;

int64_t saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Rounds down where plain division rounds toward zero: floor_div(-1, 86400) is -1, the day before
// the epoch, not 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil.
Civil civil_from_days(int64_t z) {
  // Moves the origin from 1970-01-01 to 0000-03-01. For z = 0 this gives era 4, doe 135080, yoe
  // 369, doy 306 and mp 10, hence 1970-01-01 again.
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;                                 // [0, 146096]
  // The corrections take out leap days before dividing by 365. On an era's last day, 146096, they
  // leave 145999, so yoe is 399; without the final term it would be 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);          // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                               // [0, 11], March first
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so their calendar year is one higher.
  return Civil{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

uint32_t days_in_month(int64_t y, uint32_t m) {
  static constexpr uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

// Counts in 400-year eras of 146097 days with the year starting on March 1, so the leap day is the
// last day of its year and each month's first day is (153 x month' + 2) / 5 days in.
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day) {
  // January and February count as months 10 and 11 of the previous year, which undoes the
  // adjustment civil_from_days makes.
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;                                  // [0, 399]
  const int64_t mp = month > 2 ? month - 3 : month + 9;               // [0, 11], March first
  const int64_t doy = (153 * mp + 2) / 5 + static_cast<int64_t>(day) - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;          // [0, 146096]
  return era * 146097 + doe - 719468;
}

DateTime DateTime::from_timestamp_micros(int64_t micros) {
  return DateTime(saturate(static_cast<__int128>(micros) * 1'000));
}

DateTime DateTime::from_timestamp_millis(int64_t millis) {
  return DateTime(saturate(static_cast<__int128>(millis) * 1'000'000));
}

DateTime DateTime::from_timestamp_secs(int64_t secs) {
  return DateTime(saturate(static_cast<__int128>(secs) * kNanosPerSec));
}

DateTime DateTime::from_utc(const CalendarDateTime& c) {
  // The month must be checked before the day, since days_in_month indexes its table with month -
  // 1.
  KEL_ASSERT(c.month >= 1 && c.month <= 12);
  KEL_ASSERT(c.day >= 1 && c.day <= days_in_month(c.year, c.month));
  KEL_ASSERT(c.hour < 24 && c.minute < 60 && c.second < 60);
  KEL_ASSERT(c.nanosecond < kNanosPerSec);
  // Years far outside the i64 nanosecond range would overflow even the day count; they saturate.
  if (c.year > 1'000'000) return DateTime(std::numeric_limits<int64_t>::max());
  if (c.year < -1'000'000) return DateTime(std::numeric_limits<int64_t>::min());
  // Subtracting the offset turns local time into UTC: 01:00 with offset_seconds 3600 is 00:00Z.
  const __int128 secs = static_cast<__int128>(days_from_civil(c.year, c.month, c.day)) * kSecsPerDay +
                        c.hour * 3600 + c.minute * 60 + c.second - c.offset_seconds;
  return DateTime(saturate(secs * kNanosPerSec + c.nanosecond));
}

DateTime DateTime::truncate(DateTimePrecision precision) const {
  int64_t unit = 1;
  switch (precision) {
    case DateTimePrecision::Seconds: unit = kNanosPerSec; break;
    case DateTimePrecision::Milliseconds: unit = 1'000'000; break;
    case DateTimePrecision::Microseconds: unit = 1'000; break;
    case DateTimePrecision::Nanoseconds: unit = 1; break;
  }
  // Integer division drops the remainder toward zero, so at Seconds 1.5 s becomes 1 s and -1.5 s
  // becomes -1 s.
  return DateTime((nanos_ / unit) * unit);
}

std::string DateTime::debug() const {
  const int64_t secs = floor_div(nanos_, kNanosPerSec);
  int64_t sub = nanos_ % kNanosPerSec;  // in [0, 10^9) once made non-negative
  // Keeps the fraction in step with the floored secs: nanos_ = -1 gives secs -1 and sub 999999999,
  // printed as 1969-12-31T23:59:59.999999999Z.
  if (sub < 0) sub += kNanosPerSec;
  const int64_t days = floor_div(secs, kSecsPerDay);
  const int64_t sod = secs - days * kSecsPerDay;
  const Civil date = civil_from_days(days);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                        static_cast<long long>(date.year), date.month, date.day,
                        static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
                        static_cast<long long>(sod % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (sub != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(sub));
    // Padding to nine digits preserves leading zeros, so 1000000 ns prints as .001. Because sub is
    // not zero, the trimming loop stops at a non-zero digit.
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

}  // namespace morvane::common
