/*
 * Checks that merging several index segments gives one segment whose document ids, postings, field
 * norms, token counts and stored fields follow the live documents of the sources, and that a
 * damaged source makes the merge fail. Most tests build small segments in a RAM directory through
 * `Fixture`, optionally mark documents deleted, then either ask the `IndexMerger` for its document
 * mapping or write the merged segment and open it with a `SegmentReader`. The failure tests swap
 * or cut a source file first and expect a `DataCorruption` error that names that file. Sources are
 * passed in a fixed order, because the expected ids depend on it.
 */
#include "morvane/src/indexer/index_merger.h"

#include <gtest/gtest.h>

#include "morvane-common/log.h"
#include "morvane/src/core/testing/test_segments.h"
#include "morvane/src/directory/managed_directory.h"
#include "morvane/src/directory/mmap_directory.h"
#include "morvane/src/directory/tests/test_util.h"
#include "morvane/src/indexer/segment_writer.h"
#include "morvane/src/indexer/tests/test_util.h"
#include "morvane/src/store/reader.h"

namespace morvane::indexer {
namespace {

using core::DocAddress;
using testing::make_doc;
using testing::open_index;
using testing::test_schema;

// An index in memory with helpers that build, delete from and merge its segments. The helpers
// return values, so they check with EXPECT_ macros: the ASSERT_ ones only compile in functions
// that return void.
struct Fixture {
  directory::RamDirectory dir;
  // Opened from `dir`, so it must stay declared after it: members are initialised in declaration
  // order.
  index::Index index = open_index(dir);

  // A segment of the documents, written by the segment writer.
  index::Segment segment(const std::vector<schema::Document>& docs) {
    index::Segment s = index.new_segment();
    auto w = SegmentWriter::for_segment(15'000'000, s);
    EXPECT_TRUE(w.ok());
    for (const schema::Document& d : docs) EXPECT_TRUE(w->add_document(AddOperation{0, d}).ok());
    // Read before `finalize`, which consumes the writer. The count has to go into the meta below,
    // or the segment would not carry its number of documents.
    const std::uint32_t n = w->max_doc();
    EXPECT_TRUE(std::move(*w).finalize().ok());
    index::Segment done{s.index, s.meta.with_max_doc(n)};
    done.meta.clear_temp_doc_store();
    return done;
  }
  // `n` documents whose bodies are "w{first} ... w{first + n - 1}", one word each.
  index::Segment numbered(int first, int n) {
    std::vector<schema::Document> docs;
    // The number is in both the id and the body, so ranges that do not overlap give segments
    // without common terms: `numbered(0, 3)` holds w0 to w2 and `numbered(3, 4)` holds w3 to w6.
    for (int i = first; i < first + n; ++i) docs.push_back(make_doc("id" + std::to_string(i), "", "w" + std::to_string(i)));
    return segment(docs);
  }
  // Marks documents deleted by their ids within the segment and returns a segment with the new
  // meta. The argument keeps its own meta, so a test can go on using `s` as the segment without
  // these deletes.
  index::Segment with_deletes(const index::Segment& s, std::vector<std::uint32_t> deleted) {
    auto meta = core::testing::write_deletes(index, s.meta, deleted, 7);
    EXPECT_TRUE(meta.ok());
    return index::Segment{s.index, *meta};
  }
  // For sources that are expected to open. A test that expects the opening itself to fail calls
  // `IndexMerger::open` directly, since this helper would report that as a failure.
  IndexMerger merger(const std::vector<index::Segment>& segments) {
    auto m = IndexMerger::open(index.schema(), index.settings(), segments);
    EXPECT_TRUE(m.ok()) << m.error().display();
    return std::move(m).value();
  }
  // Merges and opens the result.
  core::SegmentReader merge(const std::vector<index::Segment>& segments) {
    index::Segment out = index.new_segment();
    auto serializer = SegmentSerializer::for_segment(out, true);
    EXPECT_TRUE(serializer.ok());
    // The serializer is handed over to the merge, which returns the number of documents written.
    // That number completes the meta of `out`, which is needed to open the result.
    auto n = merger(segments).write(std::move(*serializer));
    EXPECT_TRUE(n.ok()) << n.error().display();
    auto reader = core::SegmentReader::open(index::Segment{out.index, out.meta.with_max_doc(*n)});
    EXPECT_TRUE(reader.ok()) << reader.error().display();
    return std::move(reader).value();
  }
};

// Flattens a mapping into pairs that gtest can compare and print. The place in the vector is the
// new document id, the pair is (segment ordinal, old document id): {1, 0} at place 3 means new
// document 3 was document 0 of the second segment.
std::vector<std::pair<std::uint32_t, std::uint32_t>> addresses(const SegmentDocIdMapping& m) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const DocAddress& a : m.new_doc_id_to_old_doc_addr) out.emplace_back(a.segment_ord, a.doc_id);
  return out;
}

