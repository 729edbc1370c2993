// kel:facade
// Logging facade: every message has a level and a target, the module path of the code that logs
// (for example "morvane::directory::managed_directory").
//
// One process-wide sink receives the messages at or above the maximum level. The sink starts as a
// StderrSink writing "[LEVEL target] message" lines, but the maximum level starts at Off: the
// program writes nothing to standard error through the facade unless someone raises the level
// (the program's own stderr output is its hotkey problems and fatal messages, written directly).
// Tests install a LogCapture to read what was logged.
//
// The macros check the level before formatting: a disabled message costs one relaxed atomic load.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "morvane-common/fmt.h"

namespace morvane::common {

// Ordered from most to least severe; Off disables every message.
enum class LogLevel : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view log_level_name(LogLevel level);  // "ERROR", "WARN", ...

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Called from any thread, possibly from several at once.
  virtual void write(LogLevel level, std::string_view target, std::string_view message) = 0;
};

// Replaces the process-wide sink (nullptr: messages are dropped). Returns the previous one.
std::shared_ptr<LogSink> set_log_sink(std::shared_ptr<LogSink> sink);
// Sets the least severe level that is still delivered. Returns the previous one.
LogLevel set_max_log_level(LogLevel level);

namespace log_detail {
extern std::atomic<int> g_max_level;
}

inline bool log_enabled(LogLevel level) {
  return static_cast<int>(level) <= log_detail::g_max_level.load(std::memory_order_relaxed);
}

// Delivers one message to the sink (no level check; the macros do that).
void log_write(LogLevel level, std::string_view target, std::string_view message);

// Writes "[LEVEL target] message\n" to standard error.
class StderrSink final : public LogSink {
 public:
  void write(LogLevel level, std::string_view target, std::string_view message) override;
};

struct LogRecord {
  LogLevel level;
  std::string target;
  std::string message;
  bool operator==(const LogRecord&) const = default;
};

// Installs itself as the sink with every level enabled for its lifetime, then puts back the
// previous sink and level. For tests; one at a time.
class LogCapture final {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Whether a record has this level and target and a message containing `fragment`.
  bool contains(LogLevel level, std::string_view target, std::string_view fragment) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<LogSink> previous_sink_;
  LogLevel previous_level_;
};

}  // namespace morvane::common

#define KEL_LOG(level, target, ...)                                                      \
  do {                                                                                   \
    if (::morvane::common::log_enabled(level))                                           \
      ::morvane::common::log_write(level, target, ::morvane::common::format(__VA_ARGS__)); \
  } while (0)

#define KEL_LOG_ERROR(target, ...) KEL_LOG(::morvane::common::LogLevel::Error, target, __VA_ARGS__)
#define KEL_LOG_WARN(target, ...) KEL_LOG(::morvane::common::LogLevel::Warn, target, __VA_ARGS__)
#define KEL_LOG_INFO(target, ...) KEL_LOG(::morvane::common::LogLevel::Info, target, __VA_ARGS__)
#define KEL_LOG_DEBUG(target, ...) KEL_LOG(::morvane::common::LogLevel::Debug, target, __VA_ARGS__)
#define KEL_LOG_TRACE(target, ...) KEL_LOG(::morvane::common::LogLevel::Trace, target, __VA_ARGS__)
