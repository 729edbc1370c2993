/*
 * Checks that BM25 statistics are sums over segments and that the term weight is built from those
 * sums. Each segment's field is written to an in-memory directory with the real serializer and
 * read back through InvertedIndexReader, then wrapped with a document count and a function that
 * opens the field. The remaining cases cover an empty segment list and a field whose opening
 * fails.
 */
#include "morvane/src/postings/bm25_statistics.h"

#include <gtest/gtest.h>

#include "morvane/src/directory/ram_directory.h"
#include "morvane/src/postings/serializer.h"

namespace morvane::postings {
namespace {

// One segment with field 0 holding the term "a" in `docs` documents and `tokens` tokens.
std::shared_ptr<const InvertedIndexReader> segment_field(directory::RamDirectory& dir,
                                                         const std::string& name, uint32_t docs,
                                                         uint64_t tokens) {
  schema::SchemaBuilder b;
  schema::TextOptions text;
  text.indexing = schema::TextFieldIndexing{}.set_record_option(schema::IndexRecordOption::WithFreqs);
  b.add_text_field("body", text);
  {
    // The serializer lives in its own scope and is closed at its end, because the three files are
    // opened for reading right after it.
    InvertedIndexSerializer ser(std::move(b).build(), *dir.open_write(name + ".t"),
                                *dir.open_write(name + ".i"), *dir.open_write(name + ".p"));
    // The token count is stored as given, not derived from the postings: segment 1 states 40
    // tokens although its 4 postings have frequency 1.
    auto f = ser.open_field(schema::Field{0}, tokens, std::nullopt);
    const uint8_t a = 'a';
    // The document frequency is announced before the documents, so the loop below must write
    // exactly that many.
    EXPECT_TRUE(f->new_term(std::span(&a, 1), docs, true).ok());
    for (uint32_t d = 0; d < docs; ++d) f->write_doc(d, 1, {});
    EXPECT_TRUE(f->close().ok());
    EXPECT_TRUE(std::move(ser).close().ok());
  }
  auto terms = directory::CompositeFile::open(*dir.open_read(name + ".t")).value();
  auto postings = directory::CompositeFile::open(*dir.open_read(name + ".i")).value();
  auto positions = directory::CompositeFile::open(*dir.open_read(name + ".p")).value();
  auto dict = termdict::TermDictionary::open(*terms.open_read(0)).value();
  return std::make_shared<const InvertedIndexReader>(
      InvertedIndexReader::create(std::make_shared<const termdict::TermDictionary>(std::move(dict)),
                                  *postings.open_read(0), *positions.open_read(0),
                                  schema::IndexRecordOption::WithFreqs)
          .value());
}

// The closure shares ownership of the reader and answers it for whatever field is asked. max_doc
// is independent of the postings, which lets a segment of 10 documents hold only 4 with the term.
SegmentStatistics segment(std::shared_ptr<const InvertedIndexReader> field, uint32_t max_doc) {
  return {max_doc, [field](schema::Field) -> common::Result<std::shared_ptr<const InvertedIndexReader>, EngineError> {
            return field;
          }};
}

TEST(Bm25Statistics, SumOverSegmentsIncludingDeletedDocuments) {
  directory::RamDirectory dir;
  // Segment 1: 10 documents (some of them deleted: they still count), 4 with "a", 40 tokens.
  // Segment 2: 6 documents, 2 with "a", 30 tokens.
  SegmentsBm25Statistics stats({segment(segment_field(dir, "s1", 4, 40), 10),
                                segment(segment_field(dir, "s2", 2, 30), 6)});
  // 40 + 30 tokens, 10 + 6 documents and 4 + 2 postings. A term that no segment holds counts as 0
  // and is not an error.
  EXPECT_EQ(*stats.total_num_tokens(schema::Field{0}), 70u);
  EXPECT_EQ(*stats.total_num_docs(), 16u);
  EXPECT_EQ(*stats.doc_freq(schema::Term::from_field_text(schema::Field{0}, "a")), 6u);
  EXPECT_EQ(*stats.doc_freq(schema::Term::from_field_text(schema::Field{0}, "zz")), 0u);
  auto w = bm25_weight_for_term(stats, schema::Term::from_field_text(schema::Field{0}, "a"));
  ASSERT_TRUE(w.ok());
  // 70 / 16 is 4.375, which a float holds exactly, so plain equality works.
  EXPECT_EQ(w->average_fieldnorm(), 70.0f / 16.0f);
  EXPECT_EQ(w->idf(), bm25_idf(6, 16));
}

// With nothing to sum, no field is opened, so even an unknown field number gives 0.
TEST(Bm25Statistics, NoSegmentsGiveZeroEverywhere) {
  SegmentsBm25Statistics stats({});
  EXPECT_EQ(*stats.total_num_tokens(schema::Field{3}), 0u);
  EXPECT_EQ(*stats.total_num_docs(), 0u);
  EXPECT_EQ(*stats.doc_freq(schema::Term::from_field_text(schema::Field{0}, "a")), 0u);
}

TEST(Bm25Statistics, AFieldThatCannotBeOpenedIsReturned) {
  SegmentsBm25Statistics stats({{5, [](schema::Field) -> common::Result<std::shared_ptr<const InvertedIndexReader>, EngineError> {
                                   return common::err(EngineError::schema_error("broken"));
                                 }}});
  // The opener's error comes back with its kind intact. The document count needs no field, so it
  // still answers 5 from the same statistics object.
  auto r = stats.total_num_tokens(schema::Field{0});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineError::Kind::SchemaError);
  EXPECT_EQ(*stats.total_num_docs(), 5u);
}

}  // namespace
}  // namespace morvane::postings
