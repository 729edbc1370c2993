#include "morvane/src/collector/top_docs.h"

#include <gtest/gtest.h>

#include <limits>

#include "morvane/src/query/all_query.h"
#include "morvane/src/query/boolean_query/boolean_query.h"
#include "morvane/src/query/term_query.h"
#include "morvane/src/query/tests/query_test_util.h"

namespace morvane::collector {
namespace {

using query::testing::body_doc;
using query::testing::body_term;
using query::testing::TestIndex;

query::TermQuery term(std::string_view t) { return query::TermQuery(body_term(t), schema::IndexRecordOption::WithFreqs); }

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
  EXPECT_EQ(addresses(*searcher.search(term("a"), TopDocs(2).with_offset(3))), (std::vector<DocAddress>{{0, 3}}));
  EXPECT_TRUE(searcher.search(term("a"), TopDocs(2).with_offset(4))->empty());
  EXPECT_TRUE(searcher.search(term("a"), TopDocs(1).with_offset(100))->empty());
  // A page as large as a size can be sizes no buffer from the request.
  const size_t huge = std::numeric_limits<size_t>::max();
  EXPECT_EQ(searcher.search(term("a"), TopDocs(huge).with_offset(huge))->size(), 0u);
  EXPECT_EQ(searcher.search(term("a"), TopDocs(huge))->size(), 4u);
  EXPECT_EQ(page_size(huge, 3), huge);
  EXPECT_EQ(page_size(4, 3), 7u);
}

TEST(TopDocs, DeletedDocumentsAreNeverCountedOrReturned) {
  TestIndex t;
  t.add({body_doc({"a"}), body_doc({"a"}), body_doc({"b"}), body_doc({"a"})}, {0, 3});
  const core::Searcher searcher = t.searcher();
  EXPECT_EQ(addresses(*searcher.search(term("a"), TopDocs(10))), (std::vector<DocAddress>{{0, 1}}));
  EXPECT_EQ(*searcher.search(term("a"), CountCollector()), 1u);
  EXPECT_EQ(*searcher.search(query::AllQuery(), CountCollector()), 2u);
  EXPECT_EQ(addresses(*searcher.search(query::AllQuery(), TopDocs(10))), (std::vector<DocAddress>{{0, 1}, {0, 2}}));
}

TEST(TopDocs, NoSegmentsGiveNothing) {
  TestIndex t;
  const core::Searcher searcher = t.searcher();
  EXPECT_TRUE(searcher.search(term("a"), TopDocs(3))->empty());
  EXPECT_EQ(*searcher.search(term("a"), CountCollector()), 0u);
}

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
  const std::vector<uint32_t> expected = {9, 3, 4, 8, 2, 7, 5, 0, 1};
  std::mt19937 rng(3);
  for (int round = 0; round < 50; ++round) {
    std::shuffle(entries.begin(), entries.end(), rng);
    for (size_t n : {size_t{3}, size_t{9}}) {
      postings::BasicTopNComputer<float, uint32_t> top(n);
      for (const auto& [s, d] : entries) top.push(s, d);
      std::vector<uint32_t> got;
      for (const auto& e : std::move(top).into_sorted_vec()) got.push_back(e.doc);
      EXPECT_EQ(got, std::vector<uint32_t>(expected.begin(), expected.begin() + n));
    }
  }
}

}  // namespace
}  // namespace morvane::collector
