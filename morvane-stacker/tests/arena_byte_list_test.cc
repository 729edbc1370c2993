#include "morvane-stacker/arena_byte_list.h"

#include <gtest/gtest.h>

#include <numeric>

namespace morvane::stacker {
namespace {

std::vector<uint8_t> iota_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

TEST(ArenaByteList, EmptyListReadsAsNothing) {
  MemoryArena arena;
  ArenaByteList list;
  std::vector<uint8_t> out{1, 2};
  list.read_to_end(arena, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2}));  // appended to, not cleared
}

// The in-place view covers exactly the first block's bytes and stops being offered with the ninth.
TEST(ArenaByteList, InOneBlockUntilTheSecondBlock) {
  MemoryArena arena;
  ArenaByteList list;
  ASSERT_TRUE(list.in_one_block(arena).has_value());
  EXPECT_TRUE(list.in_one_block(arena)->empty());
  const auto data = iota_bytes(9);
  for (size_t n = 1; n <= 9; ++n) {
    list.extend_from_slice(arena, std::span(data).subspan(n - 1, 1));
    const auto view = list.in_one_block(arena);
    if (n <= 8) {
      ASSERT_TRUE(view.has_value()) << n;
      EXPECT_EQ(std::vector<uint8_t>(view->begin(), view->end()), std::vector<uint8_t>(data.begin(), data.begin() + n));
    } else {
      EXPECT_FALSE(view.has_value());
    }
  }
}

TEST(ArenaByteList, FirstWriteTakes12BytesAndTheNinthByteChainsA16ByteBlock) {
  MemoryArena arena;
  ArenaByteList list;
  const auto data = iota_bytes(9);
  list.extend_from_slice(arena, std::span(data).first(8));
  EXPECT_EQ(arena.page_used(0), 12u);
  EXPECT_EQ(list.remaining, 0u);
  std::vector<uint8_t> out;
  list.read_to_end(arena, out);
  EXPECT_EQ(out, std::vector<uint8_t>(data.begin(), data.begin() + 8));
  list.extend_from_slice(arena, std::span(data).subspan(8));
  EXPECT_EQ(arena.page_used(0), 12u + 20u);
  EXPECT_EQ(arena.read_u32(list.head + 8), 12u);  // link to the second block
  out.clear();
  list.read_to_end(arena, out);
  EXPECT_EQ(out, data);
}

TEST(ArenaByteList, RoundTripsAcrossManyBlockSizes) {
  // Sizes around block boundaries (8, 24, 56, ... cumulative) and beyond the 32 KiB cap.
  for (size_t n : {0, 1, 7, 8, 9, 24, 25, 65528, 65529, 200000}) {
    MemoryArena arena;
    ArenaByteList list;
    const auto data = iota_bytes(n);
    // Written in uneven pieces so that pieces straddle blocks.
    size_t pos = 0, step = 1;
    while (pos < n) {
      const size_t k = std::min(step, n - pos);
      list.extend_from_slice(arena, std::span(data).subspan(pos, k));
      pos += k;
      step = step * 3 % 97 + 1;
    }
    std::vector<uint8_t> out;
    list.read_to_end(arena, out);
    EXPECT_EQ(out, data) << n;
  }
}

TEST(ArenaByteList, BlocksStopGrowingAt32768Bytes) {
  MemoryArena arena;
  ArenaByteList list;
  const auto data = iota_bytes(200000);
  list.extend_from_slice(arena, data);
  // 8+16+...+32768 = 65528; then 32768 per block: 200000 needs 5 more blocks.
  EXPECT_EQ(list.block_num, 15 + 5);
}

}  // namespace
}  // namespace morvane::stacker
