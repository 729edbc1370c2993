/*
 * Turns shortcut texts such as "ctrl+shift+k" into accelerators and binds them system-wide through
 * keybinder, which works only on an X11 display. Parsing splits the text at "+", gathers the
 * modifiers as bits and looks the last part up as a key, keeping both a name to show and an X
 * keysym name. The binding string built from the keysym is what ties the parts together: it is
 * given to keybinder on registering, comes back with a key press, and is compared with the
 * registered accelerators to find which one to hand to the handler.
 */
#include "yelto-app/src/main/platform/hotkey.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
// Xlib defines these as macros; nothing below uses the X names.
#undef Status
#undef None
#undef Bool
#include <keybinder.h>

#include <cctype>
#include <vector>

#include "morvane-common/fmt.h"
#include "yelto-app/src/main/platform/guard.h"

namespace yelto::platform {

namespace mc = morvane::common;

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for non-ASCII bytes.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A text of blanks alone gives "", which parse_accelerator then reports as an empty modifier or a
// missing key.
std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

struct KeyName {
  const char* name;    // lower-case spelling accepted
  const char* canon;   // canonical name
  const char* keysym;  // X keysym name
};

// Several spellings share one canonical name and keysym, so "esc" and "Escape" parse to the same
// key. Every canonical name, lower-cased, is itself a spelling here, so what text() shows can be
// parsed again. "+" has no entry because it is the separator; parse_accelerator turns it into
// "plus".
constexpr KeyName kKeys[] = {
    {"space", "Space", "space"},         {"enter", "Enter", "Return"},
    {"return", "Enter", "Return"},       {"tab", "Tab", "Tab"},
    {"escape", "Escape", "Escape"},      {"esc", "Escape", "Escape"},
    {"backspace", "Backspace", "BackSpace"}, {"delete", "Delete", "Delete"},
    {"del", "Delete", "Delete"},         {"insert", "Insert", "Insert"},
    {"home", "Home", "Home"},            {"end", "End", "End"},
    {"pageup", "PageUp", "Page_Up"},     {"pagedown", "PageDown", "Page_Down"},
    {"up", "Up", "Up"},                  {"down", "Down", "Down"},
    {"left", "Left", "Left"},            {"right", "Right", "Right"},
    {"arrowup", "Up", "Up"},             {"arrowdown", "Down", "Down"},
    {"arrowleft", "Left", "Left"},       {"arrowright", "Right", "Right"},
    {"printscreen", "PrintScreen", "Print"},
    {"comma", "Comma", "comma"},         {",", "Comma", "comma"},
    {"period", "Period", "period"},      {".", "Period", "period"},
    {"minus", "Minus", "minus"},         {"-", "Minus", "minus"},
    {"equal", "Equal", "equal"},         {"=", "Equal", "equal"},
    {"plus", "Plus", "plus"},
    {"slash", "Slash", "slash"},         {"/", "Slash", "slash"},
    {"backslash", "Backslash", "backslash"}, {"\\", "Backslash", "backslash"},
    {"semicolon", "Semicolon", "semicolon"}, {";", "Semicolon", "semicolon"},
    {"quote", "Quote", "apostrophe"},    {"'", "Quote", "apostrophe"},
    {"backquote", "Backquote", "grave"}, {"`", "Backquote", "grave"},
    {"bracketleft", "BracketLeft", "bracketleft"}, {"[", "BracketLeft", "bracketleft"},
    {"bracketright", "BracketRight", "bracketright"}, {"]", "BracketRight", "bracketright"},
};

// Expects `l` already lower-cased. Fills only the key and keysym of `a`, leaving the modifiers
// gathered before, and changes nothing when it returns false.
bool find_key(const std::string& l, Accelerator& a) {
  if (l.size() == 1 && std::isalnum(static_cast<unsigned char>(l[0]))) {
    a.key = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(l[0]))));
    // The keysym stays lower-case while the shown name is upper-case: "k" gives key "K" and keysym
    // "k".
    a.keysym = l;
    return true;
  }
  // At most two digits follow the "f", so `n` cannot overflow. A lone "f" was already taken as a
  // letter above.
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < l.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(l[i]))) return false;
      n = n * 10 + (l[i] - '0');
    }
    // The test for a leading zero refuses "f05", which would otherwise pass as F5; "f25" fails on
    // the range.
    if (n < 1 || n > 24 || l[1] == '0') return false;
    a.key = "F" + std::to_string(n);
    a.keysym = a.key;
    return true;
  }
  // Keypad digits: "num5" gives key "Num5" and keysym "KP_5".
  if (l.size() == 4 && l.compare(0, 3, "num") == 0 && std::isdigit(static_cast<unsigned char>(l[3]))) {
    a.key = "Num" + l.substr(3);
    a.keysym = "KP_" + l.substr(3);
    return true;
  }
  for (const KeyName& k : kKeys) {
    if (l == k.name) {
      a.key = k.canon;
      a.keysym = k.keysym;
      return true;
    }
  }
  return false;
}

}  // namespace

// The modifier order is fixed, whatever order was typed: "shift+ctrl+a" is shown as
// "Ctrl+Shift+A".
std::string Accelerator::text() const {
  std::string out;
  if (modifiers & kCtrl) out += "Ctrl+";
  if (modifiers & kAlt) out += "Alt+";
  if (modifiers & kShift) out += "Shift+";
  if (modifiers & kSuper) out += "Super+";
  return out + key;
}

