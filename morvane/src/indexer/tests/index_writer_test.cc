#include "morvane/src/indexer/index_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "morvane-common/log.h"
#include "morvane-common/testing/crash_harness.h"
#include "morvane-common/thread.h"
#include "morvane/src/indexer/tests/test_util.h"
#include "morvane/src/tokenizer/whitespace_tokenizer.h"

namespace morvane::indexer {
namespace {

using common::testing::tier_count;
using testing::body_term;
using testing::count_matching;
using testing::id_term;
using testing::ids_matching;
using testing::make_doc;
using testing::meta_json;
using testing::open_index;
using testing::read_committed;
using testing::test_schema;

constexpr std::uint64_t kBudget = 15'000'000;

IndexWriter writer_of(const index::Index& index, std::uint32_t threads = 1, std::uint64_t budget_per_thread = kBudget) {
  auto w = IndexWriter::create_with_num_threads(index, threads, budget_per_thread * threads);
  if (!w.ok()) ADD_FAILURE() << w.error().display();
  return std::move(w).value();
}

// Waits until the writer refuses documents (a thread failed in the background).
bool wait_until_refused(IndexWriter& w) {
  for (int i = 0; i < 2000; ++i) {
    if (!w.add_document(make_doc("probe", "", "")).ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(IndexWriterThreads, CountFollowsProcessorsAndBudget) {
  struct Case {
    std::uint64_t budget;
    std::uint32_t cpus;
    std::uint32_t threads;
  };
  const Case cases[] = {
      {200'000'000, 8, 8},  {200'000'000, 16, 8}, {200'000'000, 4, 4},    {15'000'000, 8, 1},
      {15'000'000, 1, 1},   {29'999'999, 2, 1},   {30'000'000, 2, 2},     {14'999'999, 8, 1},
      {0, 8, 1},            {200'000'000, 0, 1},  {8 * 4'293'967'295ull, 8, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(indexing_thread_count(c.budget, c.cpus), c.threads) << c.budget << " on " << c.cpus;
  }
}

TEST(IndexWriterCreate, BudgetLimitsAndTheLockReleasedOnRefusal) {
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  struct Case {
    std::uint32_t threads;
    std::uint64_t budget;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {1, 14'999'999, "An invalid argument was passed: 'The memory arena in bytes per thread needs to be at least 15000000.'"},
      {1, 15'000'000, nullptr},
      {2, 29'999'999, "An invalid argument was passed: 'The memory arena in bytes per thread needs to be at least 15000000.'"},
      {8, 8 * 4'293'967'295ull, "An invalid argument was passed: 'The memory arena in bytes per thread cannot exceed 4293967295'"},
      {8, 8 * 4'293'967'294ull, nullptr},
  };
  for (const Case& c : cases) {
    auto w = IndexWriter::create_with_num_threads(index, c.threads, c.budget);
    if (c.error == nullptr) {
      ASSERT_TRUE(w.ok()) << w.error().display();
      EXPECT_EQ(w->num_threads(), c.threads);
      EXPECT_EQ(w->memory_budget_per_thread(), c.budget / c.threads);
    } else {
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error().kind(), EngineError::Kind::InvalidArgument);
      EXPECT_EQ(w.error().display(), c.error);
    }
  }
}

TEST(IndexWriterCreate, SecondWriterFindsTheLockBusyUntilTheFirstEnds) {
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  {
    IndexWriter first = writer_of(index);
    auto second = IndexWriter::create_with_num_threads(index, 1, kBudget);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind(), EngineError::Kind::LockFailure);
    EXPECT_EQ(second.error().display(),
              "Failed to acquire Lockfile: LockBusy. Some(\"Failed to acquire index lock. If you are using a regular "
              "directory, this means there is already an `IndexWriter` working on this `Directory`, in this process "
              "or in a different process.\")");
    // The lock is taken before the budget is looked at.
    auto invalid = IndexWriter::create_with_num_threads(index, 1, 1);
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().kind(), EngineError::Kind::LockFailure);
  }
  EXPECT_TRUE(IndexWriter::create_with_num_threads(index, 1, kBudget).ok());
}

// An analyzer that notes the thread it runs on, and fails fatally on the word "boom".
std::mutex g_seen_mutex;
std::set<std::string> g_seen_threads;

struct SpyTokenizer {
  tokenizer::WhitespaceTokenizer inner;
  tokenizer::WhitespaceTokenizer::Stream start(std::string_view text) {
    {
      std::lock_guard l(g_seen_mutex);
      g_seen_threads.insert(std::string(common::current_thread_name()));
    }
    if (text == "boom") common::fatal("the spy tokenizer was told to fail");
    return inner.start(text);
  }
};

struct SpyIndex {
  schema::Schema schema;
  schema::Field id, text;
  directory::RamDirectory dir;
  index::Index index = open_index(dir, make_schema());

  schema::Schema make_schema() {
    schema::SchemaBuilder b;
    id = b.add_text_field("id", schema::RAW_STRING_OPTIONS | schema::STORED_FLAG);
    schema::TextOptions o;
    o.indexing = schema::TextFieldIndexing{}.set_tokenizer("spy");
    text = b.add_text_field("text", o);
    schema = std::move(b).build();
    return schema;
  }

  SpyIndex() {
    tokenizer::TokenizerManager m = index.tokenizers();
    m.register_analyzer("spy", tokenizer::TextAnalyzer::builder(SpyTokenizer{}).build());
    index.replace_tokenizers(m);
  }
  schema::Document doc(const std::string& i, const std::string& t) const {
    schema::Document d;
    d.add_field_value(id, schema::OwnedValue(i));
    d.add_field_value(text, schema::OwnedValue(t));
    return d;
  }
};

TEST(IndexWriterThreads, NamesCountUpOverTheWritersLife) {
  SpyIndex s;
  {
    std::lock_guard l(g_seen_mutex);
    g_seen_threads.clear();
  }
  IndexWriter w = writer_of(s.index, 3);
  // Enough documents that each of the three threads takes some.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(w.add_document(s.doc(std::to_string(i), "a b c")).ok());
    ASSERT_TRUE(w.commit().ok());
  }
  std::lock_guard l(g_seen_mutex);
  for (const std::string& name : g_seen_threads) {
    ASSERT_TRUE(name.starts_with("thrd-morvane-index")) << name;
    const int n = std::stoi(name.substr(18));
    EXPECT_LT(n, 9) << "the first commit restarts three threads as 3, 4 and 5, the second as 6, 7 and 8";
  }
  EXPECT_GE(g_seen_threads.size(), 2u);
}

TEST(IndexWriterStamps, AddsDeletesAndCommitsTakeStampsInOrder) {
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  {
    // A new index's meta.json holds stamp 0: the writer's stamps start after it.
    IndexWriter w = writer_of(index);
    EXPECT_EQ(*w.add_document(make_doc("a", "", "x")), 1u);
    EXPECT_EQ(*w.add_document(make_doc("b", "", "x")), 2u);
    EXPECT_EQ(*w.add_document(make_doc("c", "", "x")), 3u);
    // The segment's registration looks for merges (stamp 4), then the commit takes 5.
    EXPECT_EQ(*w.commit(), 5u);
    EXPECT_NE(meta_json(dir).find("\"opstamp\": 5"), std::string::npos) << meta_json(dir);
  }
  // Nothing of a new writer shares the stamp of the commit it starts from.
  IndexWriter w = writer_of(open_index(dir));
  EXPECT_EQ(w.delete_term(id_term("d")), 6u);
  EXPECT_EQ(*w.add_document(make_doc("d", "", "x")), 7u);
  EXPECT_EQ(*w.add_document(make_doc("e", "", "x")), 8u);
}

// A writer never commits a stamp past the last one meta.json may hold: such a commit reported
// success and every later open refused the index as damaged. A meta.json at that last stamp gives
// no writer; one just below it gives a writer whose commits succeed until the next would pass it,
// which is refused before anything is written.
TEST(IndexWriterStamps, NoCommitGoesPastTheLastStamp) {
  const auto with_stamp = [](const directory::Directory& dir, Opstamp stamp) {
    const index::Index index = open_index(dir);
    index::IndexMeta meta = *index.load_metas();
    meta.opstamp = stamp;
    ASSERT_TRUE(index::save_metas(meta, index.directory()).ok());
  };
  const auto refused_naming_meta = [](const auto& result) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), EngineError::Kind::DataCorruption) << result.error().display();
    EXPECT_NE(result.error().display().find("meta.json"), std::string::npos) << result.error().display();
  };
  {
    directory::RamDirectory dir;
    with_stamp(dir, index::kMaxOpstamp);
    const std::string before = meta_json(dir);
    refused_naming_meta(IndexWriter::create_with_num_threads(open_index(dir), 1, kBudget));
    EXPECT_EQ(meta_json(dir), before);
  }
  directory::RamDirectory dir;
  with_stamp(dir, index::kMaxOpstamp - 2);
  const index::Index index = open_index(dir);
  IndexWriter w = writer_of(index);
  EXPECT_EQ(*w.commit(), index::kMaxOpstamp - 1);
  const std::string last = meta_json(dir);
  ASSERT_TRUE(w.add_document(make_doc("a", "", "x")).ok());
  refused_naming_meta(w.commit());
  EXPECT_EQ(meta_json(dir), last);
  // The index still opens, at its last commit.
  EXPECT_EQ(open_index(dir).load_metas()->opstamp, index::kMaxOpstamp - 1);
  EXPECT_EQ(read_committed(open_index(dir)).num_docs, 0u);
}

TEST(IndexWriterStamps, ACommitWithoutDocumentsStillSavesItsStamp) {
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  IndexWriter w = writer_of(index, 2);
  const Opstamp first = *w.commit();
  EXPECT_EQ(first, 1u);
  const std::string meta = meta_json(dir);
  EXPECT_NE(meta.find("\"segments\": []"), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"opstamp\": 1"), std::string::npos) << meta;
  ASSERT_FALSE(meta.empty());
  EXPECT_EQ(meta.back(), '\n');
  EXPECT_EQ(meta[meta.size() - 2], '}');
  // The commit task looked for merges (2); the next commit is 3.
  EXPECT_EQ(*w.commit(), 3u);
}

