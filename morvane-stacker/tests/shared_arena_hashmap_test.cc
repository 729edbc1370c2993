/*
 * Checks the arena hash maps and their 32-bit hash against fixed values, a std::map model and
 * their size limits. The shared map is handed a MemoryArena on each call and stores its entries
 * there, so a test keeps one arena with one map throughout; the owned map takes no arena argument.
 * Several tests count calls per key, so a lost or mixed-up key shows as a wrong count.
 */
#include "morvane-stacker/shared_arena_hashmap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "morvane-common/fatal.h"

namespace morvane::stacker {
namespace {

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The callback gets null for a key not yet in the map, else a pointer to the stored value, and its
// return value is stored. Three calls with one key give 1, 2 and 3.
uint32_t bump(SharedArenaHashMap& map, MemoryArena& arena, const std::string& key) {
  uint32_t result = 0;
  map.mutate_or_create<uint32_t>(arena, bytes(key), [&](const uint32_t* v) {
    result = v ? *v + 1 : 1;
    return result;
  });
  return result;
}

TEST(Murmurhash2, MatchesReferenceValues) {
  // Reference values of 32-bit MurmurHash2 with seed 0xC13F64AF, computed with a separate
  // script from the published algorithm (4-byte groups, 1..3-byte tails, empty key).
  struct Case {
    std::string key;
    uint32_t hash;
  };
  const Case cases[] = {
      {"", 0xd883a4e0u},   {"a", 0x1b292f1du},    {"ab", 0x91eaec4au},
      {"abc", 0x7b292b52u}, {"abcd", 0x9a4a761au}, {"hello world", 0x6c171617u},
  };
  for (const auto& c : cases) EXPECT_EQ(murmurhash2(bytes(c.key)), c.hash) << c.key;
}

// The table doubles when an insertion finds it half full: the third key meets 2 of 4 slots taken,
// the fifth 4 of 8. Usage is 8 bytes a slot and leaves out the keys and values, which the arena
// holds.
TEST(SharedArenaHashMap, GrowsBeforeTheThirdAndFifthKey) {
  MemoryArena arena;
  SharedArenaHashMap map;
  EXPECT_EQ(map.capacity(), 4u);
  bump(map, arena, "k1");
  bump(map, arena, "k2");
  EXPECT_EQ(map.capacity(), 4u);
  bump(map, arena, "k3");
  EXPECT_EQ(map.capacity(), 8u);
  bump(map, arena, "k4");
  EXPECT_EQ(map.capacity(), 8u);
  bump(map, arena, "k5");
  EXPECT_EQ(map.capacity(), 16u);
  EXPECT_EQ(map.len(), 5u);
  EXPECT_EQ(map.mem_usage(), 16u * 8);
}

TEST(SharedArenaHashMap, AgreesWithAStdMapOnRandomKeys) {
  const unsigned seed = 20261214;
  std::mt19937 rng(seed);
  MemoryArena arena;
  SharedArenaHashMap map;
  std::map<std::string, uint32_t> model;
  for (int i = 0; i < 20000; ++i) {
    // Lengths 0 to 5 over four letters allow 1365 different keys, so 20000 rounds mostly update
    // existing entries.
    std::string key(rng() % 6, '\0');
    for (char& c : key) c = static_cast<char>('a' + rng() % 4);
    EXPECT_EQ(bump(map, arena, key), ++model[key]) << "seed " << seed;
  }
  ASSERT_EQ(map.len(), model.size());
  size_t seen = 0;
  map.for_each(arena, [&](std::span<const uint8_t> key, Addr value) {
    std::string k(key.begin(), key.end());
    ASSERT_TRUE(model.count(k)) << k;
    EXPECT_EQ(SharedArenaHashMap::read<uint32_t>(arena, value), model[k]);
    ++seen;
  });
  EXPECT_EQ(seen, model.size());
}

// Keys filed under one hash are told apart by their bytes alone: every length up to 20 (the word
// compares and their overlapping tails) and a difference at every single position.
TEST(SharedArenaHashMap, KeysOfOneHashDifferingInOneByte) {
  MemoryArena arena;
  SharedArenaHashMap map;
  std::map<std::string, uint32_t> model;
  auto put = [&](const std::string& key) {
    uint32_t result = 0;
    map.mutate_or_create_hashed<uint32_t>(arena, bytes(key), 42, [&](const uint32_t* v) {
      result = v ? *v + 1 : 1;
      return result;
    });
    return result;
  };
  // The first round inserts 231 keys; the second has to find each one again and count it to 2.
  for (int round = 0; round < 2; ++round) {
    for (size_t n = 0; n <= 20; ++n) {
      const std::string base(n, 'k');
      EXPECT_EQ(put(base), ++model[base]) << n;
      for (size_t i = 0; i < n; ++i) {
        std::string other = base;
        other[i] = 'K';
        EXPECT_EQ(put(other), ++model[other]) << n << " " << i;
      }
    }
  }
  EXPECT_EQ(map.len(), model.size());
}

TEST(SharedArenaHashMap, EmptyKeyIsValidAndStoredAsLengthThenValue) {
  MemoryArena arena;
  SharedArenaHashMap map;
  const Addr v = map.mutate_or_create<uint32_t>(arena, {}, [](const uint32_t*) { return 7u; });
  EXPECT_EQ(v, 2u);  // entry at 0: u16 length 0, then the value
  EXPECT_EQ(bump(map, arena, ""), 8u);
}

// Cutting long_key to 65535 bytes, the most a u16 length can hold, drops its final y and leaves
// the bytes of clamped, so the second call updates the first entry.
TEST(SharedArenaHashMap, OverlongKeysAreClampedTo65535Bytes) {
  MemoryArena arena;
  SharedArenaHashMap map;
  std::string long_key(65536, 'x');
  long_key.back() = 'y';
  std::string clamped(65535, 'x');
  EXPECT_EQ(bump(map, arena, long_key), 1u);
  EXPECT_EQ(bump(map, arena, clamped), 2u);
  EXPECT_EQ(map.len(), 1u);
}

TEST(OwnedArenaHashMap, CapacityIsTheLargestPowerOfTwoNotAboveN) {
  EXPECT_EQ(OwnedArenaHashMap::with_capacity(1000).capacity(), 512u);
  EXPECT_EQ(OwnedArenaHashMap::with_capacity(1024).capacity(), 1024u);
  EXPECT_EQ(OwnedArenaHashMap::with_capacity(1).capacity(), 1u);
  // No power of two is at or below zero, so this is a fatal error, not an empty table.
  EXPECT_THROW(OwnedArenaHashMap::with_capacity(0), common::FatalError);
}

TEST(OwnedArenaHashMap, CountsSlotsAndPagesInMemUsage) {
  auto map = OwnedArenaHashMap::with_capacity(1024);
  // The arena takes its first page with the first entry.
  EXPECT_EQ(map.mem_usage(), 1024u * 8);
  map.mutate_or_create<uint32_t>(std::span<const uint8_t>(), [](const uint32_t*) { return 7u; });
  EXPECT_EQ(map.mem_usage(), 1024u * 8 + kPageSize);
}

}  // namespace
}  // namespace morvane::stacker
