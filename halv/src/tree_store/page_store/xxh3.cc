#include "halv/src/tree_store/page_store/xxh3.h"

#include <cstring>

#include "morvane-common/byte_reader.h"

namespace halv::tree_store::page_store {

namespace {
bool detect_vector() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
const bool kHasVector = detect_vector();
}  // namespace

bool xxh3_vector_available() { return kHasVector; }

u128 xxh3_128(std::span<const uint8_t> bytes, uint64_t seed) {
  // Inputs up to 240 bytes never reach the striped loop, so the choice only matters above that.
  if (kHasVector && bytes.size() > 240) return xxh3_128_vector(bytes, seed);
  return xxh3_128_scalar(bytes, seed);
}

}  // namespace halv::tree_store::page_store
