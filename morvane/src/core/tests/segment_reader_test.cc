/*
 * Opens segments written into a RAM directory and checks what the reader serves from them, and
 * which error it gives when the files do not fit together. Tests work on fresh fixtures, so a file
 * deleted or rewritten in one is intact in the next. To damage a file, a test deletes it and
 * writes other bytes under the same path through the directory, then opens the segment again. Some
 * damage is met on opening and some only when a field, a term or a document is read, which is why
 * the table in the last test pairs each damage with its own read.
 */
#include "morvane/src/core/segment_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "morvane-common/log.h"
#include "morvane/src/core/testing/test_segments.h"
#include "morvane/src/directory/composite_file.h"

namespace morvane::core {
namespace {

using index::SegmentComponent;
using schema::Field;
using testing::TestDocument;

// The ids follow the order in which make_schema adds the fields. Inserting or moving a field there
// means changing these constants too.
const Field kBody{0};
const Field kTitle{1};
const Field kStoredOnly{2};
const Field kUnused{3};

// The fields differ in what the index keeps of them: "body" has frequencies but no positions,
// "title" has positions too, the third is stored without being indexed, and the last is indexed
// like "title" but gets no tokens from any document here. The quotes inside the third name are
// deliberate test data: the expected messages contain them escaped.
schema::Schema make_schema() {
  schema::SchemaBuilder b;
  schema::TextOptions body;
  body.indexing = schema::TextFieldIndexing{}.set_record_option(schema::IndexRecordOption::WithFreqs);
  b.add_text_field("body", body);
  schema::TextOptions title;
  title.indexing = schema::TextFieldIndexing{}.set_record_option(schema::IndexRecordOption::WithFreqsAndPositions);
  b.add_text_field("title", title);
  b.add_text_field("stored \"only\"", schema::STORED_FLAG);
  b.add_text_field("unused", title);
  return std::move(b).build();
}

// Each document has two body tokens and one title token. "even" is in documents 0, 2 and 4, "odd"
// in 1 and 3, which gives the numbers the tests expect: 10 body tokens, 3 documents with "even",
// and a body length of 2.
std::vector<TestDocument> five_docs() {
  std::vector<TestDocument> docs(5);
  for (uint32_t d = 0; d < 5; ++d) docs[d].text = {{kBody, {"a", d % 2 == 0 ? "even" : "odd"}}, {kTitle, {"t"}}};
  return docs;
}

// The order of the members matters: `meta` is initialised by writing a segment into `index`, so
// `index` has to be declared, and thus built, first.
struct Fixture {
  index::Index index = *testing::create_ram_index(make_schema());
  index::SegmentMeta meta = *testing::write_segment(index, five_docs());

  // The segment holds a copy of the index that still reaches the same directory, so files removed
  // or replaced through the fixture are removed or replaced for the segment as well.
  index::Segment segment(const index::SegmentMeta& m) const {
    return {std::make_shared<const index::Index>(index), m};
  }
  // A failed ASSERT returns from this helper only, and the calling test goes on. The macro also
  // requires the function to return void.
  void remove(SegmentComponent c, const index::SegmentMeta& m) const {
    ASSERT_TRUE(index.directory().delete_file(m.relative_path(c)).ok());
  }
};

// Drains the reader's iterator. For a reader without an alive set this gives every document id
// from 0 to max_doc - 1.
std::vector<uint32_t> alive_docs(const SegmentReader& r) {
  std::vector<uint32_t> out;
  auto it = r.doc_ids_alive();
  while (auto d = it.next()) out.push_back(*d);
  return out;
}

TEST(SegmentReader, OpensASegmentWithoutDeletes) {
  Fixture f;
  auto r = SegmentReader::open(f.segment(f.meta));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->max_doc(), 5u);
  EXPECT_EQ(r->num_docs(), 5u);
  EXPECT_EQ(r->alive_bitset(), nullptr);
  EXPECT_EQ(r->delete_opstamp(), std::nullopt);
  EXPECT_EQ(r->segment_id(), f.meta.id());
  EXPECT_EQ(alive_docs(*r), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  auto body = r->inverted_index(kBody);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)->total_num_tokens(), 10u);
  EXPECT_EQ(*(*body)->doc_freq(testing::text_value("even")), 3u);
  auto store = r->get_store_reader(10);
  ASSERT_TRUE(store.ok());
}