TEST(IndexWriterDeletes, ADeleteRemovesOnlyEarlierDocumentsWhateverTheThreadSplit) {
  for (std::uint32_t threads : {1u, 3u, 8u}) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, round " << round);
      directory::RamDirectory dir;
      const index::Index index = open_index(dir);
      IndexWriter w = writer_of(index, threads);
      // Other documents around A and B spread the work over the threads.
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(w.add_document(make_doc("pad" + std::to_string(i), "", "pad")).ok());
      ASSERT_TRUE(w.add_document(make_doc("A", "", "shared term")).ok());
      for (int i = 50; i < 100; ++i) ASSERT_TRUE(w.add_document(make_doc("pad" + std::to_string(i), "", "pad")).ok());
      w.delete_term(body_term("shared"));
      ASSERT_TRUE(w.add_document(make_doc("B", "", "shared term")).ok());
      ASSERT_TRUE(w.commit().ok());
      EXPECT_EQ(ids_matching(index, body_term("shared")), std::multiset<std::string>{"B"});
      EXPECT_EQ(read_committed(index).num_docs, 101u);
    }
  }
}

TEST(IndexWriterDeletes, ADeleteAfterTheDocumentsOfACommittedSegment) {
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  IndexWriter w = writer_of(index);
  ASSERT_TRUE(w.add_document(make_doc("A", "", "shared")).ok());
  ASSERT_TRUE(w.add_document(make_doc("C", "", "other")).ok());
  ASSERT_TRUE(w.commit().ok());
  w.delete_term(body_term("shared"));
  ASSERT_TRUE(w.add_document(make_doc("B", "", "shared")).ok());
  ASSERT_TRUE(w.commit().ok());
  EXPECT_EQ(ids_matching(index, body_term("shared")), std::multiset<std::string>{"B"});
  EXPECT_EQ(read_committed(index).ids, (std::multiset<std::string>{"B", "C"}));
  // A delete queued after the last document is applied by the commit to every segment.
  w.delete_term(body_term("other"));
  ASSERT_TRUE(w.commit().ok());
  EXPECT_EQ(read_committed(index).ids, std::multiset<std::string>{"B"});
}

