#include "yelto-app/src/main/platform/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "morvane-common/fmt.h"
#include "yelto-app/src/main/platform/guard.h"

namespace yelto::platform {

namespace mc = morvane::common;

struct IndicatorTray::State {
  TrayOptions options;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<std::string> ids;  // kept alive for the item callbacks
  std::vector<GtkWidget*> items;
};

namespace {
void on_item(GtkMenuItem* item, gpointer data) {
  auto* state = static_cast<IndicatorTray::State*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "yelto-id"));
  if (id != nullptr && state->options.on_menu) run_guarded([&] { state->options.on_menu(id); });
}
}  // namespace

IndicatorTray::~IndicatorTray() {
  // The icon lives for the whole process; nothing is torn down at exit.
}

mc::Status<std::string> IndicatorTray::create(TrayOptions options) {
  if (options.icon.width <= 0 || options.icon.height <= 0 ||
      options.icon.pixels.size() != static_cast<std::size_t>(options.icon.width * options.icon.height * 4))
    return mc::err(std::string("the tray needs an icon"));
  auto* state = new State();
  state->options = std::move(options);

  std::string icon_name = state->options.id + "-icon";
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      state->options.icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, state->options.icon.width,
      state->options.icon.height, state->options.icon.width * 4, nullptr, nullptr);
  std::string file = icon_dir_ + "/" + icon_name + ".png";
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string msg = mc::format("cannot write the tray icon: {}", error ? error->message : "");
    g_clear_error(&error);
    delete state;
    return mc::err(msg);
  }

  state->menu = gtk_menu_new();
  state->ids.reserve(state->options.menu.size());
  for (const TrayMenuItem& item : state->options.menu) {
    GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
    state->ids.push_back(item.id);
    g_object_set_data(G_OBJECT(w), "yelto-id", const_cast<char*>(state->ids.back().c_str()));
    g_signal_connect(w, "activate", G_CALLBACK(on_item), state);
    gtk_menu_shell_append(GTK_MENU_SHELL(state->menu), w);
    gtk_widget_show(w);
    state->items.push_back(w);
  }

  // The picture is named by its absolute path: with an icon folder (app_indicator_new_with_path)
  // the indicator library crashed in its fallback once no status-notifier host had answered.
  state->indicator = app_indicator_new(state->options.id.c_str(), file.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (state->indicator == nullptr) {
    delete state;
    return mc::err(std::string("the tray icon could not be created"));
  }
  app_indicator_set_title(state->indicator, state->options.tooltip.c_str());
  app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(state->indicator, GTK_MENU(state->menu));
  state_ = state;
  return mc::ok_unit;
}

}  // namespace yelto::platform

namespace yelto::platform {

bool IndicatorTray::activate_item(std::string_view id) {
  if (state_ == nullptr) return false;
  for (std::size_t i = 0; i < state_->ids.size(); ++i) {
    if (state_->ids[i] == id) {
      gtk_menu_item_activate(GTK_MENU_ITEM(state_->items[i]));
      return true;
    }
  }
  return false;
}

}  // namespace yelto::platform
