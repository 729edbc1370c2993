/*
 * Tests the transducer writer and reader against exact bytes, order errors, format limits and real
 * word lists, and the node registry on its own. A typical test inserts sorted keys into an
 * in-memory builder, finishes it, and opens its bytes again as an Fst, so writer and reader check
 * one another. The layout is a 16-byte header, the nodes, then 16 bytes with the key count and the
 * root address. The registry tests recompute the bucket hash to choose nodes that collide.
 */
#include "morvane-fst/src/raw/builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "morvane-fst/src/raw/fst.h"
#include "morvane-fst/src/raw/stream.h"

namespace morvane::fst::raw {

using common::IoErrorPtr;
using common::Status;

namespace {

std::span<const uint8_t> b(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::vector<uint8_t> build(const std::vector<std::pair<std::string, uint64_t>>& entries) {
  FstBuilder builder = FstBuilder::memory();
  for (const auto& [k, v] : entries) EXPECT_TRUE(builder.insert(b(k), v).ok()) << k;
  EXPECT_TRUE(builder.finish().ok());
  return builder.into_bytes();
}

// Wraps hand-written node bytes in the version 2 header and the trailer. root is the offset in the
// whole output of the root node's last byte, not its first: 10 node bytes give 16 + 10 - 1 = 25.
std::vector<uint8_t> header_and(std::vector<uint8_t> nodes, uint64_t num_keys, uint64_t root) {
  std::vector<uint8_t> out = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  out.insert(out.end(), nodes.begin(), nodes.end());
  for (uint64_t v : {num_keys, root})
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

Fst open(std::vector<uint8_t> bytes) {
  auto r = Fst::open(common::OwnedBytes(std::move(bytes)));
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

TEST(FstBuilder, GoldenBytes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint64_t>> entries;
    std::vector<uint8_t> want;
  };
  // An empty set and a set holding the empty key with value 0 differ: the first writes a 3-byte
  // root, the second no node at all and root 0. A nonzero value for the empty key needs a node
  // again.
  const Case cases[] = {
      {"no key", {}, header_and({0x00, 0x00, 0x00}, 0, 18)},
      {"empty key 0", {{"", 0}}, header_and({}, 1, 0)},
      {"empty key 7", {{"", 7}}, header_and({0x07, 0x01, 0x00, 0x40}, 1, 19)},
      {"a=1 ab=2",
       {{"a", 1}, {"ab", 2}},
       header_and({0x00, 0x01, 0x00, 0x62, 0x11, 0x41, 0x01, 0x01, 0x11, 0x85}, 2, 25)},
      {"a=0 ab=1", {{"a", 0}, {"ab", 1}}, header_and({0x00, 0x01, 0x00, 0x62, 0x11, 0x41, 0xC5}, 2, 22)},
      {"a=5 ab=3",
       {{"a", 5}, {"ab", 3}},
       header_and({0x02, 0x00, 0x00, 0x62, 0x11, 0x41, 0x03, 0x01, 0x11, 0x85}, 2, 25)},
  };
  for (const auto& c : cases) {
    const auto bytes = build(c.entries);
    EXPECT_EQ(bytes, c.want) << c.name;
    const Fst fst = open(bytes);
    EXPECT_EQ(fst.num_keys(), c.entries.size()) << c.name;
    for (const auto& [k, v] : c.entries) {
      auto got = fst.get(b(k));
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, std::optional<uint64_t>(v)) << c.name << " " << k;
    }
  }
  EXPECT_EQ(build({}).size(), 35u);
  EXPECT_EQ(build({{"", 0}}).size(), 32u);
  EXPECT_EQ(build({{"", 7}}).size(), 36u);
  EXPECT_EQ(build({{"a", 1}, {"ab", 2}}).size(), 42u);
}

TEST(FstBuilder, OrderErrorsLeaveBuilderUnchanged) {
  FstBuilder builder = FstBuilder::memory();
  ASSERT_TRUE(builder.insert(b("abc"), 1).ok());
  auto dup = builder.insert(b("abc"), 2);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().display(), "Error inserting duplicate key: abc.");
  // ab is a prefix of abc and sorts before it. The previous key in the message is still abc, so
  // the refused duplicate changed nothing.
  auto ooo = builder.insert(b("ab"), 2);
  ASSERT_FALSE(ooo.ok());
  EXPECT_EQ(ooo.error().display(),
            "Error inserting out-of-order key: ab. (Previous key was abc.) Keys must be\n"
            "inserted in lexicographic order.");
  // Keys compare as unsigned bytes, so 0xFF sorts after the letters. This key is not valid UTF-8,
  // and the message below shows such keys as lists of byte numbers.
  const uint8_t bad[] = {0xFF, 0x00};
  ASSERT_TRUE(builder.insert(bad, 3).ok());
  const uint8_t worse[] = {0xFE};
  EXPECT_EQ(builder.insert(worse, 4).error().display(),
            "Error inserting out-of-order key: [254]. (Previous key was [255, 0].) Keys must be\n"
            "inserted in lexicographic order.");
  ASSERT_TRUE(builder.insert(b("\xFF\x01"), 5).ok());
  ASSERT_TRUE(builder.finish().ok());
  const Fst fst = open(builder.into_bytes());
  EXPECT_EQ(fst.num_keys(), 3u);
  EXPECT_EQ(*fst.get(b("abc")), std::optional<uint64_t>(1));
  EXPECT_EQ(*fst.get(bad), std::optional<uint64_t>(3));
  EXPECT_EQ(*fst.get(b("ab")), std::nullopt);
}

// Wide nodes: the index appears above 32 transitions, the count byte at 64 and 256 (as 1).
TEST(FstBuilder, WideNodes) {
  struct Case { size_t n; bool index; uint8_t count_byte_state; };
  for (size_t n : {32u, 33u, 63u, 64u, 256u}) {
    std::vector<std::pair<std::string, uint64_t>> entries;
    // For i = 0 the key is one zero byte, not the empty key.
    for (size_t i = 0; i < n; ++i) entries.push_back({std::string(1, char(i)), 0});
    const auto bytes = build(entries);
    // Root: inputs, optional index, width byte, optional count byte, state byte.
    const size_t root = bytes.size() - 17;
    const uint8_t state = bytes[root];
    if (n <= 63) {
      EXPECT_EQ(state, n) << n;
    } else {
      EXPECT_EQ(state, 0) << n;
      // 256 does not fit in a byte and is written as 1, which is free because a node with one
      // transition has no count byte.
      EXPECT_EQ(bytes[root - 1], n == 256 ? 1 : n) << n;
    }
    const size_t deltas = 1 * n, inputs = n, index = n > 32 ? 256 : 0;
    const size_t count = n >= 64 ? 1 : 0;
    // For n = 33 this is 16 + 33 + 33 + 256 + 1 + 0 + 1 + 16 = 356.
    EXPECT_EQ(bytes.size(), 16 + deltas + inputs + index + 1 + count + 1 + 16) << n;
    const Fst fst = open(bytes);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t k = static_cast<uint8_t>(i);
      EXPECT_EQ(*fst.get({&k, 1}), std::optional<uint64_t>(0)) << n << " " << i;
    }
    if (n < 256) {
      const uint8_t absent = static_cast<uint8_t>(n);
      EXPECT_EQ(*fst.get({&absent, 1}), std::nullopt);
    }
  }
}

// Version 1 transducers have no 256-byte index: a wide node is searched by scanning its inputs.
TEST(Fst, VersionOneWideNodeWithoutIndex) {
  std::vector<std::pair<std::string, uint64_t>> entries;
  for (size_t i = 0; i < 40; ++i) entries.push_back({std::string(1, char('0' + i)), i});
  std::vector<uint8_t> v2 = build(entries);
  // The root is the last node: drop its index (the 256 bytes before the width byte, state byte
  // without count byte) and move the root address back by 256.
  const size_t root = v2.size() - 17;
  std::vector<uint8_t> v1(v2.begin(), v2.begin() + (root - 1 - 256));
  v1.insert(v1.end(), v2.begin() + (root - 1), v2.end());
  v1[0] = 1;
  // The cut lies before the state byte, so that byte's offset falls by 256; the key count stays as
  // it was.
  const uint64_t root_addr = root - 256;
  for (int i = 0; i < 8; ++i) v1[v1.size() - 8 + i] = static_cast<uint8_t>(root_addr >> (8 * i));
  const Fst fst = open(v1);
  EXPECT_EQ(fst.version(), 1u);
  for (size_t i = 0; i < 40; ++i) {
    const uint8_t k = static_cast<uint8_t>('0' + i);
    EXPECT_EQ(*fst.get({&k, 1}), std::optional<uint64_t>(i));
  }
  const uint8_t absent = '0' + 40;
  EXPECT_EQ(*fst.get({&absent, 1}), std::nullopt);
}

TEST(FstBuilder, LargestOutputAndSharedSuffixes) {
  const uint64_t max = ~uint64_t{0};
  const auto bytes = build({{"going", max}, {"seeing", 1}});
  const Fst fst = open(bytes);
  EXPECT_EQ(*fst.get(b("going")), std::optional<uint64_t>(max));
  EXPECT_EQ(*fst.get(b("seeing")), std::optional<uint64_t>(1));
  // The nodes of "ing" are written once and shared; with "seeinx" only the final leaf is shared.
  const auto shared = build({{"going", 0}, {"seeing", 0}});
  const auto unshared = build({{"going", 0}, {"seeinx", 0}});
  // The second set needs three more nodes, those that lead on by i, n and x, and a node takes at
  // least one byte.
  EXPECT_LE(shared.size() + 3, unshared.size());
}

TEST(FstBuilder, HeaderWriteFailureIsReturned) {
  // flush succeeds, so the error can come only from write; create already writes the header and
  // fails before a key is inserted.
  struct FailingSink final : ByteSink {
    Status<IoErrorPtr> write(std::span<const uint8_t>) override {
      return common::err(common::make_io_error(common::IoErrorKind::StorageFull, "disk full"));
    }
    Status<IoErrorPtr> flush() override { return common::Unit{}; }
  } sink;
  auto r = FstBuilder::create(sink);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().kind() == FstError::Kind::Io);
  EXPECT_EQ(r.error().display(), "disk full");
}