// Rounds of a writer whose first operation deletes a document of the round before (an upsert
// deletes the key's old version first), then adds twenty and deletes its own last one, then commits;
// the index must hold exactly the live documents after every commit. A round takes a new writer
// every `renew_every` rounds, and clears the index first every `clear_every` rounds (0: never).
struct DeleteRounds {
  std::uint64_t renew_every = 1;
  std::uint64_t clear_every = 0;
};

void run_delete_rounds(const DeleteRounds& shape, std::uint64_t rounds) {
  for (const std::uint32_t threads : {1u, 2u}) {
    directory::RamDirectory dir;
    const index::Index index = open_index(dir);
    std::multiset<std::string> live;
    auto id = [](std::uint64_t round, int i) { return std::to_string(round) + "-" + std::to_string(i); };
    std::optional<IndexWriter> w;
    for (std::uint64_t round = 1; round <= rounds; ++round) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, round " << round);
      if (!w || round % shape.renew_every == 0) {
        w.reset();
        w.emplace(writer_of(index, threads));
      }
      if (shape.clear_every != 0 && round % shape.clear_every == 0) {
        w->remove_all_documents();
        live.clear();
      }
      if (round > 1) {
        w->delete_term(id_term(id(round - 1, 0)));
        live.erase(id(round - 1, 0));
      }
      for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(w->add_document(make_doc(id(round, i), "", "round" + std::to_string(round))).ok());
        live.insert(id(round, i));
      }
      w->delete_term(id_term(id(round, 19)));
      live.erase(id(round, 19));
      ASSERT_TRUE(w->commit().ok());
      const std::multiset<std::string> found = read_committed(index).ids;
      std::vector<std::string> back, lost;
      std::ranges::set_difference(found, live, std::back_inserter(back));
      std::ranges::set_difference(live, found, std::back_inserter(lost));
      ASSERT_TRUE(back.empty() && lost.empty())
          << "deleted and back: " << ::testing::PrintToString(back) << ", lost: " << ::testing::PrintToString(lost);
    }
  }
}

