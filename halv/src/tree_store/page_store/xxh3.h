// XXH3-128 checksums: the only hash of file contents in the database engine.
//
// Stored form (commit slots, root records, branch pages): a little-endian u128, low 64 bits first.
// This is not the big-endian "canonical" form of the published algorithm.
#pragma once

#include <cstdint>
#include <span>

namespace halv::tree_store::page_store {

using u128 = unsigned __int128;

// XXH3 128-bit with the default secret. The long-input path runs on 256-bit vector instructions
// when the processor has them, else on the scalar code; both give the same value.
u128 xxh3_128(std::span<const uint8_t> bytes, uint64_t seed);

// The two implementations, for tests and benchmarks. The vector one must only be called when
// `xxh3_vector_available()` is true.
u128 xxh3_128_scalar(std::span<const uint8_t> bytes, uint64_t seed);
u128 xxh3_128_vector(std::span<const uint8_t> bytes, uint64_t seed);
bool xxh3_vector_available();

}  // namespace halv::tree_store::page_store