using Addresses = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST(IndexMergerMapping, SegmentsFollowEachOtherWithTheirLiveDocuments) {
  Fixture f;
  const index::Segment a = f.numbered(0, 3), b = f.numbered(3, 4);
  const SegmentDocIdMapping stacked = *f.merger({a, b}).get_doc_id_mapping();
  EXPECT_EQ(stacked.mapping_type, MappingType::Stacked);
  EXPECT_EQ(addresses(stacked), (Addresses{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {1, 3}}));

  // Document 1 of the first segment is dropped and the ids close up: 3 + 4 - 1 = 6 documents, old
  // document 2 becomes new document 1, and the second segment starts at 2 instead of 3.
  IndexMerger with_deletes = f.merger({f.with_deletes(a, {1}), b});
  EXPECT_EQ(with_deletes.max_doc(), 6u);
  const SegmentDocIdMapping m = *with_deletes.get_doc_id_mapping();
  EXPECT_EQ(m.mapping_type, MappingType::StackedWithDeletes);
  EXPECT_EQ(addresses(m), (Addresses{{0, 0}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {1, 3}}));
  // There is one entry per segment, also for those without deletes, whose entry is empty. The
  // entries are therefore indexed by segment ordinal.
  ASSERT_EQ(m.alive_bitsets.size(), 2u);
  EXPECT_TRUE(m.alive_bitsets[0].has_value());
  EXPECT_FALSE(m.alive_bitsets[1].has_value());
}

