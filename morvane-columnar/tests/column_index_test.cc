// Column indexes: optional blocks (sparse, dense, the boundary between them), rank and select
// against a plain model, multi-valued row starts, damaged indexes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "morvane-columnar/src/column_index/column_index.h"
#include "morvane-columnar/src/column_values/u64_codecs.h"
#include "morvane-columnar/tests/test_util.h"

namespace morvane::columnar {
namespace {

using testing::hex;
using testing::unhex;

// Round-trips lists of document ids through the optional index serializer and its opening code,
// then compares rank, select and membership with a plain array. Multi-valued indexes go through
// the row-start codecs in the same way and are checked on hand-computed ranges. Golden byte
// strings pin the layout, while damaged bytes must either be refused on opening or give results
// that stay inside the column. The helpers report failures through gtest expectations, so the
// tests can nest them as plain expressions.
std::vector<uint8_t> optional_bytes(const std::vector<uint32_t>& docs, uint32_t num_rows) {
  fst::raw::VecSink sink;
  const SpanValueSource<uint32_t> src(docs);
  auto n = serialize_optional_index(src, num_rows, sink);
  EXPECT_TRUE(n.ok());
  EXPECT_EQ(*n, sink.bytes().size());
  return sink.take();
}

OptionalIndex open_optional(const std::vector<uint8_t>& bytes) {
  auto r = OptionalIndex::open(common::OwnedBytes(bytes));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error()->message());
  return std::move(r).value();
}

// Checks every operation of `index` against the documents it was built from.
void check_against_model(const OptionalIndex& index, const std::vector<uint32_t>& docs, uint32_t num_rows) {
  ASSERT_EQ(index.num_rows(), num_rows);
  ASSERT_EQ(index.num_non_null_rows(), docs.size());
  // -1 marks a document without a value; other entries hold the document's position in `docs`,
  // which is its expected rank.
  std::vector<int64_t> rank_of(num_rows, -1);
  for (size_t i = 0; i < docs.size(); ++i) rank_of[docs[i]] = static_cast<int64_t>(i);
  uint32_t below = 0;
  for (uint32_t d = 0; d < num_rows; ++d) {
    // The rank counts documents strictly before `d`, so `below` is compared first and grows
    // afterwards. With docs {65536, 69999}, rank(69999) is 1, not 2.
    ASSERT_EQ(index.rank(d), below) << d;
    const auto r = index.rank_if_exists(d);
    if (rank_of[d] >= 0) {
      ASSERT_EQ(r, static_cast<uint32_t>(rank_of[d])) << d;
      ++below;
    } else {
      ASSERT_FALSE(r.has_value()) << d;
    }
    ASSERT_EQ(index.contains(d), rank_of[d] >= 0);
  }
  EXPECT_EQ(index.rank(num_rows), docs.size());
  EXPECT_EQ(index.rank(num_rows + 100), docs.size());
  // Adding 70,000 passes a whole block of 65,536, so this row lies in a block after the last one,
  // not merely behind the last row of a present block.
  EXPECT_FALSE(index.rank_if_exists(num_rows + 70000).has_value());
  auto cursor = index.select_cursor();
  // One cursor serves the whole loop, with ranks asked in ascending order.
  for (uint32_t r = 0; r < docs.size(); ++r) ASSERT_EQ(cursor.select(r), docs[r]) << r;
  EXPECT_EQ(index.docs(), docs);
}

TEST(OptionalIndex, GoldenBytes) {
  // No document with a value: the row count and a block count of 0.
  EXPECT_EQ(hex(optional_bytes({}, 10)), "8a 00 00");
  const OptionalIndex none = open_optional(optional_bytes({}, 10));
  EXPECT_EQ(none.rank(3), 0u);
  EXPECT_FALSE(none.contains(3));
  // Values only at 65,536 and 69,999 of 70,000: one sparse block, id 1.
  const std::vector<uint8_t> two = optional_bytes({65536, 69999}, 70000);
  // 70 22 84 is the vint of 70,000, seven bits a byte, low bits first, the high bit marking the
  // last byte. Positions are relative to the block: 65,536 becomes 0 and 69,999 becomes 4,463, or
  // 6f 11. Then come the meta (id 1, count - 1 = 1) and the block count 1.
  EXPECT_EQ(hex(two), "70 22 84 00 00 6f 11 01 00 01 00 01 00");
  const OptionalIndex idx = open_optional(two);
  EXPECT_EQ(idx.rank(65536), 0u);
  EXPECT_EQ(idx.rank(69999), 1u);
  EXPECT_EQ(idx.rank(70000), 2u);
  EXPECT_EQ(idx.select_cursor().select(1), 69999u);
  check_against_model(idx, {65536, 69999}, 70000);
}

TEST(OptionalIndex, SparseDenseBoundary) {
  struct Case {
    uint32_t count;
    size_t block_bytes;
    uint16_t meta_count;
  };
  // A sparse block takes 2 bytes a document, so 5,119 documents need 10,238 bytes. At 5,120 the
  // sparse form would reach the 10,240 bytes of a dense block, and the dense form is expected from
  // there on. The meta stores count - 1, which lets a full block of 65,536 fit in 16 bits as
  // 0xFFFF.
  for (const Case c : {Case{5119, 10238, 5118}, Case{5120, 10240, 5119}, Case{65536, 10240, 0xFFFF}}) {
    std::vector<uint32_t> docs;
    // Spread over the block: every k-th document, k chosen so `count` documents fit.
    const uint32_t step = 65536 / c.count;
    for (uint32_t i = 0; i < c.count; ++i) docs.push_back(i * step);
    const std::vector<uint8_t> bytes = optional_bytes(docs, 65536);
    // vint 65,536 is three bytes; then the block, one meta and the count.
    ASSERT_EQ(bytes.size(), 3 + c.block_bytes + 4 + 2) << c.count;
    EXPECT_EQ(bytes[bytes.size() - 4] | (bytes[bytes.size() - 3] << 8), c.meta_count);
    check_against_model(open_optional(bytes), docs, 65536);
  }
}

TEST(OptionalIndex, RandomColumnsAgainstModel) {
  std::mt19937 rng(23);
  for (double density : {0.0005, 0.01, 0.1, 0.5, 0.97, 1.0}) {
    // 65,536 fills exactly one block, 65,537 opens a second with a single row, and 200,000 needs
    // four. The densities put the large columns on both sides of the sparse limit: 0.01 gives
    // about 655 documents a block, 0.1 about 6,554.
    for (uint32_t num_rows : {1u, 100u, 65536u, 65537u, 200000u}) {
      std::vector<uint32_t> docs;
      std::bernoulli_distribution keep(density);
      for (uint32_t d = 0; d < num_rows; ++d)
        if (keep(rng)) docs.push_back(d);
      SCOPED_TRACE(std::to_string(density) + " " + std::to_string(num_rows));
      check_against_model(open_optional(optional_bytes(docs, num_rows)), docs, num_rows);
    }
  }
}

TEST(OptionalIndex, DamagedIndexesAreErrors) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  // An index is decoded from its tail: two bytes of block count, four bytes of meta a block before
  // that, then the blocks after the leading vint. In the out-of-order case the row count is
  // 200,000 and the metas name block 1 before block 0. The last case stores position 10 in an
  // index of 10 rows, one past the highest valid row.
  const Case cases[] = {
      {"one byte", "00"},
      {"row count cut", "00 00 00"},
      {"metas before the row count", "8a 01 00"},
      {"block beyond its data", "8a 00 00 00 00 01 00"},  // block 0 of 1 position, no data
      {"block id outside the index", "8a 03 00 01 00 00 00 01 00"},
      {"ids out of order", "40 1a 8c 05 00 05 00 01 00 00 00 00 00 00 00 02 00"},
      {"positions not increasing", "8a 05 00 03 00 00 00 01 00 01 00"},
      {"position beyond num_rows", "8a 0a 00 00 00 00 00 01 00"},
  };
  for (const Case& c : cases) {
    auto r = OptionalIndex::open(common::OwnedBytes(unhex(c.bytes)));
    EXPECT_FALSE(r.ok()) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error()->kind(), common::IoErrorKind::InvalidData) << c.name;
    }
  }
  // A dense block whose word ranks disagree with the counts.
  std::vector<uint32_t> docs;
  for (uint32_t d = 0; d < 6000; ++d) docs.push_back(d);
  std::vector<uint8_t> dense = optional_bytes(docs, 6000);
  // The six bytes skipped at the end are one meta and the block count. 6,000 documents are above
  // the sparse limit, so the block before them is dense.
  const size_t block = dense.size() - 6 - kDenseBlockBytes;
  // The undamaged bytes must open first, so that the failure below can be put down to the flipped
  // bit.
  ASSERT_TRUE(OptionalIndex::open(common::OwnedBytes(dense)).ok());
  // A word entry is ten bytes, a 64-bit bitmap and then a 16-bit rank. Word 5 follows 320
  // documents, and the flip turns that into 321.
  dense[block + 10 * 5 + 8] ^= 1;  // rank of word 5
  EXPECT_FALSE(OptionalIndex::open(common::OwnedBytes(dense)).ok());
  // A dense block with a document at or beyond num_rows (its counts kept consistent).
  std::vector<uint8_t> beyond = optional_bytes(docs, 6000);
  // Bit 7 of byte 7 in word 1023 is position 1023 * 64 + 63 = 65,535. The rank of that word stays
  // right, since it counts the documents before the word.
  beyond[block + 10 * 1023 + 7] |= 0x80;  // document 65,535
  // The low byte goes from 0x6F to 0x70 without a carry, so changing one byte is enough.
  beyond[beyond.size() - 4] += 1;         // the meta's count - 1: 5,999 -> 6,000
  auto r = OptionalIndex::open(common::OwnedBytes(beyond));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->message(), "optional index: document beyond its row count");
}

