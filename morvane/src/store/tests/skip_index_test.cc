/*
 * Builds skip indexes from lists of checkpoints and checks their exact bytes, their lookups and
 * their answers to damaged input. A checkpoint ties a range of documents to a range of bytes, with
 * both ends exclusive. Checkpoints are grouped in blocks of up to eight, and each layer above
 * holds one checkpoint for every block of the layer below. Numbers are vints: seven bits a byte,
 * lowest first, with the high bit set on the last byte, so 0x82 is 2.
 */
#include <gtest/gtest.h>

#include <random>

#include "morvane-common/vint.h"
#include "morvane/src/store/index/skip_index.h"
#include "morvane/src/store/index/skip_index_builder.h"

namespace morvane::store {
namespace {

using Bytes = std::vector<uint8_t>;

// n consecutive blocks of uneven document counts and byte lengths, starting at document 0.
std::vector<Checkpoint> blocks(size_t n, unsigned seed = 1) {
  // The generator is seeded, so a failing case repeats exactly. Each block gets 1 to 20 documents
  // and 1 to 5,000 bytes; no range is empty, and each starts where the last one ended, which the
  // encoding needs because it stores only lengths after the first start.
  std::mt19937 rng(seed);
  std::vector<Checkpoint> out;
  uint32_t doc = 0;
  uint64_t byte = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t docs = 1 + rng() % 20;
    const uint64_t len = 1 + rng() % 5000;
    out.push_back(Checkpoint{byte, byte + len, doc, doc + docs});
    doc += docs;
    byte += len;
  }
  return out;
}

Bytes build(const std::vector<Checkpoint>& cps) {
  SkipIndexBuilder builder;
  for (const auto& c : cps) builder.insert(c);
  Bytes out;
  builder.write(out);
  return out;
}

TEST(CheckpointBlock, GoldenBytesAndRoundTrip) {
  CheckpointBlock block;
  block.push({0, 100, 0, 3});
  block.push({100, 150, 3, 4});
  Bytes out;
  block.serialize(out);
  // Read as vints: 2 checkpoints, first document 0, first byte 0, then a pair of document count
  // and byte length for each: 3 and 100 (0xE4), 1 and 50 (0xB2).
  EXPECT_EQ(out, (Bytes{0x82, 0x80, 0x80, 0x83, 0xE4, 0x81, 0xB2}));
  std::span<const uint8_t> cursor(out);
  CheckpointBlock back;
  ASSERT_TRUE(back.deserialize(cursor).ok());
  EXPECT_TRUE(cursor.empty());
  EXPECT_EQ(back.checkpoints, block.checkpoints);
}

TEST(CheckpointBlock, DamagedBlocksAreErrors) {
  struct Case {
    const char* what;
    Bytes bytes;
    common::IoErrorKind kind;
  };
  // In the overflow case the first document is 7F 7F 7F 7F 8F, which is 4,294,967,295; adding the
  // first pair's one document already passes the u32 range. The six-byte case fails on length
  // alone, since a u32 fits in five vint bytes.
  const Case cases[] = {
      {"empty cursor", {}, common::IoErrorKind::UnexpectedEof},
      {"count above 8", {0x89}, common::IoErrorKind::InvalidData},
      {"ends inside the first byte start", {0x81, 0x80, 0x01}, common::IoErrorKind::InvalidData},
      {"ends before the pairs", {0x81, 0x80, 0x80}, common::IoErrorKind::InvalidData},
      {"six-byte u32", {0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x81, 0x80}, common::IoErrorKind::InvalidData},
      {"document ids overflow u32",
       {0x82, 0x7F, 0x7F, 0x7F, 0x7F, 0x8F, 0x80, 0x81, 0x80, 0x81, 0x80},
       common::IoErrorKind::InvalidData},
  };
  for (const auto& c : cases) {
    std::span<const uint8_t> cursor(c.bytes);
    CheckpointBlock block;
    auto st = block.deserialize(cursor);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error()->kind(), c.kind) << c.what;
    EXPECT_EQ(cursor.size(), c.bytes.size()) << c.what;  // the cursor does not move on error
  }
}

TEST(SkipIndexBuilder, EmptyStoreIsTheSingleByte80) {
  EXPECT_EQ(build({}), (Bytes{0x80}));
  auto index = SkipIndex::open(common::OwnedBytes(Bytes{0x80}));
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->num_layers(), 0u);
  // With no layers, document 0 still finds a checkpoint, one of zero bytes, so a caller must not
  // take a hit here as proof that the document exists.
  EXPECT_EQ(index->seek(0), (Checkpoint{0, 0, 0, 1}));
}

