#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <string>
#include <vector>

#include "morvane-sstable/src/dictionary.h"
#include "morvane-sstable/src/sstable_writer.h"

namespace morvane::sstable {
namespace {

std::span<const uint8_t> b(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string str(std::span<const uint8_t> s) { return std::string(s.begin(), s.end()); }

std::vector<uint8_t> void_table(const std::vector<std::string>& keys) {
  fst::raw::VecSink sink;
  SSTableWriter<VoidSSTable> w(sink);
  for (const auto& k : keys) EXPECT_TRUE(w.insert(b(k), {}).ok());
  EXPECT_TRUE(w.finish().ok());
  return sink.take();
}

template <class Kind>
Dictionary<Kind> open(std::vector<uint8_t> bytes) {
  auto d = Dictionary<Kind>::from_bytes(common::OwnedBytes(std::move(bytes)));
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error()->message());
  return std::move(d).value();
}

std::vector<std::pair<std::string, uint64_t>> drain(StreamerBuilder<VoidSSTable> builder) {
  auto s = builder.into_stream();
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error()->message());
  if (!s.ok()) return {};
  std::vector<std::pair<std::string, uint64_t>> out;
  while (true) {
    auto more = s->advance();
    EXPECT_TRUE(more.ok());
    if (!more.ok() || !*more) break;
    out.emplace_back(str(s->key()), s->term_ord());
  }
  return out;
}

std::vector<uint8_t> le(uint64_t v, int n) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The tables' own vint (LEB128: bit 7 on every byte but the last), never the engine's common one.
TEST(SSTable, VintForms) {
  struct Case { uint64_t value; std::vector<uint8_t> bytes; };
  const Case cases[] = {
      {0, {0x00}}, {127, {0x7F}}, {128, {0x80, 0x01}}, {300, {0xAC, 0x02}},
      {~uint64_t{0}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}};
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    vint::append_u64(c.value, out);
    EXPECT_EQ(out, c.bytes) << c.value;
    out.push_back(0x55);  // a following byte is not read
    size_t pos = 0;
    EXPECT_EQ(vint::read_u64(out, pos), std::optional<uint64_t>(c.value)) << c.value;
    EXPECT_EQ(pos, c.bytes.size()) << c.value;
  }
  // Cut inside the number, too long, or beyond 64 bits: none, and nothing past the data is read.
  const std::vector<std::vector<uint8_t>> bad = {
      {}, {0x80}, {0xAC, 0x82}, std::vector<uint8_t>(10, 0x80), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}};
  for (const auto& v : bad) {
    size_t pos = 0;
    EXPECT_EQ(vint::read_u64(v, pos), std::nullopt) << v.size();
  }
}

TEST(SSTable, GoldenTables) {
  EXPECT_EQ(void_table({}), cat({le(0, 4), le(0, 8), le(4, 8), le(0, 8), le(3, 4)}));
  const auto three = void_table({"a", "ab", "b"});
  EXPECT_EQ(three, cat({{0x07, 0, 0, 0, 0x00, 0x10, 0x61, 0x11, 0x62, 0x10, 0x62}, le(0, 4), le(0, 8),
                        le(15, 8), le(3, 8), le(3, 4)}));
  EXPECT_EQ(three.size(), 43u);
  const auto d = open<VoidSSTable>(three);
  EXPECT_EQ(d.num_terms(), 3u);
  using P = std::vector<std::pair<std::string, uint64_t>>;
  EXPECT_EQ(drain(d.stream()), (P{{"a", 0}, {"ab", 1}, {"b", 2}}));
  EXPECT_EQ(drain(d.range().gt(b("a"))), (P{{"ab", 1}, {"b", 2}}));
  EXPECT_EQ(drain(d.range().lt(b("b"))), (P{{"a", 0}, {"ab", 1}}));
  EXPECT_EQ(**d.index().block_for_key(b("z")), 0u);  // the single-block form answers block 0
  EXPECT_TRUE(drain(d.range().ge(b("z"))).empty());
  const auto empty = open<VoidSSTable>(void_table({}));
  EXPECT_EQ(empty.num_terms(), 0u);
  EXPECT_TRUE(drain(empty.stream()).empty());
}

