// Merging random segments with random deletions gives the segment that indexing their surviving
// documents into one segment gives: the same terms with the same postings (documents, frequencies,
// positions), the same field norms and token counts, the same stored documents byte for byte and
// the same fast-field values, in stacked order and in the order of a sorted index.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "morvane-common/testing/crash_harness.h"
#include "morvane/src/core/testing/test_segments.h"
#include "morvane/src/directory/managed_directory.h"
#include "morvane/src/fastfield/fast_field_readers.h"
#include "morvane/src/indexer/index_merger.h"
#include "morvane/src/indexer/segment_writer.h"
#include "morvane/src/indexer/tests/test_util.h"
#include "morvane/src/store/reader.h"

namespace morvane::indexer {
namespace {

// id: raw, stored; title: text with positions, stored; body: text with positions; num: u64,
// indexed, stored and fast (0 to 2 values); tag: raw text, fast (0 to 2 values).
struct PropertySchema {
  schema::Schema schema;
  schema::Field id, title, body, num, tag;
};

// Built once, on first use, and shared by every round. The field handles in it therefore fit each
// index that the fixtures create, and documents built outside a fixture can be written to any of
// them.
const PropertySchema& property_schema() {
  static const PropertySchema s = [] {
    PropertySchema p;
    schema::SchemaBuilder b;
    p.id = b.add_text_field("id", schema::RAW_STRING_OPTIONS | schema::STORED_FLAG);
    schema::TextOptions text;
    text.indexing = schema::TextFieldIndexing{}.set_record_option(schema::IndexRecordOption::WithFreqsAndPositions);
    p.title = b.add_text_field("title", text | schema::STORED_FLAG);
    p.body = b.add_text_field("body", text);
    p.num = b.add_u64_field("num", schema::INDEXED_NUMERIC | schema::FAST_NUMERIC | schema::STORED_NUMERIC);
    p.tag = b.add_text_field("tag", schema::RAW_STRING_OPTIONS | schema::FAST_FLAG);
    p.schema = std::move(b).build();
    return p;
  }();
  return s;
}

// One in-memory index per round. The merge inputs, the merge output and the segment indexed for
// comparison all live in it, so they share one schema and one sort setting. The directory is
// declared before the index because members are initialised in that order and the index is created
// from the directory.
struct Fixture {
  directory::RamDirectory dir;
  index::Index index;

  explicit Fixture(std::optional<index::Order> sort) : index(create(dir, sort)) {}

  // Creates the index through a managed clone of the directory, then opens it again from the
  // directory itself. With a sort order, the setting names "num", which is why the sorted rounds
  // give each document exactly one value there.
  static index::Index create(const directory::Directory& dir, std::optional<index::Order> sort) {
    index::IndexSettings settings;
    if (sort) settings.sort_by_field = index::IndexSortByField{"num", *sort};
    auto managed = directory::ManagedDirectory::open(dir.box_clone());
    EXPECT_TRUE(managed.ok());
    EXPECT_TRUE(index::Index::create(property_schema().schema, settings, *managed).ok());
    return testing::open_index(dir, property_schema().schema);
  }

