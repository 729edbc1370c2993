/*
 * Sizes and rebuilds the slot table, keeping slot counts powers of two so that masking wraps a
 * probe.
 */
#include "morvane-stacker/shared_arena_hashmap.h"

#include <algorithm>
#include <bit>

#include "morvane-common/fatal.h"

namespace morvane::stacker {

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
    // Stored hashes suffice: entries are already distinct, so no key is compared, and the larger
    // table has a free slot for each.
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
  // For example, n = 100 gives 64 slots.
  return OwnedArenaHashMap(std::bit_floor(n));
}

}  // namespace morvane::stacker