TEST(SSTable, KeyHeaderForms) {
  // keep 15 + 15-byte suffix: one header byte 0xFF; keep 16 or a 16-byte suffix: 0x01 + vints.
  const std::string p15(15, 'p');
  const auto t = void_table({p15, p15 + std::string(15, 'q'), p15 + "q" + std::string(16, 'r')});
  // block content starts at offset 5
  EXPECT_EQ(t[5], 0xF0);                 // first key: keep 0, suffix 15
  EXPECT_EQ(t[5 + 1 + 15], 0xFF);        // keep 15, suffix 15
  EXPECT_EQ(t[5 + 1 + 15 + 1 + 15], 0x01);
  EXPECT_EQ(t[5 + 1 + 15 + 1 + 15 + 1], 16);  // keep
  EXPECT_EQ(t[5 + 1 + 15 + 1 + 15 + 2], 16);  // suffix length
  const auto d = open<VoidSSTable>(t);
  const auto all = drain(d.stream());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].first, p15 + "q" + std::string(16, 'r'));
}

// A key that does not increase stops the writer, also right after a block was closed (where the
// block's previous key is empty and only the last block's key shows the order).
TEST(SSTable, KeysMustIncrease) {
  const std::string big(4001, 'm');  // closes its block at once
  struct Case { std::vector<std::string> keys; std::string text; };
  const Case cases[] = {
      {{"b", "a"}, "Keys should be increasing. ([98] > [97])"},
      {{"a", "a"}, "Keys should be increasing. ([97] > [97])"},
      {{"a", ""}, "Keys should be increasing. ([97] > [])"},
      {{big, "a"}, "Keys should be increasing. (" + fst::raw::bytes_list_display(b(big)) + " > [97])"},
      {{big, big}, "Keys should be increasing. (" + fst::raw::bytes_list_display(b(big)) + " > " +
                       fst::raw::bytes_list_display(b(big)) + ")"},
  };
  for (const auto& c : cases) {
    fst::raw::VecSink sink;
    SSTableWriter<VoidSSTable> w(sink);
    ASSERT_TRUE(w.insert(b(c.keys[0]), {}).ok());
    try {
      (void)w.insert(b(c.keys[1]), {});
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const common::FatalError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // The empty key is accepted first, and a larger key after a closed block.
  EXPECT_EQ(drain(open<VoidSSTable>(void_table({"", big, "n"})).stream()).size(), 3u);
}

TEST(SSTable, RangeValues) {
  fst::raw::VecSink sink;
  SSTableWriter<RangeSSTable> w(sink);
  ASSERT_TRUE(w.insert(b("a"), {0, 10}).ok());
  ASSERT_TRUE(w.insert(b("b"), {10, 25}).ok());
  ASSERT_TRUE(w.insert(b("c"), {25, 25}).ok());
  ASSERT_TRUE(w.finish().ok());
  const auto bytes = sink.take();
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 5, bytes.begin() + 10), (std::vector<uint8_t>{4, 0, 0x0A, 0x0F, 0}));
  auto d = open<RangeSSTable>(bytes);
  auto s = d.stream().into_stream();
  ASSERT_TRUE(s.ok());
  std::vector<ByteRange> got;
  while (*s->advance()) got.push_back(s->value());
  EXPECT_EQ(got, (std::vector<ByteRange>{{0, 10}, {10, 25}, {25, 25}}));
}

TEST(SSTable, ShortenLastKey) {
  struct Case { std::vector<uint8_t> last, next, want; };
  const Case cases[] = {
      {{'a', 'b', 'c', 'd', 'e', 'f'}, {'a', 'b', 'x'}, {'a', 'b', 'c', 'e'}},
      {{'a', 'b'}, {'a', 'b', 'c'}, {'a', 'b'}},
      {{'a', 0xFF, 0xFF}, {'b'}, {'a', 0xFF, 0xFF}},
      {{'a', 'b', 0xFF, 0xFF}, {'b'}, {'a', 'c'}},
  };
  for (const auto& c : cases) {
    SSTableIndexBuilder builder;
    builder.add_block(c.last, {0, 1}, 0);
    builder.shorten_last_key(c.next);
    EXPECT_EQ(builder.blocks()[0].last_key, c.want);
  }
}

