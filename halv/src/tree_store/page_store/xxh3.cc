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

void store_u128_le(uint8_t* out, u128 v) {
  for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

u128 load_u128_le(const uint8_t* in) { return morvane::common::load_le<u128>(in); }

}  // namespace halv::tree_store::page_store
