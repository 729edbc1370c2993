// CompositeFile::open over arbitrary bytes; every section found is read whole.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "morvane-common/fatal.h"
#include "morvane/src/directory/composite_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane::directory;
  // The input is copied into a vector that the slice owns.
  auto file = morvane::common::FileSlice::from_bytes(std::vector<std::uint8_t>(data, data + size));
  auto c = CompositeFile::open(file);
  if (!c.ok()) return 0;
  // Probes 16 addresses, fields 0 to 7 with indexes 0 and 1; an absent one is skipped.
  for (std::uint32_t field = 0; field < 8; ++field) {
    for (std::uint64_t idx = 0; idx < 2; ++idx) {
      if (auto s = c->open_read_with_idx(field, idx)) {
        auto bytes = s->read_bytes();
        // A section handed out by an accepted file must be readable, so a failed read here counts
        // as a finding.
        KEL_ASSERT(bytes.ok());
      }
    }
  }
  return 0;
}
