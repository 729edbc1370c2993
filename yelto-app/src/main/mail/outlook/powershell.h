// Running one bridge script: PowerShell started with both outputs piped, its standard output read
// one line at a time, its standard error drained on a thread of its own (so neither pipe can fill
// up and stall the script), and an optional deadline after which the script and everything it
// started are ended.
//
// Everything read from the child is outside input: a line is held only up to a bound (a longer
// line is skipped without its bytes ever being kept), and only the first part of the error text
// is kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane-common/io_error.h"
#include "morvane-common/result.h"
#include "yelto-app/src/main/platform/process.h"

namespace yelto::outlook {

inline constexpr std::size_t kReadBufferBytes = 8192;
// A mail line holds the whole plain-text body; a longer line is skipped.
inline constexpr std::size_t kMaxLineBytes = 64u << 20;
// Standard error kept for the failure text; the rest is read and dropped.
inline constexpr std::size_t kMaxErrorBytes = 64u << 10;

// The text every caller answers when the mail client gave no sign of life.
inline constexpr std::string_view kNoResponse = "Outlook no respondio (\xc2\xbf" "esta abierto el Outlook clasico?)";

// The text every command and the synchronisation answer when PowerShell cannot be started: "no se pudo
// iniciar PowerShell: " and why (the start failure's text, or kNoLauncher without a way to start programs).
std::string powershell_start_failure(std::string_view why);
inline constexpr std::string_view kNoLauncher = "no se pueden iniciar programas";

// Splits a pipe's bytes into lines ending at "\n", reading through a buffer of kReadBufferBytes.
// An interrupted read is retried by the pipe; a read error ends the output as its end does.
class LineReader {
 public:
  explicit LineReader(platform::InputPipe& pipe, std::size_t max_line = kMaxLineBytes)
      : pipe_(pipe), max_line_(max_line) {}

  // The next line without its "\n" (the last line may lack one); nothing at the end. A line longer
  // than the bound is passed over whole and counted in overlong().
  std::optional<std::string_view> next();
  std::uint64_t overlong() const { return overlong_; }

 private:
  bool fill();

  platform::InputPipe& pipe_;
  std::size_t max_line_;
  char buf_[kReadBufferBytes];
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  std::string line_;
  std::uint64_t overlong_ = 0;
};

// A line as the record readers take it: decoded as UTF-8 (invalid sequences become U+FFFD) and
// trimmed of white space at both ends; nothing when it is then empty or does not begin with "{".
std::optional<std::string> record_candidate(std::string_view raw_line);

// One running script.
class PowerShellRun {
 public:
  // Starts `argv` with both outputs piped, as the leader of a process group of its own. The
  // error text's reader starts at once.
  static morvane::common::Result<std::unique_ptr<PowerShellRun>, morvane::common::IoErrorPtr> start(
      platform::ProcessLauncher& launcher, const std::vector<std::string>& argv);

  ~PowerShellRun();
  PowerShellRun(const PowerShellRun&) = delete;
  PowerShellRun& operator=(const PowerShellRun&) = delete;

  // Ends the script (and whatever it started) when `timeout` passes before wait() returned.
  void set_deadline(std::chrono::milliseconds timeout);
  // Ends the script (and whatever it started) once it has left the reader waiting for `limit`.
  // The wait is counted only while the reader waits: note_output() says a line came and stops the
  // count (the reader works on the line; the script may be blocked on a full pipe meanwhile, which
  // is no silence of its own), awaiting_output() says the reader waits again and starts it anew.
  // For long runs whose length is unknown but whose output keeps coming.
  void set_idle_deadline(std::chrono::milliseconds limit);
  void note_output();
  void awaiting_output();
  // Whether a deadline ended the script.
  bool timed_out() const;
  // Ends the script (and whatever it started) as soon as `requested` answers true, looking every
  // `poll` until wait() returns. `requested` runs on a thread of its own and is dropped unused
  // once wait() has returned: whatever it reaches must live as long as the function itself.
  void end_when(std::function<bool()> requested,
                std::chrono::milliseconds poll = std::chrono::milliseconds(50));
  // Whether end_when ended the script.
  bool ended_on_request() const;

  // The standard output, once; null when the child has none.
  std::unique_ptr<platform::InputPipe> take_stdout() { return child_->take_stdout(); }
  // Waits for the script to end.
  platform::ExitStatus wait();
  // The first kMaxErrorBytes of the standard error once it has ended; "" when it has not ended
  // within `grace` (something the script started still holds it) or could not be read.
  std::string error_text(std::chrono::milliseconds grace = std::chrono::seconds(5));

  struct Shared;

 private:
  PowerShellRun() = default;
  std::shared_ptr<platform::ChildProcess> child_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace yelto::outlook
