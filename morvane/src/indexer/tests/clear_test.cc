// A writer that commits, clears its index and goes on. The clear must not let stamps repeat: a
// segment's delete stamp says which deletes it holds, the early return of delete application and
// the cursor a merge hands to its result both rest on it, and so does "meta.json" for the next
// writer. Each case drives the segment updater the way its own threads would (a prepared commit
// that is dropped leaves its segment uncommitted; a merge takes its target stamp before the deletes
// that follow it) and pads stamps with deletes that delete nothing, so that a commit or a merge
// lands exactly on a stamp used before the clear if the stamps went back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "morvane/src/indexer/index_writer.h"
#include "morvane/src/indexer/tests/test_util.h"

namespace morvane::indexer {
namespace {

using testing::id_term;
using testing::make_doc;
using testing::open_index;
using testing::test_schema;

using Docs = std::multiset<std::pair<std::string, std::string>>;  // (id, version)

IndexWriter writer_of(const index::Index& index) {
  auto w = IndexWriter::create_with_num_threads(index, 1, 15'000'000);
  if (!w.ok()) ADD_FAILURE() << w.error().display();
  return std::move(w).value();
}

// Uses up one stamp: a delete on a field that is not indexed deletes nothing.
Opstamp no_op(IndexWriter& w) { return w.delete_term(schema::Term::from_field_text(test_schema().note, "none")); }

// Takes stamps until the writer's next one is at least `stamp` (at least one is taken).
void pad_to(IndexWriter& w, Opstamp stamp) {
  while (no_op(w) + 1 < stamp) {
  }
}

std::vector<index::SegmentId> uncommitted_ids(const IndexWriter& w) {
  std::vector<index::SegmentId> ids;
  for (const index::SegmentMeta& m : w.segment_updater().segment_manager().mergeable_segments({}).second)
    ids.push_back(m.id());
  return ids;
}

// Adds (id, version) documents and has the indexing thread register them as one uncommitted
// segment: a prepared commit flushes it; dropping the prepared commit commits nothing.
index::SegmentId uncommitted_segment(IndexWriter& w, const std::vector<std::pair<std::string, std::string>>& docs) {
  const std::vector<index::SegmentId> before = uncommitted_ids(w);
  for (const auto& [id, version] : docs) EXPECT_TRUE(w.add_document(make_doc(id, version, "text")).ok());
  EXPECT_TRUE(w.prepare_commit().ok());
  for (const index::SegmentId& id : uncommitted_ids(w))
    if (std::find(before.begin(), before.end(), id) == before.end()) return id;
  ADD_FAILURE() << "no new uncommitted segment";
  return index::SegmentId(index::SegmentId::Bytes{});
}

// Merges `ids` (in that order) with `target` as the inputs' delete target, as a merge the updater
// planned when it took that stamp, and waits until its result is installed.
index::SegmentId merge(IndexWriter& w, Opstamp target, std::vector<index::SegmentId> ids) {
  const SegmentUpdater& u = w.segment_updater();
  auto merged = std::move(u.start_merge(u.merge_operations().create(target, std::move(ids)))).wait();
  EXPECT_TRUE(merged.ok()) << merged.error().display();
  if (!merged.ok() || !merged->has_value()) {
    ADD_FAILURE() << "no merged segment";
    return index::SegmentId(index::SegmentId::Bytes{});
  }
  return (*merged)->id();
}

Docs committed_docs(const index::Index& index) { return testing::stored_docs(testing::committed_searcher(index)); }

// A writer committed up to stamp `before_clear`, cleared, and put a, b (version 1) and c in two
// uncommitted segments; a merge of them took its target, then "a" was deleted: the merged segment
// holds a, b and c, with that delete not yet applied to it.
struct ClearedAndMerged {
  directory::RamDirectory dir;
  index::Index index = open_index(dir);
  std::optional<IndexWriter> w{writer_of(index)};
  Opstamp before_clear = 0;
  index::SegmentId merged{index::SegmentId::Bytes{}};

