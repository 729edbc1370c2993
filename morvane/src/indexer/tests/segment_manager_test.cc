/*
 * Exercises the two registers of a SegmentManager, committed and uncommitted, with entries that
 * live only in memory, so no index or segment file is created. A test makes entries through
 * Fixture, places them with from_segments, add_segment or commit, runs a merge step or a query,
 * and reads the registers back. Entries are recognised by segment id, or by an alive bitset where
 * two entries share one id.
 */
#include "morvane/src/indexer/segment_manager.h"

#include <gtest/gtest.h>

#include "morvane-common/log.h"

namespace morvane::indexer {
namespace {

struct Fixture {
  index::SegmentMetaInventory inventory;
  DeleteQueue queue;

  // With `deleted` at 0 the meta carries no delete record at all, rather than a record of zero
  // deletes. The tests rely on each call giving a new segment id.
  SegmentEntry entry(std::uint32_t max_doc, std::uint32_t deleted = 0) {
    index::InnerSegmentMeta inner = index::new_inner_segment_meta();
    inner.max_doc = max_doc;
    if (deleted != 0) inner.deletes = index::DeleteMeta{deleted, 1};
    return SegmentEntry{inventory.track(std::move(inner)), std::nullopt, queue.cursor()};
  }
};

// Keeps the order of the arguments, which matters because start_merge answers in the order it is
// asked.
std::vector<index::SegmentId> ids(std::initializer_list<const SegmentEntry*> entries) {
  std::vector<index::SegmentId> out;
  for (const SegmentEntry* e : entries) out.push_back(e->segment_id());
  return out;
}

TEST(SegmentManager, StartMergeTakesEntriesFromOneRegisterOnly) {
  Fixture f;
  SegmentEntry c1 = f.entry(5), c2 = f.entry(6), u1 = f.entry(7), nowhere = f.entry(1);
  // c1 and c2 start out committed, u1 joins the uncommitted register below, and `nowhere` is never
  // given to the manager. A mixed request and an unknown id fail with the same message.
  SegmentManager m = SegmentManager::from_segments({c1.meta, c2.meta}, f.queue.cursor());
  m.add_segment(u1);
  const char* mixed = "An invalid argument was passed: 'Merge operation sent for segments that are not all uncommitted or committed.'";
  auto a = m.start_merge(ids({&c1, &u1}));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().display(), mixed);
  auto b = m.start_merge(ids({&nowhere}));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().display(), mixed);
  // Asked in the reverse of the registration order, so the checks below tell request order from
  // register order.
  auto c = m.start_merge(ids({&c2, &c1}));
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->size(), 2u);
  EXPECT_EQ((*c)[0].segment_id(), c2.segment_id());
  EXPECT_EQ((*c)[1].segment_id(), c1.segment_id());
  // An empty request is no error: it succeeds with no entries.
  EXPECT_TRUE(m.start_merge({})->empty());
}

TEST(SegmentManager, StartMergePrefersTheUncommittedRegister) {
  Fixture f;
  SegmentEntry e = f.entry(5);
  SegmentManager m = SegmentManager::from_segments({e.meta}, f.queue.cursor());
  // The copy keeps the segment id, so one id now sits in both registers; the bitset is the only
  // sign of which register answered.
  SegmentEntry with_alive = e;
  with_alive.alive_bitset = common::BitSet::new_full(5);
  m.add_segment(with_alive);
  auto r = m.start_merge(ids({&e}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE((*r)[0].alive_bitset.has_value());
}

TEST(SegmentManager, EndMergeReplacesTheInputsInTheirRegister) {
  Fixture f;
  SegmentEntry a = f.entry(5), b = f.entry(6), merged = f.entry(11);
  SegmentManager m = SegmentManager::from_segments({a.meta, b.meta}, f.queue.cursor());
  // Both inputs are committed, so the merged entry takes their place there, and the returned kind
  // names the register that changed.
  auto kind = m.end_merge(ids({&a, &b}), merged);
  ASSERT_TRUE(kind.ok());
  EXPECT_EQ(*kind, RegisterKind::Committed);
  const auto metas = m.committed_segment_metas();
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0].id(), merged.segment_id());

  SegmentEntry u1 = f.entry(2), u2 = f.entry(3);
  m.add_segment(u1);
  m.add_segment(u2);
  // No merged entry: every document of the inputs was deleted.
  EXPECT_EQ(*m.end_merge(ids({&u1, &u2}), std::nullopt), RegisterKind::Uncommitted);
  // What remains is `merged` from the first half; u1 and u2 are gone and nothing replaced them.
  EXPECT_EQ(m.segment_entries().size(), 1u);
}

