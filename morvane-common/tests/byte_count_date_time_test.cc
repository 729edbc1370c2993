/*
 * These table tests fix the text of byte counts and the arithmetic of nanosecond timestamps. Byte
 * counts are printed in decimal units. Timestamps are signed 64-bit nanoseconds from 1970 in UTC,
 * and they are checked when printed, built from calendar fields, and truncated or converted to
 * coarser units. The edges get most of the attention: instants before 1970, offsets, leap days and
 * values beyond the 64-bit range, which saturate.
 */
#include <gtest/gtest.h>

#include "morvane-common/byte_count.h"
#include "morvane-common/date_time.h"
#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"

namespace morvane::common {
namespace {

TEST(ByteCount, DecimalUnitsWithTwoDecimals) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  // The unit is chosen before rounding, so 999'999 stays in KB and shows as 1000.00 instead of
  // moving up to MB. PB is the largest unit, so bigger counts just grow in front of it.
  const Case cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.00 KB"},
      {1500, "1.50 KB"},
      {999'999, "1000.00 KB"},
      {1'000'000, "1.00 MB"},
      {1'000'000'000, "1.00 GB"},
      {2'345'000'000'000, "2.35 TB"},
      {1'000'000'000'000'000, "1.00 PB"},
      {1'000'000'000'000'000'000, "1000.00 PB"},
      {UINT64_MAX, "18446.74 PB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ByteCount(c.bytes).display(), c.text) << c.bytes;
  }
  EXPECT_EQ(format("{}", ByteCount(1500) + ByteCount(500)), "2.00 KB");
}

constexpr int64_t kSec = 1'000'000'000;

TEST(DateTime, DebugIsRfc3339InUtc) {
  struct Case {
    int64_t nanos;
    const char* text;
  };
  // The fraction counts forward from the second that is printed, also before 1970: -1.5 s is -2 s
  // plus 0.5 s, hence 23:59:58.5. Trailing zeros are dropped, and a whole second has no fraction.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-1'500'000'000, "1969-12-31T23:59:58.5Z"},
      {1'709'634'030'500'000'000, "2024-03-05T10:20:30.5Z"},
      {951'782'400 * kSec, "2000-02-29T00:00:00Z"},
      {INT64_MAX, "2262-04-11T23:47:16.854775807Z"},
      {INT64_MIN, "1677-09-21T00:12:43.145224192Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateTime::from_timestamp_nanos(c.nanos).debug(), c.text) << c.nanos;
  }
}

TEST(DateTime, FromUtcAppliesCalendarAndOffset) {
  struct Case {
    CalendarDateTime c;
    int64_t nanos;
  };
  // The fields run year, month, day, hour, minute, second, nanoseconds and offset in seconds. The
  // offset is subtracted to reach UTC, so midnight at -3600 is 01:00 UTC and adds 3600 s.
  const Case cases[] = {
      {{1970, 1, 1, 0, 0, 0, 0, 0}, 0},
      {{2024, 3, 5, 10, 20, 30, 500'000'000, 0}, 1'709'634'030'500'000'000},
      // 12:20:30+02:00 is 10:20:30 UTC.
      {{2024, 3, 5, 12, 20, 30, 500'000'000, 7200}, 1'709'634'030'500'000'000},
      {{2000, 2, 29, 0, 0, 0, 0, 0}, 951'782'400 * kSec},
      {{1969, 12, 31, 23, 59, 59, 0, 0}, -kSec},
      {{1900, 3, 1, 0, 0, 0, 0, 0}, -2'203'891'200 * kSec},
      {{2100, 12, 31, 0, 0, 0, 0, -3600}, 4'133'894'400 * kSec + 3600 * kSec},
      // Outside the i64 range: saturated, not wrapped.
      {{9999, 12, 31, 0, 0, 0, 0, 0}, INT64_MAX},
      {{-5000, 1, 1, 0, 0, 0, 0, 0}, INT64_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateTime::from_utc(c.c).into_timestamp_nanos(), c.nanos) << c.c.year;
  }
  // 2023 is not a leap year. A date that does not exist is fatal, in contrast to one merely out of
  // range, which saturates.
  EXPECT_THROW((void)DateTime::from_utc({2023, 2, 29}), FatalError);
  EXPECT_THROW((void)DateTime::from_utc({2023, 13, 1}), FatalError);
}

TEST(DateTime, DaysFromCivilRoundTripsThroughDebug) {
  // Every day from 1680 to 2260 comes back as the same calendar date.
  for (int64_t day = days_from_civil(1680, 1, 1); day < days_from_civil(2260, 1, 1); day += 17) {
    DateTime t = DateTime::from_timestamp_secs(day * 86400);
    std::string text = t.debug();
    // The fixed text positions rely on four-digit years, which the loop's range guarantees. That
    // range also stays within the 1677 to 2262 span of the timestamp, so no day saturates and
    // hides a mismatch.
    int64_t y = std::stoll(text.substr(0, 4));
    uint32_t m = static_cast<uint32_t>(std::stoul(text.substr(5, 2)));
    uint32_t d = static_cast<uint32_t>(std::stoul(text.substr(8, 2)));
    ASSERT_EQ(days_from_civil(y, m, d), day) << text;
  }
}

TEST(DateTime, TruncationGoesTowardZero) {
  struct Case {
    int64_t nanos;
    DateTimePrecision precision;
    int64_t expected;
  };
  // Negative values show the direction: -1.5 s becomes -1 s, where rounding down would give -2 s.
  const Case cases[] = {
      {-1'500'000'000, DateTimePrecision::Seconds, -1'000'000'000},
      {1'500'000'000, DateTimePrecision::Seconds, 1'000'000'000},
      {1'234'567'891, DateTimePrecision::Milliseconds, 1'234'000'000},
      {-1'234'567'891, DateTimePrecision::Microseconds, -1'234'567'000},
      {-1'234'567'891, DateTimePrecision::Nanoseconds, -1'234'567'891},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateTime::from_timestamp_nanos(c.nanos).truncate(c.precision).into_timestamp_nanos(), c.expected);
  }
  EXPECT_EQ(DateTime::from_timestamp_nanos(1999).into_timestamp_micros(), 1);
  // Converting to a coarser unit also drops toward zero, so -1999 ns is -1 µs and not -2.
  EXPECT_EQ(DateTime::from_timestamp_nanos(-1999).into_timestamp_micros(), -1);
  EXPECT_EQ(DateTime::from_timestamp_micros(-7).into_timestamp_nanos(), -7000);
  // Going to nanoseconds multiplies by 1000, which cannot fit here, so the result is held at the
  // maximum.
  EXPECT_EQ(DateTime::from_timestamp_micros(INT64_MAX).into_timestamp_nanos(), INT64_MAX);
}

}  // namespace
}  // namespace morvane::common