// Every job of the program opens a writer whose first operation deletes a committed document. A
// merge of the committed segments that such a writer starts must still apply that delete to every
// input: once in about ten rounds the document used to come back after a later merge installed its
// result.
TEST(IndexWriterDeletes, ANewWritersFirstDeleteSurvivesMergesOfTheCommittedSegments) {
  run_delete_rounds(DeleteRounds{1, 0}, tier_count(99, 600));
}

// Deletes after a clear, in a writer that committed before it or not, must still reach every
// segment merged after it.
TEST(IndexWriterDeletes, DeletesAfterAClearSurviveMerges) {
  for (const DeleteRounds shape : {DeleteRounds{1, 3}, DeleteRounds{1000, 4}, DeleteRounds{3, 5}}) {
    SCOPED_TRACE(::testing::Message() << "new writer every " << shape.renew_every << " rounds, clear every "
                                      << shape.clear_every);
    run_delete_rounds(shape, tier_count(30, 300));
  }
}

TEST(IndexWriterDeletes, ATermOfAFieldThatIsNotIndexedDeletesNothing) {
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  IndexWriter w = writer_of(index);
  ASSERT_TRUE(w.add_document(make_doc("A", "", "x")).ok());
  const Opstamp stamp = w.delete_term(schema::Term::from_field_text(test_schema().note, "x"));
  EXPECT_EQ(stamp, 2u);
  ASSERT_TRUE(w.commit().ok());
  EXPECT_EQ(read_committed(index).num_docs, 1u);
}

