/*
 * Builds the fixed data the shell starts from and answers requests for the page's assets. The
 * window settings and an icon drawn in code are put around a copy of the asset table, and the same
 * icon serves the window and the context. A request path is first turned into an asset key and
 * then looked up, so a malformed path gives 400 and an absent asset 404.
 */
#include "yelto-app/src/main/shell/context.h"

#include <cmath>

namespace yelto::app {

platform::RgbaImage default_window_icon() {
  platform::RgbaImage img;
  img.width = img.height = 16;
  img.pixels.assign(16 * 16 * 4, 0);
  auto put = [&](int x, int y, std::uint8_t a) {
    if (x < 0 || y < 0 || x >= 16 || y >= 16) return;
    std::uint8_t* p = &img.pixels[static_cast<std::size_t>((y * 16 + x) * 4)];
    // Where ring and handle overlap, the pixel keeps the stronger alpha.
    if (a <= p[3]) return;
    p[0] = 0x1f;
    p[1] = 0x6f;
    p[2] = 0xeb;
    p[3] = a;
  };
  // A ring centred at (6.5, 6.5) and a handle towards the lower right corner.
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      double d = std::hypot(x - 6.5, y - 6.5);
      double edge = std::fabs(d - 4.5);
      // Opaque within 0.5 of the radius 4.5, then fading out by 1.5: an edge of 1.0 gives 0.5,
      // stored as 127.
      if (edge < 1.5) put(x, y, static_cast<std::uint8_t>(255 * std::min(1.0, 1.5 - edge)));
      double along = (x + y - 20) / std::sqrt(2.0);
      double across = std::fabs(x - y) / std::sqrt(2.0);
      // Along the diagonal this takes (9, 9) to (12, 12); at (13, 13) `along` is about 4.24, past
      // the end.
      if (along > -1.5 && along < 4.0 && across < 1.2) put(x, y, 255);
    }
  }
  return img;
}

AppContext build_app_context(const AssetTable& assets) {
  AppContext c;
  c.main_window.settings.title = "Kelvoran Search";
  c.main_window.settings.width = 1500;
  c.main_window.settings.height = 980;
  c.main_window.settings.min_width = 760;
  c.main_window.settings.min_height = 520;
  c.main_window.settings.centered = true;
  c.assets = assets;
  c.default_icon = default_window_icon();
  c.main_window.settings.icon = c.default_icon;
  return c;
}

platform::SchemeResponse serve_asset(const AssetTable& assets, const std::string& request_path) {
  auto key = asset_key(request_path);
  if (!key) return platform::SchemeResponse::text(400, "bad path");
  auto body = assets.get(*key);
  if (!body) return platform::SchemeResponse::text(404, "not found: " + *key);
  platform::SchemeResponse r;
  r.content_type = content_type_for(*key);
  r.body = std::move(*body);
  r.headers = {{"X-Content-Type-Options", "nosniff"}};
  if (*key == kPageKey && !assets.page_policy.empty())
    r.headers.emplace_back("Content-Security-Policy", std::string(assets.page_policy));
  return r;
}

}  // namespace yelto::app