// An index sorted by the fast u64 field "num": segments are written in its order, and merged
// stacked when their value ranges follow each other, by value otherwise.
TEST(IndexMergerMapping, ASortedIndexStacksDisjointSegmentsAndInterleavesTheOthers) {
  schema::SchemaBuilder b;
  const schema::Field num = b.add_u64_field("num", schema::INDEXED_NUMERIC | schema::FAST_NUMERIC);
  const schema::Schema schema = std::move(b).build();
  // One pair of segments with the mapping expected for it. The ids in `mapping` count documents
  // after each segment was sorted, not in the order the values are listed here.
  struct Case {
    index::Order order;
    std::vector<std::uint64_t> first, second;  // the values of two segments, in any order
    MappingType type;
    Addresses mapping;
    std::uint32_t first_reader_docs;  // documents of the reader that takes ordinal 0
  };
  // First case: the segments sort to 1, 3, 5 and 5, 7, 9; they share only the border value 5,
  // which still counts as following each other. Second: 1, 6 and 5, 9 overlap, so the merged order
  // 1, 5, 6, 9 takes documents from the segments in turn. Third: descending, 30, 25, 20 must come
  // before 15, 10, so the segment passed second takes ordinal 0.
  const Case cases[] = {
      {index::Order::Asc, {5, 1, 3}, {9, 5, 7}, MappingType::Stacked, {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}, 3},
      {index::Order::Asc, {6, 1}, {9, 5}, MappingType::Shuffled, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, 2},
      {index::Order::Desc, {10, 15}, {30, 20, 25}, MappingType::Stacked, {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}}, 3},
  };
  for (const Case& c : cases) {
    directory::RamDirectory dir;
    index::IndexSettings settings;
    settings.sort_by_field = index::IndexSortByField{"num", c.order};
    auto managed = directory::ManagedDirectory::open(dir.box_clone());
    ASSERT_TRUE(managed.ok());
    // The index is created here with its sort setting before `open_index` is called on the same
    // directory, because that call is given only a schema and no settings.
    ASSERT_TRUE(index::Index::create(schema, settings, *managed).ok());
    const index::Index index = open_index(dir, schema);
    std::vector<index::Segment> segments;
    for (const auto* values : {&c.first, &c.second}) {
      index::Segment s = index.new_segment();
      auto w = SegmentWriter::for_segment(15'000'000, s);
      ASSERT_TRUE(w.ok());
      // Values go in unsorted, as listed in the case; the expected mappings hold only if the
      // segment writer puts them in order when it finalizes.
      for (std::uint64_t v : *values) {
        schema::Document d;
        d.add_field_value(num, schema::OwnedValue(v));
        ASSERT_TRUE(w->add_document(AddOperation{0, std::move(d)}).ok());
      }
      const std::uint32_t n = w->max_doc();
      ASSERT_TRUE(std::move(*w).finalize().ok());
      segments.push_back(index::Segment{s.index, s.meta.with_max_doc(n)});
    }
    auto merger = IndexMerger::open(index.schema(), index.settings(), segments);
    ASSERT_TRUE(merger.ok()) << merger.error().display();
    // The mapping shows ordinals but not which source received them, so the document count of the
    // first reader tells. In the descending case it is 3, the size of the segment that was passed
    // second.
    EXPECT_EQ(merger->readers().front().max_doc(), c.first_reader_docs);
    const SegmentDocIdMapping m = *merger->get_doc_id_mapping();
    EXPECT_EQ(m.mapping_type, c.type);
    EXPECT_EQ(addresses(m), c.mapping);
  }
}

// The middle segment has no live document left, so it is skipped when ordinals are given out: `c`,
// passed third, appears as segment 1 and not 2.
TEST(IndexMergerMapping, FullyDeletedSegmentsTakeNoOrdinal) {
  Fixture f;
  const index::Segment a = f.numbered(0, 2), gone = f.with_deletes(f.numbered(2, 2), {0, 1}), c = f.numbered(4, 1);
  IndexMerger m = f.merger({a, gone, c});
  EXPECT_EQ(m.readers().size(), 2u);
  EXPECT_EQ(addresses(*m.get_doc_id_mapping()), (Addresses{{0, 0}, {0, 1}, {1, 0}}));

  // With nothing alive in any source, opening the merger still succeeds. The merge below also
  // writes a segment that can be opened, with 0 documents.
  IndexMerger none = f.merger({f.with_deletes(f.numbered(5, 1), {0})});
  EXPECT_EQ(none.max_doc(), 0u);
  const core::SegmentReader empty = f.merge({f.with_deletes(f.numbered(6, 1), {0})});
  EXPECT_EQ(empty.max_doc(), 0u);
}

// Postings of a term in a reader: (doc, term frequency, positions).
struct Posting {
  std::uint32_t doc, tf;
  std::vector<std::uint32_t> positions;
  bool operator==(const Posting&) const = default;
};
// Reads the whole posting list of one word so that a test can compare it in one step. A word
// missing from the dictionary gives an empty list, not a failure.
std::vector<Posting> postings_of(const core::SegmentReader& r, schema::Field field, std::string_view word) {
  std::vector<Posting> out;
  auto inv = r.inverted_index(field);
  EXPECT_TRUE(inv.ok());
  const std::vector<std::uint8_t> key(word.begin(), word.end());
  auto p = (*inv)->read_postings(key, schema::IndexRecordOption::WithFreqsAndPositions);
  EXPECT_TRUE(p.ok());
  if (!p->has_value()) return out;
  // The postings stand on their first document as soon as they are read, so `doc()` is taken
  // before the first `advance()`; starting with `advance()` would skip a document.
  for (std::uint32_t d = (*p)->doc(); d != postings::TERMINATED; d = (*p)->advance()) {
    Posting x{d, (*p)->term_freq(), {}};
    // Positions are only asked for where the field recorded them; otherwise the posting keeps an
    // empty list.
    if ((*p)->has_positions()) {
      EXPECT_TRUE((*p)->positions(0, x.positions).ok());
    }
    out.push_back(x);
  }
  return out;
}

