// Searchers taken on many threads while other threads commit and reload: every searcher handed out
// is a whole committed state, and reloads never disturb searches already running. Run under
// ThreadSanitizer by the test command.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "morvane/src/collector/top_docs.h"
#include "morvane/src/core/testing/test_segments.h"
#include "morvane/src/query/term_query.h"
#include "morvane/src/query/tests/query_test_util.h"
#include "morvane/src/reader/index_reader.h"
#include "morvane/src/reader/searcher_slot.h"

namespace morvane::reader {
namespace {

using query::testing::body_doc;
using query::testing::TestDocument;

TEST(ReaderConcurrency, SharedSlotLoadsSeeWholeValuesDuringStores) {
  SharedSlot<std::shared_ptr<const std::pair<int, int>>> slot(std::make_shared<const std::pair<int, int>>(0, 0));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      int last = 0;
      while (!stop.load()) {
        auto v = slot.load();
        if (v->first != v->second || v->first < last) bad += 1;
        last = v->first;
      }
    });
  }
  for (int i = 1; i <= 1000; ++i) slot.store(std::make_shared<const std::pair<int, int>>(i, i));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(slot.load()->first, 1000);
}

TEST(ReaderConcurrency, EightThreadsTakeSearchersDuringReloadLoops) {
  index::Index index = *core::testing::create_ram_index(query::testing::test_schema());
  std::vector<index::SegmentMeta> segments;
  // Segment k holds k + 1 documents, each with the term "a": a searcher over the first n segments
  // counts n (n + 1) / 2 matches.
  auto add_segment = [&] {
    std::vector<TestDocument> docs(segments.size() + 1, body_doc({"a"}));
    segments.push_back(*core::testing::write_segment(index, docs));
  };
  add_segment();
  ASSERT_TRUE(core::testing::commit(index, segments, 1).ok());
  IndexReaderBuilder builder(index);
  builder.reload_mode = ReloadMode::OnCommit;
  const IndexReader reader = *builder.try_into_reader();

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<uint64_t> searches{0};
  std::vector<std::thread> threads;
  const query::TermQuery q(query::testing::body_term("a"), schema::IndexRecordOption::WithFreqs);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        const core::Searcher s = reader.searcher();
        const uint64_t n = s.segment_readers().size();
        auto count = s.search(q, collector::CountCollector());
        auto top = s.search(q, collector::TopDocs(3));
        if (!count.ok() || *count != n * (n + 1) / 2 || !top.ok() || top->size() != std::min<uint64_t>(3, *count))
          bad += 1;
        searches += 1;
      }
    });
  }
  // Commits (each reloads through the watch) and explicit reloads, interleaved.
  std::thread reloader([&] {
    for (int i = 0; i < 30; ++i) {
      if (!reader.reload().ok()) bad += 1;
    }
  });
  for (int i = 0; i < 12; ++i) {
    add_segment();
    ASSERT_TRUE(core::testing::commit(index, segments, i + 2).ok());
  }
  reloader.join();
  while (searches.load() < 200) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  ASSERT_TRUE(reader.reload().ok());
  EXPECT_EQ(reader.searcher().segment_readers().size(), 13u);
}

}  // namespace
}  // namespace morvane::reader
