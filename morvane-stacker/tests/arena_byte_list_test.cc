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
