/*
 * Runs a script as a child process and cuts its output into lines and record candidates. A run
 * shares one mutex-guarded block with detached helper threads that drain the error output, watch a
 * deadline or poll for a stop request. The helpers hold shared ownership of what they use, so they
 * may outlive the run object. A watch that ends the script records why before killing it, and
 * wait() or the destructor sets the flag that sends the watches home. Callers therefore ask for
 * the reason after wait().
 */
#include "yelto-app/src/main/mail/outlook/powershell.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "morvane-common/thread.h"
#include "yelto-extract/extract.h"
#include "yelto-state/state.h"

namespace yelto::outlook {

namespace mc = morvane::common;

// Called only when the buffer is used up, since it overwrites it. The end is remembered, so the
// pipe is not read again after an end or an error.
bool LineReader::fill() {
  if (eof_) return false;
  auto n = pipe_.read(std::span<char>(buf_, sizeof buf_));
  if (!n.ok() || *n == 0) {
    eof_ = true;
    return false;
  }
  pos_ = 0;
  end_ = *n;
  return true;
}

// The view points into line_ and holds only until the next call. An overlong line comes back as an
// empty view, just like a blank line; only overlong() tells them apart.
std::optional<std::string_view> LineReader::next() {
  line_.clear();
  bool too_long = false;
  bool any = false;
  for (;;) {
    // `any` separates an unfinished last line from the end: "a\nb" gives "a", "b", then nothing,
    // while "a\n" gives "a", then nothing.
    if (pos_ == end_ && !fill()) {
      if (!any) return std::nullopt;
      break;  // the last line, without a line feed
    }
    any = true;
    const char* start = buf_ + pos_;
    const auto* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
    const std::size_t take = nl ? static_cast<std::size_t>(nl - start) : end_ - pos_;
    if (!too_long) {
      // Checked before appending, so line_ never exceeds the bound. With a bound of 5, a piece of
      // 4 bytes is kept, and a further piece of 2 makes 6 and drops the whole line; exactly 5 is
      // kept.
      if (line_.size() + take > max_line_) {
        too_long = true;
        line_.clear();
        line_.shrink_to_fit();
      } else {
        line_.append(start, take);
      }
    }
    // Advances for dropped bytes too, so that the rest of an overlong line is consumed and the
    // next call starts on a fresh line.
    pos_ += take;
    if (nl) {
      ++pos_;  // the line feed
      break;
    }
  }
  if (too_long) {
    ++overlong_;
    return std::string_view();
  }
  return std::string_view(line_);
}

// LineReader leaves the "\r" of a "\r\n" ending in place; the trimming here removes it. The result
// is a copy because the trimmed view points into a local string.
std::optional<std::string> record_candidate(std::string_view raw_line) {
  const std::string decoded = extract::utf8_lossy(raw_line);
  const std::string_view trimmed = state::trim_unicode_whitespace(decoded);
  if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
  return std::string(trimmed);
}

// What the run shares with its two helper threads (error reader, deadline watch).
struct PowerShellRun::Shared {
  // Guards every field below. The one condition variable serves waiters with different conditions,
  // hence notify_all throughout.
  std::mutex mu;
  std::condition_variable cv;
  bool error_done = false;
  std::string error;
  bool finished = false;   // wait() returned: the deadline no longer applies
  bool timed_out = false;
  bool ended_on_request = false;
  std::chrono::steady_clock::time_point last_output = std::chrono::steady_clock::now();
  bool reader_working = false;  // a line came and the reader has not asked for the next one yet
};

std::string powershell_start_failure(std::string_view why) {
  return mc::format("no se pudo iniciar PowerShell: {}", why);
}

mc::Result<std::unique_ptr<PowerShellRun>, mc::IoErrorPtr> PowerShellRun::start(
    platform::ProcessLauncher& launcher, const std::vector<std::string>& argv) {
  platform::ChildOptions options;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  options.own_process_group = true;
  auto child = launcher.start(argv, options);
  if (!child.ok()) return mc::err(child.error());
  std::unique_ptr<PowerShellRun> run(new PowerShellRun());
  run->child_ = std::shared_ptr<platform::ChildProcess>(std::move(child).value());
  run->shared_ = std::make_shared<Shared>();
  std::shared_ptr<platform::InputPipe> err(run->child_->take_stderr());
  if (!err) {
    // With no error pipe there is nothing to wait for: error_text() then answers "" at once
    // instead of using up its grace time.
    run->shared_->error_done = true;
    return run;
  }
  auto reader = mc::try_spawn("yelto-outlook-stderr", [shared = run->shared_, err] {
    std::string kept;
    char buf[4096];
    for (;;) {
      auto n = err->read(buf);
      if (!n.ok() || *n == 0) break;
      if (kept.size() < kMaxErrorBytes) kept.append(buf, std::min(*n, kMaxErrorBytes - kept.size()));
    }
    std::lock_guard<std::mutex> l(shared->mu);
    shared->error = std::move(kept);
    shared->error_done = true;
    shared->cv.notify_all();
  });
  if (reader.ok()) {
    reader->detach();
  } else {
    // Without a reader the error pipe is closed: the script's error output is lost, never blocked.
    std::lock_guard<std::mutex> l(run->shared_->mu);
    run->shared_->error_done = true;
  }
  return run;
}

PowerShellRun::~PowerShellRun() {
  if (!shared_) return;
  std::lock_guard<std::mutex> l(shared_->mu);
  // Lets the watches end when the run is dropped without wait(); otherwise they would go on
  // holding the child.
  shared_->finished = true;
  shared_->cv.notify_all();
}

void PowerShellRun::set_deadline(std::chrono::milliseconds timeout) {
  // Fixed before the thread starts, so a slow thread start does not lengthen the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto watch = mc::try_spawn("yelto-outlook-deadline", [shared = shared_, child = child_, deadline] {
    std::unique_lock<std::mutex> l(shared->mu);
    // The predicate is checked again at every wake-up, so notifications meant for other waiters
    // neither end this wait nor extend it.
    if (shared->cv.wait_until(l, deadline, [&] { return shared->finished; })) return;
    // Set before the kill and under the mutex. wait() takes the same mutex before it returns, so a
    // caller that asks afterwards sees the flag.
    shared->timed_out = true;
    child->kill();
  });
  if (watch.ok()) {
    watch->detach();
  } else {
    // No thread to watch the clock: the run cannot be left unbounded, so it ends now.
    std::lock_guard<std::mutex> l(shared_->mu);
    shared_->timed_out = true;
    child_->kill();
  }
}