TEST(SegmentReader, DeletesRecordWithoutDeletedDocumentsOpensNoFile) {
  Fixture f;
  // An empty list of deletes still yields a meta with a deletes record: the count is 0 and the
  // opstamp is 17.
  const index::SegmentMeta with_record = *testing::write_deletes(f.index, f.meta, {}, 17);
  ASSERT_EQ(with_record.num_deleted_docs(), 0u);
  // With the file gone, an open that tried to read it would fail. Success shows that the recorded
  // count of 0 is enough to skip the file, while the opstamp still comes from the meta.
  f.remove(SegmentComponent::Delete, with_record);
  auto r = SegmentReader::open(f.segment(with_record));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->num_docs(), 5u);
  EXPECT_EQ(r->alive_bitset(), nullptr);
  EXPECT_EQ(r->delete_opstamp(), std::optional<index::Opstamp>(17));
}

TEST(SegmentReader, DeletedDocumentsAreSkipped) {
  Fixture f;
  const uint32_t deleted[] = {1, 4};
  const index::SegmentMeta m = *testing::write_deletes(f.index, f.meta, deleted, 3);
  auto r = SegmentReader::open(f.segment(m));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->num_docs(), 3u);
  ASSERT_NE(r->alive_bitset(), nullptr);
  EXPECT_FALSE(r->is_alive(1));
  EXPECT_TRUE(r->is_alive(2));
  EXPECT_EQ(alive_docs(*r), (std::vector<uint32_t>{0, 2, 3}));
}

TEST(SegmentReader, CustomAliveSetAloneOrIntersected) {
  Fixture f;
  // The set keeps documents 1, 3 and 4. It is given to the reader from outside and has no file in
  // the segment.
  common::BitSet keep = common::BitSet::new_full(5);
  keep.remove(0);
  keep.remove(2);
  auto custom = SegmentReader::open(f.segment(f.meta), common::ReadOnlyBitSet::from_bitset(keep));
  ASSERT_TRUE(custom.ok());
  EXPECT_EQ(alive_docs(*custom), (std::vector<uint32_t>{1, 3, 4}));
  EXPECT_EQ(custom->num_docs(), 3u);

  const uint32_t deleted[] = {1, 4};
  const index::SegmentMeta m = *testing::write_deletes(f.index, f.meta, deleted, 3);
  // A document must be alive in both sets: the deletes leave 0, 2 and 3, the custom set allows 1,
  // 3 and 4, so only 3 remains. The document count has to come from the intersection, as neither
  // set alone gives 1.
  auto both = SegmentReader::open(f.segment(m), common::ReadOnlyBitSet::from_bitset(keep));
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(alive_docs(*both), (std::vector<uint32_t>{3}));
  EXPECT_EQ(both->num_docs(), 1u);

  // Sets of different sizes cannot be combined.
  auto wrong = SegmentReader::open(f.segment(m), common::ReadOnlyBitSet::from_bitset(common::BitSet::new_full(6)));
  // The custom set covers 6 documents and the segment has 5. This is an invalid argument and not
  // corruption, because the segment's own files agree with each other.
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), EngineError::Kind::InvalidArgument);
}