TEST(IndexWriterDeletes, AFullyDeletedSegmentLeavesMetaAndItsFilesGo) {
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  IndexWriter w = writer_of(index);
  ASSERT_TRUE(w.add_document(make_doc("A", "", "gone")).ok());
  ASSERT_TRUE(w.commit().ok());
  const std::set<std::string> with_a = index.directory().managed_paths();
  w.delete_term(body_term("gone"));
  ASSERT_TRUE(w.commit().ok());
  EXPECT_NE(meta_json(dir).find("\"segments\": []"), std::string::npos) << meta_json(dir);
  for (const std::string& p : with_a) {
    if (p == "meta.json") continue;
    EXPECT_FALSE(*dir.exists(p)) << p << " outlived its segment";
  }
}

// Replacing the only document of a segment (a file saved again) deletes that segment whole: the
// commit writes no delete file for it and saves no managed list, only "meta.json"; the new segment
// is complete and later commits go on.
TEST(IndexWriterDeletes, ACommitThatDeletesAWholeSegmentWritesOnlyTheMeta) {
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  IndexWriter w = writer_of(index);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(w.add_document(make_doc("A", "", "v" + std::to_string(round))).ok());
    ASSERT_TRUE(w.commit().ok());
  }
  ASSERT_TRUE(w.add_document(make_doc("B", "", "stays")).ok());
  ASSERT_TRUE(w.commit().ok());
  const auto writes = dir.atomic_write_count();
  w.delete_term(id_term("A"));
  ASSERT_TRUE(w.commit().ok());
  EXPECT_EQ(dir.atomic_write_count(), writes + 1) << "only meta.json";
  for (const std::string& p : index.directory().managed_paths())
    EXPECT_FALSE(p.ends_with(".del")) << p;
  EXPECT_EQ(read_committed(index).ids, std::multiset<std::string>{"B"});
  w.delete_term(id_term("B"));
  ASSERT_TRUE(w.add_document(make_doc("B", "", "again")).ok());
  ASSERT_TRUE(w.commit().ok());
  EXPECT_EQ(ids_matching(index, body_term("again")), std::multiset<std::string>{"B"});
  EXPECT_EQ(read_committed(index).num_docs, 1u);
}

TEST(IndexWriterCommit, SegmentsAreListedLargestFirst) {
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  IndexWriter w = writer_of(index);
  for (int n : {2, 5, 1, 3}) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(w.add_document(make_doc("d", "", "x")).ok());
    ASSERT_TRUE(w.commit().ok());
  }
  auto meta = index.load_metas();
  ASSERT_TRUE(meta.ok());
  std::vector<std::uint32_t> sizes;
  for (const auto& s : meta->segments) sizes.push_back(s.max_doc());
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{5, 3, 2, 1}));
  EXPECT_EQ(read_committed(index).num_docs, 11u);
}

// The searcher numbers segments in the listed order, and a sorted search orders documents that
// tie by that number: a commit must leave the segments it does not touch in their places, equal
// sizes included. Seven segments stay below the merge policy's level.
TEST(IndexWriterCommit, ACommitKeepsThePlacesOfTheSegmentsItDoesNotTouch) {
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  IndexWriter w = writer_of(index);
  std::vector<index::SegmentId> listed;
  for (int n : {1, 1, 2, 1, 1, 2, 1}) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(w.add_document(make_doc("d", "", "x")).ok());
    ASSERT_TRUE(w.commit().ok());
    auto meta = index.load_metas();
    ASSERT_TRUE(meta.ok());
    std::vector<index::SegmentId> now;
    for (const auto& s : meta->segments) now.push_back(s.id());
    ASSERT_EQ(now.size(), listed.size() + 1);
    std::vector<index::SegmentId> earlier;
    std::copy_if(now.begin(), now.end(), std::back_inserter(earlier),
                 [&](const index::SegmentId& id) { return std::find(listed.begin(), listed.end(), id) != listed.end(); });
    EXPECT_EQ(earlier, listed) << "after the segment of " << n;
    listed = std::move(now);
  }
}