TEST(SkipIndexBuilder, EightBlocksGiveTwoLayersAndLayerOneComesFirst) {
  const auto cps = blocks(8);
  const Bytes bytes = build(cps);
  // Layer 0: one full block; layer 1: one block with its covering checkpoint.
  CheckpointBlock layer0;
  for (const auto& c : cps) layer0.push(c);
  Bytes l0;
  layer0.serialize(l0);
  CheckpointBlock layer1;
  // In layer 1 the byte range points into layer 0, not into the document data: here it spans the
  // whole of the only block below.
  layer1.push({0, l0.size(), 0, cps.back().doc_end});
  Bytes l1;
  layer1.serialize(l1);
  Bytes expected{0x82};
  common::vint::append_u64(l1.size(), expected);
  // Layer ends are cumulative and count from the first byte after the header, so the end of layer
  // 0 includes the size of layer 1.
  common::vint::append_u64(l1.size() + l0.size(), expected);
  expected.insert(expected.end(), l1.begin(), l1.end());
  expected.insert(expected.end(), l0.begin(), l0.end());
  EXPECT_EQ(bytes, expected);
}

TEST(SkipIndexBuilder, TenBlocksGiveTwoCoveringCheckpointsInLayerOne) {
  const auto cps = blocks(10);
  const Bytes bytes = build(cps);
  std::span<const uint8_t> in(bytes);
  EXPECT_EQ(*common::vint::read_u64_checked(in), 2u);
  const uint64_t end1 = *common::vint::read_u64_checked(in);
  ASSERT_TRUE(common::vint::read_u64_checked(in).ok());  // end of layer 0
  // Three reads have moved the span past the header, so the layer ends can be used on it directly.
  std::span<const uint8_t> layer1 = in.first(end1);
  CheckpointBlock top;
  ASSERT_TRUE(top.deserialize(layer1).ok());
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top.checkpoints[0].doc_end, cps[7].doc_end);
  EXPECT_EQ(top.checkpoints[1].doc_end, cps[9].doc_end);
}

TEST(SkipIndex, SeekFindsEveryDocumentThroughAllLayers) {
  // The sizes lie on both sides of 8 and 64, where a block or a whole layer of blocks becomes
  // full, and 600 goes past 512, the next such power.
  for (size_t n : {1, 7, 8, 9, 10, 64, 65, 600}) {
    const auto cps = blocks(n, static_cast<unsigned>(n));
    auto index = SkipIndex::open(common::OwnedBytes(build(cps)));
    ASSERT_TRUE(index.ok()) << n;
    for (const auto& c : cps) {
      for (uint32_t doc = c.doc_start; doc < c.doc_end; ++doc) {
        ASSERT_EQ(index->seek(doc), c) << n << " doc " << doc;
      }
    }
    // The end of a range is exclusive, so the last doc_end is the first document that nothing
    // covers.
    EXPECT_EQ(index->seek(cps.back().doc_end), std::nullopt) << n;
    // Layer 0 lists every block checkpoint in order.
    LayerCursor cursor = index->layer0();
    for (const auto& c : cps) {
      auto next = cursor.next();
      ASSERT_TRUE(next.ok());
      ASSERT_EQ(next.value(), c);
    }
    // The normal end of a scan is an ok result holding nullopt, which keeps it apart from a failed
    // read.
    auto end = cursor.next();
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(end.value(), std::nullopt);
  }
}

TEST(SkipIndex, DamagedHeadersAreErrors) {
  const Bytes cases[] = {
      {},                        // no layer count
      {0x81},                    // one layer, no end
      {0x82, 0x83, 0x81, 0, 0, 0},  // ends descend
      {0x81, 0x85, 0, 0},        // end beyond the bytes
      {0xFF, 0xFF, 0xFF, 0xFF, 0x8F},  // more layers than bytes
  };
  // In the last case the first 0xFF already has its high bit set, so the count is 127 layers with
  // only four bytes left for their ends.
  for (const auto& bytes : cases) {
    EXPECT_FALSE(SkipIndex::open(common::OwnedBytes(bytes)).ok());
  }
}

TEST(SkipIndex, UndecodableBlockEndsSeekAndReportsInTheScan) {
  // A layer whose block is cut in the middle.
  Bytes bytes{0x81, 0x83, 0x81, 0x80, 0x01};
  // Opening succeeds because the header is sound: one layer, ending at byte 3. The block inside is
  // not decoded until something reads it, and its byte start 0x01 has no final byte.
  auto index = SkipIndex::open(common::OwnedBytes(bytes));
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->seek(0), std::nullopt);
  EXPECT_FALSE(index->layer0().next().ok());
}

}  // namespace
}  // namespace morvane::store
