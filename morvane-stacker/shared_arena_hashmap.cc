#include "morvane-stacker/shared_arena_hashmap.h"

#include <algorithm>
#include <bit>

#include "morvane-common/fatal.h"

namespace morvane::stacker {

uint32_t murmurhash2(std::span<const uint8_t> key) {
  constexpr uint32_t kSeed = 0xC13F64AFu;
  constexpr uint32_t m = 0x5BD1E995u;
  constexpr int r = 24;
  if (key.size() > kMaxKeyLen) key = key.first(kMaxKeyLen);
  const size_t len = key.size();
  uint32_t h = kSeed ^ static_cast<uint32_t>(len);
  const uint8_t* p = key.data();
  size_t rest = len;
  while (rest >= 4) {
    uint32_t k = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    p += 4;
    rest -= 4;
  }
  switch (rest) {
    case 3: h ^= uint32_t{p[2]} << 16; [[fallthrough]];
    case 2: h ^= uint32_t{p[1]} << 8; [[fallthrough]];
    case 1:
      h ^= uint32_t{p[0]};
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

SharedArenaHashMap::SharedArenaHashMap(size_t slots) {
  KEL_ASSERT(slots > 0 && std::has_single_bit(slots));
  slots_.assign(slots, Slot{});
  mask_ = slots - 1;
}

void SharedArenaHashMap::resize() {
  const size_t new_count = std::max<size_t>(8, slots_.size() * 2);
  std::vector<Slot> fresh(new_count, Slot{});
  const size_t new_mask = new_count - 1;
  for (const Slot& slot : slots_) {
    if (slot.addr == kNullAddr) continue;
    size_t i = slot.hash;
    for (;;) {
      i = (i + 1) & new_mask;
      if (fresh[i].addr == kNullAddr) {
        fresh[i] = slot;
        break;
      }
    }
  }
  slots_ = std::move(fresh);
  mask_ = new_mask;
}

OwnedArenaHashMap OwnedArenaHashMap::with_capacity(size_t n) {
  KEL_ASSERT(n > 0);
  return OwnedArenaHashMap(std::bit_floor(n));
}

}  // namespace morvane::stacker
