/*
 * Checks a bitmap kept as a tree of 64-bit words that finds its lowest clear bit. A bit in an
 * upper level is set when the whole word below it is set, so a search can follow clear bits from
 * levels()[0] down to the leaves. The tests cover the tree's shape, the parent updates made by set
 * and clear, agreement with a std::set model, and a byte form that is refused when damaged.
 */
#include "halv/src/tree_store/page_store/bitmap.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace halv::tree_store::page_store {
namespace {

std::vector<uint32_t> level_lens(const BtreeBitmap& b) {
  std::vector<uint32_t> out;
  for (const auto& l : b.levels()) out.push_back(l.len());
  return out;
}

TEST(BtreeBitmap, ShapesAndSizes) {
  // The 156 bytes for 1000 bits are 4 for the height, 4 for each of two end offsets, 12 for the
  // root (a 4-byte length and one word) and 132 for the leaves (a length and 16 words).
  struct Case {
    uint32_t capacity;
    std::vector<uint32_t> levels;
    size_t bytes;  // 0: not checked
  } cases[] = {
      {64, {64}, 0},
      {65, {2, 65}, 0},
      {1000, {16, 1000}, 156},
      {4096, {64, 4096}, 0},
      {1u << 20, {4, 256, 16384, 1u << 20}, 133196},
  };
  for (const auto& c : cases) {
    BtreeBitmap b = BtreeBitmap::make(c.capacity);
    EXPECT_EQ(level_lens(b), c.levels) << c.capacity;
    EXPECT_EQ(b.get_height(), c.levels.size());
    EXPECT_FALSE(b.find_first_unset()) << c.capacity;
    if (c.bytes) {
      std::vector<uint8_t> out;
      b.to_bytes(out);
      EXPECT_EQ(out.size(), c.bytes);
    }
  }
}

TEST(BtreeBitmap, SmallExamples) {
  BtreeBitmap b64 = BtreeBitmap::make(64);
  b64.clear(63);
  EXPECT_EQ(b64.find_first_unset(), 63u);

  BtreeBitmap b65 = BtreeBitmap::make(65);
  // Bit 64 is in leaf word 1, so root bit 1 goes clear and root bit 0 stays set.
  b65.clear(64);
  EXPECT_FALSE(b65.levels()[0].get(1));
  EXPECT_TRUE(b65.levels()[0].get(0));
  EXPECT_EQ(b65.find_first_unset(), 64u);
  b65.set(64);
  EXPECT_FALSE(b65.find_first_unset());  // the 63 set spare bits are never returned
}

TEST(BtreeBitmap, ParentBitFollowsWord) {
  BtreeBitmap b = BtreeBitmap::make(4096);
  for (uint32_t i = 0; i < 4096; ++i) b.clear(i);
  for (uint32_t i = 192; i < 256; ++i) b.set(i);
  EXPECT_TRUE(b.levels()[0].get(3));
  b.clear(200);
  EXPECT_FALSE(b.levels()[0].get(3));
  b.set(200);
  EXPECT_TRUE(b.levels()[0].get(3));
}

TEST(BtreeBitmap, FindsLowestEvenWhenHigherClearedFirst) {
  BtreeBitmap b = BtreeBitmap::make(1u << 20);
  b.clear(900000);
  EXPECT_EQ(b.find_first_unset(), 900000u);
  b.clear(70);
  EXPECT_EQ(b.find_first_unset(), 70u);
  // 70 lies under root bit 0 and 900000 under root bit 3. Setting 70 must mark its parents full
  // again up to the root, or the search would go down into full words.
  b.set(70);
  EXPECT_EQ(b.find_first_unset(), 900000u);
}

TEST(BtreeBitmap, ModelCheckAndRoundTrip) {
  std::mt19937 rng(7);
  for (uint32_t capacity : {1u, 63u, 64u, 65u, 4097u, 300000u}) {
    BtreeBitmap b = BtreeBitmap::make(capacity);
    std::set<uint32_t> clear;
    for (int i = 0; i < 5000; ++i) {
      uint32_t bit = rng() % capacity;
      if (rng() % 2) {
        b.clear(bit);
        clear.insert(bit);
      } else {
        b.set(bit);
        clear.erase(bit);
      }
      auto want = clear.empty() ? std::nullopt : std::optional<uint32_t>(*clear.begin());
      ASSERT_EQ(b.find_first_unset(), want) << "capacity " << capacity << " step " << i;
    }
    std::vector<uint8_t> bytes;
    b.to_bytes(bytes);
    auto back = BtreeBitmap::from_bytes(bytes);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, b);
  }
}

TEST(WordBitmap, ByteForms) {
  WordBitmap w = WordBitmap::new_empty(130);
  w.set(0);
  w.set(129);
  std::vector<uint8_t> bytes;
  w.to_bytes(bytes);
  ASSERT_EQ(bytes.size(), 4u + 3 * 8);
  EXPECT_EQ(*WordBitmap::from_bytes(bytes), w);
  bytes.insert(bytes.end(), 3, 0);
  EXPECT_FALSE(WordBitmap::from_bytes(bytes).ok());  // 4 + 8k + 3
}

TEST(BtreeBitmap, DamagedFormsAreCorrupted) {
  BtreeBitmap b = BtreeBitmap::make(1000);
  b.clear(5);
  std::vector<uint8_t> good;
  b.to_bytes(good);
  // Offset 16 is the root's word, where clear(5) left bit 0 clear; 0xFF sets it although leaf word
  // 0 still has a clear bit. Byte 155 holds leaf bits 1016 to 1023, all past the capacity.
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  } cases[] = {
      {"height 0", 0, 0},
      {"height 9", 0, 9},
      {"end offset past the record", 5, 0xFF},
      {"end offsets out of order", 4, 3},
      {"parent bit set over a word with a clear bit", 12 + 4, 0xFF},
      {"spare leaf bit cleared", 155, 0x00},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    bytes[c.offset] = c.value;
    auto r = BtreeBitmap::from_bytes(bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted) << c.what;
  }
  EXPECT_FALSE(BtreeBitmap::from_bytes(std::span(good.data(), 3)).ok());
}

}  // namespace
}  // namespace halv::tree_store::page_store
