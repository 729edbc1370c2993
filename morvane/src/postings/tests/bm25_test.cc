#include "morvane/src/postings/bm25.h"

#include <gtest/gtest.h>

#include <cmath>

#include "morvane/src/fieldnorm/code.h"

namespace morvane::postings {
namespace {

TEST(Bm25Weight, ScoringDisabledFormScoresExactlyOne) {
  // idf 1, average 1, id 1, tf 1: 2.2 × 1 / (1 + 1.2) is exactly 1.0 in f32.
  const Bm25Weight w(1.0f, 1.0f);
  EXPECT_EQ(w.cache(1), 1.2f);
  EXPECT_EQ(w.score(1, 1), 1.0f);
}

TEST(Bm25Weight, IdfAtTheExtremes) {
  EXPECT_FLOAT_EQ(bm25_idf(10, 10), std::log(1.0f + 0.5f / 10.5f));
  EXPECT_GT(bm25_idf(10, 10), 0.0f);
  EXPECT_FLOAT_EQ(bm25_idf(0, 10), std::log(1.0f + 10.5f / 0.5f));
}

TEST(Bm25Weight, MaxScoreBoundsEveryPair) {
  // Includes the pairs that beat score(255, 2,013,265,944): a document as long as the next
  // length of the code with every token the term, and a block maximum read as "255 or more".
  for (float average : {0.5f, 1.0f, 10.0f, 50.0f, 1e6f}) {
    const Bm25Weight w(bm25_idf(3, 1000), average);
    for (int id = 0; id < 256; ++id) {
      const uint32_t longest = id == 255 ? 4294967295u : fieldnorm::FIELDNORM_LENGTHS[id + 1] - 1;
      for (uint32_t tf : {1u, 2u, 10u, 1000u, longest / 2 + 1, longest, 4294967295u})
        EXPECT_LE(w.score(static_cast<uint8_t>(id), tf), w.max_score()) << id << " " << tf;
    }
  }
  const Bm25Weight w = Bm25Weight::for_term(3, 1000, 50000);
  EXPECT_EQ(w.with_boost(2.0f).weight(), w.weight() * 2.0f);
}

}  // namespace
}  // namespace morvane::postings
