/*
 * Writes small segments into a RAM directory with SegmentWriter and reads them back to check what
 * indexing recorded: postings and positions, field norms, stored documents, fast columns and
 * opstamps. Most tests take the schema from fields(), pass documents to write(), and look at the
 * opened reader directly or through postings(). Tests of budgets, rejected values and memory use
 * drive the writer themselves, since they look at it before or instead of finalizing.
 */
#include "morvane/src/indexer/segment_writer.h"

#include <gtest/gtest.h>

#include "morvane/src/core/segment_reader.h"
#include "morvane/src/directory/managed_directory.h"
#include "morvane/src/fastfield/fast_field_readers.h"
#include "morvane/src/indexer/tests/test_util.h"

namespace morvane::indexer {
namespace {

using testing::open_index;

// The cases sit on both sides of the steps. The result is the largest power of two `s` with budget
// >= 24 * s + 3, from 1,024 up to a cap of 524,288: 24 * 1,024 + 3 = 24,579 is the smallest budget
// accepted, and 24 * 524,288 + 3 = 12,582,915 reaches the cap, which 4,000,000,000 does not
// exceed.
TEST(SegmentWriterTable, SlotsFollowTheBudget) {
  struct Case {
    std::uint64_t budget;
    // Empty when the budget is too small for even the smallest table.
    std::optional<std::size_t> slots;
  };
  const Case cases[] = {
      {0, std::nullopt},      {24'578, std::nullopt},   {24'579, 1024},         {49'154, 1024},
      {49'155, 2048},         {98'307, 4096},           {196'611, 8192},        {393'219, 16384},
      {786'435, 32768},       {1'572'867, 65536},       {3'145'731, 131072},    {6'291'459, 262144},
      {12'582'914, 262144},   {12'582'915, 524288},     {15'000'000, 524288},   {4'000'000'000, 524288},
  };
  for (const Case& c : cases) EXPECT_EQ(initial_table_size(c.budget), c.slots) << c.budget;
}

// A one-field-of-each-kind schema for the indexing rules.
struct Fields {
  schema::Schema schema;
  schema::Field title, body, num, date, raw, stored_only, with_norms;
};

// `title` and `body` both record positions, but only `title` is also stored, so it serves the
// tests that compare a stored document. `stored_only` has no indexing options and must leave no
// trace in the inverted index.
Fields fields() {
  Fields f;
  schema::SchemaBuilder b;
  schema::TextOptions positions;
  positions.indexing =
      schema::TextFieldIndexing{}.set_record_option(schema::IndexRecordOption::WithFreqsAndPositions);
  f.title = b.add_text_field("title", positions | schema::STORED_FLAG);
  f.body = b.add_text_field("body", positions);
  f.num = b.add_u64_field("num", schema::INDEXED_NUMERIC);
  schema::DateOptions date;
  date.indexed = true;
  f.date = b.add_field(schema::FieldEntry::new_date("date", date));
  f.raw = b.add_text_field("raw", schema::RAW_STRING_OPTIONS);
  f.stored_only = b.add_text_field("stored_only", schema::STORED_FLAG);
  schema::NumericOptions norms = schema::INDEXED_NUMERIC;
  f.with_norms = b.add_i64_field("with_norms", norms);
  f.schema = std::move(b).build();
  return f;
}

// Writes `docs` as one segment (stamps 10, 11, ...) and opens it.
struct Written {
  index::Index index;
  std::vector<Opstamp> opstamps;
  // Optional because it can only be filled once the segment is finalized and opened.
  std::optional<core::SegmentReader> reader;
};

// Takes the documents by value and moves from its own copy, so a caller that passes `{d}` can
// still compare `d` with what was stored. Nothing is committed: the segment is opened straight
// from its files.
Written write(const directory::Directory& dir, const schema::Schema& schema, std::vector<schema::Document> docs) {
  Written out{open_index(dir, schema), {}, std::nullopt};
  index::Segment segment = out.index.new_segment();
  auto w = SegmentWriter::for_segment(15'000'000, segment);
  EXPECT_TRUE(w.ok());
  Opstamp stamp = 10;
  for (schema::Document& d : docs) EXPECT_TRUE(w->add_document(AddOperation{stamp++, std::move(d)}).ok());
  // Read before finalize, which consumes the writer. The count is needed afterwards because
  // `segment.meta` was made before any document was added; with_max_doc supplies it to the reader.
  const std::uint32_t max_doc = w->max_doc();
  auto stamps = std::move(*w).finalize();
  EXPECT_TRUE(stamps.ok()) << stamps.error().display();
  out.opstamps = *stamps;
  auto reader = core::SegmentReader::open(index::Segment{segment.index, segment.meta.with_max_doc(max_doc)});
  EXPECT_TRUE(reader.ok()) << reader.error().display();
  out.reader.emplace(std::move(reader).value());
  return out;
}

// (doc, positions) of a term's postings.
std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> postings(const core::SegmentReader& reader,
                                                                          schema::Field field,
                                                                          std::span<const std::uint8_t> value) {
  // A term that is not in the field gives an empty list, so tests can check absence with empty().
  // `value` is the bare term value, since the field is passed separately.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> out;
  auto inverted = reader.inverted_index(field);
  EXPECT_TRUE(inverted.ok());
  auto p = (*inverted)->read_postings(value, schema::IndexRecordOption::WithFreqsAndPositions);
  EXPECT_TRUE(p.ok());
  if (!p->has_value()) return out;
  postings::SegmentPostings& list = **p;
  // The list already stands on its first document when it is returned, so each round reads before
  // it advances.
  while (list.doc() != postings::TERMINATED) {
    std::vector<std::uint32_t> pos;
    // Where the field recorded no positions, the document is still listed, with an empty position
    // vector.
    if (list.has_positions()) {
      EXPECT_TRUE(list.positions(0, pos).ok());
    }
    out.emplace_back(list.doc(), pos);
    list.advance();
  }
  return out;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(SegmentWriter, TooSmallABudgetFailsBeforeAnyFile) {
  directory::RamDirectory dir;
  const index::Index index = open_index(dir, fields().schema);
  // One byte below the smallest budget that the table above accepts.
  auto w = SegmentWriter::for_segment(24'578, index.new_segment());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().display(),
            "An invalid argument was passed: 'per thread memory budget (=24578) is too small. Raise the memory "
            "budget or lower the number of threads.'");
  // The budget is checked before any segment file is registered, so a refused writer leaves
  // nothing to clean up.
  EXPECT_EQ(index.directory().managed_paths(), std::set<std::string>{"meta.json"});
}

TEST(SegmentWriter, ValuesOfOneFieldContinueTheirPositionsAndFormOneNorm) {
  const Fields f = fields();
  schema::Document d;
  d.add_field_value(f.title, schema::OwnedValue("a b c"));
  // Placed between the two title values to show that positions are kept per field: it neither
  // shifts "d" nor starts after "c".
  d.add_field_value(f.body, schema::OwnedValue("between"));
  d.add_field_value(f.title, schema::OwnedValue("d"));
  directory::RamDirectory dir;
  Written w = write(dir, f.schema, {std::move(d)});
  using P = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;
  EXPECT_EQ(postings(*w.reader, f.title, bytes("c")), (P{{0, {2}}}));
  // Three tokens at 0, 1, 2: the next value starts at 4, after one empty position.
  EXPECT_EQ(postings(*w.reader, f.title, bytes("d")), (P{{0, {4}}}));
  EXPECT_EQ(postings(*w.reader, f.body, bytes("between")), (P{{0, {0}}}));
  // Four tokens, a to d, although the last one is at position 4: the gap between values is not
  // counted in the norm.
  EXPECT_EQ(w.reader->get_fieldnorms_reader(f.title)->fieldnorm(0), 4u);
  EXPECT_EQ(w.reader->get_fieldnorms_reader(f.body)->fieldnorm(0), 1u);
}

TEST(SegmentWriter, ANumberInATextFieldIsStoredButNotIndexed) {
  const Fields f = fields();
  schema::Document d;
  d.add_field_value(f.title, schema::OwnedValue(std::uint64_t{42}));
  d.add_field_value(f.title, schema::OwnedValue("word"));
  directory::RamDirectory dir;
  Written w = write(dir, f.schema, {d});
  // Only "word" counts; the number adds no token to the norm.
  EXPECT_EQ(w.reader->get_fieldnorms_reader(f.title)->fieldnorm(0), 1u);
  EXPECT_TRUE(postings(*w.reader, f.title, bytes("42")).empty());
  auto store = w.reader->get_store_reader(1);
  ASSERT_TRUE(store.ok());
  // Both values come back, the number included, so skipping it in the index does not drop it from
  // the store.
  EXPECT_EQ(*store->get_document(0), d);
}

TEST(SegmentWriter, AValueOfAnotherKindFailsTheDocument) {
  const Fields f = fields();
  struct Case {
    schema::Field field;
    schema::OwnedValue value;
    const char* error;
  };
  // Kinds must match exactly, without conversion: a signed 7 is refused by the unsigned field
  // although the number would fit, and a default-constructed value is refused as well.
  const Case cases[] = {
      {f.num, schema::OwnedValue("7"), "Schema error: 'Expected a U64 for field \"num\"'"},
      {f.num, schema::OwnedValue(std::int64_t{7}), "Schema error: 'Expected a U64 for field \"num\"'"},
      {f.date, schema::OwnedValue(std::uint64_t{1}), "Schema error: 'Expected a Date for field \"date\"'"},
      {f.with_norms, schema::OwnedValue(), "Schema error: 'Expected a I64 for field \"with_norms\"'"},
  };
  for (const Case& c : cases) {
    // Each case gets its own index and writer, so the count checked at the end concerns the one
    // refused document.
    directory::RamDirectory dir;
    const index::Index index = open_index(dir, f.schema);
    auto w = SegmentWriter::for_segment(15'000'000, index.new_segment());
    ASSERT_TRUE(w.ok());
    schema::Document d;
    d.add_field_value(c.field, c.value);
    auto r = w->add_document(AddOperation{1, std::move(d)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.error);
    // A refused document takes up no document id.
    EXPECT_EQ(w->max_doc(), 0u);
  }
}

TEST(SegmentWriter, DatesAreIndexedInWholeSecondsTowardZero) {
  const Fields f = fields();
  std::vector<schema::Document> docs;
  // 1.7 and -1.7 seconds. Cutting toward zero gives 1 and -1, while rounding down would give -2
  // for the second; the negative value is there to tell the two apart.
  for (std::int64_t nanos : {1'700'000'000LL, -1'700'000'000LL}) {
    schema::Document d;
    d.add_field_value(f.date, schema::OwnedValue(common::DateTime::from_timestamp_nanos(nanos)));
    docs.push_back(std::move(d));
  }
  directory::RamDirectory dir;
  Written w = write(dir, f.schema, docs);
  for (const auto& [secs, doc] : {std::pair{std::int64_t{1}, 0u}, std::pair{std::int64_t{-1}, 1u}}) {
    schema::Term t;
    t.set_field_and_type(f.date, schema::Type::Date);
    // The indexed term keeps nanoseconds as its unit even though it is cut to whole seconds, so
    // the second is scaled back up before the lookup.
    t.set_i64(secs * 1'000'000'000);
    const auto found = postings(*w.reader, f.date, t.value_bytes());
    ASSERT_EQ(found.size(), 1u) << secs;
    EXPECT_EQ(found[0].first, doc);
  }
}

TEST(SegmentWriter, FieldsThatAreNotIndexedGiveNoTermsAndNoNorms) {
  const Fields f = fields();
  schema::Document d;
  d.add_field_value(f.stored_only, schema::OwnedValue("hidden"));
  // The capitals and the space matter: the lookup below finds the value only if it was indexed as
  // one unchanged term.
  d.add_field_value(f.raw, schema::OwnedValue("Whole Value"));
  directory::RamDirectory dir;
  Written w = write(dir, f.schema, {d});
  // Looking up a term in a field that is not indexed gives no postings rather than an error,
  // whereas asking for its norms fails.
  EXPECT_TRUE(postings(*w.reader, f.stored_only, bytes("hidden")).empty());
  EXPECT_FALSE(w.reader->get_fieldnorms_reader(f.stored_only).ok());
  EXPECT_EQ(postings(*w.reader, f.raw, bytes("Whole Value")).size(), 1u);
}

TEST(SegmentWriter, NumericNormsCountValuesAndMissingDocumentsArePadded) {
  const Fields f = fields();
  // Document 1 stays without a value, between two that have some, so its norm has to be filled in
  // when document 2 is recorded or at the end.
  std::vector<schema::Document> docs(3);
  docs[0].add_field_value(f.with_norms, schema::OwnedValue(std::int64_t{1}));
  docs[0].add_field_value(f.with_norms, schema::OwnedValue(std::int64_t{2}));
  docs[2].add_field_value(f.with_norms, schema::OwnedValue(std::int64_t{3}));
  directory::RamDirectory dir;
  Written w = write(dir, f.schema, docs);
  auto norms = w.reader->get_fieldnorms_reader(f.with_norms);
  ASSERT_TRUE(norms.ok());
  // Compares the encoded ids, which equal the counts for numbers this small: two values, none,
  // one.
  EXPECT_EQ(norms->fieldnorm_id(0), 2);
  EXPECT_EQ(norms->fieldnorm_id(1), 0);
  EXPECT_EQ(norms->fieldnorm_id(2), 1);
}

TEST(SegmentWriter, FinalizeGivesTheStampsInTheOrderOfAddition) {
  const Fields f = fields();
  directory::RamDirectory dir;
  // Documents without any values still take an id and a stamp; write() numbers them from 10.
  Written w = write(dir, f.schema, std::vector<schema::Document>(4));
  EXPECT_EQ(w.opstamps, (std::vector<Opstamp>{10, 11, 12, 13}));
  EXPECT_EQ(w.reader->max_doc(), 4u);
}

// Fast values land in the segment's columns, in the document order of a sorted index too.
TEST(SegmentWriter, FastValuesFollowTheDocumentOrder) {
  schema::SchemaBuilder b;
  const schema::Field size = b.add_u64_field("size", schema::INDEXED_NUMERIC | schema::FAST_NUMERIC);
  const schema::Field ext = b.add_text_field("ext", schema::RAW_STRING_OPTIONS | schema::FAST_FLAG);
  const schema::Schema schema = std::move(b).build();
  struct Case {
    std::optional<index::Order> sort;
    std::vector<std::uint64_t> sizes;  // by document id
    std::vector<std::string> exts;
  };
  // Documents are added as 20/pdf, 5/txt, 70/none, 5/md. The two of size 5 show that ties keep the
  // order of addition in both directions: "txt" stays before "md" under Desc too, which a plain
  // reversal of the ascending order would break.
  const Case cases[] = {
      {std::nullopt, {20, 5, 70, 5}, {"pdf", "txt", "", "md"}},
      {index::Order::Asc, {5, 5, 20, 70}, {"txt", "md", "pdf", ""}},
      {index::Order::Desc, {70, 20, 5, 5}, {"", "pdf", "txt", "md"}},
  };
  for (const Case& c : cases) {
    directory::RamDirectory dir;
    index::IndexSettings settings;
    if (c.sort) settings.sort_by_field = index::IndexSortByField{"size", *c.sort};
    auto managed = directory::ManagedDirectory::open(dir.box_clone());
    ASSERT_TRUE(managed.ok());
    // Created here so that it carries the sort setting. write() then calls open_index on the same
    // directory, and the sorted cases hold only if that picks up this index with its settings.
    ASSERT_TRUE(index::Index::create(schema, settings, *managed).ok());
    std::vector<schema::Document> docs(4);
    const std::uint64_t sizes[] = {20, 5, 70, 5};
    const char* exts[] = {"pdf", "txt", nullptr, "md"};
    for (std::size_t i = 0; i < docs.size(); ++i) {
      docs[i].add_field_value(size, schema::OwnedValue(sizes[i]));
      // The third document gets no `ext` value at all, not an empty string.
      if (exts[i] != nullptr) docs[i].add_field_value(ext, schema::OwnedValue(std::string(exts[i])));
    }
    Written w = write(dir, schema, std::move(docs));
    auto fast = fastfield::FastFieldReaders::open(w.reader->fast_fields_file());
    ASSERT_TRUE(fast.ok()) << fast.error().display();
    // Rows count documents, not values: `ext` has only three values.
    EXPECT_EQ(fast->columnar().num_rows(), 4u);
    auto sizes_column = fast->column_opt<std::uint64_t>("size");
    ASSERT_TRUE(sizes_column.ok() && sizes_column->has_value());
    auto ext_column = fast->str("ext");
    ASSERT_TRUE(ext_column.ok() && ext_column->has_value());
    std::vector<std::string> terms;  // by ordinal
    // The dictionary is streamed in term order, so a term's place in `terms` is its ordinal: md 0,
    // pdf 1, txt 2.
    auto stream = (*ext_column)->bytes.dictionary()->stream().into_stream();
    ASSERT_TRUE(stream.ok());
    while (stream->advance().value_or(false)) terms.emplace_back(stream->key().begin(), stream->key().end());
    for (std::uint32_t doc = 0; doc < 4; ++doc) {
      EXPECT_EQ((*sizes_column)->first_value(doc), c.sizes[doc]) << doc;
      // No ordinal for the document without `ext`; it is read as an empty string below, which is
      // how the cases write a missing value.
      const std::optional<std::uint64_t> ord = (*ext_column)->bytes.ordinal_column().first_value(doc);
      const std::string text = ord && *ord < terms.size() ? terms[*ord] : std::string();
      EXPECT_EQ(text, c.exts[doc]) << doc;
    }
  }
}

TEST(SegmentWriter, MemoryGrowsWithTheDocuments) {
  const Fields f = fields();
  directory::RamDirectory dir;
  const index::Index index = open_index(dir, f.schema);
  auto w = SegmentWriter::for_segment(15'000'000, index.new_segment());
  ASSERT_TRUE(w.ok());
  // Taken before any document is added, as the baseline for the bounds below.
  const std::size_t empty = w->mem_usage();
  // The term table starts at 1,024 slots whatever the budget; the arenas take pages only when
  // something is recorded, so a schema without fast fields starts far below any flush mark.
  EXPECT_GE(empty, 1'024u * 8);
  // The bound is 1,056,768 bytes. A table of 524,288 slots, the size initial_table_size gives for
  // this budget, would take 4,194,304 bytes at 8 per slot and fail here.
  EXPECT_LT(empty, 1'024u * 8 + 1'048'576u);
  std::string text;
  // All the terms are distinct and go into one document, so the growth comes from the terms and
  // not from the number of documents.
  for (int i = 0; i < 200'000; ++i) text += "t" + std::to_string(i) + " ";
  schema::Document d;
  d.add_field_value(f.body, schema::OwnedValue(text));
  ASSERT_TRUE(w->add_document(AddOperation{0, std::move(d)}).ok());
  // 200,000 terms at a load of at most one half: the table has doubled up to 524,288 slots.
  EXPECT_GT(w->mem_usage(), 524'288u * 8 + 1'048'576u);
}

}  // namespace
}  // namespace morvane::indexer
