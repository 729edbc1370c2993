// Stand-ins for the platform services that record what was asked of them, for tests of the shell
// and of the code built on it. Single-threaded unless a class says otherwise.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "yelto-app/src/main/platform/dialogs.h"
#include "yelto-app/src/main/platform/hotkey.h"
#include "yelto-app/src/main/platform/opener.h"
#include "yelto-app/src/main/platform/process.h"
#include "yelto-app/src/main/platform/tray.h"
#include "yelto-app/src/main/platform/watcher.h"
#include "yelto-app/src/main/platform/webview.h"

namespace yelto::platform {

// A window whose requests are recorded as "is_visible", "show", ... in call order.
class FakeWindow final : public WebWindow {
 public:
  bool visible = true;
  bool focused = true;
  bool minimized = false;
  bool destroyed = false;
  bool fail_queries = false;     // is_visible / is_focused fail
  bool fail_requests = false;    // every other request fails
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, std::string>> events;  // emit(event, payload)

  morvane::common::Result<bool, std::string> is_visible() override;
  morvane::common::Result<bool, std::string> is_focused() override;
  morvane::common::Status<std::string> show() override;
  morvane::common::Status<std::string> hide() override;
  morvane::common::Status<std::string> unminimize() override;
  morvane::common::Status<std::string> set_focus() override;
  morvane::common::Status<std::string> destroy() override;
  void emit(const std::string& event, const std::string& payload_json) override {
    events.emplace_back(event, payload_json);
  }
  void* native_window() override { return nullptr; }
  void evaluate(const std::string&, std::function<void(std::string)> done) override { done(""); }

 private:
  morvane::common::Status<std::string> request(const char* name);
};

class FakeHotkeys final : public HotkeyService {
 public:
  std::vector<std::string> calls;       // "register Alt+Space", "unregister Alt+Space", "unregister_all"
  std::optional<std::string> refuse;    // registration fails with this message
  std::set<Accelerator> active;         // what is registered now
  Handler handler;

  void set_handler(Handler h) override { handler = std::move(h); }
  morvane::common::Status<std::string> register_shortcut(const Accelerator& a) override;
  morvane::common::Status<std::string> unregister(const Accelerator& a) override;
  morvane::common::Status<std::string> unregister_all() override;
  std::vector<Accelerator> registered() const override { return {active.begin(), active.end()}; }
  // Simulates the desktop reporting the shortcut.
  void press(const Accelerator& a, ShortcutState s = ShortcutState::Pressed) {
    if (handler) handler(a, s);
  }
};

class FakeTray final : public Tray {
 public:
  std::optional<std::string> refuse;
  std::optional<TrayOptions> options;
  bool shown = true;  // whether a host shows the icon
  morvane::common::Status<std::string> create(TrayOptions s) override;
  bool icon_shown() const override { return shown; }
  void click_menu(std::string_view id) {
    if (options && options->on_menu) options->on_menu(id);
  }
  void icon_event(const TrayIconEvent& e) {
    if (options && options->on_icon) options->on_icon(e);
  }
  // Simulates a host coming or going.
  void set_shown(bool now) {
    shown = now;
    if (options && options->on_shown) options->on_shown(now);
  }
};

// Answers are queued by the test; a call with nothing queued answers "cancelled" / false.
class FakeDialogs final : public Dialogs {
 public:
  std::vector<std::string> calls;
  std::deque<std::optional<std::vector<std::string>>> picks;
  std::deque<bool> confirms;

  void pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) override;
  void pick_files(const std::string& title, bool multiple, const std::vector<FileFilter>& filters,
                  std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void message(const std::string& text, const std::string& title, MessageKind kind,
               std::function<void()> done) override;
  void confirm(const std::string& text, const std::string& title, const std::string& ok_label,
               const std::string& cancel_label, std::function<void(bool)> done) override;
};

class FakeOpener final : public DesktopOpener {
 public:
  std::vector<std::string> calls;  // "open <path>", "show <path>"
  morvane::common::Status<std::string> open_path(const std::string& path) override {
    calls.push_back("open " + path);
    return morvane::common::ok_unit;
  }
  morvane::common::Status<std::string> show_in_folder(const std::string& path) override {
    calls.push_back("show " + path);
    return morvane::common::ok_unit;
  }
};

// Children whose output and exit status the test sets before start() is called.
class FakeProcessLauncher final : public ProcessLauncher {
 public:
  struct Script {
    std::string out;
    std::string err;
    ExitStatus status{0, 0};
  };
  std::vector<std::vector<std::string>> started;   // argv of each start()
  std::vector<std::vector<std::string>> detached;  // argv of each start_detached() and start_and_watch()
  std::deque<Script> scripts;                      // consumed by start(); empty: no output, code 0
  // Consumed by start_and_watch(): how the watched child ended; empty (or nothing queued): it still runs.
  std::deque<std::optional<ExitStatus>> watched_ends;
  std::optional<std::string> refuse;               // every call fails with this message

  morvane::common::Result<std::unique_ptr<ChildProcess>, morvane::common::IoErrorPtr> start(
      const std::vector<std::string>& argv, const ChildOptions& options) override;
  morvane::common::Status<morvane::common::IoErrorPtr> start_detached(
      const std::vector<std::string>& argv) override;
  morvane::common::Result<std::optional<ExitStatus>, morvane::common::IoErrorPtr> start_and_watch(
      const std::vector<std::string>& argv, std::chrono::milliseconds window) override;
};

// Thread-safe: watch/unwatch come from the watch-control thread.
class FakeNotifier final : public ChangeNotifier {
 public:
  explicit FakeNotifier(WatchHandler handler) : handler_(std::move(handler)) {}
  morvane::common::Status<std::string> watch(const std::string& path) override;
  morvane::common::Status<std::string> unwatch(const std::string& path) override;
  std::vector<std::string> calls();     // "watch <path>", "unwatch <path>"
  void fail_path(const std::string& p);  // watch(p) fails from now on
  void deliver(WatchNotification n) { handler_(std::move(n)); }

 private:
  WatchHandler handler_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> failing_;
};

}  // namespace yelto::platform
