// Readers against a writer, in a folder: an index writer commits round after round (adds, deletes,
// merges in the background whose garbage collection removes the merged files) while
// - the reader follows through its meta.json watch and through explicit reloads on another thread;
// - four threads take searchers and search them through one shared pool (counts, top documents)
//   and read the stored documents of the hits;
// - another thread opens readers of the folder and drops them, a drop landing while the reader's
//   own reload may run.
// Every searcher must be one whole commit, and a thread's searchers never go back to an older one.
// Run under ThreadSanitizer by the test command.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "morvane/src/collector/top_docs.h"
#include "morvane/src/core/executor.h"
#include "morvane/src/directory/mmap_directory.h"
#include "morvane/src/directory/tests/test_util.h"
#include "morvane/src/indexer/index_writer.h"
#include "morvane/src/indexer/tests/test_util.h"
#include "morvane/src/query/term_query.h"
#include "morvane/src/reader/index_reader.h"

namespace morvane::reader {
namespace {

using indexer::testing::body_term;
using indexer::testing::id_term;
using indexer::testing::make_doc;
using indexer::testing::test_schema;

constexpr int kRounds = 20;
constexpr int kDocsPerRound = 10;

std::string doc_id(int round, int i) { return std::to_string(round) + "-" + std::to_string(i); }

// Round r adds r-0 .. r-9, all with the words "all" and "rR", and deletes round r - 2's: a commit
// holds one or two whole rounds.
void write_round(indexer::IndexWriter& w, int round) {
  for (int i = 0; i < kDocsPerRound; ++i) {
    ASSERT_TRUE(w.add_document(make_doc(doc_id(round, i), "t", "all r" + std::to_string(round))).ok());
  }
  for (int i = 0; i < kDocsPerRound && round > 2; ++i) w.delete_term(id_term(doc_id(round - 2, i)));
  ASSERT_TRUE(w.commit().ok());
}

// What is wrong with the searcher, or "" when it shows one whole commit.
std::string check_searcher(const core::Searcher& s, const core::Executor& pool) {
  const query::TermQuery all(body_term("all"), schema::IndexRecordOption::Basic);
  auto count = s.search(all, collector::CountCollector(), pool);
  if (!count.ok()) return "count: " + count.error().display();
  if (*count != s.num_docs()) return "count " + std::to_string(*count) + " of " + std::to_string(s.num_docs());
  if (*count != 0 && *count != kDocsPerRound && *count != 2 * kDocsPerRound)
    return "a commit of " + std::to_string(*count) + " documents";
  auto top = s.search(all, collector::TopDocs(2 * kDocsPerRound), pool);
  if (!top.ok()) return "top: " + top.error().display();
  if (top->size() != *count) return "top documents: " + std::to_string(top->size());
  // Each round present is there whole.
  std::vector<int> per_round(kRounds + 1, 0);
  for (const auto& [score, address] : *top) {
    auto doc = s.doc(address);
    if (!doc.ok()) return "doc: " + doc.error().display();
    const std::string id(doc->first_value(test_schema().id)->as_str());
    per_round.at(std::stoi(id.substr(0, id.find('-')))) += 1;
  }
  for (int n : per_round) {
    if (n != 0 && n != kDocsPerRound) return "a round of " + std::to_string(n) + " documents";
  }
  return "";
}

TEST(ReaderStress, SearchersFollowAWriterThroughWatchAndReloadsWhileReadersComeAndGo) {
  directory::testing::TempDir tmp;
  const index::Index index = indexer::testing::open_index(*directory::MmapDirectory::open(tmp.path()));
  auto writer = indexer::IndexWriter::create_with_num_threads(index, 1, 20'000'000);
  ASSERT_TRUE(writer.ok()) << writer.error().display();
  write_round(*writer, 1);
  IndexReaderBuilder builder(index);
  builder.reload_mode = ReloadMode::OnCommit;
  const IndexReader reader = *builder.try_into_reader();
  const auto pool = *core::Executor::pool(3, "stress-");

  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  const auto fail = [&](const std::string& what) {
    if (failures.fetch_add(1) < 5) ADD_FAILURE() << what;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      uint64_t last_generation = 0;
      do {
        const core::Searcher s = reader.searcher();
        if (s.generation().generation_id < last_generation) fail("a searcher of an older generation came back");
        last_generation = s.generation().generation_id;
        if (std::string wrong = check_searcher(s, *pool); !wrong.empty()) fail(wrong);
      } while (writing.load());
    });
  }
  threads.emplace_back([&] {
    while (writing.load()) {
      if (auto reloaded = reader.reload(); !reloaded.ok()) fail("reload: " + reloaded.error().display());
    }
  });
  threads.emplace_back([&] {
    while (writing.load()) {
      IndexReaderBuilder b(index);
      b.reload_mode = ReloadMode::OnCommit;
      auto other = b.try_into_reader();
      if (!other.ok()) {
        fail("open: " + other.error().display());
        continue;
      }
      if (std::string wrong = check_searcher(other->searcher(), core::Executor::calling_thread()); !wrong.empty())
        fail(wrong);
    }
  });
  for (int round = 2; round <= kRounds; ++round) write_round(*writer, round);
  writing = false;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  ASSERT_TRUE(reader.reload().ok());
  const core::Searcher last = reader.searcher();
  EXPECT_EQ(last.num_docs(), 2u * kDocsPerRound);
  const query::TermQuery newest(body_term("r" + std::to_string(kRounds)), schema::IndexRecordOption::Basic);
  EXPECT_EQ(*last.search(newest, collector::CountCollector(), *pool), static_cast<size_t>(kDocsPerRound));
}

}  // namespace
}  // namespace morvane::reader
