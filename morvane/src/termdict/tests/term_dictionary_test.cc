/*
 * Checks term dictionaries from building to lookup, streaming and merging. The helpers build a
 * dictionary in memory, reopen it from its bytes and drain its streams, giving each term an info
 * computed from its ordinal so that a wrong ordinal shows up as a wrong value. The tests then
 * cover exact bytes, damaged trailers, bounds and automaton search, and compare merged streams
 * with hand-written results and with a model.
 */
#include "morvane/src/termdict/term_dictionary.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "morvane-fst/fst.h"
#include "morvane/src/termdict/merger.h"

namespace morvane::termdict {

using fst::raw::KeyBound;

namespace {

std::span<const uint8_t> b(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Postings are ten units long and adjoin, as the store requires: term 2 gets doc_freq 3 and
// postings [20, 30).
TermInfo info_for(size_t i) {
  return TermInfo{static_cast<uint32_t>(i + 1), {10 * i, 10 * i + 10}, {0, 0}};
}

// Keys must already be in strictly increasing byte order. The sink is declared before the builder,
// which keeps a pointer to it, and its bytes are taken only after finish has written the trailer.
std::vector<uint8_t> build(const std::vector<std::string>& keys) {
  fst::raw::VecSink sink;
  auto builder = TermDictionaryBuilder::create(sink);
  EXPECT_TRUE(builder.ok());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_TRUE(builder->insert_key(b(keys[i])).ok());
    builder->insert_value(info_for(i));
  }
  EXPECT_TRUE(builder->finish().ok());
  return sink.take();
}

TermDictionary open(std::vector<uint8_t> bytes) {
  auto d = TermDictionary::open(common::FileSlice::from_bytes(std::move(bytes)));
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and do not
  // compile in a function that returns one.
  EXPECT_TRUE(d.ok());
  return std::move(d).value();
}

// The empty key is a term like any other: absent when only "a" was inserted, and ordinal 0 when it
// was inserted itself. The outer dereference unwraps the Result, so what is compared is the
// optional.
TEST(TermDictionary, SingleKeyAndEmptyKey) {
  const TermDictionary d = open(build({"a"}));
  EXPECT_EQ(d.num_terms(), 1u);
  EXPECT_EQ(*d.get(b("a")), std::optional<TermInfo>(info_for(0)));
  EXPECT_EQ(*d.get(b("b")), std::nullopt);
  EXPECT_EQ(*d.get(b("")), std::nullopt);
  const TermDictionary e = open(build({""}));
  EXPECT_EQ(*e.term_ord(b("")), std::optional<uint64_t>(0));
  EXPECT_EQ(*e.get(b("")), std::optional<TermInfo>(info_for(0)));
}

TEST(TermDictionary, EmptyDictionary) {
  const auto d = TermDictionary::empty();
  // Both calls must give the same object, not merely equal ones.
  EXPECT_EQ(d.get(), TermDictionary::empty().get());
  EXPECT_EQ(d->num_terms(), 0u);
  EXPECT_EQ(*d->get(b("x")), std::nullopt);
  // Transducer without keys: header, Multi root 00 00 00 at offset 16, no keys, root address 18;
  // term info store without terms: two zero u64s; then u64 16 and u32 1 (no type word).
  const std::vector<uint8_t> want = {
      0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // transducer version 2
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // type 0
      0x00, 0x00, 0x00,                                // root: width byte, count byte, state
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // number of keys
      0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // root address 18
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // block-meta length
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // number of terms
      0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // term info length 16
      0x01, 0x00, 0x00, 0x00,                          // format version 1
  };
  // 35 bytes of transducer, 16 of term info store, 8 for the store length and 4 for the version.
  ASSERT_EQ(want.size(), 63u);
  EXPECT_EQ(TermDictionary::empty_bytes(), want);
  EXPECT_EQ(d->fst().size(), 35u);
  EXPECT_EQ(d->fst().root_address(), 18u);
  auto s = d->stream();
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(*s->advance());
}

// Each case damages one part of a valid dictionary or supplies too few bytes, and expects a
// particular error kind and message prefix.
TEST(TermDictionary, TrailerChecks) {
  const auto good = build({"a", "b"});
  struct Case { const char* name; std::vector<uint8_t> bytes; common::IoErrorKind kind; std::string text; };
  auto type2 = good;
  // The trailer is 16 bytes, little-endian: the type's low byte is 4 from the end, the version's
  // low byte 8 from the end.
  type2[type2.size() - 4] = 2;
  auto version0 = good;
  version0[version0.size() - 8] = 0;
  auto version2 = good;
  version2[version2.size() - 8] = 2;
  auto long_store = good;
  // The store length fills the bytes 16 to 9 from the end, so this sets its second-highest byte
  // and makes it far larger than the section.
  long_store[long_store.size() - 10] = 0x7F;
  auto bad_fst = good;
  // The first byte belongs to the transducer's own version, which is separate from the version in
  // the trailer.
  bad_fst[0] = 9;
  const Case cases[] = {
      {"3 bytes", {1, 0, 0}, common::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"type 2", type2, common::IoErrorKind::Other, "Unsuported dictionary type, expected 1, found 2"},
      {"version 0", version0, common::IoErrorKind::Other, "Unsuported fst version, expected 1, found 0"},
      {"version 2", version2, common::IoErrorKind::Other, "Unsuported fst version, expected 1, found 2"},
      {"short body", {1, 0, 0, 0, 1, 0, 0, 0}, common::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"store too long", long_store, common::IoErrorKind::InvalidData, ""},
      {"bad fst", bad_fst, common::IoErrorKind::InvalidData,
       "Fst data is corrupted: Fst(Error opening FST: expected API version 2, got API version 9."},
  };
  for (const auto& c : cases) {
    auto r = TermDictionary::open(common::FileSlice::from_bytes(c.bytes));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error()->kind(), c.kind) << c.name;
    // Only a prefix is compared; an empty text matches whatever the message is, which leaves just
    // the kind checked.
    EXPECT_EQ(r.error()->message().substr(0, c.text.size()), c.text) << c.name;
  }
}

TEST(TermDictionary, OutOfOrderKeyIsAnIoError) {
  fst::raw::VecSink sink;
  auto builder = TermDictionaryBuilder::create(sink);
  ASSERT_TRUE(builder->insert_key(b("b")).ok());
  auto r = builder->insert_key(b("a"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->kind(), common::IoErrorKind::Other);
  // The first 40 characters stop just inside the parenthesis, so the rest of the message is not
  // pinned.
  EXPECT_EQ(r.error()->message().substr(0, 40), "Error inserting out-of-order key: a. (Pr");
}

// Collects key and ordinal of each remaining term and checks its info on the way. A failed advance
// ends the loop too, so an error is reported once and never dereferenced.
std::vector<std::pair<std::string, uint64_t>> drain(TermStreamer s) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (;;) {
    auto more = s.advance();
    EXPECT_TRUE(more.ok());
    if (!more.ok() || !*more) break;
    out.emplace_back(std::string(s.key().begin(), s.key().end()), s.term_ord());
    EXPECT_EQ(*s.value(), info_for(s.term_ord()));
  }
  return out;
}

TEST(TermDictionary, StreamsRangesAndSearch) {
  std::vector<std::string> keys;
  // The numbers 1000 to 1599 have equal length, so byte order equals numeric order and the key's
  // number minus 1000 is its ordinal. 600 terms spread over three term info blocks.
  for (int i = 0; i < 600; ++i) keys.push_back("k" + std::to_string(1000 + i));
  const TermDictionary d = open(build(keys));
  const auto all = drain(*d.stream());
  ASSERT_EQ(all.size(), 600u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], (std::pair<std::string, uint64_t>{keys[i], i}));
  // The excluded bound drops ordinal 256, the first of the second block. Ordinals still count from
  // the start of the dictionary, not from the start of the range.
  const auto from = drain(*d.range(KeyBound::excluded(b("k1256")), KeyBound::included(b("k1260"))));
  EXPECT_EQ(from, (std::vector<std::pair<std::string, uint64_t>>{
                      {"k1257", 257}, {"k1258", 258}, {"k1259", 259}, {"k1260", 260}}));
  auto re = fst::regex::FstRegex::create("k15.9", 10 << 20);
  ASSERT_TRUE(re.ok());
  const auto found = drain(*d.search(*re));
  // The dot stands for one digit here, so k1509, k1519 and so on up to k1599 match.
  ASSERT_EQ(found.size(), 10u);
  EXPECT_EQ(found[0], (std::pair<std::string, uint64_t>{"k1509", 509}));
}

