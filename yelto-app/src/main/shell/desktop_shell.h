// The real shell: GTK 3 and WebKitGTK, the status-notifier tray, keybinder, GTK dialogs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "yelto-app/src/main/platform/env.h"
#include "yelto-app/src/main/shell/startup.h"

namespace yelto::app {

// Whether the window is to be driven by a WebDriver server: the server starts the program with
// "--automation", and the test environment (YELTO_TEST_HOOKS) must say so too, so that neither a
// stray argument nor anything later in the program's life turns it on.
bool automation_requested(const std::vector<std::string>& args, const platform::Environment& env);

class DesktopShell final : public Shell {
 public:
  explicit DesktopShell(const platform::Environment& env);
  ~DesktopShell() override;

  void add_dialog_service() override { dialogs_wanted_ = true; }
  void add_hotkey_service(
      std::function<void(AppHandle&, const platform::Accelerator&, platform::ShortcutState)> handler) override {
    hotkey_handler_ = std::move(handler);
  }
  void manage(std::shared_ptr<AppState> state) override { handle_->manage(std::move(state)); }
  void set_command_handler(std::shared_ptr<CommandHandler> handler) override { commands_ = std::move(handler); }
  void set_setup(std::function<morvane::common::Status<std::string>(const AppHandlePtr&)> setup) override {
    setup_ = std::move(setup);
  }
  void set_close_handler(std::function<void(AppHandle&)> handler) override { close_ = std::move(handler); }
  morvane::common::Result<int, std::string> run(AppContext context) override;
  // End-to-end tests: lets a WebDriver server drive the window (see WebViewOptions::automation).
  void allow_automation() { automation_ = true; }
  // StartupDeps::claim_instance for this desktop (platform/single_instance.h): the lock of the data
  // folder; when another copy holds it, that copy is asked over the session bus to show its window
  // (exit code 0), or else a message box says it runs (0 once closed; 101 with no display, the text
  // then on standard error); a copy that ends while it is asked, a moment before the box or while the
  // box is up (its quit was under way) leaves its place to this one, which starts. The copy that holds
  // the lock serves the request once its window exists.
  std::optional<int> claim_instance();

 private:
  struct Services;
  const platform::Environment& env_;
  AppHandlePtr handle_;
  bool dialogs_wanted_ = false;
  bool automation_ = false;
  std::string instance_name_;  // the bus name this copy serves; empty: none
  std::function<void(AppHandle&, const platform::Accelerator&, platform::ShortcutState)> hotkey_handler_;
  std::shared_ptr<CommandHandler> commands_;
  std::function<morvane::common::Status<std::string>(const AppHandlePtr&)> setup_;
  std::function<void(AppHandle&)> close_;
  std::unique_ptr<Services> services_;
};

}  // namespace yelto::app
