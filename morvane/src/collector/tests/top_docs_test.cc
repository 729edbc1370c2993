/*
 * Runs searches over small indexes and compares the exact pages that come back, by score, by
 * fast-field value and as plain counts. A test adds segments to a TestIndex, each with an optional
 * list of deleted documents, then opens a searcher and passes it a query and a collector. Expected
 * hits are written as pairs of segment ordinal and document id, the order that also settles ties.
 * The last test replaces hand-written lists with a sorted model of random segments. The top-N
 * computer is also tested alone, because its ordering of scores decides what each segment keeps.
 */
#include "morvane/src/collector/top_docs.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>

#include "morvane/src/fastfield/writer.h"
#include "morvane/src/query/all_query.h"
#include "morvane/src/query/boolean_query/boolean_query.h"
#include "morvane/src/query/term_query.h"
#include "morvane/src/query/tests/query_test_util.h"

namespace morvane::collector {
namespace {

using query::testing::body_doc;
using query::testing::body_term;
using query::testing::kDate;
using query::testing::kLen;
using query::testing::TestDocument;
using query::testing::TestIndex;
using query::testing::with_fast;

query::TermQuery term(std::string_view t) { return query::TermQuery(body_term(t), schema::IndexRecordOption::WithFreqs); }

// Drops the scores, so a test can check the ranking without depending on exact float values.
std::vector<DocAddress> addresses(const TopDocs::Fruit& hits) {
  std::vector<DocAddress> out;
  for (const auto& h : hits) out.push_back(h.second);
  return out;
}

TEST(TopDocs, ALimitOfZeroIsRefused) {
  try {
    TopDocs t(0);
    FAIL();
  } catch (const common::FatalError& e) {
    EXPECT_STREQ(e.what(), "Limit must be strictly greater than 0.");
  }
}

TEST(TopDocs, EqualScoresRankBySegmentThenDocument) {
  TestIndex t;
  t.add({body_doc({"x"}), body_doc({"a"}), body_doc({"a"})});
  t.add({body_doc({"a"}), body_doc({"a"})});
  const core::Searcher searcher = t.searcher();
  // Every document has length 1 and frequency 1: equal scores.
  auto hits = searcher.search(term("a"), TopDocs(10));
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(addresses(*hits), (std::vector<DocAddress>{{0, 1}, {0, 2}, {1, 0}, {1, 1}}));
  // Skipping one hit leaves a page that starts in segment 0 and ends in segment 1. The offset
  // therefore counts hits of the merged ranking, not hits within a segment.
  auto page = searcher.search(term("a"), TopDocs(2).with_offset(1));
  EXPECT_EQ(addresses(*page), (std::vector<DocAddress>{{0, 2}, {1, 0}}));
}

TEST(TopDocs, PagesBeyondTheHitsAreEmptyOrShort) {
  TestIndex t;
  t.add({body_doc({"a"}), body_doc({"a", "x"}), body_doc({"a", "x", "y"}), body_doc({"a", "x", "y", "z"})});
  const core::Searcher searcher = t.searcher();
  // Shorter documents score higher.
  auto all = *searcher.search(term("a"), TopDocs(10));
  EXPECT_EQ(addresses(all), (std::vector<DocAddress>{{0, 0}, {0, 1}, {0, 2}, {0, 3}}));
  EXPECT_GT(all[0].first, all[1].first);
  // Four hits with offset 3 leave one for a page of two. An offset of 4, equal to the number of
  // hits, already gives an empty page.
  EXPECT_EQ(addresses(*searcher.search(term("a"), TopDocs(2).with_offset(3))), (std::vector<DocAddress>{{0, 3}}));
  EXPECT_TRUE(searcher.search(term("a"), TopDocs(2).with_offset(4))->empty());
  EXPECT_TRUE(searcher.search(term("a"), TopDocs(1).with_offset(100))->empty());
  // A page as large as a size can be sizes no buffer from the request.
  const size_t huge = std::numeric_limits<size_t>::max();
  EXPECT_EQ(searcher.search(term("a"), TopDocs(huge).with_offset(huge))->size(), 0u);
  EXPECT_EQ(searcher.search(term("a"), TopDocs(huge))->size(), 4u);
  // The sum of limit and offset stops at the largest size_t. If it wrapped, huge plus 3 would
  // become 2 and a segment would keep too few hits.
  EXPECT_EQ(page_size(huge, 3), huge);
  EXPECT_EQ(page_size(4, 3), 7u);
}

// Documents 0 and 3 are deleted, so of the three that contain "a" just document 1 is left, while
// the query for all documents also finds document 2. The survivors keep their ids; they are not
// renumbered.
TEST(TopDocs, DeletedDocumentsAreNeverCountedOrReturned) {
  TestIndex t;
  t.add({body_doc({"a"}), body_doc({"a"}), body_doc({"b"}), body_doc({"a"})}, {0, 3});
  const core::Searcher searcher = t.searcher();
  EXPECT_EQ(addresses(*searcher.search(term("a"), TopDocs(10))), (std::vector<DocAddress>{{0, 1}}));
  EXPECT_EQ(*searcher.search(term("a"), CountCollector()), 1u);
  EXPECT_EQ(*searcher.search(query::AllQuery(), CountCollector()), 2u);
  EXPECT_EQ(addresses(*searcher.search(query::AllQuery(), TopDocs(10))), (std::vector<DocAddress>{{0, 1}, {0, 2}}));
}

// With no segment to collect from, merging an empty list of results has to give an empty page and
// a count of 0, not an error.
TEST(TopDocs, NoSegmentsGiveNothing) {
  TestIndex t;
  const core::Searcher searcher = t.searcher();
  EXPECT_TRUE(searcher.search(term("a"), TopDocs(3))->empty());
  EXPECT_EQ(*searcher.search(term("a"), CountCollector()), 0u);
}

// The failure has to reach the caller in the result with its own kind; an empty page would look
// like a query without matches.
TEST(TopDocs, ErrorsOfCompilationEndTheSearch) {
  TestIndex t;
  t.add({body_doc({"a"})});
  const core::Searcher searcher = t.searcher();
  const query::TermQuery stored_only(schema::Term::from_field_text(query::testing::kNote, "a"),
                                     schema::IndexRecordOption::Basic);
  auto r = searcher.search(stored_only, TopDocs(3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineError::Kind::SchemaError);
}

TEST(TopNComputer, ScoresRankInATotalOrder) {
  // NaN below every number, -0.0 equal to 0.0, ties by document: sorting never meets an invalid
  // comparator, and the result does not depend on the order of the pushes.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::pair<float, uint32_t>> entries = {{1.0f, 4}, {nan, 0}, {0.0f, 7}, {-0.0f, 2}, {nan, 1},
                                                     {2.0f, 9}, {1.0f, 3}, {-1.0f, 5}, {0.5f, 8}};
  // Document 9 has the top score 2.0. Documents 3 and 4 tie at 1.0, and 2 and 7 tie at zero
  // despite the sign, so the lower id goes first in both pairs. The two NaN entries close the
  // list, below even -1.0.
  const std::vector<uint32_t> expected = {9, 3, 4, 8, 2, 7, 5, 0, 1};
  std::mt19937 rng(3);
  for (int round = 0; round < 50; ++round) {
    std::shuffle(entries.begin(), entries.end(), rng);
    // A size of 3 forces entries to be discarded as better ones arrive, while 9 keeps them all and
    // so shows the whole order.
    for (size_t n : {size_t{3}, size_t{9}}) {
      postings::BasicTopNComputer<float, uint32_t> top(n);
      for (const auto& [s, d] : entries) top.push(s, d);
      std::vector<uint32_t> got;
      for (const auto& e : std::move(top).into_sorted_vec()) got.push_back(e.doc);
      EXPECT_EQ(got, std::vector<uint32_t>(expected.begin(), expected.begin() + n));
    }
  }
}

// Two segments; "len" (u64) and "date" (i64) values, "-" = none:
//   segment 0: len 7, -, 3      date -5, -, 3
//   segment 1: len 7, 0, -      date -5, i64::MIN, -
TestIndex sort_index() {
  // The last two documents of segment 1 differ in having the extreme value or having none. This
  // makes a real 0 or i64::MIN meet a missing value in the same sort.
  TestIndex t;
  auto doc = [](std::optional<uint64_t> len, std::optional<int64_t> date) {
    TestDocument d = body_doc({"a"});
    if (len) d = with_fast(std::move(d), kLen, *len);
    if (date) d = with_fast(std::move(d), kDate, *date);
    return d;
  };
  const int64_t min = std::numeric_limits<int64_t>::min();
  t.add({doc(7, -5), doc(std::nullopt, std::nullopt), doc(3, 3)});
  t.add({doc(7, -5), doc(0, min), doc(std::nullopt, std::nullopt)});
  return t;
}

// A failed search is recorded as a test failure before the empty list is returned, so a test that
// expects an empty page cannot pass because of an error. Value has to match the type of the field.
template <class Value>
std::vector<std::pair<Value, DocAddress>> sorted(const core::Searcher& s, std::string field, SortOrder order,
                                                 size_t limit, size_t offset = 0) {
  auto r = s.search(query::AllQuery(), TopDocs(limit).with_offset(offset).order_by_fast_field<Value>(field, order));
  if (!r.ok()) ADD_FAILURE() << r.error().display();
  return r.ok() ? *r : std::vector<std::pair<Value, DocAddress>>{};
}

TEST(TopDocsByFastField, OrdersByValueWithMissingValuesLastAndTiesByAddress) {
  // The TestIndex is a temporary that is gone after this statement, so the searches below rely on
  // the searcher alone to keep the segments readable.
  const core::Searcher s = sort_index().searcher();
  const uint64_t umax = std::numeric_limits<uint64_t>::max();
  const int64_t imin = std::numeric_limits<int64_t>::min();
  const int64_t imax = std::numeric_limits<int64_t>::max();
  using U = std::vector<std::pair<uint64_t, DocAddress>>;
  using I = std::vector<std::pair<int64_t, DocAddress>>;
  // A missing value ties with the extreme of the direction and reports it.
  EXPECT_EQ(sorted<uint64_t>(s, "len", SortOrder::Descending, 10),
            (U{{7, {0, 0}}, {7, {1, 0}}, {3, {0, 2}}, {0, {0, 1}}, {0, {1, 1}}, {0, {1, 2}}}));
  EXPECT_EQ(sorted<uint64_t>(s, "len", SortOrder::Ascending, 10),
            (U{{0, {1, 1}}, {3, {0, 2}}, {7, {0, 0}}, {7, {1, 0}}, {umax, {0, 1}}, {umax, {1, 2}}}));
  EXPECT_EQ(sorted<int64_t>(s, "date", SortOrder::Descending, 10),
            (I{{3, {0, 2}}, {-5, {0, 0}}, {-5, {1, 0}}, {imin, {0, 1}}, {imin, {1, 1}}, {imin, {1, 2}}}));
  EXPECT_EQ(sorted<int64_t>(s, "date", SortOrder::Ascending, 10),
            (I{{imin, {1, 1}}, {-5, {0, 0}}, {-5, {1, 0}}, {3, {0, 2}}, {imax, {0, 1}}, {imax, {1, 2}}}));
  // Pages: limit 2 after 3, and offsets at or beyond the hits.
  EXPECT_EQ(sorted<uint64_t>(s, "len", SortOrder::Descending, 2, 3), (U{{0, {0, 1}}, {0, {1, 1}}}));
  EXPECT_EQ(sorted<int64_t>(s, "date", SortOrder::Ascending, 2, 5), (I{{imax, {1, 2}}}));
  EXPECT_TRUE(sorted<uint64_t>(s, "len", SortOrder::Descending, 2, 6).empty());
  const size_t huge = std::numeric_limits<size_t>::max();
  EXPECT_EQ(sorted<uint64_t>(s, "len", SortOrder::Descending, huge, huge).size(), 0u);
  // Limit plus offset saturates here, yet the offset still applies: one of the six hits is
  // skipped.
  EXPECT_EQ(sorted<uint64_t>(s, "len", SortOrder::Descending, huge, 1).size(), 5u);
}

// The even documents 0, 2 and 4 match, with their id as len. Deleted document 4 would lead the
// descending order if deletions were ignored, and the odd documents would appear if the query
// were.
TEST(TopDocsByFastField, SortsOnlyLiveMatches) {
  TestIndex t;
  std::vector<TestDocument> docs;
  for (uint64_t i = 0; i < 6; ++i) docs.push_back(with_fast(body_doc({i % 2 == 0 ? "a" : "b"}), kLen, i));
  t.add(docs, {4});
  const core::Searcher s = t.searcher();
  auto hits = s.search(term("a"), TopDocs(10).order_by_fast_field<uint64_t>("len", SortOrder::Descending));
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(*hits, (std::vector<std::pair<uint64_t, DocAddress>>{{2, {0, 2}}, {0, {0, 0}}}));
}

// The checks run in a fixed order: the field exists, it is fast, its type fits. A field that
// breaks several rules reports the first one. In the type message the requested type comes before
// the actual one. An empty text means that just the kind is compared.
TEST(TopDocsByFastField, FieldsThatCannotBeSortedOnFailTheSearch) {
  const core::Searcher s = sort_index().searcher();
  struct Case {
    std::string field;
    bool i64;
    EngineError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"nope", false, EngineError::Kind::FieldNotFound, ""},
      {"body", false, EngineError::Kind::SchemaError, "Field \"body\" is not a fast field."},
      {"size", true, EngineError::Kind::SchemaError, "Field \"size\" is not a fast field."},
      {"len", true, EngineError::Kind::SchemaError, "Field \"len\" is of type I64!=U64"},
      {"date", false, EngineError::Kind::SchemaError, "Field \"date\" is of type U64!=I64"},
      {"ratio", false, EngineError::Kind::SchemaError, "Field \"ratio\" is of type U64!=F64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // The value type is a template argument, so the flag has to choose between two complete calls.
    const EngineError e =
        c.i64 ? s.search(query::AllQuery(), TopDocs(3).order_by_fast_field<int64_t>(c.field, SortOrder::Ascending)).error()
              : s.search(query::AllQuery(), TopDocs(3).order_by_fast_field<uint64_t>(c.field, SortOrder::Ascending)).error();
    EXPECT_EQ(e.kind(), c.kind);
    if (!c.text.empty()) EXPECT_NE(e.display().find(c.text), std::string::npos) << e.display();
  }
  // Every check runs per segment: a searcher without segments sorts on anything.
  TestIndex empty;
  EXPECT_TRUE(empty.searcher()
                  .search(query::AllQuery(), TopDocs(3).order_by_fast_field<uint64_t>("nope", SortOrder::Ascending))
                  ->empty());
}

TEST(TopDocsByFastField, ASegmentWithoutTheColumnFails) {
  TestIndex t;
  t.add({with_fast(body_doc({"a"}), kLen, uint64_t{1})});
  // The writer keeps a column for every fast field; a segment whose fast-field file holds none
  // (written under a schema where the field was not fast: its one row, no columns) stands in for a
  // missing one.
  const std::string path = t.segments[0].relative_path(index::SegmentComponent::FastFields);
  ASSERT_TRUE(t.index.directory().delete_file(path).ok());
  auto out = t.index.directory().open_write(path);
  ASSERT_TRUE(out.ok());
  // The index's own schema still calls len a fast field, so the checks on the schema pass and the
  // search fails at the column lookup.
  auto none = fastfield::FastFieldsWriter::from_schema(schema::SchemaBuilder().build(), t.index.fast_field_tokenizers());
  ASSERT_TRUE(none.ok());
  ASSERT_TRUE(none->add_document(schema::Document{}).ok());
  ASSERT_TRUE(std::move(*none).serialize(*out, std::nullopt).ok());
  ASSERT_TRUE(out->terminate().ok());
  // The searcher is opened after the file has been replaced and finished, so it reads the new
  // contents.
  auto r = t.searcher().search(query::AllQuery(),
                               TopDocs(3).order_by_fast_field<uint64_t>("len", SortOrder::Descending));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineError::Kind::SchemaError);
  // The inner double quotes come from the debug form of the field name, the single quotes from the
  // message around it.
  EXPECT_NE(r.error().display().find("Fast field not available: '\"len\"'"), std::string::npos) << r.error().display();
}

// Random segments with deletes, values (missing, one, two) and matches: every page of every
// order equals the page of a sorted model.
TEST(TopDocsByFastField, PagesEqualASortedModel) {
  // A fixed seed repeats the same segments and pages on each run. With at most 20 different len
  // values and 40 dates over hundreds of documents, ties are common and the address order is
  // tested hard.
  std::mt19937 rng(17);
  for (int round = 0; round < 8; ++round) {
    TestIndex t;
    struct Hit {
      uint64_t len_key;  // descending key
      int64_t date;      // i64::MIN when missing
      bool has_date;
      DocAddress address;
    };
    std::vector<Hit> model;
    const uint32_t segments = 1 + rng() % 3;
    for (uint32_t seg = 0; seg < segments; ++seg) {
      const uint32_t n = 1 + rng() % 300;
      std::vector<TestDocument> docs;
      std::vector<uint32_t> deleted;
      for (uint32_t d = 0; d < n; ++d) {
        const bool matches = rng() % 3 != 0;
        TestDocument doc = body_doc({matches ? "a" : "b"});
        std::optional<uint64_t> len;
        std::optional<int64_t> date;
        const uint32_t kind = rng() % 4;
        // Kind 0 leaves out len and kind 1 leaves out date; kinds 2 and 3 have both, and kind 3
        // also gets a second len.
        if (kind != 0) len = rng() % 20;
        // The cast comes before the subtraction, so the range is -20 to 19 in signed arithmetic.
        if (kind != 1) date = static_cast<int64_t>(rng() % 40) - 20;
        if (len) doc = with_fast(std::move(doc), kLen, *len);
        if (date) doc = with_fast(std::move(doc), kDate, *date);
        // A second value never changes the key: the first one sorts.
        if (kind == 3 && len) doc = with_fast(std::move(doc), kLen, uint64_t{99});
        docs.push_back(std::move(doc));
        const bool dead = rng() % 7 == 0;
        if (dead) deleted.push_back(d);
        // Only live matches enter the model, but the document is added to the segment in either
        // case. Its id is therefore its position d, whatever came before it.
        if (matches && !dead) {
          model.push_back({len.value_or(0), date.value_or(std::numeric_limits<int64_t>::min()), date.has_value(),
                           DocAddress{seg, d}});
        }
      }
      t.add(docs, deleted);
    }
    const core::Searcher s = t.searcher();
    for (int q = 0; q < 10; ++q) {
      // Offsets reach 59 while a segment may hold a single document, so short and empty pages
      // occur beside full ones.
      const size_t limit = 1 + rng() % 40;
      const size_t offset = rng() % 60;
      // len descending.
      auto by_len = model;
      // Comparing addresses after equal keys leaves no two hits equal, so there is one correct
      // page for each limit and offset.
      std::stable_sort(by_len.begin(), by_len.end(), [](const Hit& a, const Hit& b) {
        return a.len_key != b.len_key ? a.len_key > b.len_key : a.address < b.address;
      });
      std::vector<std::pair<uint64_t, DocAddress>> want_len;
      for (size_t i = offset; i < by_len.size() && i < offset + limit; ++i)
        want_len.emplace_back(by_len[i].len_key, by_len[i].address);
      auto got_len = s.search(term("a"), TopDocs(limit).with_offset(offset).order_by_fast_field<uint64_t>(
                                             "len", SortOrder::Descending));
      ASSERT_TRUE(got_len.ok());
      EXPECT_EQ(*got_len, want_len);
      // date ascending: a missing date ranks last, as i64::MAX.
      auto by_date = model;
      // The model stores a missing date as i64::MIN, which would rank first here, so it is
      // replaced before sorting.
      for (Hit& h : by_date) h.date = h.has_date ? h.date : std::numeric_limits<int64_t>::max();
      std::stable_sort(by_date.begin(), by_date.end(), [](const Hit& a, const Hit& b) {
        return a.date != b.date ? a.date < b.date : a.address < b.address;
      });
      std::vector<std::pair<int64_t, DocAddress>> want_date;
      for (size_t i = offset; i < by_date.size() && i < offset + limit; ++i)
        want_date.emplace_back(by_date[i].date, by_date[i].address);
      auto got_date = s.search(term("a"), TopDocs(limit).with_offset(offset).order_by_fast_field<int64_t>(
                                              "date", SortOrder::Ascending));
      ASSERT_TRUE(got_date.ok());
      EXPECT_EQ(*got_date, want_date);
    }
  }
}

}  // namespace
}  // namespace morvane::collector