// The first number of each pair is the stream's position in the vector, the second the term's
// ordinal in its own dictionary. Segment 0 starts at "abc", yet that term keeps ordinal 1 because
// "a" still counts.
TEST(FstTermMerger, UnionBySegment) {
  const TermDictionary seg0 = open(build({"a", "abc", "b", "c", "d"}));  // abc has ordinal 1
  const TermDictionary seg1 = open(build({"abc", "e"}));
  std::vector<TermStreamer> streams;
  streams.push_back(*seg0.range(KeyBound::included(b("abc")), KeyBound::unbounded()));
  streams.push_back(*seg1.stream());
  auto merger = FstTermMerger::create(std::move(streams));
  ASSERT_TRUE(merger.ok());
  std::vector<std::pair<std::string, std::vector<std::pair<size_t, uint64_t>>>> got;
  while (*merger->advance()) {
    got.emplace_back(std::string(merger->key().begin(), merger->key().end()),
                     std::vector<std::pair<size_t, uint64_t>>(merger->current_segment_ords().begin(),
                                                              merger->current_segment_ords().end()));
  }
  const std::vector<std::pair<std::string, std::vector<std::pair<size_t, uint64_t>>>> want = {
      {"abc", {{0, 1}, {1, 0}}}, {"b", {{0, 2}}}, {"c", {{0, 3}}}, {"d", {{0, 4}}}, {"e", {{1, 1}}}};
  EXPECT_EQ(got, want);
  // Advancing again after the end keeps returning false.
  EXPECT_FALSE(*merger->advance());
  auto none = FstTermMerger::create({});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none->advance());
}

}  // namespace
}  // namespace morvane::termdict

