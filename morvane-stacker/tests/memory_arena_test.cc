#include "morvane-stacker/memory_arena.h"

#include <gtest/gtest.h>

#include "morvane-common/fatal.h"

namespace morvane::stacker {
namespace {

TEST(MemoryArena, AllocatesFromTheLastPageAndStartsAPageWhenFull) {
  MemoryArena arena;
  // No page until the first allocation.
  EXPECT_EQ(arena.num_pages(), 0u);
  EXPECT_EQ(arena.mem_usage(), 0u);
  EXPECT_EQ(arena.allocate(10), 0u);
  EXPECT_EQ(arena.num_pages(), 1u);
  EXPECT_EQ(arena.allocate(20), 10u);
  // Fill page 0 exactly to its end.
  EXPECT_EQ(arena.allocate(kPageSize - 30), 30u);
  EXPECT_EQ(arena.page_used(0), kPageSize);
  // Does not fit: a new page whose used count is the entry's size.
  const Addr a = arena.allocate(100);
  EXPECT_EQ(a, Addr{1} << 20);
  EXPECT_EQ(arena.num_pages(), 2u);
  EXPECT_EQ(arena.page_used(1), 100u);
  EXPECT_EQ(arena.mem_usage(), 2 * kPageSize);
}

TEST(MemoryArena, EntryThatDoesNotFitAbandonsThePageTail) {
  MemoryArena arena;
  arena.allocate(kPageSize - 5);
  const Addr a = arena.allocate(6);
  EXPECT_EQ(a >> kPageShift, 1u);
  EXPECT_EQ(arena.page_used(0), kPageSize - 5);
  EXPECT_EQ(arena.page_used(1), 6u);
}

TEST(MemoryArena, ReadsAndWritesUnalignedValues) {
  MemoryArena arena;
  const Addr a = arena.allocate(9);
  arena.write_u32(a + 1, 0xA1B2C3D4u);
  EXPECT_EQ(arena.read_u32(a + 1), 0xA1B2C3D4u);
  EXPECT_EQ(arena.ptr(a + 1)[0], 0xD4);  // little-endian
}

TEST(MemoryArena, The4097thPageIsFatal) {
  MemoryArena arena;
  // Page requests that fill a page each; 4,096 pages are allowed.
  for (int i = 0; i < 4096; ++i) arena.add_page(0);
  EXPECT_EQ(arena.num_pages(), 4096u);
  try {
    arena.add_page(0);
    FAIL() << "no fatal error";
  } catch (const common::FatalError& e) {
    EXPECT_STREQ(e.what(), "assertion failed: page_id < 4096");
  }
}

}  // namespace
}  // namespace morvane::stacker
