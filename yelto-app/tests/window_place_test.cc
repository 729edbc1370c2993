#include <gtest/gtest.h>

#include "yelto-app/src/main/platform/webview.h"

namespace yelto::platform {
namespace {

// A window hidden on a monitor that is gone (or off every monitor after the screens were arranged
// anew) comes back centred on the primary monitor; one whose title bar can still be reached stays.
TEST(PlaceOnMonitors, AWindowOffEveryMonitorComesBackOnThePrimaryOne) {
  const ScreenRect laptop{0, 0, 1920, 1080};
  const ScreenRect left{-2560, 0, 2560, 1440};  // a second screen left of it
  struct Case {
    const char* what;
    ScreenRect last;
    std::vector<ScreenRect> monitors;
    ScreenRect shown;
  };
  const Case cases[] = {
      {"on its monitor", {210, 50, 1500, 980}, {laptop}, {210, 50, 1500, 980}},
      {"on the second screen", {-2000, 100, 1500, 980}, {laptop, left}, {-2000, 100, 1500, 980}},
      {"second screen unplugged", {-2000, 100, 1500, 980}, {laptop}, {210, 50, 1500, 980}},
      {"mostly off to the right, 100 px left", {1820, 10, 1500, 980}, {laptop}, {1820, 10, 1500, 980}},
      {"99 px left", {1821, 10, 1500, 980}, {laptop}, {210, 50, 1500, 980}},
      {"title bar above the screen", {100, -30, 1500, 980}, {laptop}, {210, 50, 1500, 980}},
      {"title bar at the bottom edge", {100, 1040, 1500, 980}, {laptop}, {210, 50, 1500, 980}},
      {"a narrow window wholly on it", {1900, 500, 20, 20}, {laptop}, {1900, 500, 20, 20}},
      {"larger than the monitor", {5000, 5000, 2500, 1500}, {laptop}, {0, 0, 2500, 1500}},
      {"primary first, at an offset", {-2000, 100, 1500, 980}, {{1920, 200, 1280, 1024}, laptop}, {1920, 222, 1500, 980}},
      {"no monitor reported", {-2000, 100, 1500, 980}, {}, {-2000, 100, 1500, 980}},
  };
  for (const Case& c : cases) EXPECT_EQ(place_on_monitors(c.last, c.monitors), c.shown) << c.what;
}

}  // namespace
}  // namespace yelto::platform
