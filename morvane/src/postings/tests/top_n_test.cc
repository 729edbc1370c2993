/*
 * Checks top-N selection against buffers small enough to trace by hand and against a full sort.
 * The small cases look at the computer between pushes, because a cut happens before an append and
 * its effect shows only there. The larger case feeds a segment's documents in blocks, with and
 * without deletions, and expects the same entries as sorting all candidates.
 */
#include "morvane/src/postings/top_n.h"

#include <gtest/gtest.h>

#include <random>

namespace morvane::postings {
namespace {

TEST(TopNComputer, CutHappensBeforeTheAppendWithNOne) {
  TopNComputer t(1);
  EXPECT_EQ(t.capacity(), 2u);
  t.push(5, 0);
  t.push(9, 1);
  // The third candidate finds the buffer full: cut to the better (9), threshold 5, then appended
  // without being compared with the new threshold.
  t.push(3, 2);
  EXPECT_EQ(t.threshold(), 5u);
  EXPECT_EQ(t.entries(), (std::vector<TopNEntry>{{9, 1}, {3, 2}}));
  t.push(4, 3);  // below the threshold: refused
  t.push(5, 4);  // equal to the threshold: appended (after a cut)
  EXPECT_EQ(std::move(t).into_sorted_vec(), (std::vector<TopNEntry>{{9, 1}}));
}

TEST(TopNComputer, NZeroKeepsNothingAndTheThresholdIsTheBetterKey) {
  TopNComputer t(0);
  EXPECT_EQ(t.capacity(), 2u);
  t.push(7, 0);
  t.push(2, 1);
  t.push(8, 2);
  // The third push cuts the full buffer at place 0: the best dropped key, 7, becomes the threshold
  // and nothing is kept. Then 8 is appended, and only into_sorted_vec() removes it.
  EXPECT_EQ(t.threshold(), 7u);
  EXPECT_EQ(std::move(t).into_sorted_vec(), std::vector<TopNEntry>{});
}

TEST(TopDocsByFastField, MatchesASortOfAllCandidatesAndSkipsDeletedDocuments) {
  const unsigned seed = 2718;
  std::mt19937 rng(seed);
  const uint32_t max_doc = 5000;
  std::vector<uint64_t> keys(max_doc);
  // With 50 keys for 5000 documents, the result depends heavily on the tie rule.
  for (auto& k : keys) k = rng() % 50;  // many equal keys
  auto alive = common::BitSet::new_full(max_doc);
  for (uint32_t d = 0; d < max_doc; d += 3) alive.remove(d);
  const auto alive_ro = common::ReadOnlyBitSet::from_bitset(alive);
  for (size_t n : {0, 1, 7, 100}) {
    for (bool with_deletes : {false, true}) {
      TopDocsByFastField c(n, [&](uint32_t d) { return keys[d]; }, with_deletes ? &alive_ro : nullptr);
      std::vector<TopNEntry> all;
      std::vector<uint32_t> block;
      for (uint32_t d = 0; d < max_doc; ++d) {
        block.push_back(d);
        if (!with_deletes || alive_ro.contains(d)) all.push_back({keys[d], d});
        // 5000 is 78 × 64 + 8, so the last block holds only 8 documents.
        if (block.size() == 64 || d + 1 == max_doc) {
          with_deletes ? c.collect_alive_block(block) : c.collect_block(block);
          block.clear();
        }
      }
      std::sort(all.begin(), all.end(), TopNComputer::better);
      all.resize(std::min(all.size(), n));
      EXPECT_EQ(std::move(c.top_n()).into_sorted_vec(), all) << "seed " << seed << " n " << n;
    }
  }
}

}  // namespace
}  // namespace morvane::postings
