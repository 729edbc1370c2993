// ArenaByteList: an append-only byte sequence kept as a chain of arena blocks.
//
// The 12-byte header lives inside its owner's record (a postings recorder):
//   u32 head (0xFFFFFFFF = none) | u32 tail (where the next byte goes) |
//   u16 remaining (free bytes in the current block) | u16 block number (2 when fresh)
// Block k (k = 3, 4, ...) holds 2^min(k, 15) data bytes followed by 4 link bytes that receive the
// little-endian address of block k + 1 once it is chained: 8, 16, ..., 32,768, 32,768, ... bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "morvane-stacker/memory_arena.h"

namespace morvane::stacker {

struct ArenaByteList {
  Addr head = kNullAddr;
  Addr tail = kNullAddr;
  uint16_t remaining = 0;
  uint16_t block_num = 2;

  void extend_from_slice(MemoryArena& arena, std::span<const uint8_t> bytes);
  // Appends the list's content to `out` (which is not cleared).
  void read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const;
};
static_assert(sizeof(ArenaByteList) == 12);
static_assert(std::is_trivially_copyable_v<ArenaByteList>);

}  // namespace morvane::stacker