  ClearedAndMerged() {
    EXPECT_TRUE(w->add_document(make_doc("old", "1", "text")).ok());
    pad_to(*w, 40);
    before_clear = *w->commit();
    w->remove_all_documents();
    const index::SegmentId ab = uncommitted_segment(*w, {{"a", "1"}, {"b", "1"}});
    const index::SegmentId c = uncommitted_segment(*w, {{"c", "1"}});
    const Opstamp target = no_op(*w);
    w->delete_term(id_term("a"));
    merged = merge(*w, target, {ab, c});
  }
};

TEST(ClearAndGoOn, ACommitAfterTheClearAppliesEveryDeleteBeforeIt) {
  ClearedAndMerged s;
  s.w->delete_term(id_term("b"));
  pad_to(*s.w, s.before_clear);
  ASSERT_TRUE(s.w->commit().ok());
  EXPECT_EQ(committed_docs(s.index), (Docs{{"c", "1"}}));
}

// An upsert of b after the clear: its delete must reach the old version in the merged segment and
// never the new version, whatever segment a later merge takes its cursor from.
TEST(ClearAndGoOn, AMergeAfterTheClearKeepsTheNewVersionOfAReplacedDocument) {
  ClearedAndMerged s;
  s.w->delete_term(id_term("b"));
  const index::SegmentId b2 = uncommitted_segment(*s.w, {{"b", "2"}});
  pad_to(*s.w, s.before_clear);
  const Opstamp target = no_op(*s.w);
  merge(*s.w, target, {s.merged, b2});
  ASSERT_TRUE(s.w->commit().ok());
  EXPECT_EQ(committed_docs(s.index), (Docs{{"b", "2"}, {"c", "1"}}));
}

// The commit after the clear saves delete stamps no later than its own; a new writer over that file
// then applies its first delete wherever its commit's stamp lands.
TEST(ClearAndGoOn, TheSavedDeleteStampsStayAtOrBelowTheCommitsAndANewWriterDeletesFirstThing) {
  ClearedAndMerged s;
  const Opstamp after_clear = *s.w->commit();
  EXPECT_GT(after_clear, s.before_clear) << "stamps never go back";
  auto meta = s.index.load_metas();
  ASSERT_TRUE(meta.ok()) << meta.error().display();
  for (const index::SegmentMeta& segment : meta->segments) {
    EXPECT_LE(segment.delete_opstamp().value_or(0), meta->opstamp) << testing::meta_json(s.dir);
  }
  EXPECT_EQ(committed_docs(s.index), (Docs{{"b", "1"}, {"c", "1"}}));
  s.w.reset();
  {
    IndexWriter next = writer_of(s.index);
    next.delete_term(id_term("c"));
    pad_to(next, s.before_clear);
    ASSERT_TRUE(next.commit().ok());
  }
  EXPECT_EQ(committed_docs(s.index), (Docs{{"b", "1"}}));
}

// Eight commits start a merge of the committed segments; the clear comes while the merged segment
// is installed and "meta.json" not yet saved for it, and the writer ends without a commit. The
// index must still hold what the last commit held.
TEST(ClearAndGoOn, AClearDuringAMergesInstallationIsNotSavedWithoutACommit) {
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, released = false;
  Docs committed;
  {
    IndexWriter w = writer_of(index);
    w.segment_updater().set_merge_installed_hook_for_testing([&] {
      std::unique_lock lock(mutex);
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    });
    for (int k = 0; k < 8; ++k) {
      ASSERT_TRUE(w.add_document(make_doc("d" + std::to_string(k), "1", "text")).ok());
      ASSERT_TRUE(w.commit().ok());
      committed.emplace("d" + std::to_string(k), "1");
    }
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return held; })) << "no merge";
    }
    std::atomic<bool> cleared{false};
    std::thread clearing([&] {
      w.remove_all_documents();
      cleared = true;
    });
    // A clear that does not wait for the installation returns at once; give it the time to.
    for (int i = 0; i < 100 && !cleared; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    clearing.join();
  }
  EXPECT_EQ(committed_docs(index), committed);
}

}  // namespace
}  // namespace morvane::indexer
