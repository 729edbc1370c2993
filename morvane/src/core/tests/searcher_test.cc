/*
 * Runs a searcher over small indexes built segment by segment, and checks how errors, deletes and
 * bad addresses come through. In the first test the searcher hands a collector written here one
 * segment at a time and then lets it merge the fruits, so the list of ordinals shows how far the
 * search went. The other tests ask the searcher directly for counts and stored documents.
 */
#include "morvane/src/core/searcher.h"

#include <gtest/gtest.h>

#include "morvane/src/collector/top_docs.h"
#include "morvane/src/query/term_query.h"
#include "morvane/src/query/tests/query_test_util.h"

namespace morvane::core {
namespace {

using query::testing::body_doc;
using query::testing::body_term;
using query::testing::kBody;
using query::testing::TestIndex;

// Records the segments it collects and fails on one.
struct FailingCollector {
  using SegmentFruit = int;
  using Fruit = int;
  uint32_t fail_at;
  std::vector<uint32_t>* collected;
  bool needs_scores() const { return false; }
  Result<int, EngineError> collect_segment(const query::Weight&, uint32_t ord, const SegmentReader&) const {
    collected->push_back(ord);
    if (ord == fail_at) return common::err(EngineError::internal_error("segment"));
    return 1;
  }
  int merge_segment_results(std::vector<int> r) const { return static_cast<int>(r.size()); }
};

TEST(Searcher, AnErrorInOneSegmentLeavesTheLaterOnesUncollected) {
  TestIndex t;
  for (int i = 0; i < 4; ++i) t.add({body_doc({"a"})});
  const Searcher searcher = t.searcher();
  std::vector<uint32_t> collected;
  const query::TermQuery q(body_term("a"), schema::IndexRecordOption::Basic);
  auto r = searcher.search(q, FailingCollector{1, &collected});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(collected, (std::vector<uint32_t>{0, 1}));
  collected.clear();
  // No segment has ordinal 9, so all four collections succeed and the merge counts four fruits.
  EXPECT_EQ(*searcher.search(q, FailingCollector{9, &collected}), 4);
}

TEST(Searcher, StatisticsCountDeletedDocumentsLiveCountDoesNot) {
  TestIndex empty;
  const Searcher none = empty.searcher();
  EXPECT_EQ(none.num_docs(), 0u);
  EXPECT_EQ(*none.total_num_docs(), 0u);
  EXPECT_EQ(*none.total_num_tokens(kBody), 0u);
  EXPECT_EQ(*none.doc_freq(body_term("a")), 0u);

  TestIndex t;
  // The trailing {0} deletes document 0 of this segment. Its tokens stay in the statistics: 2 + 1
  // + 3 here and 1 in the next segment make 7, and "a" still counts 3 documents, while the live
  // count is 4 - 1 = 3.
  t.add({body_doc({"a", "b"}), body_doc({"a"}), body_doc({"c", "c", "c"})}, {0});
  t.add({body_doc({"a"})});
  const Searcher s = t.searcher();
  EXPECT_EQ(s.num_docs(), 3u);
  EXPECT_EQ(*s.total_num_docs(), 4u);
  EXPECT_EQ(*s.total_num_tokens(kBody), 7u);
  EXPECT_EQ(*s.doc_freq(body_term("a")), 3u);
  EXPECT_EQ(*s.doc_freq(body_term("zz")), 0u);
}

TEST(Searcher, FetchesStoredDocumentsAndRefusesBadAddresses) {
  TestIndex t;
  std::vector<query::testing::TestDocument> docs(3);
  for (int i = 0; i < 3; ++i) {
    docs[i].stored.add_field_value(query::testing::kNote, schema::OwnedValue("note " + std::to_string(i)));
  }
  t.add(docs);
  const Searcher s = t.searcher();
  auto d = s.doc({0, 2});
  ASSERT_TRUE(d.ok()) << d.error().display();
  ASSERT_NE(d->first_value(query::testing::kNote), nullptr);
  EXPECT_EQ(*d, docs[2].stored);
  // The index has one segment of three documents, so these are the first id past its end, a
  // segment ordinal that does not exist, and the largest possible id.
  for (const DocAddress bad : {DocAddress{0, 3}, DocAddress{1, 0}, DocAddress{0, 0xFFFFFFFF}}) {
    auto r = s.doc(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::InvalidArgument);
  }
}

}  // namespace
}  // namespace morvane::core