// Keys large enough that every block holds only a few, with content that compresses well.
std::vector<std::string> block_keys(size_t n) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08zu", i);
    keys.push_back(std::string(buf) + std::string(1500, 'x'));
  }
  return keys;
}

TEST(SSTable, CompressionThreshold) {
  // Value section empty: the block content is the key section. 2048 bytes: stored; 2049: zstd
  // (the repeated bytes compress well).
  for (size_t total : {2048u, 2049u}) {
    const auto t = void_table({std::string(total - 4, 'z')});  // header 0x01, vint 0, 2-byte vint
    EXPECT_EQ(t[4], total == 2048 ? 0 : 1) << total;
    const auto d = open<VoidSSTable>(t);
    const auto all = drain(d.stream());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].first, std::string(total - 4, 'z'));
  }
  // Incompressible content above the threshold stays stored.
  std::mt19937 rng(1);
  std::string noise(3000, ' ');
  for (auto& c : noise) c = static_cast<char>(rng());
  EXPECT_EQ(void_table({noise})[4], 0);
}

// A zstd block decompresses to at most its frame's recorded content size, or 1 MiB when the frame
// records none; a frame that produces more is refused with zstd's error name (it used to grow
// the buffer without bound).
TEST(SSTable, CompressedBlockOutputLimit) {
  struct Case { size_t len; bool record_size; bool ok; };
  const Case cases[] = {
      {2u << 20, true, true}, {1u << 20, false, true}, {(1u << 20) + 1, false, false}, {64u << 20, false, false}};
  for (const auto& c : cases) {
    const std::vector<uint8_t> content(c.len, 'z');
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, c.record_size ? 1 : 0);
    std::vector<uint8_t> frame(ZSTD_compressBound(c.len));
    ZSTD_inBuffer in{content.data(), content.size(), 0};
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    ASSERT_EQ(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end), 0u);
    ZSTD_freeCCtx(cctx);
    frame.resize(out.pos);
    ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()) == ZSTD_CONTENTSIZE_UNKNOWN, !c.record_size);
    const auto bytes = cat({le(frame.size() + 1, 4), {1}, frame, le(0, 4)});
    BlockReader reader{common::OwnedBytes(bytes)};
    auto r = reader.read_block();
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.len << ": " << r.error()->message();
      EXPECT_TRUE(*r);
      EXPECT_EQ(reader.block().size(), c.len);
    } else {
      ASSERT_FALSE(r.ok()) << c.len;
      EXPECT_EQ(r.error()->kind(), common::IoErrorKind::Other);
      EXPECT_EQ(r.error()->message(), "Destination buffer is too small") << c.len;
    }
  }
}

