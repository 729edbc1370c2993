/*
 * Checks an allocator that hands out blocks of 2^order pages from one region, and the layer that
 * picks a region for each request. A block is named by its index in units of its own size, so
 * index 2 at order 2 is pages 8 to 11. Free space is kept as the largest aligned blocks:
 * allocating splits a larger block when needed, and freeing merges buddies again. The tests
 * compare the set of free blocks after each kind of change, then the stored records.
 */
#include "halv/src/tree_store/page_store/buddy_allocator.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "halv/src/tree_store/page_store/region.h"

namespace halv::tree_store::page_store {
namespace {

// The largest free blocks as (order, index), lowest order first.
std::set<std::pair<uint8_t, uint32_t>> free_blocks(const BuddyAllocator& a) {
  std::set<std::pair<uint8_t, uint32_t>> out;
  for (uint8_t k = 0; k <= a.max_order(); ++k) {
    // In the free bitmaps a clear bit marks a free block, and the last level holds one bit per
    // block.
    const WordBitmap& leaf = a.free_bitmaps()[k].levels().back();
    for (uint32_t i = 0; i < leaf.len(); ++i)
      if (!leaf.get(i)) out.insert({k, i});
  }
  return out;
}

using Blocks = std::set<std::pair<uint8_t, uint32_t>>;

TEST(BuddyAllocator, NewCoversGreedily) {
  // 13 pages split as 8 + 4 + 1: pages 0-7, 8-11 and 12.
  BuddyAllocator a = BuddyAllocator::make(13, 16);
  EXPECT_EQ(a.max_order(), 4);
  EXPECT_EQ(free_blocks(a), (Blocks{{3, 0}, {2, 2}, {0, 12}}));
}

TEST(BuddyAllocator, AllocSplitsLowestBlock) {
  BuddyAllocator a = BuddyAllocator::make(13, 16);
  EXPECT_EQ(a.alloc(0), 12u);
  // With page 12 gone the smallest free block is pages 8-11. It splits into 8-9 and 10-11, then
  // 8-9 into single pages, which leaves page 9 and order-1 block 5 free.
  EXPECT_EQ(a.alloc(0), 8u);
  EXPECT_EQ(free_blocks(a), (Blocks{{3, 0}, {0, 9}, {1, 5}}));
  EXPECT_FALSE(BuddyAllocator::make(13, 16).alloc(4));  // 13 pages free but no order-4 block
  EXPECT_FALSE(a.alloc(5));                            // above max_order
}

TEST(BuddyAllocator, FreeMergesUpToMaxOrder) {
  BuddyAllocator a = BuddyAllocator::make(16, 16);
  std::vector<uint32_t> pages;
  for (int i = 0; i < 16; ++i) pages.push_back(*a.alloc(0));
  EXPECT_TRUE(free_blocks(a).empty());
  for (uint32_t p : pages) a.free(p, 0);
  EXPECT_EQ(free_blocks(a), (Blocks{{4, 0}}));
}

TEST(BuddyAllocator, RecordAllocSplitsEnclosingBlock) {
  BuddyAllocator a = BuddyAllocator::make(8, 8);
  // Taking page 5 out of the single order-3 block leaves its other parts free: pages 0-3, 6-7 and
  // 4.
  a.record_alloc(5, 0);
  EXPECT_EQ(free_blocks(a), (Blocks{{2, 0}, {1, 3}, {0, 4}}));
  EXPECT_TRUE(a.is_allocated(5, 0));
}

TEST(BuddyAllocator, ResizeGrowAndShrink) {
  BuddyAllocator g = BuddyAllocator::make(6, 16);
  // The new pages 6-15 must merge with the old free blocks 0-3 and 4-5 for one order-4 block to
  // appear.
  g.resize(16);
  EXPECT_EQ(free_blocks(g), (Blocks{{4, 0}}));
  EXPECT_EQ(g.len(), 16u);

  BuddyAllocator s = BuddyAllocator::make(16, 16);
  s.resize(10);
  EXPECT_EQ(free_blocks(s), (Blocks{{3, 0}, {1, 4}}));
  EXPECT_EQ(s.len(), 10u);
  EXPECT_EQ(s.count_free_pages(), 10u);
}

TEST(BuddyAllocator, MaxOrderAndRecordSize) {
  EXPECT_EQ(BuddyAllocator::make(1u << 20, 1u << 20).max_order(), 20);
  EXPECT_EQ(BuddyAllocator::make(1024, 1024).max_order(), 10);
  // The order stops at 20, even when the capacity would allow 21.
  EXPECT_EQ(BuddyAllocator::make(1u << 21, 1u << 21).max_order(), 20);
  std::vector<uint8_t> bytes;
  BuddyAllocator::make(1u << 20, 1u << 20).to_bytes(bytes);
  EXPECT_EQ(bytes.size(), 529312u);
}

TEST(BuddyAllocator, RecordLengthWithoutBuilding) {
  // The sizes lie around the 64 and 4096 limits, where a bitmap gains a level, and past the order
  // limit.
  for (uint32_t capacity : {1u, 2u, 63u, 64u, 65u, 1000u, 4096u, 4097u, 1u << 20, (1u << 21) + 5}) {
    EXPECT_EQ(BuddyAllocator::serialized_len_for(capacity), BuddyAllocator::make(capacity, capacity).serialized_len())
        << capacity;
    EXPECT_EQ(BtreeBitmap::serialized_len_for(capacity), BtreeBitmap::make(capacity).serialized_len()) << capacity;
  }
}

TEST(BuddyAllocator, RandomModelAndRoundTrip) {
  std::mt19937 rng(42);
  BuddyAllocator a = BuddyAllocator::make(1000, 1024);
  std::map<uint32_t, std::pair<uint32_t, uint8_t>> held;  // first page -> (index, order)
  std::vector<bool> used(1024, false);
  for (int step = 0; step < 4000; ++step) {
    if (held.empty() || rng() % 3 != 0) {
      uint8_t order = static_cast<uint8_t>(rng() % 5);
      auto b = a.alloc(order);
      if (!b) continue;
      uint32_t first = *b << order;
      // Only 1000 of the 1024 pages of capacity exist, so no block may reach past page 999.
      ASSERT_LE(first + (1u << order), 1000u);
      for (uint32_t p = first; p < first + (1u << order); ++p) {
        ASSERT_FALSE(used[p]) << "page handed out twice at step " << step;
        used[p] = true;
      }
      held[first] = {*b, order};
    } else {
      auto it = held.begin();
      std::advance(it, rng() % held.size());
      auto [index, order] = it->second;
      a.free(index, order);
      for (uint32_t p = it->first; p < it->first + (1u << order); ++p) used[p] = false;
      held.erase(it);
    }
    uint64_t in_use = 0;
    for (auto& [f, io] : held) in_use += 1u << io.second;
    ASSERT_EQ(a.count_free_pages() + in_use, 1000u);
  }
  std::vector<uint8_t> bytes;
  a.to_bytes(bytes);
  EXPECT_EQ(bytes.size(), a.serialized_len());
  auto back = BuddyAllocator::from_bytes(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, a);
}

TEST(BuddyAllocator, DamagedRecordsAreCorrupted) {
  std::vector<uint8_t> good;
  BuddyAllocator::make(100, 128).to_bytes(good);
  // Capacity 128 gives order 7, so 6 is in range but still wrong. Byte 5 is the second byte of the
  // length, and 1 there turns 100 into 356.
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  } cases[] = {
      {"order above 20", 0, 21},
      {"order not matching the capacity", 0, 6},
      {"len above the capacity", 5, 1},
      {"end offset past the record", 11, 0x7F},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    bytes[c.offset] = c.value;
    auto r = BuddyAllocator::from_bytes(bytes);
    EXPECT_FALSE(r.ok()) << c.what;
  }
  for (size_t cut : {0ul, 7ul, 20ul, good.size() - 1}) {
    EXPECT_FALSE(BuddyAllocator::from_bytes(std::span(good.data(), cut)).ok()) << cut;
  }
}

TEST(Allocators, SkipsRegionWithoutBlockAndGrowsTracker) {
  RegionLayout full{16, 1, 4096};
  DatabaseLayout layout(full, 2, std::nullopt);
  Allocators al = Allocators::make(layout);
  // Fill region 0 with order-0 pages, leaving its tracker bit clear for order 4.
  al.region_allocators()[0].alloc(3);
  // Region 0 has only an order-3 block left, but its tracker still offers it for order 4. The
  // failed try marks it full for order 4 and every higher order, not for order 3, and the search
  // moves on to region 1.
  auto p = al.allocate(4);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->region, 1u);
  EXPECT_TRUE(al.region_tracker().order_trackers()[4].get(0));
  EXPECT_TRUE(al.region_tracker().order_trackers()[20].get(0));
  EXPECT_FALSE(al.region_tracker().order_trackers()[3].get(0));

  DatabaseLayout many(full, 1000, std::nullopt);
  Allocators big = Allocators::make(many);
  EXPECT_EQ(big.region_tracker().capacity(), 1000u);
  big.resize_to(DatabaseLayout(full, 1001, std::nullopt));
  EXPECT_EQ(big.region_tracker().capacity(), 2048u);
  EXPECT_EQ(big.region_allocators().size(), 1001u);
  std::vector<uint8_t> rec;
  Allocators::make(DatabaseLayout(full, 1, std::nullopt)).region_tracker().to_bytes(rec);
  // 21 orders of 156 bytes, the size of a 1000-bit bitmap, plus 8: one region already gets a
  // tracker with room for many.
  EXPECT_EQ(rec.size(), 3284u);
}

}  // namespace
}  // namespace halv::tree_store::page_store