TEST(Fst, OpenChecks) {
  struct Case { std::vector<uint8_t> bytes; const char* want; };
  std::vector<uint8_t> v0 = build({{"a", 1}});
  v0[0] = 0;
  std::vector<uint8_t> v3 = v0;
  v3[0] = 3;
  // Relabelling suffices here because no node has over 32 transitions, so there is no index to
  // remove.
  std::vector<uint8_t> v1 = build({{"a", 1}});
  v1[0] = 1;
  // Forty bytes with a valid version but root address 0, which belongs to the 32-byte form without
  // nodes.
  std::vector<uint8_t> forty(40, 0);
  forty[0] = 2;
  const std::string not_fst =
      "Error opening FST: An unknown error occurred. This usually means you're trying\n"
      "to read data that isn't actually an encoded FST.";
  EXPECT_EQ(Fst::open(common::OwnedBytes(std::vector<uint8_t>(31, 0))).error().display(), not_fst);
  EXPECT_EQ(Fst::open(common::OwnedBytes(forty)).error().display(), not_fst);
  const auto e0 = Fst::open(common::OwnedBytes(v0)).error();
  // The first line is exactly this text; the explanation follows on further lines.
  EXPECT_EQ(e0.display().substr(0, e0.display().find('\n')),
            "Error opening FST: expected API version 2, got API version 0.");
  // The first line has 61 characters and its line break makes 62, so more than 62 means that an
  // explanation follows.
  EXPECT_GT(e0.display().size(), 62u);
  EXPECT_TRUE(Fst::open(common::OwnedBytes(v3)).error().kind() == FstError::Kind::VersionMismatch);
  EXPECT_TRUE(Fst::open(common::OwnedBytes(v1)).ok());
}