TEST(IndexMergerPostings, TermsFollowTheLiveDocumentsToTheirNewIds) {
  Fixture f;
  const schema::Field body = test_schema().body;
  // Segment 0 holds "shared" in documents 0 and 2, segment 1 in document 1; document 1 of segment 0
  // is deleted, so the term lands in new documents 0, 1 and 3.
  const index::Segment a = f.with_deletes(f.segment({make_doc("a0", "", "shared x"), make_doc("a1", "", "only here"),
                                                     make_doc("a2", "", "y shared shared")}),
                                          {1});
  // Segment 0 keeps two documents, so b0 becomes new document 2 and b1 new document 3.
  const index::Segment b = f.segment({make_doc("b0", "", "z"), make_doc("b1", "", "p q r shared")});
  const core::SegmentReader merged = f.merge({a, b});
  EXPECT_EQ(merged.max_doc(), 4u);
  // In "y shared shared" the word stands at positions 1 and 2, hence frequency 2 in new document
  // 1; in "p q r shared" it stands at position 3. The merge renumbers documents but leaves
  // positions inside a document as they were.
  EXPECT_EQ(postings_of(merged, body, "shared"),
            (std::vector<Posting>{{0, 1, {0}}, {1, 2, {1, 2}}, {3, 1, {3}}}));
  auto inv = merged.inverted_index(body);
  const std::vector<std::uint8_t> shared{'s', 'h', 'a', 'r', 'e', 'd'};
  // The frequency stored with the term must agree with the list above: two live documents of
  // segment 0 plus one of segment 1.
  EXPECT_EQ(*(*inv)->doc_freq(shared), 3u);
  // A term of deleted documents only is gone from the dictionary.
  EXPECT_TRUE(postings_of(merged, body, "only").empty());
  const std::vector<std::uint8_t> only{'o', 'n', 'l', 'y'};
  EXPECT_FALSE((*(*inv)->get_term_info(only)).has_value());
  // Norms follow their documents.
  EXPECT_EQ(merged.get_fieldnorms_reader(body)->fieldnorm(1), 3u);
  // b1 has four tokens. Its norm was at place 1 in its own segment and must now be found at 3.
  EXPECT_EQ(merged.get_fieldnorms_reader(body)->fieldnorm(3), 4u);
}

TEST(IndexMergerPostings, ANumericFieldIsMergedDocumentsOnly) {
  Fixture f;
  const schema::Field num = test_schema().num;
  auto numbered = [&](std::uint64_t v) {
    schema::Document d = make_doc("n", "", "");
    d.add_field_value(num, schema::OwnedValue(v));
    return d;
  };
  // New documents 0, 1 and 2 hold 5, 6 and 5. The value 5 is thus expected in documents 0 and 2,
  // with 1 skipped.
  const core::SegmentReader merged = f.merge({f.segment({numbered(5), numbered(6)}), f.segment({numbered(5)})});
  schema::Term t = schema::Term::from_field_number(num, 5);
  auto inv = merged.inverted_index(num);
  ASSERT_TRUE(inv.ok());
  // `Basic` asks for document ids alone, without frequencies or positions.
  auto p = (*inv)->read_postings(t.value_bytes(), schema::IndexRecordOption::Basic);
  ASSERT_TRUE(p.ok() && p->has_value());
  EXPECT_EQ((*p)->doc(), 0u);
  EXPECT_EQ((*p)->advance(), 2u);
  EXPECT_EQ((*p)->advance(), postings::TERMINATED);
}

