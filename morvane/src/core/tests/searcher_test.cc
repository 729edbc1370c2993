#include "morvane/src/core/searcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "morvane-common/thread.h"
#include "morvane/src/collector/top_docs.h"
#include "morvane/src/core/executor.h"
#include "morvane/src/query/term_query.h"
#include "morvane/src/query/tests/query_test_util.h"

namespace morvane::core {
namespace {

using query::testing::body_doc;
using query::testing::body_term;
using query::testing::kBody;
using query::testing::TestIndex;

TEST(Executor, CallingThreadStopsAtTheFirstError) {
  std::vector<size_t> ran;
  auto r = Executor::calling_thread().map<int>(
      [&](size_t i) -> Result<int, EngineError> {
        ran.push_back(i);
        if (i == 2) return common::err(EngineError::internal_error("two"));
        return static_cast<int>(i * 10);
      },
      5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Internal error: 'two'");
  EXPECT_EQ(ran, (std::vector<size_t>{0, 1, 2}));
  auto ok = Executor::calling_thread().map<int>([](size_t i) -> Result<int, EngineError> { return static_cast<int>(i); }, 3);
  EXPECT_EQ(*ok, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(Executor::calling_thread().map<int>([](size_t) -> Result<int, EngineError> { return 1; }, 0)->empty());
}

TEST(Executor, PoolKeepsItemOrderWhateverFinishesFirst) {
  auto pool = *Executor::pool(4, "test-pool-");
  std::mutex mu;
  std::set<std::string> threads;
  auto r = pool->map<size_t>(
      [&](size_t i) -> Result<size_t, EngineError> {
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (8 - i)));
        std::lock_guard l(mu);
        threads.insert(std::string(common::current_thread_name()));
        return i * i;
      },
      8);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<size_t>{0, 1, 4, 9, 16, 25, 36, 49}));
  for (const std::string& name : threads) EXPECT_EQ(name.rfind("test-pool-", 0), 0u) << name;
}

TEST(Executor, PoolRunsEveryTaskAndReportsAnError) {
  auto pool = *Executor::pool(3, "test-pool-");
  std::atomic<int> ran{0};
  auto r = pool->map<int>(
      [&](size_t i) -> Result<int, EngineError> {
        ran += 1;
        if (i == 1) return common::err(EngineError::invalid_argument("one"));
        return 0;
      },
      6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineError::Kind::InvalidArgument);
  EXPECT_EQ(ran.load(), 6);
  // A task ended by a fatal error leaves its slot empty.
  auto f = pool->map<int>(
      [&](size_t i) -> Result<int, EngineError> {
        if (i == 2) common::fatal("boom");
        return 0;
      },
      4);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().display(), "Internal error: 'One of the mapped execution failed.'");
}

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
  EXPECT_EQ(*searcher.search(q, FailingCollector{9, &collected}), 4);
}

TEST(Searcher, PoolAndCallingThreadGiveTheSameResults) {
  TestIndex t;
  std::mt19937 rng(4);
  for (int s = 0; s < 5; ++s) {
    std::vector<query::testing::TestDocument> docs;
    for (int d = 0; d < 200; ++d) {
      std::vector<std::string> words;
      for (int w = 0, n = 1 + rng() % 8; w < n; ++w) words.push_back(std::string(1, static_cast<char>('a' + rng() % 5)));
      docs.push_back(body_doc(words));
    }
    t.add(docs);
  }
  const Searcher searcher = t.searcher();
  auto pool = *Executor::pool(3, "search-");
  const query::TermQuery q(body_term("c"), schema::IndexRecordOption::WithFreqs);
  auto serial = searcher.search(q, collector::TopDocs(50));
  auto parallel = searcher.search(q, collector::TopDocs(50), *pool);
  ASSERT_TRUE(serial.ok() && parallel.ok());
  EXPECT_EQ(*serial, *parallel);
  EXPECT_EQ(*searcher.search(q, collector::CountCollector()), *searcher.search(q, collector::CountCollector(), *pool));
}

TEST(Searcher, StatisticsCountDeletedDocumentsLiveCountDoesNot) {
  TestIndex empty;
  const Searcher none = empty.searcher();
  EXPECT_EQ(none.num_docs(), 0u);
  EXPECT_EQ(*none.total_num_docs(), 0u);
  EXPECT_EQ(*none.total_num_tokens(kBody), 0u);
  EXPECT_EQ(*none.doc_freq(body_term("a")), 0u);

  TestIndex t;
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
  for (const DocAddress bad : {DocAddress{0, 3}, DocAddress{1, 0}, DocAddress{0, 0xFFFFFFFF}}) {
    auto r = s.doc(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::InvalidArgument);
  }
}

}  // namespace
}  // namespace morvane::core