// Every key of Debian's word lists streams back, in order, with its value; lookups agree.
TEST(FstBuilder, WordListsRoundTrip) {
  for (const char* path : {"/usr/share/dict/american-english", "/usr/share/dict/spanish"}) {
    std::ifstream in(path);
    // The skip ends the whole test, so a missing first list also leaves the second unread.
    if (!in) GTEST_SKIP() << path << " missing (wamerican / wspanish packages)";
    std::vector<std::string> words;
    for (std::string w; std::getline(in, w);) words.push_back(w);
    // The lists' own order need not be byte order. std::string compares characters as unsigned
    // bytes, the order the builder demands, and unique needs sorted input to remove duplicates,
    // which insert would refuse.
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    FstBuilder builder = FstBuilder::memory();
    for (size_t i = 0; i < words.size(); ++i) ASSERT_TRUE(builder.insert(b(words[i]), i).ok());
    ASSERT_TRUE(builder.finish().ok());
    const Fst fst = open(builder.into_bytes());
    ASSERT_EQ(fst.num_keys(), words.size());
    auto stream = FstStreamBuilder(fst).into_stream();
    ASSERT_TRUE(stream.ok());
    size_t i = 0;
    for (;; ++i) {
      auto e = stream->next();
      ASSERT_TRUE(e.ok());
      if (!e->has_value()) break;
      // Stops a stream with too many entries before words is indexed past its end; one with too
      // few is caught by the count after the loop.
      ASSERT_LT(i, words.size());
      ASSERT_EQ(std::string((*e)->key.begin(), (*e)->key.end()), words[i]);
      ASSERT_EQ((*e)->value, i);
    }
    EXPECT_EQ(i, words.size()) << path;
    for (size_t k = 0; k < words.size(); k += 97)
      ASSERT_EQ(*fst.get(b(words[k])), std::optional<uint64_t>(k));
    EXPECT_EQ(*fst.get(b(words[0] + "\x01")), std::nullopt);
  }
}

}  // namespace
}  // namespace morvane::fst::raw

