/*
 * Checks a cache that evicts by second chance: get flags a key, and a pop that meets a flagged key
 * at the front of the queue clears the flag and moves the key to the back instead of evicting it.
 * The queue may keep keys whose entries are gone, so the tests look at the queue and the number of
 * entries separately. The last test compares a long run of operations with a std::map.
 */
#include "halv/src/tree_store/page_store/lru_cache.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace halv::tree_store::page_store {
namespace {

using Cache = LruCache<int>;
constexpr uint64_t a = 10, b = 20, c = 30;

TEST(LruCache, SecondChanceOrder) {
  Cache cache;
  cache.insert(a, 1);
  cache.insert(b, 2);
  cache.insert(c, 3);
  ASSERT_NE(cache.get(a), nullptr);
  auto first = cache.pop_lowest_priority();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, b);
  EXPECT_EQ(cache.queue_for_test(), (std::deque<uint64_t>{c, a}));
  EXPECT_FALSE(cache.flag_for_test(a));
  EXPECT_EQ(cache.pop_lowest_priority()->first, c);
}

// Replacing a value keeps the key's place in the queue and drops the flag set by the earlier get,
// so the new value has no second chance until it is read.
TEST(LruCache, InsertExistingKeyReplacesAndClearsFlag) {
  Cache cache;
  cache.insert(a, 1);
  cache.insert(b, 2);
  cache.get(a);
  auto old = cache.insert(a, 5);
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, 1);
  EXPECT_FALSE(cache.flag_for_test(a));
  EXPECT_EQ(cache.queue_for_test(), (std::deque<uint64_t>{a, b}));
  EXPECT_EQ(*cache.get(a), 5);
}

TEST(LruCache, RemoveKeepsQueueBounded) {
  Cache one;
  one.insert(a, 1);
  EXPECT_EQ(*one.remove(a), 1);
  EXPECT_EQ(one.queue_len(), 0u);

  Cache two;
  two.insert(a, 1);
  two.insert(b, 2);
  two.remove(a);
  EXPECT_EQ(two.queue_for_test(), (std::deque<uint64_t>{a, b}));  // stale a stays
  EXPECT_EQ(two.pop_lowest_priority()->first, b);
  EXPECT_FALSE(two.remove(a).has_value());
}

TEST(LruCache, PopOnEmptyMapEmptiesStaleQueue) {
  Cache cache;
  cache.insert(a, 1);
  cache.insert(b, 2);
  cache.remove(a);
  cache.insert(a, 3);  // queue a, b, a: the key twice
  // The older of the two queued a keys meets the re-inserted entry, so that entry leaves ahead of
  // b.
  EXPECT_EQ(cache.pop_lowest_priority()->first, a);
  EXPECT_EQ(cache.pop_lowest_priority()->first, b);
  EXPECT_EQ(cache.len(), 0u);
  EXPECT_EQ(cache.queue_len(), 1u);  // the stale second a
  EXPECT_FALSE(cache.pop_lowest_priority());
  EXPECT_EQ(cache.queue_len(), 0u);
}

TEST(LruCache, AllFlagsSetClearsThemInOnePassAndReturnsOldest) {
  Cache cache;
  for (uint64_t k : {a, b, c}) cache.insert(k, 0);
  for (uint64_t k : {a, b, c}) cache.get(k);
  // The pop clears a, b and c in turn, moving each to the back, and comes round to a, which is now
  // unflagged.
  EXPECT_EQ(cache.pop_lowest_priority()->first, a);
  EXPECT_FALSE(cache.flag_for_test(b));
  EXPECT_FALSE(cache.flag_for_test(c));
}

TEST(LruCache, ModelCheckAgainstMapUnderRandomOperations) {
  Cache cache;
  std::map<uint64_t, int> model;
  uint64_t seed = 12345;
  // A fixed seed makes the run repeatable. The shifts below drop the low bits, which repeat after
  // short periods in a generator modulo 2^64.
  auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL; };
  for (int i = 0; i < 20000; ++i) {
    uint64_t key = (next() >> 33) % 64;
    switch ((next() >> 40) % 4) {
      case 0: {
        cache.insert(key, i);
        model[key] = i;
        break;
      }
      case 1: {
        bool removed = cache.remove(key).has_value();
        EXPECT_EQ(removed, model.erase(key) == 1);
        break;
      }
      case 2: {
        auto* v = cache.get(key);
        auto it = model.find(key);
        ASSERT_EQ(v != nullptr, it != model.end());
        if (v) {
          EXPECT_EQ(*v, it->second);
        }
        break;
      }
      case 3: {
        auto p = cache.pop_lowest_priority();
        ASSERT_EQ(p.has_value(), !model.empty());
        if (p) {
          // The model knows nothing of eviction order, so a popped key only has to be one that
          // exists.
          EXPECT_EQ(model.erase(p->first), 1u);
        }
        break;
      }
    }
    ASSERT_EQ(cache.len(), model.size());
    ASSERT_LE(cache.queue_len(), 2 * model.size() + 2);
  }
}

}  // namespace
}  // namespace halv::tree_store::page_store
