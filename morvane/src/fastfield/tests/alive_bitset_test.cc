/*
 * Exercises the bitset that records which documents are alive, built either from a serialized
 * payload through open or from an in-memory BitSet through from_bitset and intersect. The payload
 * cases show the layout: max_value in four little-endian bytes, then 64-bit words with the lowest
 * bit first. What was built is read back through the iterator, the count and single lookups, which
 * have to agree.
 */
#include "morvane/src/fastfield/alive_bitset.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace morvane::fastfield {
namespace {

std::vector<uint32_t> alive(const AliveBitSet& set) {
  std::vector<uint32_t> out;
  auto it = set.iter_alive();
  while (auto d = it.next()) out.push_back(*d);
  return out;
}

AliveBitSet open(std::vector<uint8_t> bytes) {
  auto r = AliveBitSet::open(common::OwnedBytes(std::move(bytes)));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return std::move(r).value();
}

// 0x40 makes max_value 64. In the word, 0x81 sets bits 0 and 7, the following 0x01 sets bit 8, and
// 0x80 in the eighth byte sets bit 63.
TEST(AliveBitSet, GoldenPayload) {
  // Documents 0, 7, 8 and 63 alive of 64.
  const AliveBitSet set = open({0x40, 0, 0, 0, 0x81, 0x01, 0, 0, 0, 0, 0, 0x80});
  EXPECT_TRUE(set.is_alive(8));
  EXPECT_TRUE(set.is_deleted(9));
  EXPECT_EQ(set.num_alive_docs(), 4u);
  EXPECT_EQ(alive(set), (std::vector<uint32_t>{0, 7, 8, 63}));
  EXPECT_EQ(set.max_value(), 64u);
}

TEST(AliveBitSet, BitsAtOrAboveMaxValueNeverCount) {
  // max_value 100: two words (a 20-byte payload); bits 100..127 set in the file.
  std::vector<uint8_t> bytes = {100, 0, 0, 0};
  // Sixteen 0xFF bytes fill both words, so 28 bits beyond document 99 are set and must be kept out
  // of the count, the iteration and the lookups.
  for (int i = 0; i < 16; ++i) bytes.push_back(0xFF);
  const AliveBitSet set = open(bytes);
  EXPECT_EQ(set.num_alive_docs(), 100u);
  const std::vector<uint32_t> docs = alive(set);
  ASSERT_EQ(docs.size(), 100u);
  EXPECT_EQ(docs.back(), 99u);
  EXPECT_FALSE(set.is_alive(100));
  EXPECT_FALSE(set.is_alive(127));
  EXPECT_FALSE(set.is_alive(1u << 31));
}

TEST(AliveBitSet, EmptyAndFull) {
  const AliveBitSet none = open({0, 0, 0, 0});
  EXPECT_EQ(none.num_alive_docs(), 0u);
  EXPECT_TRUE(alive(none).empty());
  EXPECT_FALSE(none.is_alive(0));
  const AliveBitSet full = AliveBitSet::from_bitset(common::BitSet::new_full(130));
  EXPECT_EQ(full.num_alive_docs(), 130u);
}

TEST(AliveBitSet, Intersect) {
  common::BitSet a = common::BitSet::new_full(200);
  a.remove(3);
  a.remove(150);
  common::BitSet b = common::BitSet::new_full(200);
  b.remove(4);
  const AliveBitSet left = AliveBitSet::from_bitset(a);
  const AliveBitSet both = AliveBitSet::intersect(left, AliveBitSet::from_bitset(b));
  // 200 documents less the distinct removed ids 3, 4 and 150 leave 197.
  EXPECT_EQ(both.num_alive_docs(), 197u);
  EXPECT_TRUE(both.is_deleted(3));
  EXPECT_TRUE(both.is_deleted(4));
  EXPECT_TRUE(both.is_deleted(150));
  const AliveBitSet self = AliveBitSet::intersect(left, left);
  EXPECT_EQ(alive(self), alive(left));
  const AliveBitSet nothing = AliveBitSet::intersect(left, AliveBitSet::from_bitset(common::BitSet::new_empty(200)));
  EXPECT_EQ(nothing.num_alive_docs(), 0u);
}

TEST(AliveBitSet, DamagedPayloadsAreDataCorruption) {
  // In order: no header, a three-byte header, a word cut to three bytes, no word at all for 64
  // documents, and one word where 65 documents need two.
  for (const std::vector<uint8_t>& bytes : std::vector<std::vector<uint8_t>>{
           {}, {1, 0, 0}, {64, 0, 0, 0, 1, 2, 3}, {64, 0, 0, 0}, {65, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}}) {
    auto r = AliveBitSet::open(common::OwnedBytes(bytes));
    ASSERT_FALSE(r.ok()) << bytes.size();
    EXPECT_EQ(r.error().kind(), EngineError::Kind::DataCorruption);
  }
}

}  // namespace
}  // namespace morvane::fastfield
