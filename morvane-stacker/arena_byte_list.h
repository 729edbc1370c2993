// ArenaByteList: an append-only byte sequence kept as a chain of arena blocks.
//
// The 12-byte header lives inside its owner's record (a postings recorder):
//   u32 head (0xFFFFFFFF = none) | u32 tail (where the next byte goes) |
//   u16 remaining (free bytes in the current block) | u16 block number (2 when fresh)
// Block k (k = 3, 4, ...) holds 2^min(k, 15) data bytes followed by 4 link bytes that receive the
// little-endian address of block k + 1 once it is chained: 8, 16, ..., 32,768, 32,768, ... bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "morvane-stacker/memory_arena.h"

namespace morvane::stacker {

struct ArenaByteList {
  Addr head = kNullAddr;
  Addr tail = kNullAddr;
  uint16_t remaining = 0;
  uint16_t block_num = 2;

  void extend_from_slice(MemoryArena& arena, std::span<const uint8_t> bytes) {
    // Most appends are one variable-length u32 (1 to 5 bytes) that fits the current block: its
    // bytes are stored one by one, without a call.
    const size_t n = bytes.size();
    if (n <= remaining && n <= kShortAppend) {
      copy_short(arena.ptr(tail), bytes.data(), n);
      tail += static_cast<Addr>(n);
      remaining = static_cast<uint16_t>(remaining - n);
      return;
    }
    extend_across_blocks(arena, bytes);
  }
  // Appends the list's content to `out` (which is not cleared).
  void read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const;
  // The content, read in place, while it lies in the first block (at most 8 bytes); nothing for
  // a longer list. An empty list is an empty span.
  std::optional<std::span<const uint8_t>> in_one_block(const MemoryArena& arena) const {
    if (head == kNullAddr) return std::span<const uint8_t>();
    if (block_num != 3) return std::nullopt;
    return arena.slice(head, 8 - remaining);
  }

 private:
  static constexpr size_t kShortAppend = 5;
  // Copies n <= kShortAppend bytes one by one, without a call.
  static void copy_short(uint8_t* out, const uint8_t* in, size_t n) {
    switch (n) {
      case 5: out[4] = in[4]; [[fallthrough]];
      case 4: out[3] = in[3]; [[fallthrough]];
      case 3: out[2] = in[2]; [[fallthrough]];
      case 2: out[1] = in[1]; [[fallthrough]];
      case 1: out[0] = in[0]; [[fallthrough]];
      default: break;
    }
  }
  void extend_across_blocks(MemoryArena& arena, std::span<const uint8_t> bytes);
};
static_assert(sizeof(ArenaByteList) == 12);
static_assert(std::is_trivially_copyable_v<ArenaByteList>);

}  // namespace morvane::stacker