namespace morvane::fst::raw {
namespace {

// The registry's bucket of a final node without transitions, by the documented FNV-1a over
// (final flag, final output).
size_t bucket_of_final(uint64_t final_output) {
  // The final flag and the whole 64-bit output go in as two steps, not byte by byte, and the
  // products wrap modulo 2^64. This must agree with the registry's own hash, or the nodes chosen
  // below would not share a bucket.
  uint64_t h = 0xcbf29ce484222325ull;
  h = (h ^ 1) * 0x100000001b3ull;
  h = (h ^ final_output) * 0x100000001b3ull;
  return h % NodeRegistry::kBuckets;
}

TEST(NodeRegistry, TwoSlotsMostRecentlyUsedFirst) {
  // Three different nodes that share one bucket.
  std::vector<uint64_t> outs = {1};
  for (uint64_t v = 2; outs.size() < 3; ++v)
    if (bucket_of_final(v) == bucket_of_final(1)) outs.push_back(v);
  auto node = [](uint64_t out) { return NodeDraft{true, out, {}}; };
  NodeRegistry reg;
  // entry stores the node itself on a miss and hands back its slot; set_address then adds the
  // address that a later hit returns.
  auto miss = [&](uint64_t out, uint64_t addr) {
    const auto l = reg.entry(node(out));
    ASSERT_FALSE(l.found) << out;
    reg.set_address(l.slot, addr);
  };
  miss(outs[0], 100);
  miss(outs[1], 200);
  EXPECT_EQ(reg.entry(node(outs[0])).address, 100u);  // hit in the second slot: moves to front
  miss(outs[2], 300);                                  // evicts the least recently used (outs[1])
  // The two hits are checked before the expected miss, since a missed lookup stores its node and
  // would evict one of them.
  EXPECT_TRUE(reg.entry(node(outs[0])).found);
  EXPECT_TRUE(reg.entry(node(outs[2])).found);
  EXPECT_FALSE(reg.entry(node(outs[1])).found);       // written again by a builder
}

TEST(NodeRegistry, BucketsAreMadeAsNodesArrive) {
  NodeRegistry reg;
  EXPECT_EQ(reg.buckets_made(), 0u);
  // Nodes in many buckets: each keeps its address while later buckets are made (and the slots
  // move), and a bucket is made once however many nodes reach it.
  std::set<size_t> buckets;
  for (uint64_t out = 1; out <= 3000; ++out) {
    const auto l = reg.entry(NodeDraft{true, out, {}});
    ASSERT_FALSE(l.found) << out;
    reg.set_address(l.slot, 1000 + out);
    buckets.insert(bucket_of_final(out));
  }
  EXPECT_EQ(reg.buckets_made(), buckets.size());
  std::map<size_t, int> seen;  // the two most recent nodes of a bucket are still there
  // Walking back from the newest, the first two nodes met in a bucket are the ones it still holds.
  // Older ones are skipped without a lookup, because a miss would displace a node yet to be
  // checked.
  for (uint64_t out = 3000; out >= 1; --out) {
    if (++seen[bucket_of_final(out)] > 2) continue;
    const auto l = reg.entry(NodeDraft{true, out, {}});
    ASSERT_TRUE(l.found) << out;
    EXPECT_EQ(l.address, 1000 + out);
  }
  EXPECT_EQ(reg.buckets_made(), buckets.size());
}

}  // namespace
}  // namespace morvane::fst::raw