void PowerShellRun::set_idle_deadline(std::chrono::milliseconds limit) {
  {
    // The count starts here, not when the run was created, so time spent before this call is not
    // charged to the script.
    std::lock_guard<std::mutex> l(shared_->mu);
    shared_->last_output = std::chrono::steady_clock::now();
  }
  auto watch = mc::try_spawn("yelto-outlook-idle", [shared = shared_, child = child_, limit] {
    std::unique_lock<std::mutex> l(shared->mu);
    // note_output() only moves last_output; the watch sees it when its current wait ends.
    // awaiting_output() wakes it from the wait without a bound that the reader's work puts it in.
    for (;;) {
      if (shared->finished) return;
      // Example with a limit of 60 s, counted from 0: a line noted at 50 wakes nobody; at 60 the
      // watch finds the reader working and waits without a bound; awaiting_output() at 90 moves
      // the deadline to 150. A note_output() without a later awaiting_output() leaves the idle
      // limit suspended.
      if (shared->reader_working) {
        shared->cv.wait(l);
        continue;
      }
      const auto deadline = shared->last_output + limit;
      if (std::chrono::steady_clock::now() >= deadline) break;
      // No predicate is needed: whatever ends this wait, the loop looks at all the conditions
      // again.
      shared->cv.wait_until(l, deadline);
    }
    shared->timed_out = true;
    child->kill();
  });
  if (watch.ok()) {
    watch->detach();
  } else {
    std::lock_guard<std::mutex> l(shared_->mu);
    shared_->timed_out = true;
    child_->kill();
  }
}

void PowerShellRun::note_output() {
  std::lock_guard<std::mutex> l(shared_->mu);
  shared_->last_output = std::chrono::steady_clock::now();
  shared_->reader_working = true;
}

void PowerShellRun::awaiting_output() {
  std::lock_guard<std::mutex> l(shared_->mu);
  shared_->last_output = std::chrono::steady_clock::now();
  shared_->reader_working = false;
  // Wakes the watch so that it works out a new deadline from the time just stored.
  shared_->cv.notify_all();
}

bool PowerShellRun::timed_out() const {
  std::lock_guard<std::mutex> l(shared_->mu);
  return shared_->timed_out;
}

void PowerShellRun::end_when(std::function<bool()> requested, std::chrono::milliseconds poll) {
  auto watch = mc::try_spawn("yelto-outlook-stop", [shared = shared_, child = child_, requested = std::move(requested),
                                                    poll] {
    std::unique_lock<std::mutex> l(shared->mu);
    // `finished` is looked at first: once wait() has returned, `requested` is never called again.
    while (!shared->cv.wait_for(l, poll, [&] { return shared->finished; })) {
      // Runs with the run's mutex held, so `requested` must not call methods of this run that lock
      // it, such as timed_out(), and should return quickly. The first look comes one `poll` after
      // the start.
      if (requested()) {
        shared->ended_on_request = true;
        child->kill();
        return;
      }
    }
  });
  if (watch.ok()) {
    watch->detach();
  } else if (requested()) {
    // No thread to watch: the request is honoured only when it came already.
    std::lock_guard<std::mutex> l(shared_->mu);
    shared_->ended_on_request = true;
    child_->kill();
  }
}

bool PowerShellRun::ended_on_request() const {
  std::lock_guard<std::mutex> l(shared_->mu);
  return shared_->ended_on_request;
}

platform::ExitStatus PowerShellRun::wait() {
  // Waits without the mutex: the watches need it to kill the script, so holding it here would keep
  // a deadline from ever ending this wait.
  platform::ExitStatus status = child_->wait();
  std::lock_guard<std::mutex> l(shared_->mu);
  shared_->finished = true;
  shared_->cv.notify_all();
  return status;
}

std::string PowerShellRun::error_text(std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> l(shared_->mu);
  // Waits for the error reader, not for the script: the two end separately, so the text may arrive
  // after wait() has returned.
  if (!shared_->cv.wait_for(l, grace, [&] { return shared_->error_done; })) return {};
  return shared_->error;
}

}  // namespace yelto::outlook
