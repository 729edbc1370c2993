#include <gtest/gtest.h>

#include "morvane/src/indexer/merge_policy.h"

namespace morvane::indexer {
namespace {

struct Segments {
  index::SegmentMetaInventory inventory;
  std::vector<index::SegmentMeta> metas;

  // A segment of `max_doc` documents, `deleted` of them deleted; its position is its name.
  Segments& add(std::uint32_t max_doc, std::uint32_t deleted = 0, int times = 1) {
    for (int i = 0; i < times; ++i) {
      index::InnerSegmentMeta inner = index::new_inner_segment_meta();
      inner.max_doc = max_doc;
      if (deleted != 0) inner.deletes = index::DeleteMeta{deleted, 1};
      metas.push_back(inventory.track(std::move(inner)));
    }
    return *this;
  }
  // The candidates as positions in the input list.
  std::vector<std::vector<std::size_t>> candidates(const LogMergePolicy& policy = LogMergePolicy()) const {
    std::vector<std::vector<std::size_t>> out;
    for (const MergeCandidate& c : policy.compute_merge_candidates(metas)) {
      std::vector<std::size_t> positions;
      for (const index::SegmentId& id : c.ids) {
        for (std::size_t i = 0; i < metas.size(); ++i)
          if (metas[i].id() == id) positions.push_back(i);
      }
      out.push_back(positions);
    }
    return out;
  }
};

using Candidates = std::vector<std::vector<std::size_t>>;

TEST(LogMergePolicy, SmallSegmentsAllCountAsTheMinimumLayer) {
  Segments s;
  for (std::uint32_t live : {500u, 3000u, 7000u, 9999u, 10000u, 1u, 0u, 200u}) s.add(live);
  // One level, ordered by max_doc, largest first.
  EXPECT_EQ(s.candidates(), (Candidates{{4, 3, 2, 1, 0, 7, 5, 6}}));
  Segments seven;
  for (std::uint32_t live : {500u, 3000u, 7000u, 9999u, 10000u, 1u, 0u}) seven.add(live);
  EXPECT_EQ(seven.candidates(), Candidates{});
}

TEST(LogMergePolicy, NothingToMergeWithoutSegmentsOrBeyondTheSizeLimit) {
  EXPECT_EQ(Segments().candidates(), Candidates{});
  EXPECT_EQ(Segments().add(10'000'001, 0, 8).candidates(), Candidates{});
  // The live count is compared: 12,000,000 documents of which 3,000,000 are deleted take part.
  EXPECT_EQ(Segments().add(10'000'000, 0, 4).add(12'000'000, 3'000'000, 4).candidates().size(), 1u);
  Segments mixed;
  mixed.add(10'000'001).add(10'000, 0, 8);
  EXPECT_EQ(mixed.candidates(), (Candidates{{1, 2, 3, 4, 5, 6, 7, 8}}));
}

TEST(LogMergePolicy, LevelsAreThreeQuartersOfALog2Wide) {
  // log2: 19.9316, 19.1946 (not below 19.9316 - 0.75 = 19.1816: same level), 18.9316 (a new level).
  EXPECT_EQ(Segments().add(1'000'000, 0, 4).add(600'000, 0, 4).candidates().size(), 1u);
  EXPECT_EQ(Segments().add(1'000'000, 0, 4).add(500'000, 0, 4).candidates(), Candidates{});
  // Exactly one level width below the anchor stays in the level (strict comparison).
  LogMergePolicy whole_log;
  whole_log.level_log_size = 1.0;
  EXPECT_EQ(Segments().add(1 << 20, 0, 4).add(1 << 19, 0, 4).candidates(whole_log).size(), 1u);
  EXPECT_EQ(Segments().add(1 << 20, 0, 4).add((1 << 19) - 1, 0, 4).candidates(whole_log), Candidates{});
}

TEST(LogMergePolicy, SortedByMaxDocButLevelledByLiveDocuments) {
  Segments s;
  s.add(1'000'000);               // 0: 1,000,000 live
  s.add(2'000'000, 1'900'000);    // 1: 100,000 live, sorts first and anchors the level low
  s.add(100'000, 0, 6);           // 2..7
  EXPECT_EQ(s.candidates(), (Candidates{{1, 0, 2, 3, 4, 5, 6, 7}}));
}

TEST(LogMergePolicy, AnyNumberOfSimilarSegmentsMakesOneCandidate) {
  Segments s;
  s.add(10'000, 0, 20);
  const Candidates c = s.candidates();
  ASSERT_EQ(c.size(), 1u);
  std::vector<std::size_t> in_order(20);
  for (std::size_t i = 0; i < 20; ++i) in_order[i] = i;
  EXPECT_EQ(c[0], in_order) << "equal max_doc keeps the input order";
}

TEST(LogMergePolicy, ALevelWithTooManyDeletesIsMergedWhateverItsSize) {
  LogMergePolicy strict;
  strict.del_docs_ratio_before_merge = 0.5f;
  EXPECT_EQ(Segments().add(10'000).add(10'000, 6'000).candidates(strict), (Candidates{{0, 1}}));
  EXPECT_EQ(Segments().add(10'000).add(10'000, 5'000).candidates(strict), Candidates{});
  // With the default ratio 1.0 nothing ever qualifies that way; an empty segment has ratio 0.
  EXPECT_EQ(Segments().add(10'000, 10'000).add(0).candidates(), Candidates{});
}

TEST(LogMergePolicy, DebugTextNamesEveryField) {
  EXPECT_EQ(LogMergePolicy().debug(),
            "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, min_layer_size: 10000, "
            "level_log_size: 0.75, del_docs_ratio_before_merge: 1.0 }");
}

}  // namespace
}  // namespace morvane::indexer
