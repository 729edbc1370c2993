/*
 * Keeps a window's last rectangle while its top edge can be reached on some monitor; otherwise
 * centres it, at the same size, on the first monitor listed.
 */
#include <algorithm>

#include "yelto-app/src/main/platform/webview.h"

namespace yelto::platform {

namespace {

constexpr int kReachableWidth = 100;
constexpr int kReachableHeight = 50;

// Whether the window's title bar can be reached on `m`.
bool reachable_on(const ScreenRect& w, const ScreenRect& m) {
  if (w.y < m.y || w.y >= m.y + m.height) return false;
  const int across = std::min(w.x + w.width, m.x + m.width) - std::max(w.x, m.x);
  const int down = std::min(w.y + w.height, m.y + m.height) - w.y;
  // A window narrower or lower than these minimums must show its whole width or height instead.
  return across >= std::min(w.width, kReachableWidth) && down >= std::min(w.height, kReachableHeight);
}

}  // namespace

ScreenRect place_on_monitors(ScreenRect last, const std::vector<ScreenRect>& monitors) {
  if (monitors.empty()) return last;
  for (const ScreenRect& m : monitors)
    if (reachable_on(last, m)) return last;
  const ScreenRect& m = monitors.front();
  ScreenRect placed = last;
  placed.x = m.x + std::max(0, (m.width - last.width) / 2);
  // A window 1200 high on a monitor 1080 high gives -60, raised to 0.
  placed.y = m.y + std::max(0, (m.height - last.height) / 2);
  return placed;
}

}  // namespace yelto::platform