TEST(SegmentReader, DeletesFileOfAnotherSizeIsCorruption) {
  Fixture f;
  const uint32_t deleted[] = {1};
  const index::SegmentMeta m = *testing::write_deletes(f.index, f.meta, deleted, 3);
  f.remove(SegmentComponent::Delete, m);
  {
    auto w = *f.index.directory().open_write(m.relative_path(SegmentComponent::Delete));
    std::vector<uint8_t> bytes;
    // The bytes are a well-formed bit set, but for 70 documents instead of 5. Only a comparison
    // with the segment's document count can find the mismatch.
    common::BitSet::new_full(70).serialize(bytes);
    ASSERT_TRUE(w.write_all(bytes).ok());
    ASSERT_TRUE(w.terminate().ok());
  }
  auto r = SegmentReader::open(f.segment(m));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineError::Kind::DataCorruption);
}

// meta.json's count of deleted documents must be the delete file's: commits and merges go by the
// count, and a pass that finds no more deletes than it records writes no new file.
TEST(SegmentReader, ADeletedCountInTheMetaThatDisagreesWithTheDeleteFileIsCorruption) {
  Fixture f;
  const uint32_t deleted[] = {1, 4};
  const index::SegmentMeta m = *testing::write_deletes(f.index, f.meta, deleted, 3);
  // The file holds two deletes, so one count is too low and the other too high. The opstamp stays
  // 3, so the changed meta still points to the same deletes file and differs in nothing but the
  // count.
  for (const uint32_t recorded : {1u, 3u}) {
    SCOPED_TRACE(recorded);
    auto r = SegmentReader::open(f.segment(m.with_delete_meta(recorded, 3)));
    ASSERT_FALSE(r.ok()) << r->num_docs() << " documents";
    EXPECT_EQ(r.error().kind(), EngineError::Kind::DataCorruption);
    EXPECT_NE(r.error().display().find(m.relative_path(SegmentComponent::Delete)), std::string::npos)
        << r.error().display();
  }
  // The control case: a meta rebuilt in the same way with the true count opens, so the failures
  // above come from the count alone.
  EXPECT_TRUE(SegmentReader::open(f.segment(m.with_delete_meta(2, 3))).ok());
}

// A ".fast" file of another segment is valid in itself but holds another row count: fast-field
// values would be read for documents the segment does not have, or past the column's end.
TEST(SegmentReader, FastFieldsOfAnotherRowCountAreCorruptionNamingTheFile) {
  // The segment has 5 documents, so one donor has too few rows and the other too many.
  for (const uint32_t donor_docs : {2u, 7u}) {
    SCOPED_TRACE(donor_docs);
    Fixture f;
    // The donor is a complete segment in the same directory, made of copies of one document.
    // make_schema asks for no fast fields, so the check has to work from the file's row count and
    // not from a column's values.
    const index::SegmentMeta donor =
        *testing::write_segment(f.index, std::vector<TestDocument>(donor_docs, five_docs()[0]));
    const std::string fast = f.meta.relative_path(SegmentComponent::FastFields);
    // The payload without its footer; writing it back adds this file's own.
    const common::OwnedBytes bytes =
        *f.index.directory().open_read(donor.relative_path(SegmentComponent::FastFields))->read_bytes();
    f.remove(SegmentComponent::FastFields, f.meta);
    {
      auto w = *f.index.directory().open_write(fast);
      ASSERT_TRUE(w.write_all(bytes.as_span()).ok());
      ASSERT_TRUE(w.terminate().ok());
    }
    auto r = SegmentReader::open(f.segment(f.meta));
    ASSERT_FALSE(r.ok()) << "opened with " << r->max_doc() << " documents";
    EXPECT_EQ(r.error().kind(), EngineError::Kind::DataCorruption) << r.error().display();
    // The error must name the file of the segment being opened, not the donor's, where the bytes
    // came from.
    EXPECT_NE(r.error().display().find(fast), std::string::npos) << r.error().display();
  }
}

