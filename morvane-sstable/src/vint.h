// The sorted-string tables' own variable-length integer: unsigned LEB128, 7 bits a byte, lowest
// group first, bit 7 set on every byte EXCEPT the last (0 -> 00, 300 -> AC 02). This is not the
// engine's common vint (morvane-common/vint.h), which marks the last byte instead; the two are
// never mixed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace morvane::sstable::vint {

inline void append_u64(uint64_t v, std::vector<uint8_t>& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Reads one value at `pos` and advances it; none when the bytes end inside the number or the
// number does not fit in 64 bits.
inline std::optional<uint64_t> read_u64(std::span<const uint8_t> data, size_t& pos) {
  uint64_t v = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (pos >= data.size()) return std::nullopt;
    const uint8_t b = data[pos++];
    if (shift == 63 && (b & 0x7E) != 0) return std::nullopt;
    v |= uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

}  // namespace morvane::sstable::vint
