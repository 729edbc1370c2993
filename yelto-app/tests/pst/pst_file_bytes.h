// The bytes of a PST file as the tests change them: the format's CRC, and a Unicode header given
// another version with its two CRCs made again, as a writer of that version would have left them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace yelto::mail::pst::testing {

// The file format's CRC-32: reflected polynomial 0xEDB88320, from 0, not inverted at the end.
inline std::uint32_t pst_crc(std::string_view bytes) {
  std::uint32_t c = 0;
  for (const unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c;
}

// A Unicode header (its first 528 bytes) with the version at 10 set to `version`: the partial CRC
// at 4 covers the 471 bytes from 8, the full CRC at 524 the 516 bytes from 8 (the PST library
// refuses a header whose partial CRC does not match).
inline void set_header_version(std::string& bytes, std::uint16_t version) {
  if (bytes.size() < 528) return;
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); };
  std::memcpy(bytes.data() + 10, &version, 2);
  put32(4, pst_crc(std::string_view(bytes).substr(8, 471)));
  put32(524, pst_crc(std::string_view(bytes).substr(8, 516)));
}

}  // namespace yelto::mail::pst::testing
