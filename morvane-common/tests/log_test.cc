/*
 * Exercises the logging macros through LogCapture, which collects records in place of the usual
 * sink. The maximum level is process-wide state: a capture opens it up to Trace and restores the
 * earlier level and sink when it goes out of scope. Tests that change the level therefore do so
 * inside a capture or put it back by hand.
 */
#include "morvane-common/log.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane::common {
namespace {

struct Counted {
  int* formatted;
};
// Found by argument-dependent lookup when a Counted is formatted; the counter shows whether
// formatting took place at all.
void append_display(std::string& out, const Counted& c) {
  ++*c.formatted;
  out += "counted";
}

TEST(Log, CaptureRecordsLevelTargetAndFormattedMessage) {
  LogCapture capture;
  KEL_LOG_INFO("morvane::directory::managed_directory", "deleted {} files, kept {}", 3, "meta.json");
  KEL_LOG_ERROR("morvane::indexer::segment_updater", "merge failed: {}", "disk full");
  const std::vector<LogRecord> expected = {
      {LogLevel::Info, "morvane::directory::managed_directory", "deleted 3 files, kept meta.json"},
      {LogLevel::Error, "morvane::indexer::segment_updater", "merge failed: disk full"},
  };
  EXPECT_EQ(capture.records(), expected);
}

TEST(Log, DisabledLevelsAreNeitherFormattedNorDelivered) {
  LogCapture capture;
  // Must follow the capture, whose constructor raises the level again.
  set_max_log_level(LogLevel::Warn);
  int formatted = 0;
  KEL_LOG_DEBUG("t", "{}", Counted{&formatted});
  KEL_LOG_INFO("t", "{}", Counted{&formatted});
  KEL_LOG_WARN("t", "{}", Counted{&formatted});
  // Of the three calls only the Warn one passes the level, so the argument is formatted once.
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, LogLevel::Warn);

  set_max_log_level(LogLevel::Off);
  KEL_LOG_ERROR("t", "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
}

TEST(Log, CaptureRestoresPreviousLevelAndSink) {
  LogLevel before = set_max_log_level(LogLevel::Error);
  {
    LogCapture capture;
    EXPECT_TRUE(log_enabled(LogLevel::Trace));
  }
  EXPECT_TRUE(log_enabled(LogLevel::Error));
  EXPECT_FALSE(log_enabled(LogLevel::Warn));
  set_max_log_level(before);
}

TEST(Log, SpanishTextPassesThroughUnchanged) {
  LogCapture capture;
  KEL_LOG_WARN("yelto::app", "{}", "índice dañado: \"ñandú\"");
  EXPECT_TRUE(capture.contains(LogLevel::Warn, "yelto::app", "índice dañado: \"ñandú\""));
}

// Holds only if no earlier test in the process leaves a raised level behind.
TEST(Log, FacadeIsSilentUntilALevelIsRaised) {
  EXPECT_FALSE(log_enabled(LogLevel::Error));
}

TEST(Log, LevelNames) {
  EXPECT_EQ(log_level_name(LogLevel::Error), "ERROR");
  EXPECT_EQ(log_level_name(LogLevel::Trace), "TRACE");
}

}  // namespace
}  // namespace morvane::common
