#include "yelto-app/src/main/shell/desktop_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"
#include "yelto-app/src/main/platform/dialogs.h"
#include "yelto-app/src/main/platform/hotkey.h"
#include "yelto-app/src/main/platform/paths.h"
#include "yelto-app/src/main/platform/single_instance.h"
#include "yelto-app/src/main/platform/tray.h"
#include "yelto-app/src/main/platform/webview.h"
#include "yelto-app/src/main/shell/file_scheme.h"
#include "yelto-app/src/main/shell/window_handlers.h"

namespace yelto::app {

namespace mc = morvane::common;

bool automation_requested(const std::vector<std::string>& args, const platform::Environment& env) {
  if (!env.get("YELTO_TEST_HOOKS")) return false;
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--automation") return true;
  return false;
}

namespace {

// How long a copy that finds the data folder held, and no running copy that answers, waits for it to
// be let go before it says that the program is open.
constexpr std::chrono::milliseconds kEndingCopyGrace{1500};

constexpr const char* kAlreadyRunning =
    "Kelvoran Search ya está abierto. Ábrelo desde su icono en la bandeja del sistema o con su atajo de teclado.";

// The data folder as one text whatever the working folder: its real path (it exists once locked).
std::string absolute_folder(const std::string& dir) {
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return dir;
  std::string out(real);
  std::free(real);
  return out;
}

}  // namespace

std::optional<int> DesktopShell::claim_instance() {
  const std::string dir = platform::data_dir(env_);
  const platform::InstanceLock lock = platform::take_instance_lock(dir);
  const std::string name = platform::instance_bus_name(absolute_folder(dir));
  if (lock == platform::InstanceLock::Taken) instance_name_ = name;
  // Unavailable: copies cannot be told apart, and opening the data folder will say what is wrong.
  if (lock != platform::InstanceLock::HeldElsewhere) return std::nullopt;
  // The other copy may be starting (it answers once its window exists) or quitting (this one then
  // takes its place once it has ended).
  const auto take_over = [&dir] { return platform::take_instance_lock(dir) == platform::InstanceLock::Taken; };
  switch (platform::ask_running_copy_to_show(platform::session_bus_address(env_), name, std::chrono::seconds(30),
                                             take_over)) {
    case platform::RunningCopy::Shown:
      return 0;
    case platform::RunningCopy::Ended:
      instance_name_ = name;
      return std::nullopt;
    case platform::RunningCopy::NoAnswer:
      break;
  }
  // No bus, or no answer. The other copy may still be ending: its window and bus name are gone, but
  // its last threads still hold the data folder (a sync to disk under way as it exits). A copy started
  // just after a quit waits for that a moment rather than saying that the program is open.
  const auto until = std::chrono::steady_clock::now() + kEndingCopyGrace;
  while (std::chrono::steady_clock::now() < until) {
    if (take_over()) {
      instance_name_ = name;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s\n", kAlreadyRunning);
    return mc::kFatalExitCode;
  }
  platform::GtkDialogs dialogs([]() -> void* { return nullptr; });
  dialogs.message(kAlreadyRunning, "Kelvoran Search", platform::MessageKind::Info, [] { gtk_main_quit(); });
  // While the box is up the lock is tried again: once the other copy has ended, the box goes and this
  // copy starts in its place.
  struct Watch {
    std::function<bool()> try_lock;
    bool took = false;
  } watch{take_over};
  const guint source = g_timeout_add(
      200,
      +[](gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        if (!w->try_lock()) return G_SOURCE_CONTINUE;
        w->took = true;
        GList* windows = gtk_window_list_toplevels();
        for (GList* l = windows; l != nullptr; l = l->next) {
          if (GTK_IS_DIALOG(l->data)) gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_NONE);
        }
        g_list_free(windows);
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &watch);
  gtk_main();
  if (!watch.took) {
    g_source_remove(source);
    return 0;
  }
  instance_name_ = name;
  return std::nullopt;
}

struct DesktopShell::Services {
  std::unique_ptr<platform::KeybinderHotkeys> hotkeys;
  std::unique_ptr<platform::StatusNotifierTray> tray;
  std::unique_ptr<platform::GtkDialogs> dialogs;
  std::unique_ptr<platform::WebWindow> window;
  std::unique_ptr<WindowEventSink> events;
  std::unique_ptr<PageBridge> bridge;
  std::unique_ptr<platform::InstanceService> instance;
  std::vector<guint> signal_sources;
  int exit_code = 0;
};

DesktopShell::DesktopShell(const platform::Environment& env)
    : env_(env), handle_(std::make_shared<AppHandle>()) {}

DesktopShell::~DesktopShell() = default;

mc::Result<int, std::string> DesktopShell::run(AppContext context) {
  if (!gtk_init_check(nullptr, nullptr))
    return mc::err(std::string(
        "GTK could not open a display (set DISPLAY, or run the program under xvfb-run)"));
  auto temp = platform::private_temp_dir(env_);
  if (!temp.ok()) return mc::err("no private temporary folder: " + temp.error()->display());
  const std::string temp_dir = *temp;

  services_ = std::make_unique<Services>();
  Services& s = *services_;
  AppHandlePtr handle = handle_;

  s.hotkeys = std::make_unique<platform::KeybinderHotkeys>();
  if (hotkey_handler_) {
    s.hotkeys->set_handler([handle, h = hotkey_handler_](const platform::Accelerator& a,
                                                         platform::ShortcutState st) { h(*handle, a, st); });
  }
  handle->hotkeys = s.hotkeys.get();
  s.tray = std::make_unique<platform::StatusNotifierTray>(platform::session_bus_address(env_));
  handle->tray = s.tray.get();
  if (dialogs_wanted_) {
    s.dialogs = std::make_unique<platform::GtkDialogs>(
        [&s]() -> void* { return s.window ? s.window->native_window() : nullptr; });
    handle->dialogs = s.dialogs.get();
  }
  handle->exit = [&s](int code) {
    s.exit_code = code;
    gtk_main_quit();
  };
  s.bridge = std::make_unique<PageBridge>(new_bridge_token(), handle, commands_);

  platform::WebViewOptions options;
  options.window = context.main_window.settings;
  options.start_path = "/" + context.main_window.url;
  AssetTable assets = context.assets;
  options.serve_app = [assets](const std::string& path) { return serve_asset(assets, path); };
  options.serve_file = [handle, temp_dir, data = platform::data_dir(env_),
                        origin = options.app_origin](const std::string& uri) {
    return serve_file_url(uri, admission_roots(*handle, temp_dir, data), origin);
  };
  options.file_lane = [handle, temp_dir](const std::string& uri) {
    auto path = path_of_file_url(uri);
    return path ? platform::root_holding(*path, admission_roots(*handle, temp_dir, {})) : std::string();
  };
  PageBridge* bridge = s.bridge.get();
  options.on_message = [bridge](platform::PageMessage m, platform::ReplyFn reply) {
    bridge->on_message(std::move(m), std::move(reply));
  };
  options.on_close_request = [handle, close = close_] {
    if (close) close(*handle);
  };
  options.private_dir = temp_dir;
  options.bridge_script = bridge_script(bridge->token());
  options.automation = automation_;

  auto window = platform::create_web_window(std::move(options));
  if (!window.ok()) return mc::err("the main window could not be created: " + window.error());
  s.window = std::move(window).value();
  handle->main_window = s.window.get();
  s.events = std::make_unique<WindowEventSink>(s.window.get());
  handle->events = s.events.get();
  // Another copy started on this data folder asks this one to show its window.
  if (!instance_name_.empty()) {
    s.instance = std::make_unique<platform::InstanceService>(platform::session_bus_address(env_), instance_name_,
                                                             [handle] { return show_main_window(*handle); });
  }

  // An interrupt or termination request quits the way the tray's "quit" does.
  auto quit = +[](gpointer data) -> gboolean {
    quit_program(*static_cast<AppHandle*>(data));
    return G_SOURCE_REMOVE;
  };
  s.signal_sources.push_back(g_unix_signal_add(SIGINT, quit, handle.get()));
  s.signal_sources.push_back(g_unix_signal_add(SIGTERM, quit, handle.get()));
  // Test hook: with YELTO_TEST_HOOKS set, SIGHUP activates the tray menu's "quit" item, for tests
  // that run the window with no tray host. Not SIGUSR1: the web view's JavaScript engine suspends
  // threads with it for its garbage collector, and a handler of ours in its place left that
  // collector waiting forever, with the main thread behind it.
  if (env_.get("YELTO_TEST_HOOKS")) {
    s.signal_sources.push_back(g_unix_signal_add(SIGHUP, +[](gpointer tray) -> gboolean {
      static_cast<platform::StatusNotifierTray*>(tray)->activate_item("quit");
      return G_SOURCE_CONTINUE;
    }, s.tray.get()));
  }

  if (setup_) {
    auto r = setup_(handle);
    if (!r.ok()) return mc::err("setup failed: " + r.error());
  }
  gtk_main();
  // The loop ends only at quit, the window gone with it. What the quit still does (start-up stops the
  // jobs and closes the engine once run() returns) goes on with nothing of the program left on the
  // screen: the tray icon and the hotkey go too, since nothing would answer them, and a second
  // interrupt or termination request ends the process at once, as the system's default. A dialog
  // still open goes too: a file dialog is not destroyed with the window it was opened over, and it
  // would stay on the screen, frozen, as long as the process lives on. (The quit that came by a
  // signal removed its own source already.)
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) gtk_widget_hide(GTK_WIDGET(l->data));
  g_list_free(toplevels);
  for (guint source : s.signal_sources)
    if (g_main_context_find_source_by_id(nullptr, source) != nullptr) g_source_remove(source);
  handle->tray = nullptr;
  s.tray.reset();
  handle->hotkeys = nullptr;
  s.hotkeys.reset();
  s.events->detach();
  gdk_display_flush(gdk_display_get_default());
  return s.exit_code;
}

}  // namespace yelto::app
