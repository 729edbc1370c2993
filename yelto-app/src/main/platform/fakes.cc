/*
 * Implements test doubles that answer from flags and queues the test has set, with no desktop,
 * process or file watch behind them. Most calls are logged before success or failure is decided,
 * so a refused call can still be seen in the log. Queued answers are used from the front, one per
 * call, and an empty queue gives a default. Dialog callbacks run before the call returns, unlike
 * those of the GTK dialogs.
 */
#include "yelto-app/src/main/platform/fakes.h"

#include <algorithm>

namespace yelto::platform {

namespace mc = morvane::common;

// Shared by the window's requests: logs the name, then fails if the window is destroyed or told to
// fail. Callers other than destroy change their flag only on success.
mc::Status<std::string> FakeWindow::request(const char* name) {
  calls.emplace_back(name);
  if (destroyed || fail_requests) return mc::err(std::string("window request failed"));
  return mc::ok_unit;
}

mc::Result<bool, std::string> FakeWindow::is_visible() {
  calls.emplace_back("is_visible");
  if (destroyed || fail_queries) return mc::err(std::string("query failed"));
  return visible;
}
mc::Result<bool, std::string> FakeWindow::is_focused() {
  calls.emplace_back("is_focused");
  if (destroyed || fail_queries) return mc::err(std::string("query failed"));
  return focused;
}
mc::Status<std::string> FakeWindow::show() {
  auto r = request("show");
  if (r.ok()) visible = true;
  return r;
}
// Hiding also takes the focus away, while show does not give it back; that needs set_focus.
mc::Status<std::string> FakeWindow::hide() {
  auto r = request("hide");
  if (r.ok()) visible = focused = false;
  return r;
}
mc::Status<std::string> FakeWindow::unminimize() {
  auto r = request("unminimize");
  if (r.ok()) minimized = false;
  return r;
}
mc::Status<std::string> FakeWindow::set_focus() {
  auto r = request("set_focus");
  if (r.ok()) focused = true;
  return r;
}
// The flag is set after the request, so the first destroy can succeed and a second one fails. It
// is set even when the request failed.
mc::Status<std::string> FakeWindow::destroy() {
  auto r = request("destroy");
  destroyed = true;
  return r;
}

// A refusal leaves `active` as it was. Registering the same shortcut twice is an error, as the
// set's insert reports the duplicate.
mc::Status<std::string> FakeHotkeys::register_shortcut(const Accelerator& a) {
  calls.push_back("register " + a.text());
  if (refuse) return mc::err(*refuse);
  if (!active.insert(a).second) return mc::err(a.text() + " is already registered");
  return mc::ok_unit;
}
// `refuse` has no effect here; only a shortcut that is not active makes this fail.
mc::Status<std::string> FakeHotkeys::unregister(const Accelerator& a) {
  calls.push_back("unregister " + a.text());
  if (active.erase(a) == 0) return mc::err(a.text() + " is not registered");
  return mc::ok_unit;
}
mc::Status<std::string> FakeHotkeys::unregister_all() {
  calls.emplace_back("unregister_all");
  active.clear();
  return mc::ok_unit;
}

// Not logged: a test looks at `options`, which a refusal leaves unchanged and a later create
// replaces.
mc::Status<std::string> FakeTray::create(TrayOptions s) {
  if (refuse) return mc::err(*refuse);
  options = std::move(s);
  return mc::ok_unit;
}

// Takes its answer from the same queue as pick_files, so tests must queue in call order. Only the
// first path is used, and an empty list counts as cancelled.
void FakeDialogs::pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) {
  calls.push_back("pick_folder " + title);
  std::optional<std::vector<std::string>> answer;
  if (!picks.empty()) {
    answer = std::move(picks.front());
    picks.pop_front();
  }
  if (answer && !answer->empty()) {
    done(answer->front());
  } else {
    done(std::nullopt);
  }
}
void FakeDialogs::pick_files(const std::string& title, bool multiple, const std::vector<FileFilter>& filters,
                             std::function<void(std::optional<std::vector<std::string>>)> done) {
  // The log line holds the whole request: title "Open", several files and a filter "Mail" for pst
  // give "pick_files Open multiple [Mail pst]".
  std::string c = "pick_files " + title + (multiple ? " multiple" : " single");
  for (const FileFilter& f : filters) {
    c += " [" + f.name;
    for (const std::string& e : f.extensions) c += " " + e;
    c += "]";
  }
  calls.push_back(c);
  std::optional<std::vector<std::string>> answer;
  if (!picks.empty()) {
    answer = std::move(picks.front());
    picks.pop_front();
  }
  // The queued answer is passed on as it is: an empty list stays a list, and `multiple` does not
  // limit its length.
  done(std::move(answer));
}
void FakeDialogs::message(const std::string& text, const std::string& title, MessageKind kind,
                          std::function<void()> done) {
  const char* k = kind == MessageKind::Error ? "error" : kind == MessageKind::Warning ? "warning" : "info";
  calls.push_back(std::string("message ") + k + " " + title + ": " + text);
  done();
}
void FakeDialogs::confirm(const std::string& text, const std::string& title, const std::string& ok_label,
                          const std::string& cancel_label, std::function<void(bool)> done) {
  calls.push_back("confirm " + title + ": " + text + " [" + ok_label + "|" + cancel_label + "]");
  bool answer = false;
  if (!confirms.empty()) {
    answer = confirms.front();
    confirms.pop_front();
  }
  done(answer);
}