TEST(SegmentReader, MissingRequiredFileNamesTheFirstInOpeningOrder) {
  struct Case {
    std::vector<SegmentComponent> missing;
    SegmentComponent reported;
  };
  // The rows with one file show that each of these files is required. The last two rows remove two
  // files each and fix the order: postings are opened before field norms, and the store before
  // fast fields, so the earlier one is reported.
  const Case cases[] = {
      {{SegmentComponent::Terms}, SegmentComponent::Terms},
      {{SegmentComponent::Store}, SegmentComponent::Store},
      {{SegmentComponent::Postings}, SegmentComponent::Postings},
      {{SegmentComponent::FastFields}, SegmentComponent::FastFields},
      {{SegmentComponent::FieldNorms}, SegmentComponent::FieldNorms},
      {{SegmentComponent::FieldNorms, SegmentComponent::Postings}, SegmentComponent::Postings},
      {{SegmentComponent::FastFields, SegmentComponent::Store}, SegmentComponent::Store},
  };
  for (const Case& c : cases) {
    // A fixture for each case, since the files removed for one would otherwise be missing in the
    // next.
    Fixture f;
    for (SegmentComponent m : c.missing) f.remove(m, f.meta);
    auto r = SegmentReader::open(f.segment(f.meta));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::OpenReadError);
    EXPECT_NE(r.error().display().find(f.meta.relative_path(c.reported)), std::string::npos) << r.error().display();
  }
}

TEST(SegmentReader, MissingPositionsFileOpensButFieldsWithPostingsFail) {
  Fixture f;
  f.remove(SegmentComponent::Positions, f.meta);
  // Opening lets the missing positions file pass. The error comes later, when a field that has
  // postings is opened, so a caller cannot take a successful open as proof that all files are
  // there.
  auto r = SegmentReader::open(f.segment(f.meta));
  ASSERT_TRUE(r.ok()) << r.error().display();
  auto title = r->inverted_index(kTitle);
  ASSERT_FALSE(title.ok());
  EXPECT_EQ(title.error().display(),
            "Data corrupted: 'Data corruption (in file `\"" + f.meta.relative_path(SegmentComponent::Positions) +
                "\"`): Failed to open field \"title\"'s positions in the composite file. Has the schema been "
                "modified?.'");
  // A field no document used has no postings and still reads as empty.
  auto unused = r->inverted_index(kUnused);
  ASSERT_TRUE(unused.ok());
  EXPECT_EQ((*unused)->terms().num_terms(), 0u);
}

TEST(SegmentReader, FieldReadersAreCachedOnlyWhenTheyHavePostings) {
  Fixture f;
  auto r = *SegmentReader::open(f.segment(f.meta));
  // The capture has to start before the first field is opened, because the test also checks that
  // the used and the unused field log nothing.
  common::LogCapture log;
  auto first = *r.inverted_index(kBody);
  auto second = *r.inverted_index(kBody);
  // Equal pointers mean that both calls returned the same reader object, not merely equal ones.
  EXPECT_EQ(first.get(), second.get());

  // Indexed but unused: an empty reader with the field's option, not cached, no warning.
  auto u1 = *r.inverted_index(kUnused);
  auto u2 = *r.inverted_index(kUnused);
  EXPECT_NE(u1.get(), u2.get());
  EXPECT_EQ(u1->record_option(), schema::IndexRecordOption::WithFreqsAndPositions);
  // This check has to stay ahead of the reads of the stored-only field, which add warnings to the
  // same log.
  EXPECT_TRUE(log.records().empty());

  // Not indexed: one warning per call, an empty basic reader.
  auto s1 = *r.inverted_index(kStoredOnly);
  auto s2 = *r.inverted_index(kStoredOnly);
  EXPECT_EQ(s1->record_option(), schema::IndexRecordOption::Basic);
  EXPECT_NE(s1.get(), s2.get());
  // Two calls give two identical records, so the warning is not limited to the first call. The
  // field name appears with its quotes escaped.
  const std::vector<common::LogRecord> expected(
      2, common::LogRecord{common::LogLevel::Warn, "morvane::index::segment_reader",
                           "Field \"stored \\\"only\\\"\" does not seem indexed."});
  EXPECT_EQ(log.records(), expected);
}

