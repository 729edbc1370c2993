// The identity of a segment: 16 bytes holding a UUID.
//
// New ids are random version-4 UUIDs. Two text forms: the hyphenated lower-case 8-4-4-4-12 form
// (36 characters, used in meta.json) and `uuid_string`, the 32 lower-case hexadecimal digits of
// the bytes in order (used in file names). Both forms carry the same 32 digits.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "morvane-common/result.h"

namespace morvane::index {

class SegmentId {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  explicit SegmentId(const Bytes& bytes) : bytes_(bytes) {}

  // A fresh random version-4 id from the system's random source.
  static SegmentId generate_random();

  // Reads the forms a UUID parser accepts: hyphenated ("67e55044-10b1-426f-9247-bb680e5fe0c8"),
  // 32 plain hexadecimal digits, the hyphenated form in braces, and the URN form
  // ("urn:uuid:" followed by the hyphenated form). Digits of either case. The error is the reason.
  static common::Result<SegmentId, std::string> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  // 32 lower-case hexadecimal digits.
  std::string uuid_string() const;
  // The hyphenated lower-case form, 36 characters.
  std::string hyphenated() const;
  // The first 8 digits of uuid_string, for messages.
  std::string short_uuid_string() const;

  auto operator<=>(const SegmentId&) const = default;

 private:
  Bytes bytes_;
};

// Seg("0123abcd"): the short form as a quoted string.
std::string debug_string(const SegmentId& id);

}  // namespace morvane::index

template <>
struct std::hash<morvane::index::SegmentId> {
  std::size_t operator()(const morvane::index::SegmentId& id) const noexcept {
    std::size_t h = 0;
    for (auto b : id.bytes()) h = h * 131 + b;
    return h;
  }
};
