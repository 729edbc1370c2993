// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320, initial value and final XOR all ones) as
// stored in the managed-file footer and used by the meta-file watcher to notice changes.
// The check value of the nine bytes "123456789" is 0xCBF43926.
//
// Computed by slicing-by-16: sixteen 256-entry tables let the loop consume sixteen bytes per step.
// The running form (`Crc32`) gives the same value however the input is cut into pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace morvane::directory {

class Crc32 {
 public:
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text) {
    update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                         text.size()));
  }
  // The checksum of every byte fed so far; the hasher may keep being fed afterwards.
  std::uint32_t finalize() const { return ~state_; }

 private:
  std::uint32_t state_ = 0xFFFFFFFFu;
};

std::uint32_t crc32(std::span<const std::uint8_t> bytes);
inline std::uint32_t crc32(std::string_view text) {
  Crc32 h;
  h.update(text);
  return h.finalize();
}

}  // namespace morvane::directory