TEST(IndexMergerTokens, DeletedDocumentsLeaveTheFieldsTokenCount) {
  Fixture f;
  const schema::Field body = test_schema().body;
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "t ";
  // The last document adds three tokens to the source's count and is then deleted. Carrying over
  // the totals of the sources would give 50 + 2 + 3 + 3 = 58, so the expected 55 shows that its
  // tokens were taken out.
  const index::Segment a = f.with_deletes(f.segment({make_doc("0", "", fifty), make_doc("1", "", "a b"),
                                                     make_doc("2", "", "gone gone gone")}),
                                          {2});
  const index::Segment b = f.segment({make_doc("3", "", "c d e")});
  const core::SegmentReader merged = f.merge({a, b});
  auto inv = merged.inverted_index(body);
  ASSERT_TRUE(inv.ok());
  // 50 tokens have norm id 45, whose table length is 50; plus 2, plus 3 from the segment without
  // deletes.
  EXPECT_EQ((*inv)->total_num_tokens(), 55u);
}

TEST(IndexMergerStore, DocumentsKeepTheirBytesAndLargeStoresAreStacked) {
  Fixture f;
  // Big stored titles make blocks of a few documents each: seven or more blocks per segment.
  std::vector<schema::Document> big, small;
  // Forty titles of 3,000 bytes make about 120,000 bytes of stored text per segment. The letter
  // changes from one document to the next, so neighbours mixed up by the merge would not compare
  // equal.
  for (int i = 0; i < 40; ++i) big.push_back(make_doc("big" + std::to_string(i), std::string(3000, 'a' + i % 26), ""));
  for (int i = 0; i < 3; ++i) small.push_back(make_doc("small" + std::to_string(i), "s", ""));
  const index::Segment a = f.segment(big), b = f.segment(big), c = f.segment(small);
  const core::SegmentReader merged = f.merge({a, b, c});
  ASSERT_EQ(merged.max_doc(), 83u);
  const store::StoreReader out = *merged.get_store_reader(1);
  std::vector<std::vector<std::uint8_t>> expected;
  // Collects the stored bytes of the sources in merge order. No source has deletes, so the place
  // in `expected` is the merged document id: 0 to 39 from `a`, 40 to 79 from `b`, 80 to 82 from
  // `c`.
  for (const index::Segment& s : {a, b, c}) {
    const store::StoreReader in = *core::SegmentReader::open(s)->get_store_reader(1);
    for (std::uint32_t d = 0; d < s.meta.max_doc(); ++d) {
      const auto bytes = *in.get_document_bytes(d);
      expected.emplace_back(bytes.as_span().begin(), bytes.as_span().end());
    }
  }
  for (std::uint32_t d = 0; d < 83; ++d) {
    const auto bytes = *out.get_document_bytes(d);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.as_span().begin(), bytes.as_span().end()), expected[d]) << d;
  }
  // Stacked stores are copied: the first segment's data section opens the merged one unchanged.
  const store::StoreReader first = *core::SegmentReader::open(a)->get_store_reader(1);
  const auto first_data = *first.read_data_section();
  const auto merged_data = *out.read_data_section();
  // Must hold before the comparison below: `std::equal` with three iterators reads as many bytes
  // from the merged section as the first one has, and would run past the end of a shorter one.
  ASSERT_GE(merged_data.len(), first_data.len());
  EXPECT_TRUE(std::equal(first_data.as_span().begin(), first_data.as_span().end(), merged_data.as_span().begin()));
}

TEST(IndexMergerStore, ASegmentWithADeletedDocumentIsWrittenAgain) {
  Fixture f;
  std::vector<schema::Document> big;
  for (int i = 0; i < 40; ++i) big.push_back(make_doc("big" + std::to_string(i), std::string(3000, 'a' + i % 26), ""));
  // Deleting the very first document shifts every later one, so a store copied unchanged would
  // show up at once: document 0 would still be "big0".
  const index::Segment a = f.with_deletes(f.segment(big), {0});
  const core::SegmentReader merged = f.merge({a});
  ASSERT_EQ(merged.max_doc(), 39u);
  const store::StoreReader out = *merged.get_store_reader(1);
  EXPECT_EQ(out.get_document(0)->first_value(test_schema().id)->as_str(), "big1");
  // The last document moves from 39 to 38, which shows that the shift by one holds up to the end
  // of the store.
  EXPECT_EQ(out.get_document(38)->first_value(test_schema().id)->as_str(), "big39");
}

