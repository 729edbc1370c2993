// The notification-area icon and its menu.
//
// The desktop's indicator (libayatana-appindicator) shows the menu on a click and reports no click
// to the program: there is no left-click event, so on_icon is never called by it (other trays and
// the tests' fake call it). The menu's first item stands in for the left click, and the indicator's
// secondary activation (a middle click, where the panel offers one) activates that item too.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane-common/result.h"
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
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Builds the icon; it stays for the rest of the process.
  virtual morvane::common::Status<std::string> create(TrayOptions options) = 0;
};

// libayatana-appindicator. `icon_dir` is a private folder where the icon's picture is written
// (the indicator takes pictures by file). Main thread only.
class IndicatorTray final : public Tray {
 public:
  explicit IndicatorTray(std::string icon_dir) : icon_dir_(std::move(icon_dir)) {}
  ~IndicatorTray() override;
  morvane::common::Status<std::string> create(TrayOptions options) override;
  // Activates a menu item as a click on it would (the indicator's menu cannot be clicked without a
  // panel; the window tests drive it this way).
  bool activate_item(std::string_view id);

  struct State;

 private:
  std::string icon_dir_;
  State* state_ = nullptr;
};

}  // namespace yelto::platform
