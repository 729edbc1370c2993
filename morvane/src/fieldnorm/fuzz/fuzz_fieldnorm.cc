// Opens arbitrary bytes as a ".fieldnorm" file and reads every section it claims to have.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "morvane/src/fieldnorm/readers.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto readers = fieldnorm::FieldNormReaders::open(
      common::FileSlice::from_bytes(std::vector<uint8_t>(data, data + size)));
  if (!readers.ok()) return 0;
  for (uint32_t field = 0; field < 8; ++field) {
    auto r = readers->get_field(field);
    if (!r.ok() || !r->has_value()) continue;
    const auto& reader = **r;
    uint64_t sum = 0;
    for (uint32_t doc = 0; doc < reader.num_docs() + 2; ++doc) sum += reader.fieldnorm(doc);
    (void)sum;
  }
  return 0;
}
