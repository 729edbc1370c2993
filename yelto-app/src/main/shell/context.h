// The application context: everything the shell needs before it opens the window, fixed when the
// program is built. Built once at start on a thread with an 8 MiB stack.
#pragma once

#include <string>
#include <vector>

#include "yelto-app/src/main/platform/image.h"
#include "yelto-app/src/main/platform/webview.h"
#include "yelto-app/src/main/shell/assets.h"

namespace yelto::app {

struct AppIdentity {
  std::string product_name = "Kelvoran Search";
  std::string version = "0.1.0";
  std::string identifier = "com.yelto.desktop";
};

struct PackageInfo {
  std::string name = "Kelvoran Search";
  unsigned major = 0, minor = 1, patch = 0;
  std::string description = "Aplicación de escritorio que busca en el contenido de documentos y correo de este equipo.";
  std::string crate_name = "yelto-app";
};

struct MainWindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  platform::WindowSettings settings;
};

struct AppContext {
  AppIdentity identity;
  MainWindowConfig main_window;
  AssetTable assets;
  platform::RgbaImage default_icon;  // 16 x 16
  PackageInfo package;
};

// Fills the record around the asset table.
AppContext build_app_context(const AssetTable& assets);

// The 16 x 16 default window icon (1,024 bytes of RGBA): a magnifying glass.
platform::RgbaImage default_window_icon();

// The answer to a request of the application scheme: the asset named by the path, decompressed;
// the page itself carries the content-security policy header.
platform::SchemeResponse serve_asset(const AssetTable& assets, const std::string& request_path);

}  // namespace yelto::app
