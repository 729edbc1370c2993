/*
 * Hands paths to xdg-open or the session's file manager, and turns each failure into the text the
 * caller gets. Showing a file tries the bus first and falls back to open_path on the parent
 * folder, so a failure there has already been through the exit status wording. No state is kept
 * between calls beyond the two references the opener holds.
 */
#include "yelto-app/src/main/platform/opener.h"

#include <gio/gio.h>

#include "morvane-common/fmt.h"
#include "yelto-app/src/main/platform/paths.h"

namespace yelto::platform {

namespace mc = morvane::common;

namespace {
// A path that begins with "-" would read as an option to the opener.
std::string as_argument(const std::string& path) {
  // "-a.txt" becomes "./-a.txt", the same file relative to the working folder.
  if (!path.empty() && path[0] == '-') return "./" + path;
  return path;
}
}  // namespace

std::string parent_folder(const std::string& path) {
  // Trailing slashes go first, so "/a/b/" gives "/a" and not "/a/b"; a lone "/" is kept and yields
  // itself.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string opener_failure_text(const ExitStatus& status) {
  if (status.signal != 0) return mc::format("xdg-open terminó por la señal {}", status.signal);
  std::string_view reason;
  switch (status.code) {
    case 1: reason = "orden no válida"; break;
    case 2: reason = "el fichero no existe"; break;
    case 3: reason = "falta una herramienta que necesita"; break;
    case 4: reason = "la acción falló"; break;
    default: break;
  }
  // Codes without a wording above, 7 for example, leave the reason empty and are told by number
  // alone.
  if (reason.empty()) return mc::format("xdg-open no pudo abrirlo (código {})", status.code);
  return mc::format("xdg-open no pudo abrirlo: {} (código {})", reason, status.code);
}

mc::Status<std::string> SystemOpener::open_path(const std::string& path) {
  auto r = processes_.start_and_watch({"xdg-open", as_argument(path)}, kOpenerWatch);
  if (!r.ok()) return mc::err(r.error()->display());
  // An empty result means no exit was seen during the watch, which counts as success.
  if (r->has_value() && !(*r)->success()) return mc::err(opener_failure_text(**r));
  return mc::ok_unit;
}

mc::Status<std::string> SystemOpener::show_in_folder(const std::string& path) {
  // Only the URI needs an absolute path; the fallback below works on the path as given.
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    if (char* cwd = g_get_current_dir()) {
      absolute = std::string(cwd) + "/" + path;
      g_free(cwd);
    }
  }
  auto shown = bus_.show_items({file_uri(absolute)});
  if (shown.ok()) return mc::ok_unit;
  auto opened = open_path(parent_folder(path));
  if (opened.ok()) return mc::ok_unit;
  return mc::err(mc::format("{}; el gestor de archivos no respondió: {}", opened.error(), shown.error()));
}

mc::Status<std::string> SessionFileManagerBus::show_items(const std::vector<std::string>& uris) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string msg = error ? error->message : "no session bus";
    g_clear_error(&error);
    return mc::err(msg);
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const std::string& u : uris) g_variant_builder_add(&items, "s", u.c_str());
  // The call takes over the floating parameters, and g_variant_new consumes the builder, so
  // neither is freed here. The wait ends after 3000 ms.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    // The message is copied before g_clear_error frees it.
    std::string msg = error ? error->message : "ShowItems failed";
    g_clear_error(&error);
    return mc::err(msg);
  }
  g_variant_unref(reply);
  return mc::ok_unit;
}

}  // namespace yelto::platform