namespace {
class StringPipe final : public InputPipe {
 public:
  explicit StringPipe(std::string data) : data_(std::move(data)) {}
  mc::Result<std::size_t, mc::IoErrorPtr> read(std::span<char> buf) override {
    // Reads at most what is left, then 0 for the end: "hello" through a buffer of 3 gives 3, 2 and
    // 0 bytes.
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Plays back one script. Each pipe is given out once, and only if the options asked for it; it
// holds its own copy of the text, so it may outlive the child.
class FakeChild final : public ChildProcess {
 public:
  FakeChild(FakeProcessLauncher::Script s, const ChildOptions& o) : script_(std::move(s)), options_(o) {}
  std::unique_ptr<InputPipe> take_stdout() override {
    if (!options_.pipe_stdout || out_taken_) return nullptr;
    out_taken_ = true;
    return std::make_unique<StringPipe>(script_.out);
  }
  std::unique_ptr<InputPipe> take_stderr() override {
    if (!options_.pipe_stderr || err_taken_) return nullptr;
    err_taken_ = true;
    return std::make_unique<StringPipe>(script_.err);
  }
  // Never blocks. After kill the script's status no longer counts.
  ExitStatus wait() override { return killed_ ? ExitStatus{-1, 9} : script_.status; }
  void kill() override { killed_ = true; }

 private:
  FakeProcessLauncher::Script script_;
  ChildOptions options_;
  bool out_taken_ = false;
  bool err_taken_ = false;
  bool killed_ = false;
};
}  // namespace

mc::Result<std::unique_ptr<ChildProcess>, mc::IoErrorPtr> FakeProcessLauncher::start(
    const std::vector<std::string>& argv, const ChildOptions& options) {
  started.push_back(argv);
  // Checked before the queue, so a refused start uses up no script.
  if (refuse) return mc::err(mc::make_io_error(mc::IoErrorKind::NotFound, *refuse));
  Script s;
  if (!scripts.empty()) {
    s = std::move(scripts.front());
    scripts.pop_front();
  }
  return std::unique_ptr<ChildProcess>(std::make_unique<FakeChild>(std::move(s), options));
}

mc::Status<mc::IoErrorPtr> FakeProcessLauncher::start_detached(const std::vector<std::string>& argv) {
  detached.push_back(argv);
  if (refuse) return mc::err(mc::make_io_error(mc::IoErrorKind::NotFound, *refuse));
  return mc::ok_unit;
}

// Returns at once, whatever the time window. It shares the `detached` log with start_detached, in
// call order.
mc::Result<std::optional<ExitStatus>, mc::IoErrorPtr> FakeProcessLauncher::start_and_watch(
    const std::vector<std::string>& argv, std::chrono::milliseconds) {
  detached.push_back(argv);
  if (refuse) return mc::err(mc::make_io_error(mc::IoErrorKind::NotFound, *refuse));
  std::optional<ExitStatus> end;
  if (!watched_ends.empty()) {
    end = watched_ends.front();
    watched_ends.pop_front();
  }
  return end;
}

mc::Status<std::string> FakeNotifier::watch(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  calls_.push_back("watch " + path);
  if (std::find(failing_.begin(), failing_.end(), path) != failing_.end())
    return mc::err("cannot watch " + path);
  return mc::ok_unit;
}
// Succeeds even for a path that was never watched or is set to fail.
mc::Status<std::string> FakeNotifier::unwatch(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  calls_.push_back("unwatch " + path);
  return mc::ok_unit;
}
// Returns a copy made under the lock, so a test can read it while another thread goes on watching.
std::vector<std::string> FakeNotifier::calls() {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}
void FakeNotifier::fail_path(const std::string& p) {
  std::lock_guard<std::mutex> l(mu_);
  failing_.push_back(p);
}

}  // namespace yelto::platform