TEST(IndexWriterCommit, DocumentsOfEveryThreadAreCommitted) {
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  IndexWriter w = writer_of(index, 4);
  std::multiset<std::string> expected;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(w.add_document(make_doc(std::to_string(i), "title words", "body words")).ok());
    expected.insert(std::to_string(i));
  }
  ASSERT_TRUE(w.commit().ok());
  EXPECT_EQ(read_committed(index).ids, expected);
  EXPECT_EQ(count_matching(index, body_term("words")), 2000u);
}

TEST(IndexWriterEnd, UncommittedDocumentsAreDroppedAndTheLockFreed) {
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  {
    IndexWriter w = writer_of(index, 2);
    ASSERT_TRUE(w.add_document(make_doc("kept", "", "x")).ok());
    ASSERT_TRUE(w.commit().ok());
  }
  const std::string before = meta_json(dir);
  {
    IndexWriter w = writer_of(index, 2);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(w.add_document(make_doc("lost", "", "x")).ok());
  }
  EXPECT_EQ(meta_json(dir), before);
  EXPECT_EQ(read_committed(index).ids, std::multiset<std::string>{"kept"});
  IndexWriter again = writer_of(index, 2);
  ASSERT_TRUE(again.commit().ok());
  EXPECT_EQ(read_committed(index).ids, std::multiset<std::string>{"kept"});
}

// The commit after a clear saves no segment, under a stamp above every stamp the writer handed
// out before (its own earlier commit's included): stamps never go back.
TEST(IndexWriterClear, RemoveAllThenCommitSavesNoSegmentUnderALaterStamp) {
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  {
    IndexWriter w = writer_of(index);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.add_document(make_doc("x", "", "x")).ok());
    ASSERT_TRUE(w.commit().ok());
  }
  IndexWriter w = writer_of(index);
  ASSERT_TRUE(w.add_document(make_doc("y", "", "x")).ok());
  const Opstamp before_clear = *w.commit();
  w.remove_all_documents();
  const Opstamp stamp = *w.commit();
  EXPECT_GT(stamp, before_clear);
  const std::string meta = meta_json(dir);
  EXPECT_NE(meta.find("\"segments\": []"), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"opstamp\": " + std::to_string(stamp)), std::string::npos) << meta;
  EXPECT_EQ(read_committed(index).num_docs, 0u);
  // Only meta.json and the managed list remain.
  EXPECT_EQ(index.directory().managed_paths(), std::set<std::string>{"meta.json"});
}

TEST(IndexWriterClear, ADeleteQueuedBeforeTheClearSparesDocumentsAddedAfterIt) {
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  IndexWriter w = writer_of(index);
  ASSERT_TRUE(w.add_document(make_doc("old", "", "term")).ok());
  ASSERT_TRUE(w.commit().ok());
  // The clear voids the delete: it must reach no document of the index as the clear left it, the
  // new one with the same term included.
  for (int i = 0; i < 5; ++i) w.delete_term(body_term("unrelated"));
  w.delete_term(body_term("term"));
  w.remove_all_documents();
  ASSERT_TRUE(w.add_document(make_doc("new", "", "term")).ok());
  ASSERT_TRUE(w.commit().ok());
  EXPECT_EQ(read_committed(index).ids, std::multiset<std::string>{"new"});
}