// A source file cut short by another program while the merge reads it reads as zeros (field
// norms, say, that would be copied as they are): the merge fails naming the file rather than write
// a segment of those zeros in the source's place.
TEST(IndexMerger, ASourceCutShortDuringTheMergeFailsIt) {
  // This test needs real files, since a separate process has to shorten one while this one has it
  // mapped; the RAM directory of `Fixture` has none.
  directory::testing::TempDir tmp;
  const index::Index index = open_index(*directory::MmapDirectory::open(tmp.path()));
  const auto shared = std::make_shared<const index::Index>(index);
  std::vector<index::Segment> sources;
  for (int s = 0; s < 2; ++s) {
    std::vector<core::testing::TestDocument> docs(20);
    for (int i = 0; i < 20; ++i) docs[i].stored = make_doc("id" + std::to_string(i), "t", "w");
    sources.push_back(index::Segment{shared, *core::testing::write_segment(index, docs)});
  }
  // The merger is opened while all files are still whole and the cut comes after it, so the error
  // has to come from `write` and not from the opening.
  auto merger = IndexMerger::open(index.schema(), index.settings(), sources);
  ASSERT_TRUE(merger.ok()) << merger.error().display();
  // Only the second source is damaged. The path serves twice: to find the file to cut, and to
  // check that the error names this file and no other.
  const std::string norms = sources[1].meta.relative_path(index::SegmentComponent::FieldNorms);
  ASSERT_TRUE(directory::testing::cut_short_by_another_process(tmp.file(norms), 0));
  const index::Segment out = index.new_segment();
  auto merged = std::move(*merger).write(*SegmentSerializer::for_segment(out, true));
  ASSERT_FALSE(merged.ok()) << "merged " << *merged << " documents";
  EXPECT_EQ(merged.error().kind(), EngineError::Kind::DataCorruption) << merged.error().display();
  EXPECT_NE(merged.error().display().find(norms), std::string::npos) << merged.error().display();
}

// A source whose ".fast" file is another segment's (valid in itself, but of another row count)
// must not be merged: stacked, its rows would be copied as they are; shuffled, rows would be read
// past its end or left out.
TEST(IndexMergerFastFields, ASourceWhoseFastFieldsHoldAnotherRowCountIsDataCorruption) {
  struct Case {
    int donor_docs;
    bool with_deletes;
  };
  // The damaged segment has 3 documents, so donors of 5 and 1 rows give one file too long and one
  // too short. With deletes 2 documents stay alive, which matches neither donor as well.
  for (const Case c : {Case{5, false}, Case{1, false}, Case{5, true}, Case{1, true}}) {
    SCOPED_TRACE(::testing::Message() << "donor of " << c.donor_docs << " rows, deletes " << c.with_deletes);
    Fixture f;
    index::Segment damaged = f.numbered(0, 3);
    const index::Segment donor = f.numbered(10, c.donor_docs);
    const index::Segment other = f.numbered(20, 2);
    const std::string fast = damaged.meta.relative_path(index::SegmentComponent::FastFields);
    // Puts the donor's complete file under the damaged segment's name. The bytes are well formed,
    // so only a comparison of its row count with the segment's document count can tell that it
    // does not belong there.
    ASSERT_TRUE(f.dir.atomic_write(fast, *f.dir.atomic_read(donor.meta.relative_path(index::SegmentComponent::FastFields)))
                    .ok());
    if (c.with_deletes) damaged = f.with_deletes(damaged, {1});
    // The mismatch is expected as soon as the merger is opened, before anything is written.
    auto merger = IndexMerger::open(f.index.schema(), f.index.settings(), {damaged, other});
    ASSERT_FALSE(merger.ok()) << "merged " << merger->max_doc() << " documents";
    EXPECT_EQ(merger.error().kind(), EngineError::Kind::DataCorruption) << merger.error().display();
    EXPECT_NE(merger.error().display().find(fast), std::string::npos) << merger.error().display();
  }
}