TEST(SegmentManager, EndMergeAfterAClearFindsNothingAndWarns) {
  common::LogCapture capture;
  Fixture f;
  SegmentEntry a = f.entry(5), merged = f.entry(5);
  SegmentManager m = SegmentManager::from_segments({a.meta}, f.queue.cursor());
  // Stands for a clear that arrives between the start and the end of a merge: the input was known
  // and no longer is.
  m.remove_all_segments();
  auto r = m.end_merge(ids({&a}), merged);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "An invalid argument was passed: 'The segments that were merged could not be found in the "
            "SegmentManager. This is not necessarily a bug, and can happen after a rollback for instance.'");
  // The merged entry must not be registered on failure, or the cleared documents would come back.
  EXPECT_TRUE(m.segment_entries().empty());
  EXPECT_TRUE(capture.contains(common::LogLevel::Warn, "morvane::indexer::segment_manager",
                               "segment_ids: [" + index::debug_string(a.segment_id()) + "], committed_ids: [], uncommitted_ids []"));
  EXPECT_TRUE(capture.contains(common::LogLevel::Warn, "morvane::indexer::segment_manager",
                               "couldn't find segment in SegmentManager"));
}

TEST(SegmentManager, CommitKeepsTheLaterOfTwoEntriesOfOneId) {
  Fixture f;
  SegmentEntry a = f.entry(5);
  SegmentEntry later = a;
  later.alive_bitset = common::BitSet::new_full(5);
  SegmentManager m;
  // This uncommitted entry is not in the list given to commit, and the single entry counted below
  // shows that commit drops it.
  m.add_segment(f.entry(1));
  m.commit({a, later});
  const auto entries = m.segment_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].alive_bitset.has_value());
}

TEST(SegmentManager, CommittedMetasDropSegmentsWithoutLiveDocuments) {
  Fixture f;
  // Live documents are 5 - 4 = 1, 5 - 5 = 0 and 0 - 0 = 0; the last one has no delete record, so
  // emptiness must be caught without one.
  SegmentEntry live = f.entry(5, 4), dead = f.entry(5, 5), empty = f.entry(0);
  SegmentManager m = SegmentManager::from_segments({live.meta, dead.meta, empty.meta}, f.queue.cursor());
  const auto metas = m.committed_segment_metas();
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0].id(), live.segment_id());
  // The two segments without live documents are gone from the manager itself, not just left out of
  // the returned list.
  EXPECT_EQ(m.segment_entries().size(), 1u);
}

TEST(SegmentManager, MergeableSegmentsLeaveOutThoseInMerges) {
  Fixture f;
  SegmentEntry c = f.entry(5), u = f.entry(6);
  SegmentManager m = SegmentManager::from_segments({c.meta}, f.queue.cursor());
  m.add_segment(u);
  auto [committed, uncommitted] = m.mergeable_segments({});
  EXPECT_EQ(committed.size(), 1u);
  EXPECT_EQ(uncommitted.size(), 1u);
  // One set of excluded ids applies to both registers.
  auto [none_c, none_u] = m.mergeable_segments({c.segment_id(), u.segment_id()});
  EXPECT_TRUE(none_c.empty());
  EXPECT_TRUE(none_u.empty());
}

}  // namespace
}  // namespace morvane::indexer