TEST(SegmentReader, FieldNormsOfAFieldWithout) {
  Fixture f;
  auto r = *SegmentReader::open(f.segment(f.meta));
  auto body = r.get_fieldnorms_reader(kBody);
  ASSERT_TRUE(body.ok());
  // Document 3 has the body tokens "a" and "odd", hence the length 2.
  EXPECT_EQ(body->fieldnorm(3), 2u);
  auto none = r.get_fieldnorms_reader(kStoredOnly);
  // A field without norms gives an error instead of a reader that returns zeros, so callers have
  // to handle it.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(),
            "Schema error: 'Field norm not found for field \"stored \\\"only\\\"\". Was the field set to record "
            "norm during indexing?'");
}

// Damaged files of a segment: each case rewrites one file of a freshly written segment (the
// managed footer stays valid, so the damage reaches the readers) and reads what meets it. The
// error is DataCorruption naming the file, and the field, term, document or column where the
// reader knows it.
struct Damage {
  const char* what;
  SegmentComponent file;
  // Changes the file's payload; `sections` is the payload read as a composite file (none for
  // files that are not).
  std::function<void(std::vector<uint8_t>&, const directory::CompositeFile*)> damage;
  // Reads what meets the damage: the error, or none when the read succeeded.
  std::function<std::optional<EngineError>(const index::Segment&)> read;
  // Texts the error must hold besides the file name.
  std::vector<std::string> names;
};

// Doc 0's title holds the term "t" 130 times (a full block of positions and a tail), docs 1-4
// once each.
std::vector<TestDocument> docs_with_a_positions_block() {
  std::vector<TestDocument> docs = five_docs();
  // Entry 1 of the document's text is the title. Together with one "t" in each of the other four
  // documents the term has 130 + 4 = 134 positions, the last of which belongs to document 4.
  docs[0].text[1].second.assign(130, "t");
  return docs;
}

// Drops the value and keeps the error, so that reads with different result types fit the one
// signature that the damage table uses.
template <class T>
std::optional<EngineError> error_of(const common::Result<T, EngineError>& r) {
  if (r.ok()) return std::nullopt;
  return r.error();
}

std::optional<EngineError> open_error(const index::Segment& s) { return error_of(SegmentReader::open(s)); }

// Opens the field and reads the term's postings (positions too when asked) to the end.
std::optional<EngineError> read_term(const index::Segment& s, Field field, std::string_view term,
                                     schema::IndexRecordOption option) {
  // The damage may be met at any of these steps: opening the segment, opening the field, looking
  // up the term or decoding its postings. The first error is returned unchanged, so the test can
  // check which file and place it names.
  auto r = SegmentReader::open(s);
  if (!r.ok()) return r.error();
  auto inverted = r->inverted_index(field);
  if (!inverted.ok()) return inverted.error();
  auto postings = (*inverted)->read_postings(testing::text_value(term), option);
  if (!postings.ok()) return postings.error();
  // A missing term is returned as an invalid argument. Damage that merely made the term disappear
  // would then fail the test's check for corruption instead of passing as a successful read.
  if (!postings->has_value()) return EngineError::invalid_argument("term not found");
  std::vector<uint32_t> positions;
  // The loop has to run to the last document, since damage near the end of a list does not show
  // until that part is decoded.
  for (uint32_t d = (*postings)->doc(); d != postings::TERMINATED; d = (*postings)->advance()) {
    // Positions are asked for even when `option` leaves them out. That is no error in itself: the
    // same read must succeed on the undamaged segment first.
    auto read = (*postings)->positions(0, positions);
    if (!read.ok()) return read.error();
  }
  return std::nullopt;
}

