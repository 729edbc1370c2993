/*
 * Checks range and automaton-filtered streaming over transducers held in memory, single-key
 * lookups, and the merging of several streams into one. Pairs go through build(), which writes a
 * transducer and reopens its bytes; a configured stream builder is then moved into collect(), and
 * the list it returns is compared with the expected pairs. Hand-picked cases cover bounds, damaged
 * bytes and unions, and the last test checks random bounds against a std::map. Keys are inserted
 * in ascending byte order throughout.
 */
#include "morvane-fst/src/raw/stream.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "morvane-fst/src/raw/builder.h"

namespace morvane::fst::raw {
namespace {

std::span<const uint8_t> b(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Uses EXPECT because gtest's ASSERT macros return without a value, which a helper with a result
// cannot do. Pairs are inserted in the order given, so callers list them sorted.
Fst build(const std::vector<std::pair<std::string, uint64_t>>& entries) {
  FstBuilder builder = FstBuilder::memory();
  for (const auto& [k, v] : entries) EXPECT_TRUE(builder.insert(b(k), v).ok());
  EXPECT_TRUE(builder.finish().ok());
  return std::move(Fst::open(common::OwnedBytes(builder.into_bytes()))).value();
}

using Pairs = std::vector<std::pair<std::string, uint64_t>>;

// Consumes the builder, so callers move a configured one in. Reading stops at the end or at the
// first error.
Pairs collect(FstStreamBuilder builder) {
  auto stream = std::move(builder).into_stream();
  EXPECT_TRUE(stream.ok());
  Pairs out;
  for (;;) {
    auto e = stream->next();
    EXPECT_TRUE(e.ok());
    if (!e.ok() || !e->has_value()) break;
    out.emplace_back(std::string((*e)->key.begin(), (*e)->key.end()), (*e)->value);
  }
  // Once ended, a stream stays ended.
  EXPECT_FALSE(stream->next()->has_value());
  return out;
}

const Pairs kSix = {{"", 9}, {"a", 10}, {"ab", 11}, {"abc", 12}, {"b", 13}, {"c", 14}};

// Half-open slice of kSix by position: from(1, 5) gives a, ab, abc and b.
Pairs from(size_t first, size_t last_exclusive) {
  return Pairs(kSix.begin() + first, kSix.begin() + last_exclusive);
}

TEST(FstStream, Bounds) {
  const Fst fst = build(kSix);
  struct Case {
    const char* name;
    KeyBound lower, upper;
    Pairs want;
  };
  using K = KeyBound;
  // A lower bound that is not a key starts at the next larger key: ge aa begins at ab (index 2)
  // and gt abd at b (index 4). The empty key sorts first, so gt '' drops one pair while lt ''
  // leaves none.
  const Case cases[] = {
      {"none", K::unbounded(), K::unbounded(), kSix},
      {"gt ''", K::excluded(b("")), K::unbounded(), from(1, 6)},
      {"ge ''", K::included(b("")), K::unbounded(), kSix},
      {"ge ab", K::included(b("ab")), K::unbounded(), from(2, 6)},
      {"gt ab", K::excluded(b("ab")), K::unbounded(), from(3, 6)},
      {"ge aa", K::included(b("aa")), K::unbounded(), from(2, 6)},
      {"gt abd", K::excluded(b("abd")), K::unbounded(), from(4, 6)},
      {"ge bb", K::included(b("bb")), K::unbounded(), from(5, 6)},
      {"ge z", K::included(b("z")), K::unbounded(), {}},
      {"le ab", K::unbounded(), K::included(b("ab")), from(0, 3)},
      {"lt ab", K::unbounded(), K::excluded(b("ab")), from(0, 2)},
      {"lt ''", K::unbounded(), K::excluded(b("")), {}},
      {"le ''", K::unbounded(), K::included(b("")), from(0, 1)},
      {"ge a lt c", K::included(b("a")), K::excluded(b("c")), from(1, 5)},
      {"gt abc le b", K::excluded(b("abc")), K::included(b("b")), from(4, 5)},
  };
  for (const auto& c : cases) {
    FstStreamBuilder builder(fst);
    builder.lower(c.lower).upper(c.upper);
    EXPECT_EQ(collect(std::move(builder)), c.want) << c.name;
  }
  EXPECT_EQ(*fst.get(b("abc")), std::optional<uint64_t>(12));
  // Both misses share a prefix with stored keys: abd departs after ab, ac after a.
  EXPECT_EQ(*fst.get(b("abd")), std::nullopt);
  EXPECT_EQ(*fst.get(b("ac")), std::nullopt);
  EXPECT_EQ(*fst.get(b("")), std::optional<uint64_t>(9));
}

TEST(FstStream, EmptyTransducers) {
  const Fst none = build({});
  // size() does not count keys: it is 35 with nothing inserted.
  EXPECT_EQ(none.size(), 35u);
  EXPECT_EQ(*none.get(b("")), std::nullopt);
  EXPECT_EQ(*none.get(b("a")), std::nullopt);
  EXPECT_TRUE(collect(FstStreamBuilder(none)).empty());
  const Fst only_empty = build({{"", 4}});
  EXPECT_EQ(collect(FstStreamBuilder(only_empty)), (Pairs{{"", 4}}));
}

// An automaton over the byte 'a' only: accepts keys of even length made of 'a'.
class EvenAs final : public Automaton {
 public:
  // State 0 means an even number of 'a' so far, 1 an odd number, and 2 is dead. Since step() never
  // leaves 2, reporting it as not alive cannot lose a match.
  State start_state() const override { return 0; }
  bool is_accepting(State s) const override { return s == 0; }
  bool is_alive(State s) const override { return s != 2; }
  State step(State s, uint8_t byte) const override {
    if (s == 2 || byte != 'a') return 2;
    return 1 - s;
  }
};

TEST(FstStream, AutomatonFiltersKeys) {
  const Fst fst = build({{"", 1}, {"a", 2}, {"aa", 3}, {"aaaa", 5}, {"aab", 4}, {"b", 6}});
  // The key aab moves through states 0, 1, 0, 2 and is rejected, while aaaa ends in 0 and is kept.
  EXPECT_EQ(collect(FstStreamBuilder(fst, std::make_shared<EvenAs>())),
            (Pairs{{"", 1}, {"aa", 3}, {"aaaa", 5}}));
  FstStreamBuilder bounded(fst, std::make_shared<EvenAs>());
  // Bound and automaton must both admit a key: the automaton accepts the empty key, but this bound
  // removes it.
  bounded.gt(b(""));
  EXPECT_EQ(collect(std::move(bounded)), (Pairs{{"aa", 3}, {"aaaa", 5}}));
}

TEST(FstStream, DamagedNodeIsAnError) {
  FstBuilder builder = FstBuilder::memory();
  for (const char* k : {"alpha", "beta", "gamma"}) ASSERT_TRUE(builder.insert(b(k), 1).ok());
  ASSERT_TRUE(builder.finish().ok());
  auto bytes = builder.into_bytes();
  // Point the root at the last byte of the header's type field: decodes as a node that cannot
  // fit before it.
  std::vector<uint8_t> damaged = bytes;
  damaged[damaged.size() - 8] = 15;
  // The last eight bytes are a little-endian address, so the other seven must be zero for it to be
  // exactly 15.
  for (int i = 1; i < 8; ++i) damaged[damaged.size() - 8 + i] = 0;
  damaged[15] = 0x85;  // Single node: needs width byte and more before offset 15
  damaged[14] = 0xFF;  // widths 15/15: refused
  auto r = Fst::open(common::OwnedBytes(damaged));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().kind() == FstError::Kind::NotATransducer);
  // A root address past the end.
  damaged = bytes;
  // This is byte 6 of the little-endian address, which makes it at least 0x7F << 48, far beyond
  // the length of the data.
  damaged[damaged.size() - 2] = 0x7F;
  EXPECT_FALSE(Fst::open(common::OwnedBytes(damaged)).ok());
}

std::unique_ptr<EntryStream> stream_of(const Fst& fst) {
  return std::make_unique<FstStream>(std::move(FstStreamBuilder(fst).into_stream()).value());
}

TEST(FstUnion, MergesByKeyThenValue) {
  const Fst s0 = build({{"a", 1}, {"x", 7}});
  const Fst s1 = build({{"b", 2}, {"x", 3}, {"y", 4}});
  FstUnion u;
  u.push_stream(stream_of(s0));
  u.push_stream(stream_of(s1));
  ASSERT_TRUE(u.start().ok());
  std::vector<std::pair<std::string, std::vector<IndexedOutput>>> got;
  for (;;) {
    auto e = u.next();
    ASSERT_TRUE(e.ok());
    if (!e->has_value()) break;
    got.emplace_back(std::string((*e)->key.begin(), (*e)->key.end()),
                     std::vector<IndexedOutput>((*e)->outputs.begin(), (*e)->outputs.end()));
  }
  // The first number is the position in push order, the second the value. Key x is in both
  // streams, and its value 3 from stream 1 comes before 7 from stream 0, so the order follows the
  // value and not the stream.
  const std::vector<std::pair<std::string, std::vector<IndexedOutput>>> want = {
      {"a", {{0, 1}}}, {"b", {{1, 2}}}, {"x", {{1, 3}, {0, 7}}}, {"y", {{1, 4}}}};
  EXPECT_EQ(got, want);
  EXPECT_FALSE(u.next()->has_value());
}

TEST(FstUnion, NoStreams) {
  FstUnion u;
  ASSERT_TRUE(u.start().ok());
  EXPECT_FALSE(u.next()->has_value());
}

}  // namespace
}  // namespace morvane::fst::raw