namespace morvane::termdict {
namespace {

// Merges one to four random segments per seed and walks the result in step with a model map from
// key to its (segment, ordinal) pairs.
TEST(FstTermMerger, MatchesAModelOfRandomSegments) {
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<std::string>> segments(1 + seed % 4);
    std::map<std::string, std::vector<std::pair<size_t, uint64_t>>> model;
    std::vector<TermDictionary> dicts;
    for (size_t s = 0; s < segments.size(); ++s) {
      std::set<std::string> keys;
      const size_t n = rng() % 300;
      // The set removes duplicates and sorts as strings ("10" before "2"), which is the order the
      // builder needs. With only 500 possible keys, segments can share terms.
      for (size_t i = 0; i < n; ++i) keys.insert(std::to_string(rng() % 500));
      segments[s].assign(keys.begin(), keys.end());
      // Segments are visited in increasing order, so each list in the model is sorted by segment,
      // as the merger's output is expected to be.
      for (size_t ord = 0; ord < segments[s].size(); ++ord) model[segments[s][ord]].push_back({s, ord});
      dicts.push_back(open(build(segments[s])));
    }
    std::vector<TermStreamer> streams;
    for (const auto& d : dicts) streams.push_back(*d.stream());
    auto merger = FstTermMerger::create(std::move(streams));
    ASSERT_TRUE(merger.ok());
    auto it = model.begin();
    while (*merger->advance()) {
      // Catches surplus terms from the merger; the check after the loop catches missing ones.
      ASSERT_NE(it, model.end()) << "seed " << seed;
      EXPECT_EQ(std::string(merger->key().begin(), merger->key().end()), it->first) << "seed " << seed;
      const std::vector<std::pair<size_t, uint64_t>> got(merger->current_segment_ords().begin(),
                                                         merger->current_segment_ords().end());
      EXPECT_EQ(got, it->second) << "seed " << seed;
      ++it;
    }
    EXPECT_EQ(it, model.end()) << "seed " << seed;
  }
}

}  // namespace
}  // namespace morvane::termdict
