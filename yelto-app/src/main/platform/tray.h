// The notification-area icon and its menu.
//
// Linux desktops show such icons through status-notifier items on the session bus: the program
// serves an org.kde.StatusNotifierItem object (icon, tooltip, Activate for the left click) and a
// com.canonical.dbusmenu object (the menu), and registers the item with the desktop's
// org.kde.StatusNotifierWatcher, which hands it to the hosts (panels) that draw it. Panels that
// only embed X windows (the older XEmbed tray) are not served: there the program runs with no icon,
// as on a desktop without any tray.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane-common/result.h"
#include "yelto-app/src/main/platform/env.h"
#include "yelto-app/src/main/platform/image.h"

namespace yelto::platform {

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;
};

struct TrayOptions {
  std::string id;
  RgbaImage icon;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
  // Called each time whether a host shows the icon changes (icon_shown() turns true or false).
  std::function<void(bool shown)> on_shown;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Builds the icon; it stays for the rest of the process.
  virtual morvane::common::Status<std::string> create(TrayOptions options) = 0;
  // Whether a host on the desktop shows the icon now. False before the desktop has answered,
  // without a session bus, and while no host is registered; it turns true when one appears later.
  virtual bool icon_shown() const = 0;
};

// The address of the session bus: DBUS_SESSION_BUS_ADDRESS, or the socket "bus" in
// XDG_RUNTIME_DIR. Nothing when neither is there; no bus is started for the program, since a bus
// of its own would have no host on it to show the icon.
std::optional<std::string> session_bus_address(const Environment& env);

// The icon as a status-notifier item with its menu, served on the bus at `bus_address` (nothing:
// no bus, so the icon is never shown). Everything happens on the main loop of the thread that
// calls create(); nothing there waits for another process. The item registers again whenever a
// watcher appears (a panel restarted), and follows whether a host is registered.
class StatusNotifierTray final : public Tray {
 public:
  explicit StatusNotifierTray(std::optional<std::string> bus_address);
  ~StatusNotifierTray() override;
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  morvane::common::Status<std::string> create(TrayOptions options) override;
  bool icon_shown() const override;
  // Activates a menu item as a click on it would (the program's test hook).
  bool activate_item(std::string_view id);

  struct State;

 private:
  std::optional<std::string> bus_address_;
  State* state_ = nullptr;
};

}  // namespace yelto::platform