  // Writes the documents into one new segment, without deletes. Both the merge inputs and the
  // expected result come from here, so a difference between the compared segments comes from the
  // merge or its deletes.
  index::Segment segment(const std::vector<schema::Document>& docs) {
    index::Segment s = index.new_segment();
    auto w = SegmentWriter::for_segment(15'000'000, s);
    EXPECT_TRUE(w.ok());
    for (const schema::Document& d : docs) EXPECT_TRUE(w->add_document(AddOperation{0, d}).ok());
    // The count has to be read now: finalize consumes the writer, and the returned meta needs the
    // count to tell how many documents the segment holds.
    const auto n = w->max_doc();
    EXPECT_TRUE(std::move(*w).finalize().ok());
    index::Segment done{s.index, s.meta.with_max_doc(n)};
    done.meta.clear_temp_doc_store();
    return done;
  }
};

// Gives 0 to max_words words, each followed by a space; the text may be empty. The vocabulary has
// only 27 words, so terms recur within a document (frequencies above 1) and across segments, where
// the merge must join their postings.
std::string words(std::mt19937_64& rng, int max_words) {
  static const char* kVocabulary[] = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta", "iota",
                                      "kappa", "lambda", "mu", "nu", "xi", "omicron", "pi", "rho", "sigma",
                                      "tau", "upsilon", "phi", "chi", "psi", "omega", "one", "two", "three"};
  std::string out;
  const int n = static_cast<int>(rng() % (max_words + 1));
  for (int i = 0; i < n; ++i) out += std::string(kVocabulary[rng() % std::size(kVocabulary)]) + " ";
  return out;
}

// Every (field, term) of a reader with its postings.
using Postings = std::map<std::pair<std::uint32_t, std::vector<std::uint8_t>>,
                          std::vector<std::tuple<std::uint32_t, std::uint32_t, std::vector<std::uint32_t>>>>;

// Flattens the whole inverted index into a map that can be compared with ==. Each posting is a
// tuple of document, frequency and positions.
Postings all_postings(const core::SegmentReader& r) {
  Postings out;
  const schema::Schema& schema = property_schema().schema;
  for (std::uint32_t field = 0; field < schema.num_fields(); ++field) {
    if (!schema.get_field_entry(schema::Field{field}).is_indexed()) continue;
    auto inv = r.inverted_index(schema::Field{field});
    EXPECT_TRUE(inv.ok());
    auto stream = (*inv)->terms().stream();
    EXPECT_TRUE(stream.ok());
    while (*stream->advance()) {
      const std::vector<std::uint8_t> key(stream->key().begin(), stream->key().end());
      auto list = (*inv)->postings_from_term_info(*stream->value(), schema::IndexRecordOption::WithFreqsAndPositions);
      EXPECT_TRUE(list.ok());
      // The entry is made before any posting is read. A term that a merge left in the dictionary
      // after all its documents were deleted would show as an empty list, and the comparison would
      // fail.
      auto& docs = out[{field, key}];
      for (std::uint32_t d = list->doc(); d != postings::TERMINATED; d = list->advance()) {
        std::vector<std::uint32_t> positions;
        // Fields indexed without positions keep an empty list here; their documents and
        // frequencies are still compared.
        if (list->has_positions()) {
          EXPECT_TRUE(list->positions(0, positions).ok());
        }
        docs.emplace_back(d, list->term_freq(), positions);
      }
    }
  }
  return out;
}

// Takes the stored bytes undecoded, in document order. Every id below max_doc is read, which suits
// the two segments compared: neither carries deletes.
std::vector<std::vector<std::uint8_t>> stored(const core::SegmentReader& r) {
  std::vector<std::vector<std::uint8_t>> out;
  const store::StoreReader s = *r.get_store_reader(4);
  for (std::uint32_t d = 0; d < r.max_doc(); ++d) {
    const auto bytes = *s.get_document_bytes(d);
    out.emplace_back(bytes.as_span().begin(), bytes.as_span().end());
  }
  return out;
}

// Per document: its fast "num" values and its fast "tag" texts, in row order.
struct FastValues {
  // The outer index is the document, so a document without values still has an empty entry and
  // later ones do not shift.
  std::vector<std::vector<std::uint64_t>> nums;
  std::vector<std::vector<std::string>> tags;
  bool operator==(const FastValues&) const = default;
};

// Returns early with what it has when a column cannot be opened. Two such results could compare
// equal, but the expectations before each return have already failed the test.
FastValues fast_values(const core::SegmentReader& r) {
  FastValues out;
  auto fast = fastfield::FastFieldReaders::open(r.fast_fields_file());
  EXPECT_TRUE(fast.ok()) << fast.error().display();
  if (!fast.ok()) return out;
  EXPECT_EQ(fast->columnar().num_rows(), r.max_doc());
  auto nums = fast->column_opt<std::uint64_t>("num");
  auto tags = fast->str("tag");
  EXPECT_TRUE(nums.ok() && nums->has_value());
  EXPECT_TRUE(tags.ok() && tags->has_value());
  if (!nums.ok() || !nums->has_value() || !tags.ok() || !tags->has_value()) return out;
  // The dictionary is streamed in ordinal order, so a term's position in this list is its ordinal.
  // Texts are compared instead of ordinals, and an ordinal past the end becomes a marker text
  // instead of an out-of-range read.
  std::vector<std::string> terms;  // by ordinal
  auto stream = (*tags)->bytes.dictionary()->stream().into_stream();
  EXPECT_TRUE(stream.ok());
  while (stream->advance().value_or(false)) terms.emplace_back(stream->key().begin(), stream->key().end());
  std::vector<std::uint64_t> values;
  for (std::uint32_t d = 0; d < r.max_doc(); ++d) {
    // One buffer serves both columns, so it is emptied before each read.
    values.clear();
    (*nums)->doc_values(d, values);
    out.nums.push_back(values);
    values.clear();
    (*tags)->bytes.ordinal_column().doc_values(d, values);
    std::vector<std::string> texts;
    for (std::uint64_t ord : values) texts.push_back(ord < terms.size() ? terms[ord] : "<bad ordinal>");
    out.tags.push_back(texts);
  }
  return out;
}

// Each round draws segments and deletions, keeps the surviving documents in a plain list, merges
// the segments, and compares the result with one segment indexed from that list. The trace carries
// round and seed, so a failure names the draw that caused it.
void merging_equals_indexing_the_survivors(std::optional<index::Order> sort, const char* name) {
  const PropertySchema& ps = property_schema();
  const std::uint64_t seed = common::testing::test_seed(name);
  std::mt19937_64 rng(seed);
  const std::uint64_t rounds = common::testing::tier_count(20, 500);
  for (std::uint64_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round << " seed " << seed);
    Fixture f(sort);
    std::vector<index::Segment> inputs;
    std::vector<schema::Document> survivors;
    const int num_segments = 1 + static_cast<int>(rng() % 5);
    // A sorted index gets one distinct sort value per document, so both orders are total.
    std::vector<std::uint64_t> sort_values(400);
    // The values are 0, 3, 6 up to 1197, then shuffled. A round has at most 5 segments of 60
    // documents, 300 in all, so indexing by next_id stays within the 400 entries.
    for (std::size_t i = 0; i < sort_values.size(); ++i) sort_values[i] = i * 3;
    std::shuffle(sort_values.begin(), sort_values.end(), rng);
    // Runs on across the segments of a round, which keeps both the ids and the sort values
    // distinct between segments.
    int next_id = 0;
    for (int s = 0; s < num_segments; ++s) {
      std::vector<schema::Document> docs;
      const int n = 1 + static_cast<int>(rng() % 60);
      // Sorted segments are written sorted, as their writer does: the order of a segment's
      // documents is then its sort order.
      for (int i = 0; i < n; ++i) {
        schema::Document d;
        d.add_field_value(ps.id, schema::OwnedValue("id" + std::to_string(next_id)));
        d.add_field_value(ps.title, schema::OwnedValue(words(rng, 3)));
        d.add_field_value(ps.body, schema::OwnedValue(words(rng, 12)));
        if (sort) {
          d.add_field_value(ps.num, schema::OwnedValue(sort_values[next_id]));
        } else {
          // Without a sort the values are free: 0 to 2 of them from 0 to 4, repeats included, so
          // empty and multi-valued rows both occur.
          for (std::uint64_t k = rng() % 3; k > 0; --k) d.add_field_value(ps.num, schema::OwnedValue(std::uint64_t{rng() % 5}));
        }
        for (std::uint64_t k = rng() % 3; k > 0; --k)
          d.add_field_value(ps.tag, schema::OwnedValue(std::string(1, static_cast<char>('a' + rng() % 6))));
        ++next_id;
        docs.push_back(std::move(d));
      }
      index::Segment segment = f.segment(docs);
      if (sort) {
        // The segment's own order (by sort value) decides which rows the deletions hit.
        const bool desc = *sort == index::Order::Desc;
        // After this, docs[i] is the document with id i in the written segment. With ascending
        // order and values 9, 0, 6, the document holding 0 becomes docs[0]. Without this step the
        // survivors would be picked by insertion order while the deletes hit sorted rows.
        std::stable_sort(docs.begin(), docs.end(), [&](const schema::Document& a, const schema::Document& b) {
          const std::uint64_t x = a.first_value(ps.num)->as_u64(), y = b.first_value(ps.num)->as_u64();
          return desc ? x > y : x < y;
        });
      }
      std::vector<std::uint32_t> deleted;
      // One draw in three deletes nothing; otherwise up to n positions are drawn. Repeats are
      // dropped below, so fewer may be deleted, but a segment can also lose every document: with n
      // = 1 and one draw, position 0 goes.
      const int deletes = rng() % 3 == 0 ? 0 : static_cast<int>(rng() % (n + 1));
      for (int k = 0; k < deletes; ++k) deleted.push_back(static_cast<std::uint32_t>(rng() % n));
      // Sorting comes first because both unique and the binary search for survivors need sorted
      // positions.
      std::sort(deleted.begin(), deleted.end());
      deleted.erase(std::unique(deleted.begin(), deleted.end()), deleted.end());
      if (!deleted.empty()) segment.meta = *core::testing::write_deletes(f.index, segment.meta, deleted, 1);
      // Survivors are appended segment by segment, which is the stacked order. If segments of 3
      // and 2 documents lose only position 1 of the first, the list holds documents 0, 2, 3, 4 and
      // they take the ids 0 to 3 in the merged segment.
      for (int i = 0; i < n; ++i)
        if (!std::binary_search(deleted.begin(), deleted.end(), static_cast<std::uint32_t>(i))) survivors.push_back(docs[i]);
      inputs.push_back(segment);
    }

    index::Segment out = f.index.new_segment();
    auto merger = IndexMerger::open(f.index.schema(), f.index.settings(), inputs);
    ASSERT_TRUE(merger.ok()) << merger.error().display();
    auto n = std::move(*merger).write(*SegmentSerializer::for_segment(out, true));
    ASSERT_TRUE(n.ok()) << n.error().display();
    ASSERT_EQ(*n, survivors.size());
    // When every document was deleted, the returned count of 0 is the whole check, and no segment
    // is opened.
    if (survivors.empty()) continue;
    const core::SegmentReader merged = *core::SegmentReader::open(index::Segment{out.index, out.meta.with_max_doc(*n)});

    // The survivors go in stacked order even for a sorted index; the writer sorts them by the
    // index setting. Distinct sort values leave only one possible order, so document ids can be
    // compared directly.
    const core::SegmentReader expected = *core::SegmentReader::open(f.segment(survivors));
    EXPECT_EQ(all_postings(merged), all_postings(expected));
    EXPECT_EQ(stored(merged), stored(expected));
    EXPECT_TRUE(fast_values(merged) == fast_values(expected));
    for (schema::Field field : {ps.title, ps.body, ps.id, ps.num}) {
      auto m = merged.get_fieldnorms_reader(field), e = expected.get_fieldnorms_reader(field);
      // Both segments must agree on whether a field has norms. A field without them is then
      // skipped, its token count included.
      ASSERT_EQ(m.ok(), e.ok());
      if (!m.ok()) continue;
      for (std::uint32_t d = 0; d < *n; ++d) EXPECT_EQ(m->fieldnorm_id(d), e->fieldnorm_id(d));
      EXPECT_EQ((*merged.inverted_index(field))->total_num_tokens(), (*expected.inverted_index(field))->total_num_tokens());
    }
    // The expectations above do not leave the loop by themselves; this stops at the first failing
    // round.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(MergeProperty, MergingEqualsIndexingTheSurvivorsTogether) {
  merging_equals_indexing_the_survivors(std::nullopt, "merge property");
}

// Both directions run in one test, so a failure in the ascending run also ends the descending one
// after its first round that reaches the comparison.
TEST(MergeProperty, MergingASortedIndexEqualsIndexingTheSurvivorsSorted) {
  merging_equals_indexing_the_survivors(index::Order::Asc, "merge property, ascending sort");
  merging_equals_indexing_the_survivors(index::Order::Desc, "merge property, descending sort");
}

}  // namespace
}  // namespace morvane::indexer
