// Fields written through the composite files and the term dictionary, read back by field.
#include "morvane/src/postings/serializer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "morvane/src/directory/ram_directory.h"
#include "morvane/src/postings/inverted_index_reader.h"

namespace morvane::postings {

using schema::IndexRecordOption;

namespace {

using Bytes = std::vector<uint8_t>;

std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

schema::Schema test_schema() {
  schema::SchemaBuilder b;
  schema::TextOptions text;
  text.indexing = schema::TextFieldIndexing{}.set_record_option(IndexRecordOption::WithFreqsAndPositions);
  b.add_text_field("body", text);
  b.add_u64_field("size", schema::INDEXED_NUMERIC);
  return std::move(b).build();
}

struct Written {
  directory::RamDirectory dir;
  std::optional<directory::CompositeFile> terms, postings, positions;

  // Joins the sections stored under one field id in all three files into a reader. The checks are
  // EXPECT because a failing ASSERT returns no value, which doesn't compile in a function with a
  // result.
  InvertedIndexReader field(uint32_t id, IndexRecordOption option) {
    auto dict = termdict::TermDictionary::open(*terms->open_read(id));
    EXPECT_TRUE(dict.ok());
    auto r = InvertedIndexReader::create(
        std::make_shared<const termdict::TermDictionary>(std::move(dict).value()),
        *postings->open_read(id), *positions->open_read(id), option);
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
};

TEST(InvertedIndexSerializer, WritesFieldsThatReadBackByTerm) {
  Written w;
  {
    InvertedIndexSerializer ser(test_schema(), *w.dir.open_write("s.term"),
                                *w.dir.open_write("s.idx"), *w.dir.open_write("s.pos"));
    // The token total is the caller's figure: 123 is stored as given, though the documents written
    // below hold only 5 + 2 = 7 positions.
    auto body = ser.open_field(schema::Field{0}, 123, std::nullopt);
    ASSERT_TRUE(body.ok());
    ASSERT_TRUE(body->new_term(as_bytes("apple"), 3, true).ok());
    // These are position deltas: {1, 3, 6} stands for positions 1, 1 + 3 = 4 and 4 + 6 = 10, which
    // are read back below.
    const uint32_t d0[] = {0}, d1[] = {1, 3, 6}, d2[] = {7};
    body->write_doc(2, 1, d0);
    body->write_doc(5, 3, d1);
    body->write_doc(9, 1, d2);
    ASSERT_TRUE(body->close_term().ok());
    ASSERT_TRUE(body->new_term(as_bytes("pear"), 1, true).ok());
    const uint32_t d3[] = {4, 1};
    body->write_doc(4, 2, d3);
    // "pear" is still open here, so close() must finish it too, or its postings and positions
    // would be missing from the ranges checked below.
    ASSERT_TRUE(body->close().ok());
    auto size = ser.open_field(schema::Field{1}, 2, std::nullopt);
    ASSERT_TRUE(size.ok());
    // The length is passed because the key starts with zero bytes; without it the string would end
    // at the first one and be empty.
    const std::string seven_key("\x00\x00\x00\x00\x00\x00\x00\x07", 8);
    ASSERT_TRUE(size->new_term(as_bytes(seven_key), 0, false).ok());
    size->write_doc(1, 0, {});
    size->write_doc(3, 0, {});
    ASSERT_TRUE(size->close().ok());
    ASSERT_TRUE(std::move(ser).close().ok());
  }
  w.terms.emplace(*directory::CompositeFile::open(*w.dir.open_read("s.term")));
  w.postings.emplace(*directory::CompositeFile::open(*w.dir.open_read("s.idx")));
  w.positions.emplace(*directory::CompositeFile::open(*w.dir.open_read("s.pos")));

  // The postings section: the u64 token total, then the terms' postings back to back.
  auto idx = w.postings->open_read(0)->read_bytes();
  ASSERT_TRUE(idx.ok());
  // The first eight bytes are 123 as a little-endian u64. "apple" follows with document deltas 2,
  // 3, 4 (documents 2, 5, 9) and frequencies 1, 3, 1, then "pear" with document 4 and frequency 2.
  // These small numbers take one byte each with the high bit set, so 0x83 is 3.
  Bytes expected{123, 0, 0, 0, 0, 0, 0, 0, 0x82, 0x83, 0x84, 0x81, 0x83, 0x81, 0x84, 0x82};
  EXPECT_EQ(Bytes(idx->begin(), idx->end()), expected);
  // Each term's positions open with one extra 0x80, followed by the deltas as they were passed:
  // five for "apple" and two for "pear", making 6 + 3 = 9 bytes.
  auto pos = w.positions->open_read(0)->read_bytes();
  EXPECT_EQ(Bytes(pos->begin(), pos->end()),
            (Bytes{0x80, 0x80, 0x81, 0x83, 0x86, 0x87, 0x80, 0x84, 0x81}));

  InvertedIndexReader body = w.field(0, IndexRecordOption::WithFreqsAndPositions);
  EXPECT_EQ(body.total_num_tokens(), 123u);
  auto info = body.get_term_info(as_bytes("pear"));
  ASSERT_TRUE(info.ok() && info->has_value());
  // "apple" takes six bytes in both sections, so "pear" covers postings [6, 8) and positions [6,
  // 9). Postings offsets count from after the eight-byte total.
  EXPECT_EQ(**info, (termdict::TermInfo{1, {6, 8}, {6, 9}}));
  auto apple = body.read_postings(as_bytes("apple"), IndexRecordOption::WithFreqsAndPositions);
  ASSERT_TRUE(apple.ok() && apple->has_value());
  SegmentPostings& p = **apple;
  std::vector<uint32_t> positions;
  // Seeking into the middle makes positions() pass over the single position of document 2 before
  // it reads those of document 5.
  EXPECT_EQ(p.seek(5), 5u);
  EXPECT_EQ(p.term_freq(), 3u);
  ASSERT_TRUE(p.positions(0, positions).ok());
  EXPECT_EQ(positions, (std::vector<uint32_t>{1, 4, 10}));
  auto missing = body.read_postings(as_bytes("zebra"), IndexRecordOption::Basic);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(*body.doc_freq(as_bytes("apple")), 3u);
  EXPECT_EQ(*body.doc_freq(as_bytes("zebra")), 0u);

  // A non-text field only records documents, and has an empty positions section.
  InvertedIndexReader size = w.field(1, IndexRecordOption::Basic);
  auto seven = size.read_postings(as_bytes(std::string("\x00\x00\x00\x00\x00\x00\x00\x07", 8)),
                                  IndexRecordOption::WithFreqsAndPositions);
  ASSERT_TRUE(seven.ok() && seven->has_value());
  EXPECT_EQ((*seven)->doc(), 1u);
  // The documents were written with frequency 0; the field stores no frequencies, so the reader
  // reports 1 even when they are asked for.
  EXPECT_EQ((*seven)->term_freq(), 1u);
  EXPECT_FALSE((*seven)->has_positions());
  EXPECT_EQ(w.positions->open_read(1)->len(), 0u);
}

TEST(InvertedIndexSerializer, CallerErrorsAreFatal) {
  directory::RamDirectory dir;
  InvertedIndexSerializer ser(test_schema(), *dir.open_write("t"), *dir.open_write("i"),
                              *dir.open_write("p"));
  auto f = ser.open_field(schema::Field{0}, 0, std::nullopt);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->new_term(as_bytes("a"), 1, true).ok());
  try {
    (void)f->new_term(as_bytes("b"), 1, true);
    FAIL();
  } catch (const common::FatalError& e) {
    EXPECT_STREQ(e.what(), "Called new_term, while the previous term was not closed.");
  }
  // Two position deltas contradict the frequency of 1, so write_doc must throw.
  const uint32_t deltas[] = {1, 2};
  EXPECT_THROW(f->write_doc(0, 1, deltas), common::FatalError);
  try {
    (void)ser.open_field(schema::Field{0}, 0, std::nullopt);
    FAIL();
  } catch (const common::FatalError& e) {
    EXPECT_STREQ(e.what(), "assertion failed: section opened twice");
  }
}

TEST(InvertedIndexReader, RangesOutsideTheSectionsAreErrors) {
  // The section is the eight-byte total plus 10 body bytes. A postings range must therefore lie
  // within 0 to 10: {5, 11} ends past it and {7, 3} runs backwards.
  auto r = InvertedIndexReader::create(termdict::TermDictionary::empty(),
                                       common::FileSlice::from_bytes(Bytes(8 + 10, 0x80)),
                                       common::FileSlice::empty(), IndexRecordOption::WithFreqs);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->postings_from_term_info({1, {5, 11}, {0, 0}}, IndexRecordOption::WithFreqs).ok());
  EXPECT_FALSE(r->postings_from_term_info({1, {7, 3}, {0, 0}}, IndexRecordOption::WithFreqs).ok());
  EXPECT_TRUE(r->postings_from_term_info({1, {0, 1}, {0, 0}}, IndexRecordOption::WithFreqs).ok());
  // Seven bytes can't hold the u64 total, so create() itself fails.
  EXPECT_FALSE(InvertedIndexReader::create(termdict::TermDictionary::empty(),
                                           common::FileSlice::from_bytes(Bytes(7, 0)),
                                           common::FileSlice::empty(), IndexRecordOption::Basic)
                   .ok());
}

}  // namespace
}  // namespace morvane::postings
