// The meta.json reader over arbitrary text: an error registers nothing; an accepted text writes
// back to a text that reads to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "morvane-common/fatal.h"
#include "morvane/src/index/index_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane::index;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  SegmentMetaInventory inventory;
  auto meta = deserialize_index_meta(text, inventory);
  if (!meta.ok()) {
    KEL_ASSERT(inventory.all().empty());
    return 0;
  }
  const std::string written = meta->to_json();
  SegmentMetaInventory again;
  auto back = deserialize_index_meta(written, again);
  KEL_ASSERT(back.ok());
  KEL_ASSERT(back->to_json() == written);
  return 0;
}
