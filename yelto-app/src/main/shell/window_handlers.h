// What the window, the tray and the global hotkey do. Every handler runs on the main thread; every
// failed window request is ignored and the next request of the sequence is still made.
#pragma once

#include <string>
#include <string_view>

#include "morvane-common/result.h"
#include "yelto-app/src/main/platform/hotkey.h"
#include "yelto-app/src/main/platform/tray.h"
#include "yelto-app/src/main/shell/app_state.h"

namespace yelto::app {

inline constexpr const char* kTrayId = "kelvoran-search";
inline constexpr const char* kTrayTooltip = "Kelvoran Search";
inline constexpr const char* kShowItemText = "Mostrar Kelvoran Search";
inline constexpr const char* kQuitItemText = "Salir";

// A close request (the close itself is refused by the window): while the tray icon is shown the
// window is hidden, to come back from the icon or the hotkey. With no icon on show (no session
// bus, no tray host, or the host gone) a hidden window could be found again only through the
// hotkey and the program ended only by a kill, so closing it quits the way the tray's "quit" does.
void on_main_window_close_requested(AppHandle& app);

// Visible and focused: hide. Anything else (hidden, minimised, behind another window, a failed
// focus query): show, unminimize, focus.
void toggle_main_window(AppHandle& app);
// Show, unminimize, focus; whether there was a window to show (none once a quit destroyed it).
bool show_main_window(AppHandle& app);

// The icon stopped being shown (its host went, or the session bus): a hidden window could then be
// brought back only through the hotkey, if one is registered at all, so it is shown. An icon that
// appears changes nothing.
void on_tray_icon_shown(AppHandle& app, bool shown);
// A released left click toggles the window; every other icon event is ignored.
void on_tray_icon_event(AppHandle& app, const platform::TrayIconEvent& event);
// "show" shows the window; "quit" quits (quit_program).
void on_tray_menu_event(AppHandle& app, std::string_view item_id);
// Destroys the window and asks the shell to end its event loop with 0. The jobs stop and the engine
// closes after that (run_startup), with the window already off the screen: nothing the running job
// waits for (a large file in a helper, a share that stopped answering) keeps the window up.
void quit_program(AppHandle& app);
// A pressed shortcut toggles the window.
void on_global_shortcut(AppHandle& app, const platform::Accelerator& shortcut, platform::ShortcutState state);

// Builds the tray icon with its two items (setup's tray step).
morvane::common::Status<std::string> create_tray(AppHandle& app, const platform::RgbaImage& icon);

// Registers the hotkey from the settings (setup's hotkey step). Problems are written to `err`
// (standard error in the program), kept in AppState::hotkey_problem for the settings panel, and
// never fail the caller.
void register_hotkey_from_settings(AppHandle& app, std::FILE* err);

}  // namespace yelto::app