TEST(SSTable, IndexOverManyBlocks) {
  for (size_t nblocks : {2u, 129u, 300u}) {
    const auto keys = block_keys(3 * nblocks);  // 3 keys of ~1.5 KB per block of 4000
    const auto bytes = void_table(keys);
    const auto d = open<VoidSSTable>(bytes);
    ASSERT_TRUE(std::holds_alternative<SSTableIndex::V3>(d.index().form()));
    EXPECT_EQ(std::get<SSTableIndex::V3>(d.index().form()).fst.num_keys(), nblocks);
    // The block-address store: one 36-byte group meta per 128 blocks; each group's `count` is its
    // number of blocks - 1 (1 for two blocks; 0 for the lone block 128 of 129).
    const auto u = [&](size_t at, int n) {
      uint64_t v = 0;
      for (int i = 0; i < n; ++i) v |= uint64_t{bytes[at + i]} << (8 * i);
      return v;
    };
    const uint64_t store_at = u(bytes.size() - 20, 8) + u(bytes.size() - 28, 8);  // index_offset + F
    const uint64_t groups = (nblocks + 127) / 128;
    ASSERT_EQ(u(store_at, 8), 36 * groups);
    for (uint64_t g = 0; g < groups; ++g) {
      const uint64_t in_group = std::min<uint64_t>(128, nblocks - 128 * g);
      EXPECT_EQ(u(store_at + 8 + 36 * g + 34, 2), in_group - 1) << nblocks << " group " << g;
    }
    // Every block's address chains to the next, and block_for_ord / block_for_key agree.
    uint64_t prev_end = 0, blocks = 0;
    for (uint64_t blk = 0;; ++blk) {
      const auto a = *d.index().block_addr(blk);
      if (!a) break;
      ++blocks;
      EXPECT_EQ(a->byte_range.start, prev_end) << blk;
      prev_end = a->byte_range.end;
      EXPECT_EQ(*d.index().block_for_ord(a->first_ordinal), blk);
      if (a->first_ordinal > 0) {
        EXPECT_EQ(*d.index().block_for_ord(a->first_ordinal - 1), blk - 1);
      }
      EXPECT_EQ(a->first_ordinal, 3 * blk);
      EXPECT_EQ(**d.index().block_for_key(b(keys[3 * blk])), blk);
      EXPECT_EQ(**d.index().block_for_key(b(keys[3 * blk + 2])), blk);
    }
    EXPECT_EQ(blocks, nblocks);
    EXPECT_EQ(*d.index().block_for_key(b("99999999")), std::nullopt);
    // Range with ordinals starting inside the table.
    const auto some = drain(d.range().ge(b(keys[100 % keys.size()])).lt(b(keys[104 % keys.size()])));
    if (keys.size() > 104) {
      ASSERT_EQ(some.size(), 4u);
      EXPECT_EQ(some[0].second, 100u);
    }
    const auto all = drain(d.stream());
    ASSERT_EQ(all.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(all[i].first, keys[i]);
    // A limit bounds the bytes read but keeps the first keys.
    auto limited = drain(d.range().ge(b(keys[1])).limit(2));
    ASSERT_GE(limited.size(), 2u);
    EXPECT_EQ(limited[0].second, 1u);
    if (nblocks > 3) {
      EXPECT_LT(limited.size(), keys.size() - 1);
    }
  }
}

TEST(SSTable, Version2Index) {
  // Blocks from a version-3 writer, then an index written as a table of block addresses.
  const auto keys = block_keys(9);
  const auto v3 = void_table(keys);
  const auto d3 = open<VoidSSTable>(v3);
  uint64_t index_offset = 0;
  for (int i = 0; i < 8; ++i) index_offset |= uint64_t{v3[v3.size() - 20 + i]} << (8 * i);
  std::vector<uint8_t> table(v3.begin(), v3.begin() + index_offset);
  fst::raw::VecSink index_sink;
  {
    SSTableWriter<BlockAddrSSTable> iw(index_sink);
    for (uint64_t blk = 0; blk < 3; ++blk) ASSERT_TRUE(iw.insert(b(keys[3 * blk + 2]), **d3.index().block_addr(blk)).ok());
    ASSERT_TRUE(iw.finish().ok());
  }
  auto index_bytes = index_sink.take();
  // Keep the blocks and end mark of the index table, without its own index and footer.
  uint64_t inner_offset = 0;
  for (int i = 0; i < 8; ++i) inner_offset |= uint64_t{index_bytes[index_bytes.size() - 20 + i]} << (8 * i);
  index_bytes.resize(inner_offset);
  auto v2 = cat({table, index_bytes, le(index_offset, 8), le(keys.size(), 8), le(2, 4)});
  const auto d2 = open<VoidSSTable>(v2);
  ASSERT_TRUE(std::holds_alternative<SSTableIndex::V2>(d2.index().form()));
  for (uint64_t blk = 0; blk < 3; ++blk) {
    EXPECT_EQ(*d2.index().block_addr(blk), *d3.index().block_addr(blk));
    EXPECT_EQ(**d2.index().block_for_key(b(keys[3 * blk])), blk);
    EXPECT_EQ(*d2.index().block_for_ord(3 * blk + 1), blk);
  }
  EXPECT_EQ(*d2.index().block_for_key(b("zzz")), std::nullopt);
  EXPECT_EQ(drain(d2.range().ge(b(keys[4]))).size(), 5u);
}

TEST(SSTable, DamagedTables) {
  const auto three = void_table({"a", "ab", "b"});
  auto v4 = three;
  v4[v4.size() - 4] = 4;
  auto r = Dictionary<VoidSSTable>::from_bytes(common::OwnedBytes(v4));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->message(), "Unsuported sstable version, expected one of [2, 3], found 4");
  EXPECT_EQ(Dictionary<VoidSSTable>::from_bytes(common::OwnedBytes(std::vector<uint8_t>(19))).error()->message(),
            "failed to fill whole buffer");
  // Index offset past the data.
  auto far = three;
  far[far.size() - 20] = 200;
  EXPECT_FALSE(Dictionary<VoidSSTable>::from_bytes(common::OwnedBytes(far)).ok());
  // A block whose length runs past the data.
  auto long_block = three;
  long_block[0] = 0x40;
  auto d = open<VoidSSTable>(long_block);
  auto s = d.stream().into_stream();
  ASSERT_TRUE(s.ok());
  auto adv = s->advance();
  ASSERT_FALSE(adv.ok());
  EXPECT_EQ(adv.error()->message(), "failed to read block content");
  EXPECT_FALSE(*s->advance());  // finished stays finished
  // A suffix running past its block.
  auto bad_suffix = three;
  bad_suffix[5] = 0xF0;
  auto d2 = open<VoidSSTable>(bad_suffix);
  auto s2 = d2.stream().into_stream();
  EXPECT_FALSE(s2->advance().ok());
}

}  // namespace
}  // namespace morvane::sstable

