// set_hotkey against the real global-shortcut service on an X server (ctest runs it under Xvfb):
// the registered shortcut fires when xdotool presses it, the replaced one no longer does, a text
// that does not parse or a store that fails leaves the old one working, and an empty text leaves
// none.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "yelto-app/src/main/platform/hotkey.h"
#include "yelto-app/src/main/platform/process.h"
#include "yelto-app/tests/commands_fixture.h"

namespace yelto::commands {
namespace {

using testing::CommandRig;
using testing::ok_json;

class X11Hotkey : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = std::make_unique<platform::KeybinderHotkeys>();
    keys_->set_handler([this](const platform::Accelerator& a, platform::ShortcutState s) {
      if (s == platform::ShortcutState::Pressed) pressed_.push_back(a.text());
    });
    rig_.app.hotkeys = keys_.get();
  }
  void TearDown() override {
    if (keys_) (void)keys_->unregister_all();
  }

  // Presses the keys through the X test extension, then lets the main loop deliver what comes of
  // it: until `expect` presses have arrived, or for `quiet` when none should.
  std::vector<std::string> press(const std::string& keys, std::size_t expect,
                                 std::chrono::milliseconds quiet = std::chrono::milliseconds(600)) {
    pressed_.clear();
    platform::PosixProcessLauncher launcher;
    auto child = launcher.start({"xdotool", "key", "--clearmodifiers", keys}, {});
    EXPECT_TRUE(child.ok());
    if (child.ok()) {
      EXPECT_TRUE((*child)->wait().success());
    }
    auto deadline = std::chrono::steady_clock::now() + (expect > 0 ? std::chrono::milliseconds(8000) : quiet);
    while (std::chrono::steady_clock::now() < deadline && pressed_.size() < std::max<std::size_t>(expect, 1)) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      g_usleep(10'000);
    }
    return pressed_;
  }

  CommandRig rig_;
  std::unique_ptr<platform::KeybinderHotkeys> keys_;
  std::vector<std::string> pressed_;
};

TEST_F(X11Hotkey, SetHotkeyRegistersWithTheDesktopAndReplacesTheOldShortcut) {
  ASSERT_EQ(rig_.call("set_hotkey", R"({"hotkey":"  ctrl+alt+k "})"), ok_json("null"));
  EXPECT_EQ(rig_.store->config->ui.hotkey, "ctrl+alt+k");
  EXPECT_EQ(press("ctrl+alt+k", 1), std::vector<std::string>{"Ctrl+Alt+K"});

  // The same text again: still registered, still working.
  ASSERT_EQ(rig_.call("set_hotkey", R"({"hotkey":"Ctrl+Alt+K"})"), ok_json("null"));
  EXPECT_EQ(press("ctrl+alt+k", 1), std::vector<std::string>{"Ctrl+Alt+K"});

  ASSERT_EQ(rig_.call("set_hotkey", R"({"hotkey":"Ctrl+Alt+J"})"), ok_json("null"));
  EXPECT_TRUE(press("ctrl+alt+k", 0).empty());
  EXPECT_EQ(press("ctrl+alt+j", 1), std::vector<std::string>{"Ctrl+Alt+J"});

  // A text that does not parse leaves the old shortcut working and the stored text as it was.
  EXPECT_EQ(rig_.call("set_hotkey", R"({"hotkey":"Ctrl+Alt+Nope"})")->kind, app::CommandOutput::Kind::Error);
  EXPECT_EQ(press("ctrl+alt+j", 1), std::vector<std::string>{"Ctrl+Alt+J"});
  EXPECT_EQ(rig_.store->config->ui.hotkey, "Ctrl+Alt+J");

  // So does a store that fails: the new shortcut is taken back.
  rig_.store->fail_save = true;
  EXPECT_EQ(rig_.call("set_hotkey", R"({"hotkey":"Ctrl+Alt+L"})")->kind, app::CommandOutput::Kind::Error);
  rig_.store->fail_save = false;
  EXPECT_TRUE(press("ctrl+alt+l", 0).empty());
  EXPECT_EQ(press("ctrl+alt+j", 1), std::vector<std::string>{"Ctrl+Alt+J"});
  ASSERT_EQ(rig_.call("set_hotkey", R"({"hotkey":" "})"), ok_json("null"));
  EXPECT_TRUE(press("ctrl+alt+j", 0).empty());
  EXPECT_EQ(rig_.store->config->ui.hotkey, "");
}

}  // namespace
}  // namespace yelto::commands

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display: run this test under tests/xvfb/run-xvfb.sh\n");
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  // The toolkit keeps its display and allocations until the process ends; leave without the leak
  // report.
  std::fflush(stdout);
  ::_exit(rc);
}