// `starts` needs one entry more than there are documents, the last being the total number of rows.
// The order is not checked here, which lets a test pass decreasing starts.
MultiValueIndex multivalued(const std::vector<uint32_t>& starts) {
  std::vector<uint64_t> wide(starts.begin(), starts.end());
  fst::raw::VecSink sink;
  EXPECT_TRUE(serialize_u64_based_column_values(SpanValueSource<uint64_t>(wide), kRowStartCodecs, sink).ok());
  auto r = MultiValueIndex::open(common::OwnedBytes(sink.take()));
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

TEST(MultiValueIndex, RowStarts) {
  const ColumnIndex index(multivalued({0, 2, 2, 5}));
  EXPECT_EQ(index.num_docs(0), 3u);
  EXPECT_EQ(index.value_row_ids(1), (RowRange{2, 2}));
  EXPECT_FALSE(index.has_value(1));
  EXPECT_TRUE(index.has_value(2));
  // The end document is included, so the range runs to the start of document 2; document 1 is
  // empty and adds no rows.
  EXPECT_EQ(index.doc_range_to_row_range({0, 1}), (RowRange{0, 2}));
  std::vector<uint32_t> rows = {0, 1, 3};
  index.rows_to_docs_in_place(0, rows);
  // Rows 0 and 1 both belong to document 0, which is reported once; row 3 lies in [2, 5), document
  // 2.
  EXPECT_EQ(rows, (std::vector<uint32_t>{0, 2}));

  // Documents 2 to 5 inclusive over 10 documents; 2 to 4 over 5 (end = num_docs).
  std::vector<uint32_t> ten, five;
  for (uint32_t d = 0; d <= 10; ++d) ten.push_back(3 * d);
  for (uint32_t d = 0; d <= 5; ++d) five.push_back(3 * d);
  // With three values a document, the range ends at the start of document 6, 18. Over five
  // documents there is no document 5 to include, so it stops at the total, 15.
  EXPECT_EQ(ColumnIndex(multivalued(ten)).doc_range_to_row_range({2, 5}), (RowRange{6, 18}));
  EXPECT_EQ(ColumnIndex(multivalued(five)).doc_range_to_row_range({2, 5}), (RowRange{6, 15}));
}

TEST(MultiValueIndex, DamagedStartsStayInsideTheColumn) {
  // Decreasing starts and a start beyond the total: ranges stay inside [0, total].
  const ColumnIndex index(multivalued({0, 9, 3, 4}));
  // The total is the last start, 4. Document 0 claims [0, 9) and is cut to [0, 4); document 1
  // starts at 9, cut to 4, and its end 3 may not fall below that, which leaves it empty.
  EXPECT_EQ(index.value_row_ids(0), (RowRange{0, 4}));
  EXPECT_EQ(index.value_row_ids(1), (RowRange{4, 4}));
  std::vector<uint32_t> rows = {0, 1, 2, 3};
  index.rows_to_docs_in_place(0, rows);
  for (uint32_t d : rows) EXPECT_LT(d, 3u);
  EXPECT_FALSE(MultiValueIndex::open(common::OwnedBytes(unhex("00 80 81 80 80"))).ok());  // no entry
}

TEST(ColumnIndex, KindsAndErrors) {
  auto empty = ColumnIndex::deserialize(common::OwnedBytes());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error()->message(), "Failed to deserialize column index. Empty buffer.");
  EXPECT_EQ(empty.error()->kind(), common::IoErrorKind::UnexpectedEof);
  // The first byte selects the kind: 00 full, 01 optional, 02 multi-valued. 03 is the first value
  // with no kind.
  auto bad = ColumnIndex::deserialize(common::OwnedBytes(unhex("03")));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error()->message(), "Invalid data");
  auto opt = ColumnIndex::deserialize(common::OwnedBytes(unhex("01 ff")));
  ASSERT_FALSE(opt.ok());

  auto full = ColumnIndex::deserialize(common::OwnedBytes(unhex("00")));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->kind(), ColumnIndex::Kind::Full);
  EXPECT_EQ(full->value_row_ids(7), (RowRange{7, 8}));
  // A full index stores no count and returns the one it is given; the empty index below carries
  // its own 9 and ignores the argument.
  EXPECT_EQ(full->num_docs(12), 12u);
  const ColumnIndex e = ColumnIndex::empty(9);
  EXPECT_EQ(e.num_docs(0), 9u);
  EXPECT_EQ(e.doc_range_to_row_range({0, 9}), (RowRange{}));
  std::vector<uint32_t> rows = {1, 2};
  e.rows_to_docs_in_place(0, rows);
  EXPECT_TRUE(rows.empty());
}

TEST(ColumnIndex, SerializedForms) {
  fst::raw::VecSink sink;
  EXPECT_EQ(*serialize_column_index({Cardinality::Full}, sink), 1u);
  const std::vector<uint32_t> docs = {0, 2};
  const SpanValueSource<uint32_t> doc_src(docs);
  // The returned length covers this index alone, not the byte already in the sink: 1 for the kind,
  // 1 for the vint, 4 for two positions, 4 for the meta and 2 for the block count.
  EXPECT_EQ(*serialize_column_index({Cardinality::Optional, &doc_src, 3}, sink), 12u);
  const std::vector<uint32_t> starts = {0, 2, 2, 3, 3};
  const SpanValueSource<uint32_t> start_src(starts);
  EXPECT_TRUE(serialize_column_index({Cardinality::Multivalued, &start_src}, sink).ok());
  // Full | Optional: 3 rows, positions 0 and 2, meta, one block | Multivalued: bit-packed starts.
  EXPECT_EQ(hex(sink.bytes()), "00 01 83 00 00 02 00 00 00 01 00 01 00 02 00 80 81 83 85 e8 03");
}

}  // namespace
}  // namespace morvane::columnar