namespace morvane::sstable {
namespace {

// Model test over tables of many blocks: random bounds (and limits) against a filter of the
// sorted key list; ordinals are positions in that list.
TEST(SSTable, MatchesAModelUnderRandomBounds) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    auto random_key = [&] {
      std::string k(1 + rng() % 3, 'a');
      for (auto& c : k) c = "abc"[rng() % 3];
      const size_t tail = rng() % 120;
      for (size_t i = 0; i < tail; ++i) k.push_back(static_cast<char>(rng()));
      return k;
    };
    std::vector<std::string> keys;
    for (int i = 0; i < 3000; ++i) keys.push_back(random_key());
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const auto d = open<VoidSSTable>(void_table(keys));
    ASSERT_EQ(d.num_terms(), keys.size());
    for (int round = 0; round < 40; ++round) {
      auto pick = [&]() -> std::string { return rng() % 2 ? keys[rng() % keys.size()] : random_key(); };
      auto builder = d.range();
      const int lk = rng() % 3, uk = rng() % 3;
      const std::string lo = pick(), hi = pick();
      if (lk == 1) builder.ge(b(lo));
      if (lk == 2) builder.gt(b(lo));
      if (uk == 1) builder.le(b(hi));
      if (uk == 2) builder.lt(b(hi));
      const bool limited = rng() % 3 == 0;
      const uint64_t limit = rng() % 50;
      if (limited) builder.limit(limit);
      std::vector<std::pair<std::string, uint64_t>> want;
      for (size_t i = 0; i < keys.size(); ++i) {
        const std::string& k = keys[i];
        if ((lk == 1 && k < lo) || (lk == 2 && k <= lo) || (uk == 1 && k > hi) || (uk == 2 && k >= hi)) continue;
        want.emplace_back(k, i);
      }
      auto got = drain(builder);
      if (limited) {
        // A limit only bounds the bytes read: at least `limit` keys of the range come first.
        ASSERT_GE(got.size(), std::min<size_t>(limit, want.size())) << seed << " " << round;
        want.resize(got.size());
      }
      ASSERT_EQ(got, want) << "seed " << seed << " round " << round;
    }
  }
}

}  // namespace
}  // namespace morvane::sstable
