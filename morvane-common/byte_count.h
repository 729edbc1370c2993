// kel:facade
// ByteCount: a number of bytes, shown in decimal units ("999 B", "1.50 KB", "2.35 TB").
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace morvane::common {

class ByteCount {
 public:
  constexpr ByteCount() = default;
  constexpr explicit ByteCount(uint64_t bytes) : bytes_(bytes) {}

  constexpr uint64_t get_bytes() const { return bytes_; }

  // Below 1000: the integer and " B". Otherwise the count divided (as a double) by the largest
  // unit not above it among KB 10^3, MB 10^6, GB 10^9, TB 10^12, PB 10^15 (PB for everything
  // larger), written with two decimals, a space and the unit.
  std::string display() const;

  ByteCount& operator+=(ByteCount o) {
    bytes_ += o.bytes_;
    return *this;
  }
  friend ByteCount operator+(ByteCount a, ByteCount b) { return a += b; }
  friend constexpr auto operator<=>(ByteCount, ByteCount) = default;

 private:
  uint64_t bytes_ = 0;
};

void append_display(std::string& out, const ByteCount& count);

}  // namespace morvane::common