// The section of `field` in the payload: [start, end).
std::pair<size_t, size_t> section(const directory::CompositeFile* sections, Field field) {
  // The offsets can be used as indexes into the payload, as the composite file was opened over the
  // whole of it. `sections` must not be null here, so only damages to composite files may call
  // this. A field without a section gives 0, 0.
  const std::optional<common::FileSlice> s = sections->open_read(field.id);
  return s ? std::pair{s->start(), s->end()} : std::pair{size_t{0}, size_t{0}};
}

TEST(SegmentReader, DamagedFilesAreCorruptionNamingTheFileAndWhere) {
  using IRO = schema::IndexRecordOption;
  // Every damage overwrites bytes in place and keeps the payload's length, so section offsets
  // taken before the change still hold after it.
  const Damage cases[] = {
      {"dictionary type word", SegmentComponent::Terms,
       [](std::vector<uint8_t>& b, const directory::CompositeFile* c) { b[section(c, kBody).second - 4] = 9; },
       [](const index::Segment& s) { return read_term(s, kBody, "even", IRO::WithFreqs); },
       {"field \"body\""}},
      {"term info bit width", SegmentComponent::Terms,
       [](std::vector<uint8_t>& b, const directory::CompositeFile* c) {
         // The store's first block meta: its doc_freq width (the store's length is the u64 before
         // the two trailing words).
         const auto [start, end] = section(c, kBody);
         // Reads the eight length bytes as a little-endian number, starting with the highest: 2C
         // 01 followed by six zeros gives 0x012C = 300.
         uint64_t store_len = 0;
         for (int i = 7; i >= 0; --i) store_len = store_len << 8 | b[end - 16 + i];
         // end - 16 - store_len is where the store begins. With end = 500 and a length of 300 that
         // is 184, and the byte changed is 184 + 16 + 36 = 236. A width of 200 bits is more than a
         // 64-bit integer can hold, so it cannot be valid.
         b[end - 16 - store_len + 16 + 36] = 200;
       },
       [](const index::Segment& s) { return read_term(s, kBody, "even", IRO::WithFreqs); },
       {"field \"body\", term \"even\"", "bit width"}},
      {"section table", SegmentComponent::Terms,
       [](std::vector<uint8_t>& b, const directory::CompositeFile*) { b[b.size() - 1] = 0x7F; }, open_error, {}},
      {"postings vints that never end", SegmentComponent::Postings,
       [](std::vector<uint8_t>& b, const directory::CompositeFile* c) {
         const auto [start, end] = section(c, kBody);
         // A zero byte does not mark the end of a vint. The fill runs to the end of the section,
         // so no later byte can end the number that the reader has begun.
         std::fill(b.begin() + start + 8, b.begin() + end, 0x00);
       },
       [](const index::Segment& s) { return read_term(s, kBody, "even", IRO::WithFreqs); },
       {"field \"body\", term \"even\"", "VInt"}},
      {"positions block width", SegmentComponent::Positions,
       [](std::vector<uint8_t>& b, const directory::CompositeFile* c) { b[section(c, kTitle).first + 1] = 32; },
       [](const index::Segment& s) { return read_term(s, kTitle, "t", IRO::WithFreqsAndPositions); },
       {"field \"title\", term \"t\"", "corrupted positions"}},
      {"positions tail shorter than the frequencies", SegmentComponent::Positions,
       [](std::vector<uint8_t>& b, const directory::CompositeFile* c) {
         // The last two tail vints become one: the last document's position is missing.
         b[section(c, kTitle).second - 2] = 0x00;
       },
       [](const index::Segment& s) { return read_term(s, kTitle, "t", IRO::WithFreqsAndPositions); },
       {"field \"title\", term \"t\"", "corrupted positions"}},
      {"positions section table", SegmentComponent::Positions,
       [](std::vector<uint8_t>& b, const directory::CompositeFile*) { b[b.size() - 1] = 0x7F; }, open_error, {}},
      {"stored block's document count", SegmentComponent::Store,
       [](std::vector<uint8_t>& b, const directory::CompositeFile*) {
         // One block holds every document; its last four bytes (literals when compressed) are
         // the document count.
         const size_t skip_start = [&] {
           // The store's own reader is used to find where the blocks end, which spares the test
           // from knowing the layout of what follows them.
           auto reader = store::StoreReader::open(common::FileSlice::from_bytes(b), 0);
           return static_cast<size_t>(reader->data_section_bytes());
         }();
         // Four bytes of 0xFF read as 4294967295 in either byte order, far more documents than the
         // block can hold.
         std::fill(b.begin() + skip_start - 4, b.begin() + skip_start, 0xFF);
       },
       [](const index::Segment& s) -> std::optional<EngineError> {
         auto r = SegmentReader::open(s);
         if (!r.ok()) return r.error();
         auto store = r->get_store_reader(0);
         if (!store.ok()) return store.error();
         // Opening the store does not meet this damage. It shows when the block is read for a
         // document, and so the error can name document 2.
         return error_of(store->get_document(2));
       },
       {"document 2", "doc store block"}},
      {"store footer", SegmentComponent::Store,
       [](std::vector<uint8_t>& b, const directory::CompositeFile*) { b[b.size() - 28] ^= 0xFF; },
       [](const index::Segment& s) -> std::optional<EngineError> {
         auto r = SegmentReader::open(s);
         if (!r.ok()) return r.error();
         return error_of(r->get_store_reader(0));
       },
       {}},
      {"field norms section table", SegmentComponent::FieldNorms,
       [](std::vector<uint8_t>& b, const directory::CompositeFile*) { b[b.size() - 1] = 0x7F; }, open_error, {}},
      {"fast fields", SegmentComponent::FastFields,
       [](std::vector<uint8_t>& b, const directory::CompositeFile*) { b.back() ^= 1; }, open_error, {}},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // This is a second segment in the fixture's index, and the damage goes to its files. The
    // fixture's own segment has no positions block and is not used here.
    const index::SegmentMeta meta = *testing::write_segment(f.index, docs_with_a_positions_block());
    const std::string path = meta.relative_path(c.file);
    // The read has to succeed before the damage. Otherwise a read that fails for some other reason
    // could pass as one that found it.
    ASSERT_FALSE(c.read(f.segment(meta)).has_value()) << "the undamaged segment reads";
    std::vector<uint8_t> bytes;
    {
      const common::OwnedBytes payload = *f.index.directory().open_read(path)->read_bytes();
      bytes.assign(payload.as_span().begin(), payload.as_span().end());
    }
    const common::FileSlice whole = common::FileSlice::from_bytes(bytes);
    auto sections = directory::CompositeFile::open(whole);
    // A payload that does not open as a composite file gives a null pointer. The damages to the
    // store and the fast fields ignore that argument.
    c.damage(bytes, sections.ok() ? &*sections : nullptr);
    ASSERT_TRUE(f.index.directory().delete_file(path).ok());
    {
      auto w = *f.index.directory().open_write(path);
      ASSERT_TRUE(w.write_all(bytes).ok());
      ASSERT_TRUE(w.terminate().ok());
    }
    // The read functions open a new reader each time, so this pass does not reuse the reader that
    // saw the intact file.
    const std::optional<EngineError> e = c.read(f.segment(meta));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), EngineError::Kind::DataCorruption) << e->display();
    const std::string text = e->display();
    EXPECT_NE(text.find("(in file `\"" + path + "\"`)"), std::string::npos) << text;
    // Besides the path, the message must hold each of the row's texts, which shows that the damage
    // was met at the intended place and not by an earlier, more general check.
    for (const std::string& name : c.names) EXPECT_NE(text.find(name), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace morvane::core