// A source whose ".store" holds another number of documents than the segment (another segment's,
// valid in itself) must not be merged: every later document of the merged segment would show the
// stored fields of another one. Whether the store would be copied block by block or document by
// document, with deletes or without, the merge refuses it naming the store.
TEST(IndexMergerStore, ASourceWhoseStoreHoldsAnotherDocumentCountIsDataCorruption) {
  struct Case {
    const char* what;
    int damaged_docs, donor_docs;
    bool with_deletes;
  };
  const std::string long_text(3000, 'q');
  // Donor and damaged segment differ by a single document in each case, in both directions. The
  // counts of 40 and 41 reach the limit in `docs` below that makes titles long, so those stores
  // are large.
  for (const Case c : {Case{"a store of more documents", 3, 4, false}, Case{"a store of fewer documents", 4, 3, false},
                       Case{"with deletes", 3, 4, true}, Case{"copied block by block", 40, 41, false},
                       Case{"copied block by block, fewer", 41, 40, false}}) {
    SCOPED_TRACE(c.what);
    Fixture f;
    const auto docs = [&](const std::string& prefix, int n) {
      std::vector<schema::Document> out;
      for (int i = 0; i < n; ++i) {
        std::string title = prefix + std::to_string(i);
        // Long titles spread the store over many blocks; with the short ones of the small cases it
        // stays tiny.
        if (n >= 40) title += " " + long_text + std::to_string(i);
        out.push_back(make_doc(prefix + std::to_string(i), title, "w"));
      }
      return out;
    };
    index::Segment damaged = f.segment(docs("b", c.damaged_docs));
    const index::Segment donor = f.segment(docs("x", c.donor_docs));
    // A second source, whose documents would be the ones to suffer. With 3 documents against a
    // store of 4, its first document becomes merged document 3, but entry 3 of a plainly joined
    // store would be the donor's "x3".
    const index::Segment after = f.segment(docs("c", 2));
    const std::string store = damaged.meta.relative_path(index::SegmentComponent::Store);
    ASSERT_TRUE(f.dir.atomic_write(store, *f.dir.atomic_read(donor.meta.relative_path(index::SegmentComponent::Store)))
                    .ok());
    if (c.with_deletes) damaged = f.with_deletes(damaged, {1});
    index::Segment out = f.index.new_segment();
    // Unlike a wrong row count in the fast fields, a wrong store is not noticed when the merger is
    // opened: `f.merger` expects success, and the error comes from `write`.
    auto merged = f.merger({damaged, after}).write(*SegmentSerializer::for_segment(out, true));
    ASSERT_FALSE(merged.ok()) << "merged " << *merged << " documents";
    EXPECT_EQ(merged.error().kind(), EngineError::Kind::DataCorruption) << merged.error().display();
    EXPECT_NE(merged.error().display().find(store), std::string::npos) << merged.error().display();
  }
}

TEST(IndexMerger, TheMergeLogsItsSteps) {
  // Has to exist before the merge runs, as the records are read back from it afterwards.
  common::LogCapture capture;
  Fixture f;
  f.merge({f.numbered(0, 2), f.numbered(2, 2)});
  const char* target = "morvane::indexer::merger";
  std::vector<std::string> steps;
  // Keeps the merger's own records and cuts each message at " took ", since the duration after it
  // changes from run to run. A message without that text is kept whole.
  for (const common::LogRecord& r : capture.records())
    if (r.target == target) steps.push_back(r.message.substr(0, r.message.find(" took ")));
  // The full list is compared, so a step that is added, missing or moved fails the test. Changing
  // the steps of the merge means changing this list too.
  EXPECT_EQ(steps, (std::vector<std::string>{"write-fieldnorms", "write-postings", "write-postings-for-field",
                                             "write-postings-for-field", "write-postings-for-field",
                                             "write-postings-for-field",
                                             "write-storagefields", "write-storable-field", "trivial-doc-id-mapping",
                                             "write-storable-fields", "write-fastfields", "write-fast-fields",
                                             "close-serializer"}));
}

}  // namespace
}  // namespace morvane::indexer
