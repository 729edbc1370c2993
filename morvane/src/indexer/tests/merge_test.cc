// Merges scheduled by the segment updater: when they start, what they install, and how they meet
// commits, deletes and clearing that happen while they run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "morvane-common/log.h"
#include "morvane-common/testing/crash_harness.h"
#include "morvane/src/directory/mmap_directory.h"
#include "morvane/src/directory/tests/test_util.h"
#include "morvane/src/indexer/index_writer.h"
#include "morvane/src/indexer/segment_writer.h"
#include "morvane/src/indexer/tests/test_util.h"

namespace morvane::indexer {
namespace {

using testing::body_term;
using testing::make_doc;
using testing::open_index;
using testing::read_committed;

IndexWriter writer_of(const index::Index& index, std::uint32_t threads = 1) {
  auto w = IndexWriter::create_with_num_threads(index, threads, 15'000'000ull * threads);
  if (!w.ok()) ADD_FAILURE() << w.error().display();
  return std::move(w).value();
}

std::vector<index::SegmentMeta> committed_segments(const index::Index& index) {
  auto metas = index.load_metas();
  if (!metas.ok()) ADD_FAILURE() << metas.error().display();
  return metas.ok() ? metas->segments : std::vector<index::SegmentMeta>();
}

std::vector<std::uint32_t> committed_sizes(const index::Index& index) {
  std::vector<std::uint32_t> sizes;
  for (const auto& s : committed_segments(index)) sizes.push_back(s.max_doc());
  return sizes;
}

// `n` commits of one document each: "c{k}" in round k.
void commit_singles(IndexWriter& w, int n, int first = 0) {
  for (int k = first; k < first + n; ++k) {
    ASSERT_TRUE(w.add_document(make_doc("c" + std::to_string(k), "", "common c" + std::to_string(k))).ok());
    ASSERT_TRUE(w.commit().ok());
  }
}

TEST(Merges, EightCommittedSegmentsBecomeOneUnderTheSameCommit) {
  common::LogCapture capture;
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  IndexWriter w = writer_of(index);
  commit_singles(w, 7);
  w.segment_updater().wait_merging_threads();
  EXPECT_EQ(committed_sizes(index).size(), 7u);
  commit_singles(w, 1, 7);
  const index::Opstamp last = index.load_metas()->opstamp;
  w.segment_updater().wait_merging_threads();
  EXPECT_EQ(committed_sizes(index), std::vector<std::uint32_t>{8});
  EXPECT_EQ(index.load_metas()->opstamp, last) << "a merge saves the commit it found";
  EXPECT_EQ(read_committed(index).num_docs, 8u);
  EXPECT_EQ(testing::count_matching(index, body_term("common")), 8u);
  EXPECT_TRUE(capture.contains(common::LogLevel::Info, "morvane::indexer::segment_updater", "Starting merge  - [Seg("));
  EXPECT_TRUE(capture.contains(common::LogLevel::Info, "morvane::indexer::segment_updater",
                               "End merge Some(Tracked(InnerSegmentMeta { segment_id: Seg("));
  // The inputs' files are gone: every managed file belongs to the merged segment (its meta names
  // a delete file it does not have).
  std::set<std::string> living{"meta.json"};
  for (const auto& s : committed_segments(index)) living.merge(s.list_files());
  const std::set<std::string> managed = index.directory().managed_paths();
  EXPECT_EQ(managed.size(), 7u);
  for (const std::string& path : managed) EXPECT_TRUE(living.contains(path)) << path;
}

TEST(Merges, ACommitDuringAMergeOfUncommittedSegmentsMakesItACommittedMerge) {
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  IndexWriter w = writer_of(index);
  const SegmentUpdater& updater = w.segment_updater();
  // Eight finished segments registered as indexing threads register theirs: the eighth starts a
  // merge of uncommitted segments, and the commit right after moves them to the committed register
  // while it runs (or commits its result, when it was quicker).
  DeleteQueue queue;
  for (int k = 0; k < 8; ++k) {
    index::Segment segment = index.new_segment();
    auto sw = SegmentWriter::for_segment(15'000'000, segment);
    ASSERT_TRUE(sw.ok());
    for (int i = 0; i < 500; ++i)
      ASSERT_TRUE(sw->add_document(AddOperation{0, make_doc(std::to_string(k * 500 + i), "", "word")}).ok());
    ASSERT_TRUE(std::move(*sw).finalize().ok());
    index::SegmentMeta meta = segment.meta.with_max_doc(500);
    meta.clear_temp_doc_store();
    ASSERT_TRUE(std::move(updater.schedule_add_segment(SegmentEntry{meta, std::nullopt, queue.cursor()})).wait().ok());
  }
  EXPECT_TRUE(committed_sizes(index).empty()) << "meta.json does not change before the commit";
  const Opstamp stamp = *w.commit();
  updater.wait_merging_threads();
  EXPECT_EQ(index.load_metas()->opstamp, stamp);
  EXPECT_EQ(committed_sizes(index), std::vector<std::uint32_t>{4000});
  EXPECT_EQ(testing::count_matching(index, body_term("word")), 4000u);
}

TEST(Merges, DeletesCommittedWhileAMergeRunsReachItsResult) {
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  IndexWriter w = writer_of(index);
  // Larger segments so the merge takes a while.
  for (int k = 0; k < 8; ++k) {
    for (int i = 0; i < 300; ++i)
      ASSERT_TRUE(w.add_document(make_doc(std::to_string(k * 300 + i), "", i % 3 == 0 ? "drop me" : "keep me")).ok());
    ASSERT_TRUE(w.commit().ok());
  }
  w.delete_term(body_term("drop"));
  ASSERT_TRUE(w.commit().ok());
  w.segment_updater().wait_merging_threads();
  EXPECT_EQ(testing::count_matching(index, body_term("drop")), 0u);
  EXPECT_EQ(read_committed(index).num_docs, 1600u);
  ASSERT_TRUE(w.commit().ok());
  w.segment_updater().wait_merging_threads();
  EXPECT_EQ(read_committed(index).num_docs, 1600u);
}

TEST(Merges, ClearingWhileAMergeRunsLeavesNothingBehind) {
  common::LogCapture capture;
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  IndexWriter w = writer_of(index);
  commit_singles(w, 8);
  w.remove_all_documents();
  ASSERT_TRUE(w.commit().ok());
  w.segment_updater().wait_merging_threads();
  ASSERT_TRUE(w.commit().ok());
  EXPECT_TRUE(committed_sizes(index).empty());
  EXPECT_EQ(read_committed(index).num_docs, 0u);
}

TEST(Merges, AMergeWithoutLiveDocumentsRemovesItsInputs) {
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  IndexWriter w = writer_of(index);
  commit_singles(w, 3);
  w.segment_updater().wait_merging_threads();
  std::vector<index::SegmentId> ids;
  for (const auto& s : committed_segments(index)) ids.push_back(s.id());
  const SegmentUpdater& updater = w.segment_updater();
  const Opstamp before = index.load_metas()->opstamp;
  auto r = updater.end_merge(updater.merge_operations().create(before, {ids[0], ids[1]}), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(committed_sizes(index).size(), 1u);
  EXPECT_EQ(index.load_metas()->opstamp, before);
}

TEST(Merges, SegmentsInAMergeAreNotProposedAgain) {
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  IndexWriter w = writer_of(index);
  commit_singles(w, 7);
  const SegmentUpdater& updater = w.segment_updater();
  updater.wait_merging_threads();
  std::vector<index::SegmentId> ids;
  for (const auto& s : committed_segments(index)) ids.push_back(s.id());
  // A planned operation holds four of the seven segments.
  MergeOperation held = updater.merge_operations().create(0, {ids[0], ids[1], ids[2], ids[3]});
  commit_singles(w, 5, 7);  // 12 segments, 8 of them free: one merge of those 8
  updater.merge_operations().wait_until_count(1);
  held.reset();
  updater.wait_merging_threads();
  const auto sizes = committed_sizes(index);
  EXPECT_EQ(sizes.size(), 5u) << "the held four and the merged eight";
  EXPECT_EQ(sizes.front(), 8u);
  EXPECT_EQ(read_committed(index).num_docs, 12u);
}

TEST(Merges, AMergeOverADamagedSegmentFailsAndLeavesTheSegmentsSearchable) {
  common::LogCapture capture;
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  IndexWriter w = writer_of(index);
  commit_singles(w, 7);
  w.segment_updater().wait_merging_threads();
  // The first stored block of one segment is damaged; its footer stays valid, so searches (which
  // never read stored documents) still open it, while the merge must decode its documents.
  const std::string store = committed_segments(index).front().relative_path(index::SegmentComponent::Store);
  std::vector<std::uint8_t> bytes = *dir.atomic_read(store);
  ASSERT_GT(bytes.size(), 16u);
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = 0xff;
  ASSERT_TRUE(dir.atomic_write(store, bytes).ok());
  commit_singles(w, 1, 7);
  w.segment_updater().wait_merging_threads();
  EXPECT_TRUE(capture.contains(common::LogLevel::Warn, "morvane::indexer::segment_updater", "Merge of [Seg("));
  EXPECT_EQ(committed_segments(index).size(), 8u) << "the inputs stay published";
  EXPECT_EQ(testing::count_matching(index, body_term("common")), 8u);
  // The writer goes on: the next commit succeeds (and tries the merge again, failing the same way).
  commit_singles(w, 1, 8);
  w.segment_updater().wait_merging_threads();
  EXPECT_EQ(testing::count_matching(index, body_term("common")), 9u);
}

// Threads of this process whose name starts with `prefix`.
std::size_t threads_named(const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with(prefix)) ++n;
  }
  return n;
}

TEST(Merges, TheWritersEndWaitsForItsMergesBeforeReleasingTheLock) {
  directory::testing::TempDir tmp;
  auto dir = directory::MmapDirectory::open(tmp.path());
  ASSERT_TRUE(dir.ok());
  const index::Index index = open_index(*dir);
  constexpr int kSegments = 8, kPerSegment = 400;
  {
    IndexWriter w = writer_of(index);
    // The eighth commit starts a merge of the eight segments; the writer is dropped while it runs.
    for (int k = 0; k < kSegments; ++k) {
      for (int i = 0; i < kPerSegment; ++i)
        ASSERT_TRUE(w.add_document(make_doc(std::to_string(k * kPerSegment + i), "title", "common words here")).ok());
      ASSERT_TRUE(w.commit().ok());
    }
    EXPECT_EQ(w.segment_updater().merge_operations().len(), 1u) << "the merge should still be running";
  }
  EXPECT_EQ(threads_named("merge_thread_"), 0u);
  EXPECT_EQ(threads_named("segment_updater"), 0u);
  // Nothing but the committed segments, their metadata and the directory's own files is left.
  std::set<std::string> expected{"meta.json", ".managed.json", ".morvane-writer.lock", ".morvane-meta.lock"};
  for (const auto& s : committed_segments(index)) expected.merge(s.list_files());
  for (const auto& file : std::filesystem::directory_iterator(tmp.path()))
    EXPECT_TRUE(expected.contains(file.path().filename().string())) << "left over: " << file.path();
  // The lock is free at once, and every committed document is there.
  auto next = IndexWriter::create_with_num_threads(index, 1, 15'000'000);
  ASSERT_TRUE(next.ok()) << next.error().display();
  const testing::Committed committed = read_committed(index);
  EXPECT_EQ(committed.num_docs, static_cast<std::uint64_t>(kSegments * kPerSegment));
  EXPECT_EQ(testing::count_matching(index, body_term("common")), static_cast<std::uint64_t>(kSegments * kPerSegment));
}

TEST(Merges, TheSegmentCountStaysBoundedOverManyCommits) {
  const std::uint64_t docs = common::testing::tier_count(40'000, 1'000'000);
  const std::uint64_t per_commit = common::testing::long_tier() ? 10'000 : 1'000;
  directory::RamDirectory dir;
  const index::Index index = open_index(dir);
  IndexWriter w = writer_of(index, 2);
  std::size_t most = 0;
  for (std::uint64_t i = 0; i < docs; ++i) {
    ASSERT_TRUE(w.add_document(make_doc(std::to_string(i), "", "small document " + std::to_string(i % 100))).ok());
    if ((i + 1) % per_commit == 0) {
      ASSERT_TRUE(w.commit().ok());
      most = std::max(most, committed_sizes(index).size());
    }
  }
  w.segment_updater().wait_merging_threads();
  // Seven segments per level at most wait for an eighth, over a few levels, plus what merges hold.
  EXPECT_LE(most, 40u);
  std::cout << "most committed segments: " << most << ", at the end: " << committed_sizes(index).size() << "\n";
  EXPECT_EQ(read_committed(index).num_docs, docs);
}

}  // namespace
}  // namespace morvane::indexer