// Documents added before a clear are gone after it, also those still in an indexing thread's
// unflushed segment when the clear runs.
TEST(IndexWriterClear, DocumentsNotYetFlushedAtTheClearAreGoneToo) {
  for (const std::uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    directory::RamDirectory dir;
    const index::Index index = open_index(dir);
    IndexWriter w = writer_of(index, threads);
    ASSERT_TRUE(w.add_document(make_doc("committed", "", "term")).ok());
    ASSERT_TRUE(w.commit().ok());
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(w.add_document(make_doc("in-flight", "", "term")).ok());
    w.remove_all_documents();
    ASSERT_TRUE(w.add_document(make_doc("after", "", "other")).ok());
    w.delete_term(body_term("term"));
    ASSERT_TRUE(w.add_document(make_doc("after-delete", "", "term")).ok());
    ASSERT_TRUE(w.commit().ok());
    EXPECT_EQ(read_committed(index).ids, (std::multiset<std::string>{"after", "after-delete"}));
  }
}

TEST(IndexWriterFailure, AFailedThreadKillsTheWriterForGood) {
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  IndexWriter w = writer_of(index, 2);
  ASSERT_TRUE(w.add_document(make_doc("ok", "", "x")).ok());
  ASSERT_TRUE(w.commit().ok());
  schema::Document bad = make_doc("bad", "", "x");
  bad.add_field_value(test_schema().num, schema::OwnedValue("not a number"));
  ASSERT_TRUE(w.add_document(std::move(bad)).ok());
  ASSERT_TRUE(wait_until_refused(w));
  auto refused = w.add_document(make_doc("late", "", "x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "An error occurred in a thread: 'An index writer was killed.. A worker thread encountered an error "
            "(io::Error most likely) or panicked.'");
  auto first = w.commit();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind(), EngineError::Kind::SchemaError);
  EXPECT_EQ(first.error().display(), "Schema error: 'Expected a U64 for field \"num\"'");
  // The writer stays dead: a later commit must not report success over the lost documents.
  auto second = w.commit();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().display(),
            "An error occurred in a thread: 'The index writer was killed. It can happen if an indexing worker "
            "encountered an Io error for instance.'");
  EXPECT_FALSE(w.add_document(make_doc("later", "", "x")).ok());
  EXPECT_EQ(read_committed(index).ids, std::multiset<std::string>{"ok"});
}

TEST(IndexWriterFailure, AThreadEndedByAFatalErrorReportsAnyAndNeverStopsTheProcess) {
  SpyIndex s;
  IndexWriter w = writer_of(s.index, 2);
  ASSERT_TRUE(w.add_document(s.doc("1", "fine")).ok());
  ASSERT_TRUE(w.add_document(s.doc("2", "boom")).ok());
  ASSERT_TRUE(wait_until_refused(w));
  auto r = w.commit();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "An error occurred in a thread: 'Any { .. }'");
  EXPECT_FALSE(w.commit().ok());
}

TEST(IndexWriterFlush, AFullShareFlushesItsSegmentAndLogsIt) {
  common::LogCapture capture;
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  IndexWriter w = writer_of(index, 1);
  // Distinct words fill the arena until the 14,000,000-byte mark is passed.
  std::string body;
  int i = 0;
  while (!capture.contains(common::LogLevel::Info, "morvane::indexer::index_writer",
                           "Buffer limit reached, flushing segment with maxdoc=")) {
    body.clear();
    for (int k = 0; k < 200; ++k) body += "w" + std::to_string(i * 200 + k) + " ";
    ASSERT_TRUE(w.add_document(make_doc(std::to_string(i), "", body)).ok());
    ++i;
    ASSERT_LT(i, 200'000) << "no flush";
  }
  ASSERT_TRUE(w.commit().ok());
  const auto committed = read_committed(index);
  EXPECT_EQ(committed.num_docs, static_cast<std::uint64_t>(i));
  EXPECT_GE(committed.num_segments, 2u);
}

}  // namespace
}  // namespace morvane::indexer
