/*
 * Serializes the whole set into memory, then writes, flushes and terminates in that order,
 * reaching terminate only when the earlier steps succeeded.
 */
#include "morvane/src/index/alive_bitset.h"

#include <cstdint>
#include <vector>

namespace morvane::index {

directory::IoStatus write_alive_bitset(const common::BitSet& alive, directory::BufferedWriter& writer) {
  std::vector<std::uint8_t> bytes;
  // For 100 documents: 4 + 8 x 2 = 20 bytes.
  bytes.reserve(4 + 8 * common::bitset_num_words(alive.max_value()));
  alive.serialize(bytes);
  KEL_TRY_STATUS(writer.write_all(bytes));
  KEL_TRY_STATUS(writer.flush());
  return writer.terminate();
}

}  // namespace morvane::index
