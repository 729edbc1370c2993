/*
 * Keeps the process-wide sink and maximum level, and hands finished messages to that sink. The
 * level is a single relaxed atomic, while the sink is a shared pointer guarded by a mutex. Each
 * write works on its own copy of that pointer, so a sink replaced meanwhile lives until the writes
 * using it return. LogCapture is built on the same two setters that other callers use.
 */
#include "morvane-common/log.h"

#include <cstdio>

namespace morvane::common {

namespace log_detail {
std::atomic<int> g_max_level{static_cast<int>(LogLevel::Off)};
}

namespace {

struct SinkSlot {
  std::mutex mu;
  std::shared_ptr<LogSink> sink = std::make_shared<StderrSink>();
};

SinkSlot& slot() {
  // Never destroyed: threads may still log while the process exits.
  static SinkSlot* s = new SinkSlot();
  return *s;
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Off: return "OFF";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "?";
}

std::shared_ptr<LogSink> set_log_sink(std::shared_ptr<LogSink> sink) {
  std::lock_guard<std::mutex> l(slot().mu);
  // The old sink leaves through the parameter, so if the caller drops it, its destructor runs
  // after the lock is released.
  std::swap(slot().sink, sink);
  return sink;
}

LogLevel set_max_log_level(LogLevel level) {
  return static_cast<LogLevel>(
      log_detail::g_max_level.exchange(static_cast<int>(level), std::memory_order_relaxed));
}

void log_write(LogLevel level, std::string_view target, std::string_view message) {
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard<std::mutex> l(slot().mu);
    sink = slot().sink;
  }
  // Written outside the slot lock so a sink may itself log or swap sinks.
  if (sink) sink->write(level, target, message);
}

void StderrSink::write(LogLevel level, std::string_view target, std::string_view message) {
  // The whole line is built first and passed in one fwrite, which locks the stream, so lines from
  // several threads do not mix.
  std::string line = format("[{} {}] {}\n", log_level_name(level), target, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

class LogCapture::Sink final : public LogSink {
 public:
  void write(LogLevel level, std::string_view target, std::string_view message) override {
    std::lock_guard<std::mutex> l(mu_);
    // The views are only good for this call, so the record keeps its own copies.
    records_.push_back(LogRecord{level, std::string(target), std::string(message)});
  }
  std::vector<LogRecord> records() const {
    std::lock_guard<std::mutex> l(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

// Members initialize in declaration order: the new sink is in place before the level rises, so
// newly enabled messages do not reach the old sink.
LogCapture::LogCapture()
    : sink_(std::make_shared<Sink>()),
      previous_sink_(set_log_sink(sink_)),
      previous_level_(set_max_log_level(LogLevel::Trace)) {}

LogCapture::~LogCapture() {
  // The level goes back first, while the capture is still the sink, for the same reason in
  // reverse.
  set_max_log_level(previous_level_);
  set_log_sink(std::move(previous_sink_));
}

std::vector<LogRecord> LogCapture::records() const { return sink_->records(); }

bool LogCapture::contains(LogLevel level, std::string_view target,
                          std::string_view fragment) const {
  for (const LogRecord& r : sink_->records())
    if (r.level == level && r.target == target && r.message.find(fragment) != std::string::npos)
      return true;
  return false;
}

}  // namespace morvane::common
