/*
 * These tests pin down a growable-by-word bit layout: 64-bit words, lowest bit first, with an
 * exclusive upper bound on the values. A mutable set is built with inserts, removes or an in-place
 * intersection, then turned into a read-only set either directly or by serialising it and opening
 * the bytes. The read-only side is checked through its count, membership and an iterator that can
 * skip ahead. Damaged input comes back as an error value, while calls outside the contract throw
 * FatalError. A last test with random operations compares the whole path with std::set.
 */
#include "morvane-common/bitset.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace morvane::common {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<uint32_t> values_of(const ReadOnlyBitSet& s) {
  std::vector<uint32_t> out;
  // The loop below tests the optional and not the number inside it, so a member 0 does not end the
  // walk early.
  auto it = s.iter();
  while (auto v = it.next()) out.push_back(*v);
  return out;
}

Bytes serialized(const BitSet& s) {
  Bytes out;
  s.serialize(out);
  return out;
}

TEST(BitSet, NewFullAndNewEmptyWords) {
  struct Case {
    uint32_t max_value;
    bool full;
    std::vector<uint64_t> words;
    uint64_t len;
  };
  // The word count is max_value / 64 rounded up, and a full set leaves the unused high bits clear.
  // For 70 that is one full word and then 6 bits, 0x3F; 64 fills one word exactly, and 0 has no
  // words.
  const Case cases[] = {
      {70, true, {~0ull, 0x3F}, 70},
      {64, true, {~0ull}, 64},
      {1, true, {1}, 1},
      {0, true, {}, 0},
      {0, false, {}, 0},
      {100, false, {0, 0}, 0},
      {128, false, {0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max_value << (c.full ? " full" : " empty"));
    BitSet s = c.full ? BitSet::new_full(c.max_value) : BitSet::new_empty(c.max_value);
    EXPECT_EQ(std::vector<uint64_t>(s.words().begin(), s.words().end()), c.words);
    EXPECT_EQ(s.len(), c.len);
    EXPECT_EQ(s.max_value(), c.max_value);
  }
}

TEST(BitSet, SerialisedGoldenBytes) {
  // Serialised form: max_value as 4 little-endian bytes, then the words. 100 values need two
  // words, which makes 4 + 16 bytes, and the header's low byte is 100, or 0x64.
  Bytes empty100(4 + 16, 0);
  empty100[0] = 0x64;
  EXPECT_EQ(serialized(BitSet::new_empty(100)), empty100);

  BitSet s = BitSet::new_empty(100);
  s.insert(3);
  s.insert(64);
  s.insert(99);
  Bytes expected = empty100;
  expected[4] = 0x08;                      // value 3: word 0, bit 3
  expected[12] = 0x01;                     // value 64: word 1, bit 0
  expected[12 + 4] = 0x08;                 // value 99: word 1, bit 35 -> byte 4 of the word
  EXPECT_EQ(serialized(s), expected);
  EXPECT_EQ(serialized(BitSet::new_full(70)),
            (Bytes{70, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F, 0, 0, 0, 0, 0, 0, 0}));
  // With max_value 0 there are no words, so the header stands alone.
  EXPECT_EQ(serialized(BitSet::new_empty(0)), (Bytes{0, 0, 0, 0}));
}

TEST(BitSet, InsertAndRemoveCountOnlyChanges) {
  // 130 values take three words, which have bits 0 to 191. That makes 192 the first value without
  // a word, the one used for the throwing calls at the end.
  BitSet s = BitSet::new_empty(130);
  s.insert(5);
  s.insert(5);
  s.insert(129);
  EXPECT_EQ(s.len(), 2u);
  // Removing a value that is not a member must leave the length alone, just as the second insert
  // of 5 did.
  s.remove(6);
  EXPECT_EQ(s.len(), 2u);
  s.remove(5);
  EXPECT_EQ(s.len(), 1u);
  EXPECT_FALSE(s.contains(5));
  EXPECT_TRUE(s.contains(129));
  // A lookup past the words answers false, unlike insert and remove, which throw there.
  EXPECT_FALSE(s.contains(100000));
  // Beyond the words is a broken contract.
  EXPECT_THROW(s.insert(192), FatalError);
  EXPECT_THROW(s.remove(192), FatalError);
}

TEST(BitSet, NextNonemptyWord) {
  // Five words, numbered 0 to 4, with members in words 2 and 4. The search includes the word it
  // starts from, so starting at 2 finds 2.
  BitSet s = BitSet::new_empty(64 * 5);
  s.insert(64 * 2 + 7);
  s.insert(64 * 4);
  EXPECT_EQ(s.next_nonempty_word(0), 2u);
  EXPECT_EQ(s.next_nonempty_word(2), 2u);
  EXPECT_EQ(s.next_nonempty_word(3), 4u);
  // A start equal to the word count is a valid end position and finds nothing; one further breaks
  // the contract.
  EXPECT_EQ(s.next_nonempty_word(5), std::nullopt);
  EXPECT_THROW((void)s.next_nonempty_word(6), FatalError);
}

TEST(BitSet, IntersectUpdateKeepsLenEqualToTheBitsLeft) {
  BitSet a = BitSet::new_full(200);
  BitSet b = BitSet::new_empty(200);
  // 63 and 64 lie on either side of a word boundary, and 199 is the last value the set can hold.
  for (uint32_t v : {0u, 63u, 64u, 150u, 199u}) b.insert(v);
  a.intersect_update(ReadOnlyBitSet::from_bitset(b));
  EXPECT_EQ(a.len(), 5u);
  EXPECT_EQ(values_of(ReadOnlyBitSet::from_bitset(a)), (std::vector<uint32_t>{0, 63, 64, 150, 199}));

  // A shorter right side: values past its words are not in it, so they leave too.
  BitSet c = BitSet::new_full(200);
  // This set has one word against the four of c, so three words of c have no partner and must be
  // cleared and taken off the length.
  BitSet shorter = BitSet::new_full(64);
  c.intersect_update(ReadOnlyBitSet::from_bitset(shorter));
  EXPECT_EQ(c.len(), 64u);
  EXPECT_FALSE(c.contains(100));
}

TEST(ReadOnlyBitSet, OpenReadsTheSerialisedForm) {
  BitSet s = BitSet::new_empty(1000);
  for (uint32_t v : {1u, 2u, 500u, 999u}) s.insert(v);
  auto r = ReadOnlyBitSet::open(OwnedBytes(serialized(s)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->max_value(), 1000u);
  EXPECT_EQ(r->count(), 4u);
  EXPECT_EQ(values_of(*r), (std::vector<uint32_t>{1, 2, 500, 999}));
  EXPECT_TRUE(r->contains(500));
  EXPECT_FALSE(r->contains(501));
  // 1000 still falls inside the sixteenth word, which covers 960 to 1023, while UINT32_MAX lies
  // far past the words. Both must give false.
  EXPECT_FALSE(r->contains(1000));
  EXPECT_FALSE(r->contains(UINT32_MAX));
}

TEST(ReadOnlyBitSet, OpenRejectsDamagedBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
  };
  // The first two inputs are too short for the 4-byte header. After it, the word area must be a
  // multiple of 8 bytes and then match max_value exactly, neither short nor long. For 4294967295
  // that is 67108864 words, or 536870912 bytes, so a huge claimed size has to be refused by
  // comparing it with the 8 bytes present.
  const Case cases[] = {
      {"empty", {}, "mid > len"},
      {"three bytes", {1, 0, 0}, "mid > len"},
      {"partial word", {64, 0, 0, 0, 1, 2, 3}, "bit set word area of 3 bytes is not a whole number of 8-byte words"},
      {"missing words", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0},
       "bit set with max value 4294967295 needs 536870912 bytes of words, found 8"},
      {"extra word", {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
       "bit set with max value 1 needs 8 bytes of words, found 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadOnlyBitSet::open(OwnedBytes(c.bytes));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error()->kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(r.error()->message(), c.text);
  }
}

TEST(ReadOnlyBitSet, BitsAtOrAboveMaxValueAreIgnored) {
  // max_value 3, one word with every bit set: only 0, 1 and 2 are members.
  auto r = ReadOnlyBitSet::open(OwnedBytes(Bytes{3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->count(), 3u);
  EXPECT_EQ(values_of(*r), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_FALSE(r->contains(3));
}

TEST(ReadOnlyBitSet, IntersectAndSkip) {
  BitSet a = BitSet::new_empty(300);
  BitSet b = BitSet::new_empty(300);
  for (uint32_t v = 0; v < 300; v += 2) a.insert(v);
  for (uint32_t v = 0; v < 300; v += 3) b.insert(v);
  ReadOnlyBitSet both = ReadOnlyBitSet::intersect(ReadOnlyBitSet::from_bitset(a), ReadOnlyBitSet::from_bitset(b));
  EXPECT_EQ(both.max_value(), 300u);
  EXPECT_EQ(both.count(), 50u);  // multiples of 6 below 300

  auto it = both.iter();
  it.skip(0);
  EXPECT_EQ(it.next(), 0u);
  it.skip(11);                   // 6 .. 66 skipped
  EXPECT_EQ(it.next(), 72u);
  // After 72 the next member is 78; skipping 36 members moves on by 216, to 294, the last multiple
  // of 6 below 300.
  it.skip(36);
  EXPECT_EQ(it.next(), 294u);
  EXPECT_EQ(it.next(), std::nullopt);
  // Skipping on an exhausted iterator is allowed and leaves it exhausted.
  it.skip(5);
  EXPECT_EQ(it.next(), std::nullopt);

  // 299 and 300 both need five words, so it is max_value itself that has to match, not the number
  // of words.
  EXPECT_THROW((void)ReadOnlyBitSet::intersect(ReadOnlyBitSet::from_bitset(a),
                                               ReadOnlyBitSet::from_bitset(BitSet::new_empty(299))),
               FatalError);
}

TEST(ReadOnlyBitSet, ModelCheckAgainstStdSet) {
  const uint32_t seed = std::random_device{}();
  // The seed differs between runs, so it goes into the failure message to let a failing sequence
  // be repeated.
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int round = 0; round < 50; ++round) {
    const uint32_t max_value = rng() % 700;
    BitSet s = BitSet::new_empty(max_value);
    std::set<uint32_t> model;
    // max_value can come out as 0. The loop is then skipped, which also keeps the modulo below
    // from dividing by zero.
    for (int i = 0; i < 200 && max_value > 0; ++i) {
      uint32_t v = rng() % max_value;
      if (rng() % 3 == 0) {
        s.remove(v);
        model.erase(v);
      } else {
        s.insert(v);
        model.insert(v);
      }
    }
    ASSERT_EQ(s.len(), model.size());
    auto r = ReadOnlyBitSet::open(OwnedBytes(serialized(s)));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(values_of(*r), std::vector<uint32_t>(model.begin(), model.end()));
    ASSERT_EQ(r->count(), model.size());
    // k stays below the model's size, so after the skip the next value must be the model's element
    // at index k. An empty model gives k = 0, and both sides report the end.
    const uint64_t k = model.empty() ? 0 : rng() % model.size();
    auto it = r->iter();
    it.skip(k);
    auto expected = model.begin();
    std::advance(expected, static_cast<long>(k));
    ASSERT_EQ(it.next(), expected == model.end() ? std::nullopt : std::optional<uint32_t>(*expected));
  }
}

}  // namespace
}  // namespace morvane::common
