// Global shortcuts: their text form and the service that registers them with the desktop.
//
// Grammar: "+"-separated modifiers followed by one key, case-insensitive, blanks around each part
// ignored: "Alt+Space", "ctrl+shift+K", "CmdOrCtrl+F5". Modifiers: Alt (Option), Ctrl (Control),
// Shift, Super (Meta, Cmd, Command, Win); CmdOrCtrl/CommandOrControl mean Ctrl here. Keys: A-Z,
// 0-9, F1-F24, Space, Enter (Return), Tab, Escape (Esc), Backspace, Delete, Insert, Home, End,
// PageUp, PageDown, Up/Down/Left/Right (also ArrowUp...), PrintScreen, the punctuation keys by name
// (Comma, Period, Minus, Equal, Plus, Slash, Backslash, Semicolon, Quote, Backquote, BracketLeft,
// BracketRight) or as the character itself, and Num0-Num9.
//
// The desktop service is keybinder, which needs an X11 session; elsewhere registration fails with
// the service's message.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "morvane-common/result.h"

namespace yelto::platform {

enum Modifier : unsigned { kAlt = 1, kCtrl = 2, kShift = 4, kSuper = 8 };

struct Accelerator {
  unsigned modifiers = 0;
  std::string key;      // canonical name: "Space", "K", "F5", "Comma", ...
  std::string keysym;   // the X keysym name: "space", "k", "F5", "comma", ...
  // "Alt+Space", modifiers in the order Ctrl, Alt, Shift, Super.
  std::string text() const;
  // "<Alt>space": the form keybinder takes.
  std::string binding() const;
  bool operator==(const Accelerator& o) const { return modifiers == o.modifiers && key == o.key; }
  bool operator<(const Accelerator& o) const {
    return modifiers != o.modifiers ? modifiers < o.modifiers : key < o.key;
  }
};

morvane::common::Result<Accelerator, std::string> parse_accelerator(std::string_view text);

enum class ShortcutState { Pressed, Released };

class HotkeyService {
 public:
  using Handler = std::function<void(const Accelerator&, ShortcutState)>;
  virtual ~HotkeyService() = default;
  // The one handler called (on the main thread) for every registered shortcut.
  virtual void set_handler(Handler handler) = 0;
  virtual morvane::common::Result<Accelerator, std::string> parse(std::string_view text) {
    return parse_accelerator(text);
  }
  // Registering a shortcut that is registered already fails.
  virtual morvane::common::Status<std::string> register_shortcut(const Accelerator& accel) = 0;
  virtual morvane::common::Status<std::string> unregister(const Accelerator& accel) = 0;
  virtual morvane::common::Status<std::string> unregister_all() = 0;
  // The shortcuts registered now.
  virtual std::vector<Accelerator> registered() const = 0;
};

// keybinder-3.0 on X11. Construct and use on the main thread after GTK is initialised.
class KeybinderHotkeys final : public HotkeyService {
 public:
  KeybinderHotkeys();
  ~KeybinderHotkeys() override;
  void set_handler(Handler handler) override { handler_ = std::move(handler); }
  morvane::common::Status<std::string> register_shortcut(const Accelerator& accel) override;
  morvane::common::Status<std::string> unregister(const Accelerator& accel) override;
  morvane::common::Status<std::string> unregister_all() override;
  std::vector<Accelerator> registered() const override { return {registered_.begin(), registered_.end()}; }

  // Called by keybinder's callback.
  void fire(const std::string& binding);

 private:
  Handler handler_;
  std::set<Accelerator> registered_;
  bool x11_ = false;
};

}  // namespace yelto::platform
