// The published XXH3-128 from libxxhash's header, compiled for 256-bit integer vectors (this file
// is built with -mavx2; it runs only after the processor reported the instructions).
#define XXH_INLINE_ALL
#define XXH_VECTOR 2 /* XXH_AVX2 */
#include <xxhash.h>

#include "halv/src/tree_store/page_store/xxh3.h"

namespace halv::tree_store::page_store {

u128 xxh3_128_vector(std::span<const uint8_t> bytes, uint64_t seed) {
  XXH128_hash_t h = XXH3_128bits_withSeed(bytes.data(), bytes.size(), seed);
  return (static_cast<u128>(h.high64) << 64) | h.low64;
}

}  // namespace halv::tree_store::page_store
