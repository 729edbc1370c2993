/*
 * Appends to and reads back a chain of arena blocks. Appending fills the current block and chains
 * another only while bytes are left to store; reading walks the links from head, deriving each
 * block's size from its number.
 */
#include "morvane-stacker/arena_byte_list.h"

#include <algorithm>

namespace morvane::stacker {

namespace {
size_t block_capacity(uint32_t block_num) { return size_t{1} << std::min<uint32_t>(block_num, 15); }
}  // namespace

void ArenaByteList::extend_across_blocks(MemoryArena& arena, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (remaining == 0) {
      ++block_num;
      const size_t cap = block_capacity(block_num);
      const Addr block = arena.allocate(cap + 4);
      if (head == kNullAddr) {
        head = block;
      } else {
        // With remaining at 0, tail has moved past the last data byte and names the link field, so
        // the link must be written before tail moves on.
        arena.write_u32(tail, block);  // link bytes right after the previous block's data
      }
      tail = block;
      remaining = static_cast<uint16_t>(cap);
    }
    const size_t k = std::min<size_t>(remaining, bytes.size());
    // Mostly the first bytes of a vint that opened this block.
    if (k <= kShortAppend) {
      copy_short(arena.ptr(tail), bytes.data(), k);
    } else {
      arena.write_bytes(tail, bytes.first(k));
    }
    tail += static_cast<Addr>(k);
    remaining = static_cast<uint16_t>(remaining - k);
    bytes = bytes.subspan(k);
  }
}

void ArenaByteList::read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const {
  if (head == kNullAddr) return;
  Addr addr = head;
  // The last block has no link yet, so the loop stops before it. After 9 bytes, block 4 has 15
  // free and 16 - 15 = 1 byte is read.
  for (uint32_t i = 3; i < block_num; ++i) {
    const size_t cap = block_capacity(i);
    auto data = arena.slice(addr, cap);
    out.insert(out.end(), data.begin(), data.end());
    addr = arena.read_u32(addr + static_cast<Addr>(cap));
  }
  const size_t used = block_capacity(block_num) - remaining;
  auto data = arena.slice(addr, used);
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace morvane::stacker
