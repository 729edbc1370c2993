// A small RGBA picture compiled into the program (window and tray icon).
#pragma once

#include <cstdint>
#include <vector>

namespace yelto::platform {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes, rows top to bottom
};

}  // namespace yelto::platform
