// Seeks over damaged postings: whatever bytes a list holds, a seek answers a document at or after
// its target (or TERMINATED), so loops that align several cursors always end.
#include <gtest/gtest.h>

#include "morvane/src/postings/tests/postings_test_util.h"

namespace morvane::postings {

using schema::IndexRecordOption;

namespace {

TEST(DamagedPostings, ASeekNeverAnswersLessThanItsTarget) {
  std::vector<testing::Posting> list;
  for (uint32_t i = 0; i < 300; ++i) list.push_back({i * 3 + 1, 1 + i % 4, {}});
  const testing::Encoded good = testing::encode(list, IndexRecordOption::WithFreqs);
  for (size_t at = 0; at + 1 < good.postings.size(); ++at) {
    testing::Encoded bad = good;
    bad.postings[at] = 0;
    bad.postings[at + 1] = 0;
    auto block = BlockSegmentPostings::open(300, common::OwnedBytes(bad.postings), IndexRecordOption::WithFreqs,
                                            IndexRecordOption::WithFreqs);
    if (!block.ok()) continue;
    SegmentPostings cursor(std::move(block).value(), std::nullopt);
    for (uint32_t target = 0; target < 1000; target += 7) {
      const uint32_t d = cursor.seek(target);
      ASSERT_GE(d, target) << "damage at " << at;
      ASSERT_EQ(d, cursor.doc());
    }
  }
}

}  // namespace
}  // namespace morvane::postings
