// Helpers of the columnar tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::columnar::testing {

// "0a ff 00": lower-case hex, one space between bytes.
inline std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  // The longest piece is a space, two digits and the terminating zero, which fills the four bytes
  // exactly.
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : " %02x", bytes[i]);
    out += buf;
  }
  return out;
}

// Parses "0a ff 00" (spaces ignored).
inline std::vector<uint8_t> unhex(std::string_view text) {
  std::vector<uint8_t> out;
  // The first digit of a pair, or -1 when none is waiting. A lone last digit yields no byte: "0a
  // f" gives just 0a.
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// The span points into the string's own storage, so that storage must outlive it; a literal's
// does.
inline std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace morvane::columnar::testing
