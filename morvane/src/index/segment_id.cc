/*
 * Makes segment ids from random bytes or from UUID text and prints them as lower-case digits. The
 * printed forms are all cut from uuid_string, so they agree on digit order.
 */
#include "morvane/src/index/segment_id.h"

#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"
#include "morvane-common/posix_file.h"

namespace morvane::index {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

SegmentId SegmentId::generate_random() {
  Bytes b;
  if (auto r = common::posix::fill_random(b); !r.ok())
    common::fatal(common::format("the system's random source failed (errno {})", r.error()));
  // Masking keeps the random low bits and forces the high ones: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF in the next step.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10xx
  return SegmentId(b);
}

common::Result<SegmentId, std::string> SegmentId::parse(std::string_view text) {
  using common::err;
  using common::format;
  std::string_view body = text;
  // Braces come off only around 36 characters, so 32 digits in braces (34 characters) fail the
  // length check below, while the URN prefix may precede either form.
  if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  }
  const bool hyphenated = body.size() == 36;
  if (!hyphenated && body.size() != 32) {
    return err(format("invalid length: expected length 32 for simple format or 36 for hyphenated "
                      "format, found {}",
                      text.size()));
  }
  Bytes out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // Separators do not advance `digit`, so 36 characters with four hyphens give 32 digits and
    // `digit / 2` stays below 16. In the plain form a hyphen is an invalid character.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return err(format("invalid group separator at position {}", i + 1));
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) {
      return err(format("invalid character: expected an optional prefix of `urn:uuid:` followed "
                        "by [0-9a-fA-F-], found `{}` at {}",
                        std::string(1, c), i + 1));
    }
    // The first digit of a pair fills the high half and the second is OR-ed in: "a7" gives 0xA0,
    // then 0xA7. This relies on `out` starting zeroed.
    out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return SegmentId(out);
}

std::string SegmentId::uuid_string() const {
  std::string s;
  s.reserve(32);
  for (auto b : bytes_) {
    s += kHex[b >> 4];
    s += kHex[b & 0xF];
  }
  return s;
}

std::string SegmentId::hyphenated() const {
  const std::string d = uuid_string();
  return d.substr(0, 8) + "-" + d.substr(8, 4) + "-" + d.substr(12, 4) + "-" + d.substr(16, 4) +
         "-" + d.substr(20);
}

std::string SegmentId::short_uuid_string() const { return uuid_string().substr(0, 8); }

std::string debug_string(const SegmentId& id) {
  return "Seg(" + common::debug_str(id.short_uuid_string()) + ")";
}

}  // namespace morvane::index
