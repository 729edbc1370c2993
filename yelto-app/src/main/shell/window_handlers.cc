/*
 * Turns window, tray and hotkey events into requests on the services held by the AppHandle. The
 * tray callbacks installed by create_tray and the hotkey handler lead to the same few functions,
 * which toggle, show or destroy the window. Nothing about the window is remembered here: its
 * visibility and focus are asked of it when a decision depends on them.
 */
#include "yelto-app/src/main/shell/window_handlers.h"

#include <cctype>
#include <cstdio>

#include "morvane-common/fmt.h"

namespace yelto::app {

namespace mc = morvane::common;

void on_main_window_close_requested(AppHandle& app) {
  if (app.tray != nullptr && app.tray->icon_shown()) {
    if (app.main_window != nullptr) (void)app.main_window->hide();
    return;
  }
  quit_program(app);
}

void quit_program(AppHandle& app) {
  if (app.main_window != nullptr) (void)app.main_window->destroy();
  if (app.exit) app.exit(0);
}

bool show_main_window(AppHandle& app) {
  platform::WindowOps* w = app.main_window;
  if (w == nullptr) return false;
  // The answer rests on show() alone: a failed unminimize or focus request still returns true.
  const bool shown = w->show().ok();
  (void)w->unminimize();
  (void)w->set_focus();
  return shown;
}

void toggle_main_window(AppHandle& app) {
  platform::WindowOps* w = app.main_window;
  if (w == nullptr) return;
  auto visible = w->is_visible();
  auto focused = w->is_focused();
  if (visible.ok() && focused.ok() && *visible && *focused) {
    (void)w->hide();
    return;
  }
  show_main_window(app);
}

void on_tray_icon_shown(AppHandle& app, bool shown) {
  platform::WindowOps* w = app.main_window;
  if (shown || w == nullptr) return;
  // A failed query falls through to showing the window. One already visible is left alone, so
  // losing the icon doesn't pull the focus to it.
  auto visible = w->is_visible();
  if (visible.ok() && *visible) return;
  show_main_window(app);
}

void on_tray_icon_event(AppHandle& app, const platform::TrayIconEvent& e) {
  using E = platform::TrayIconEvent;
  if (e.kind == E::Kind::Click && e.button == E::Button::Left && e.state == E::State::Up)
    toggle_main_window(app);
}

void on_tray_menu_event(AppHandle& app, std::string_view id) {
  if (id == "show") {
    show_main_window(app);
  } else if (id == "quit") {
    quit_program(app);
  }
}

void on_global_shortcut(AppHandle& app, const platform::Accelerator&, platform::ShortcutState state) {
  if (state == platform::ShortcutState::Pressed) toggle_main_window(app);
}

mc::Status<std::string> create_tray(AppHandle& app, const platform::RgbaImage& icon) {
  if (app.tray == nullptr) return mc::err(std::string("no tray service"));
  platform::TrayOptions options;
  options.id = kTrayId;
  options.icon = icon;
  options.tooltip = kTrayTooltip;
  options.menu = {{"show", kShowItemText}, {"quit", kQuitItemText}};
  // The three callbacks hold app by reference, so the AppHandle must outlive every call the tray
  // makes to them.
  options.on_menu = [&app](std::string_view id) { on_tray_menu_event(app, id); };
  options.on_icon = [&app](const platform::TrayIconEvent& e) { on_tray_icon_event(app, e); };
  options.on_shown = [&app](bool shown) { on_tray_icon_shown(app, shown); };
  return app.tray->create(std::move(options));
}

void register_hotkey_from_settings(AppHandle& app, std::FILE* err) {
  std::string text = config_hotkey(app);
  // Empty or whitespace-only text means no hotkey and is not reported as a problem. The cast
  // matters because isspace is undefined for the negative values that non-ASCII bytes have where
  // char is signed.
  bool blank = true;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) {
      blank = false;
      break;
    }
  }
  if (blank || app.hotkeys == nullptr) return;
  std::string problem;
  // Registration is tried only after a successful parse, so at most one problem is reported.
  auto accel = app.hotkeys->parse(text);
  if (!accel.ok()) {
    problem = mc::format("Atajo no válido en config ({}): {}", text, accel.error());
  } else if (auto r = app.hotkeys->register_shortcut(*accel); !r.ok()) {
    problem = mc::format("No se pudo registrar el atajo {}: {}", text, r.error());
  }
  if (problem.empty()) return;
  std::fputs((problem + "\n").c_str(), err);
  // The move comes last because the text is still needed for err above.
  if (app.has_state()) *app.state().hotkey_problem.lock() = std::move(problem);
}

}  // namespace yelto::app