// The form keybinder parses, for example "<Control><Shift>a". It must come out identical for equal
// accelerators, since unbinding and fire() rebuild it rather than store it.
std::string Accelerator::binding() const {
  std::string out;
  if (modifiers & kCtrl) out += "<Control>";
  if (modifiers & kAlt) out += "<Alt>";
  if (modifiers & kShift) out += "<Shift>";
  if (modifiers & kSuper) out += "<Super>";
  return out + keysym;
}

// Splits first and judges the parts afterwards, so blanks around "+" are allowed. An empty text
// still yields one empty part, so parts.back() always exists.
mc::Result<Accelerator, std::string> parse_accelerator(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  for (;;) {
    std::size_t plus = text.find('+', pos);
    if (plus == std::string_view::npos) {
      parts.push_back(trim(text.substr(pos)));
      break;
    }
    parts.push_back(trim(text.substr(pos, plus - pos)));
    pos = plus + 1;
  }
  // "Ctrl++": the last "+" is the key itself.
  if (parts.size() >= 2 && parts.back().empty() && parts[parts.size() - 2].empty()) {
    // "Ctrl++" splits into "Ctrl", "" and ""; dropping one and renaming the other leaves "Ctrl"
    // and "plus". A lone "+" becomes just "plus", while "Ctrl+" has a single empty part and ends
    // as a missing key.
    parts.pop_back();
    parts.back() = "plus";
  }
  Accelerator a;
  // Stops before the last part, which is the key. A repeated modifier merely sets the same bit
  // again.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = lower(parts[i]);
    if (m.empty()) return mc::err(mc::format("empty modifier in shortcut \"{}\"", text));
    if (m == "alt" || m == "option") {
      a.modifiers |= kAlt;
    } else if (m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol" ||
               m == "cmdorcontrol" || m == "commandorctrl") {
      a.modifiers |= kCtrl;
    } else if (m == "shift") {
      a.modifiers |= kShift;
    } else if (m == "super" || m == "meta" || m == "cmd" || m == "command" || m == "win") {
      a.modifiers |= kSuper;
    } else {
      return mc::err(mc::format("unknown modifier \"{}\" in shortcut \"{}\"", parts[i], text));
    }
  }
  const std::string& key = parts.back();
  if (key.empty()) return mc::err(mc::format("no key in shortcut \"{}\"", text));
  if (!find_key(lower(key), a))
    return mc::err(mc::format("unknown key \"{}\" in shortcut \"{}\"", key, text));
  return a;
}

namespace {
// `data` is the object passed to keybinder_bind. An exception from the handler must not cross
// keybinder's C frames, hence run_guarded.
void on_keybinder(const char* keystring, void* data) {
  run_guarded([&] { static_cast<KeybinderHotkeys*>(data)->fire(keystring); });
}
}  // namespace

KeybinderHotkeys::KeybinderHotkeys() {
  // There may be no default display, so null is tested before its type.
  GdkDisplay* display = gdk_display_get_default();
  x11_ = display != nullptr && GDK_IS_X11_DISPLAY(display);
  if (x11_) keybinder_init();
}

// Keybinder holds a raw pointer to this object, so its bindings must be gone before the object is.
KeybinderHotkeys::~KeybinderHotkeys() { (void)unregister_all(); }

mc::Status<std::string> KeybinderHotkeys::register_shortcut(const Accelerator& accel) {
  if (!x11_) return mc::err(std::string("global shortcuts need an X11 session"));
  if (registered_.count(accel) != 0)
    return mc::err(mc::format("{} is already registered", accel.text()));
  std::string b = accel.binding();
  if (!keybinder_bind(b.c_str(), &on_keybinder, this))
    return mc::err(mc::format("{} is taken by another program or refused by the system", accel.text()));
  // Recorded only once the bind succeeded, so a refused shortcut can be tried again and is never
  // unbound.
  registered_.insert(accel);
  return mc::ok_unit;
}

mc::Status<std::string> KeybinderHotkeys::unregister(const Accelerator& accel) {
  // Erasing first doubles as the check that it was registered, so keybinder is asked to unbind
  // only what was bound here.
  if (registered_.erase(accel) == 0) return mc::err(mc::format("{} is not registered", accel.text()));
  if (x11_) keybinder_unbind(accel.binding().c_str(), &on_keybinder);
  return mc::ok_unit;
}

mc::Status<std::string> KeybinderHotkeys::unregister_all() {
  if (x11_) {
    // Unbinding comes before the clear because the set is the only record of what is bound.
    for (const Accelerator& a : registered_) keybinder_unbind(a.binding().c_str(), &on_keybinder);
  }
  registered_.clear();
  return mc::ok_unit;
}

// A press with no handler set, or whose binding matches nothing registered, is dropped. Only
// presses are reported, never releases.
void KeybinderHotkeys::fire(const std::string& binding) {
  if (!handler_) return;
  for (const Accelerator& a : registered_) {
    if (a.binding() == binding) {
      handler_(a, ShortcutState::Pressed);
      return;
    }
  }
}

}  // namespace yelto::platform
