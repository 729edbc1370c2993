// kel:facade
// UTF-8 decoding and encoding: the one decoder of the engine and its helpers.
//
// decode() never reads past the text. A malformed sequence decodes as one U+FFFD covering its
// maximal subpart: the longest run of bytes that begins a well-formed sequence (at least one
// byte). "\xE2\x82A" is U+FFFD (two bytes) then 'A'; "\xC0\xAF" is two U+FFFD. Overlong forms,
// surrogates and values above U+10FFFF are malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvane::common::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t cp;        // the code point, or U+FFFD for a malformed sequence
  std::uint8_t len;   // bytes consumed, 1..4
  bool valid;
};

// The character starting at p[0]; `left` (>= 1) bytes are readable.
inline Decoded decode(const unsigned char* p, std::size_t left) {
  const unsigned b0 = p[0];
  if (b0 < 0x80) return {static_cast<char32_t>(b0), 1, true};
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte; later ones are 80..BF
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;       // overlong below U+0800
    else if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;       // overlong below U+10000
    else if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= left || p[i] < lo || p[i] > hi) return {kReplacement, static_cast<std::uint8_t>(i), false};
    cp = (cp << 6) | (p[i] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, static_cast<std::uint8_t>(need + 1), true};
}

// The character starting at `pos` (< text.size()).
inline Decoded decode(std::string_view text, std::size_t pos) {
  return decode(reinterpret_cast<const unsigned char*>(text.data()) + pos, text.size() - pos);
}
inline Decoded decode(std::span<const std::uint8_t> bytes, std::size_t pos) {
  return decode(bytes.data() + pos, bytes.size() - pos);
}

// The bytes of the well-formed characters at the beginning of `text` that end at or before byte
// `max_bytes` (a character that would pass it is not looked at); none when one of them is
// malformed. Runs of ASCII are passed eight bytes at a time.
inline std::optional<std::size_t> valid_prefix(std::string_view text, std::size_t max_bytes) {
  const std::size_t end = max_bytes < text.size() ? max_bytes : text.size();
  std::size_t i = 0;
  while (i < end) {
    if (end - i >= 8) {
      std::uint64_t w;
      __builtin_memcpy(&w, text.data() + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const Decoded d = decode(text, i);
    if (i + d.len > end) break;
    if (!d.valid) return std::nullopt;
    i += d.len;
  }
  return i;
}

// Whether every sequence of the text is well-formed.
inline bool is_valid(std::string_view text) { return valid_prefix(text, text.size()).has_value(); }
inline bool is_valid(std::span<const std::uint8_t> bytes) {
  return is_valid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Whether every byte is below 0x80 (then the text is valid and each byte is one character);
// tests eight bytes at a time.
inline bool is_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t acc = 0;
  while (n >= 8) {
    std::uint64_t w;
    __builtin_memcpy(&w, p, 8);
    acc |= w;
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    acc |= static_cast<unsigned char>(*p++);
    --n;
  }
  return (acc & 0x8080808080808080ULL) == 0;
}

// Appends the encoding of a scalar value (c <= U+10FFFF, not a surrogate).
inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 2);
  } else if (c < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 4);
  }
}

// The text with every malformed sequence replaced by U+FFFD (one per maximal subpart).
inline std::string to_valid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    if (d.valid) out.append(text.substr(i, d.len));
    else append(out, kReplacement);
    i += d.len;
  }
  return out;
}

}  // namespace morvane::common::utf8
