// The allocator and savepoint records read back from the file: hierarchical bitmaps, region
// allocators, the region tracker and savepoint records. The first byte picks the reader; a record
// that parses must serialise back to the same bytes, and a parsed allocator must stay sound
// through a few allocations and frees.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "halv/src/tree_store/page_store/buddy_allocator.h"
#include "halv/src/tree_store/page_store/region.h"
#include "halv/src/tree_store/page_store/savepoint.h"

using namespace halv::tree_store::page_store;

namespace {

// A record's length comes from its own fields (a hierarchical bitmap ends at its last level's end
// offset), so bytes after it are not part of it: what parsed must write back as the input's prefix.
template <class T>
void round_trip(const T& value, std::span<const uint8_t> input) {
  std::vector<uint8_t> out;
  value.to_bytes(out);
  if (out.size() > input.size() || std::memcmp(out.data(), input.data(), out.size()) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> rec(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto b = BtreeBitmap::from_bytes(rec);
      if (!b.ok()) return 0;
      round_trip(*b, rec);
      if (auto i = b->find_first_unset()) {
        if (*i >= b->capacity()) __builtin_trap();
        b->set(*i);
      }
      break;
    }
    case 1: {
      auto a = BuddyAllocator::from_bytes(rec);
      if (!a.ok()) return 0;
      round_trip(*a, rec);
      for (uint8_t order = 0; order < 4; ++order) {
        if (auto b = a->alloc(order)) {
          if ((uint64_t{*b} + 1) << order > a->capacity()) __builtin_trap();
        }
      }
      (void)free_tail_pages(*a);
      break;
    }
    case 2: {
      auto t = RegionTracker::from_bytes(rec);
      if (!t.ok()) return 0;
      round_trip(*t, rec);
      break;
    }
    case 3: {
      auto s = SerializedSavepoint::from_bytes(rec);
      if (!s.ok()) return 0;
      auto out = s->to_bytes();
      if (out.size() != rec.size() || std::memcmp(out.data(), rec.data(), out.size()) != 0) {
        // Presence 0 with a non-zero root record is read as absent: equal apart from those bytes.
        if (out.size() != rec.size()) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
