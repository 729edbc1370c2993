// The published XXH3-128 from libxxhash's header, compiled for plain 64-bit integer code.
#define XXH_INLINE_ALL
#define XXH_VECTOR 0 /* XXH_SCALAR */
#include <xxhash.h>

#include "halv/src/tree_store/page_store/xxh3.h"

namespace halv::tree_store::page_store {

u128 xxh3_128_scalar(std::span<const uint8_t> bytes, uint64_t seed) {
  XXH128_hash_t h = XXH3_128bits_withSeed(bytes.data(), bytes.size(), seed);
  return (static_cast<u128>(h.high64) << 64) | h.low64;
}

}  // namespace halv::tree_store::page_store