namespace morvane::fst::raw {
namespace {

// Model test: random key sets over a small alphabet (so bounds often hit, miss and share
// prefixes), random bounds of every kind, compared with a filter over std::map.
TEST(FstStream, MatchesAModelUnderRandomBounds) {
  // Fixed seeds and plain rng() % n make each run draw the same data, so the seed and round in a
  // failure message are enough to repeat it.
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    auto random_key = [&] {
      std::string k;
      const size_t len = rng() % 5;
      // std::string compares chars as unsigned, so \xFF sorts after 'b' even where char is signed,
      // and the model's order is byte order.
      for (size_t i = 0; i < len; ++i) k.push_back("ab\xFF"[rng() % 3]);
      return k;
    };
    std::map<std::string, uint64_t> model;
    // Lengths 0 to 4 over three letters allow only 121 keys, so draws repeat; a repeated key keeps
    // its latest value and the model may hold fewer than 60.
    for (int i = 0; i < 60; ++i) model[random_key()] = rng() % 1000;
    FstBuilder builder = FstBuilder::memory();
    for (const auto& [k, v] : model) ASSERT_TRUE(builder.insert(b(k), v).ok());
    ASSERT_TRUE(builder.finish().ok());
    const Fst fst = std::move(Fst::open(common::OwnedBytes(builder.into_bytes()))).value();
    for (int round = 0; round < 30; ++round) {
      auto random_bound = [&]() -> KeyBound {
        const std::string k = random_key();
        switch (rng() % 3) {
          case 0: return KeyBound::unbounded();
          case 1: return KeyBound::included(b(k));
          default: return KeyBound::excluded(b(k));
        }
      };
      // The bounds are independent and may cross, such as ge b with lt a; the filter then keeps
      // nothing and the stream must be empty too.
      const KeyBound lower = random_bound(), upper = random_bound();
      const std::string lk(lower.key.begin(), lower.key.end()), uk(upper.key.begin(), upper.key.end());
      Pairs want;
      for (const auto& [k, v] : model) {
        // An unbounded side matches neither kind, so its key text has no effect here.
        if (lower.kind == KeyBound::Kind::Included && k < lk) continue;
        if (lower.kind == KeyBound::Kind::Excluded && k <= lk) continue;
        if (upper.kind == KeyBound::Kind::Included && k > uk) continue;
        if (upper.kind == KeyBound::Kind::Excluded && k >= uk) continue;
        want.emplace_back(k, v);
      }
      FstStreamBuilder sb(fst);
      sb.lower(lower).upper(upper);
      ASSERT_EQ(collect(std::move(sb)), want) << "seed " << seed << " round " << round;
    }
    for (const auto& [k, v] : model) ASSERT_EQ(*fst.get(b(k)), std::optional<uint64_t>(v)) << "seed " << seed;
  }
}

}  // namespace
}  // namespace morvane::fst::raw
