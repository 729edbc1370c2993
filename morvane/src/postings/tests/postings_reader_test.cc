// Readers against the serializers: random lists, seeks, positions, block-max bounds, damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "morvane/src/postings/tests/postings_test_util.h"

namespace morvane::postings {

using schema::IndexRecordOption;

namespace {

using testing::encode;
using testing::Posting;
using Bytes = std::vector<uint8_t>;
using IRO = IndexRecordOption;

std::vector<Posting> random_list(std::mt19937& rng, uint32_t n, uint32_t max_gap, uint32_t max_tf) {
  std::vector<Posting> list;
  uint32_t doc = rng() % 3;
  for (uint32_t i = 0; i < n; ++i) {
    Posting p;
    p.doc = doc;
    p.tf = 1 + rng() % max_tf;
    uint32_t pos = rng() % 5;
    for (uint32_t k = 0; k < p.tf; ++k) {
      p.positions.push_back(pos);
      pos += 1 + rng() % 40;
    }
    list.push_back(p);
    doc += 1 + rng() % max_gap;
  }
  return list;
}

TEST(PostingsReader, RoundTripsRandomListsAdvancingAndWithPositions) {
  const unsigned seed = 4242;
  std::mt19937 rng(seed);
  for (uint32_t n : {1u, 2u, 127u, 128u, 129u, 255u, 256u, 257u, 1000u, 5000u}) {
    for (uint32_t max_gap : {1u, 3u, 100000u}) {
      const auto list = random_list(rng, n, max_gap, max_gap == 1 ? 1 : 300);
      const auto e = encode(list, IRO::WithFreqsAndPositions);
      auto cur = testing::open(e, n, IRO::WithFreqsAndPositions, IRO::WithFreqsAndPositions);
      EXPECT_EQ(cur.size_hint(), n);
      std::vector<uint32_t> pos;
      for (const Posting& p : list) {
        ASSERT_EQ(cur.doc(), p.doc) << "seed " << seed << " n " << n;
        ASSERT_EQ(cur.term_freq(), p.tf);
        ASSERT_TRUE(cur.positions(0, pos).ok());
        ASSERT_EQ(pos, p.positions);
        cur.advance();
      }
      EXPECT_EQ(cur.doc(), TERMINATED);
      EXPECT_EQ(cur.advance(), TERMINATED);  // stays exhausted
    }
  }
}

TEST(PostingsReader, SeekAgreesWithALinearScan) {
  const unsigned seed = 99;
  std::mt19937 rng(seed);
  const auto list = random_list(rng, 3000, 50, 5);
  const auto e = encode(list, IRO::WithFreqs);
  for (int trial = 0; trial < 50; ++trial) {
    auto cur = testing::open(e, 3000, IRO::WithFreqs, IRO::WithFreqs);
    uint32_t target = 0;
    size_t idx = 0;
    while (true) {
      target += rng() % 2000;
      while (idx < list.size() && list[idx].doc < target) ++idx;
      const uint32_t expected = idx < list.size() ? list[idx].doc : TERMINATED;
      const uint32_t got = cur.seek(std::max(target, cur.doc()));
      if (target <= got || got == TERMINATED) {
        ASSERT_EQ(got, expected) << "seed " << seed << " target " << target;
      }
      if (got == TERMINATED) break;
      ASSERT_EQ(cur.term_freq(), list[idx].tf);
    }
  }
}

TEST(PostingsReader, MultipleOf128EndsOnAnEmptyTail) {
  std::vector<Posting> list;
  for (uint32_t d = 0; d < 256; ++d) list.push_back({d * 2, 1, {}});
  const auto e = encode(list, IRO::WithFreqs);
  auto cur = testing::open(e, 256, IRO::WithFreqs, IRO::WithFreqs);
  EXPECT_EQ(cur.count_including_deleted(), 256u);
  EXPECT_EQ(cur.doc(), TERMINATED);
  auto again = testing::open(e, 256, IRO::WithFreqs, IRO::WithFreqs);
  EXPECT_EQ(again.seek(511), TERMINATED);
  EXPECT_EQ(again.seek(TERMINATED), TERMINATED);
}

TEST(PostingsReader, CountAliveLeavesTheCursorWhereItWas) {
  std::vector<Posting> list;
  for (uint32_t d = 0; d < 300; ++d) list.push_back({d, 1, {}});
  const auto e = encode(list, IRO::WithFreqs);
  auto cur = testing::open(e, 300, IRO::WithFreqs, IRO::WithFreqs);
  cur.seek(100);
  auto alive = common::BitSet::new_full(300);
  for (uint32_t d = 0; d < 300; d += 2) alive.remove(d);  // odd documents alive
  EXPECT_EQ(cur.count_alive(common::ReadOnlyBitSet::from_bitset(alive)), 100u);
  EXPECT_EQ(cur.doc(), 100u);
  EXPECT_EQ(cur.count_including_deleted(), 200u);
}

TEST(PostingsReader, TermsWithoutFrequenciesReadOne) {
  // Short and long terms written by a docs-only writer in a "freq" field.
  for (uint32_t n : {50u, 300u}) {
    std::vector<Posting> list;
    for (uint32_t d = 0; d < n; ++d) list.push_back({d * 7, 4, {}});
    const auto e = encode(list, IRO::WithFreqs, /*with_term_freqs=*/false);
    auto cur = testing::open(e, n, IRO::WithFreqs, IRO::WithFreqs);
    for (const Posting& p : list) {
      ASSERT_EQ(cur.doc(), p.doc);
      ASSERT_EQ(cur.term_freq(), 1u);
      cur.advance();
    }
    EXPECT_EQ(cur.doc(), TERMINATED);
  }
}

TEST(PostingsReader, AskingForLessThanTheFieldRecords) {
  std::vector<Posting> list;
  for (uint32_t d = 0; d < 200; ++d) list.push_back({d, 3, {0, 1, 2}});
  // Positions asked of a "freq" field: no positions, output empty.
  const auto f = encode(list, IRO::WithFreqs);
  auto cur = testing::open(f, 200, IRO::WithFreqs, IRO::WithFreqsAndPositions);
  std::vector<uint32_t> pos{9};
  ASSERT_TRUE(cur.positions(0, pos).ok());
  EXPECT_TRUE(pos.empty());
  EXPECT_EQ(cur.term_freq(), 3u);
  // Basic asked of a "freq" field: frequencies are skipped and read as 1, documents intact.
  auto basic = testing::open(f, 200, IRO::WithFreqs, IRO::Basic);
  EXPECT_EQ(basic.block_cursor().freq_reading_option(), FreqReadingOption::SkipFreq);
  EXPECT_EQ(basic.seek(150), 150u);
  EXPECT_EQ(basic.term_freq(), 1u);
}

TEST(PostingsReader, DocsOnlyTermOfAPositionsFieldReadsOnePositionZeroPerDocument) {
  // A term written without frequencies in a positions field (a number inside a JSON field) has
  // the empty positions record 0x80; each of its documents reads frequency 1 at position 0.
  for (uint32_t n : {1u, 5u, 127u, 128u, 300u}) {
    std::vector<Posting> list;
    for (uint32_t d = 0; d < n; ++d) list.push_back({d * 2 + 1, 1, {}});
    const auto e = encode(list, IRO::WithFreqsAndPositions, /*with_term_freqs=*/false);
    ASSERT_EQ(e.positions, Bytes{0x80}) << n;
    auto cur = testing::open(e, n, IRO::WithFreqsAndPositions, IRO::WithFreqsAndPositions);
    ASSERT_TRUE(cur.has_positions());
    std::vector<uint32_t> pos;
    for (const Posting& p : list) {
      ASSERT_EQ(cur.doc(), p.doc) << "n " << n;
      ASSERT_EQ(cur.term_freq(), 1u);
      ASSERT_TRUE(cur.positions(7, pos).ok()) << "n " << n << " doc " << p.doc;
      ASSERT_EQ(pos, std::vector<uint32_t>{7}) << "n " << n << " doc " << p.doc;
      cur.advance();
    }
    EXPECT_EQ(cur.doc(), TERMINATED);
  }
  // Damage is still refused: a term that carries frequencies with that empty record.
  const Bytes with_freqs{0x83, 0x81};  // doc 3, tf 1
  auto damaged = testing::open(testing::Encoded{with_freqs, Bytes{0x80}}, 1,
                               IRO::WithFreqsAndPositions, IRO::WithFreqsAndPositions);
  ASSERT_EQ(damaged.doc(), 3u);
  std::vector<uint32_t> out;
  EXPECT_FALSE(damaged.positions(0, out).ok());
}

TEST(PostingsReader, PositionsOfALaterBlockStartAfterTheEarlierFrequencies) {
  // Third block, cur = 5: index = sum of blocks 1 and 2 + the first five of block 3.
  std::vector<Posting> list;
  std::mt19937 rng(5);
  for (uint32_t d = 0; d < 400; ++d) {
    const uint32_t tf = 1 + rng() % 3;
    std::vector<uint32_t> p;
    for (uint32_t k = 0; k < tf; ++k) p.push_back(d + k * 3);  // distinct per document
    list.push_back({d, tf, p});
  }
  const auto e = encode(list, IRO::WithFreqsAndPositions);
  auto cur = testing::open(e, 400, IRO::WithFreqsAndPositions, IRO::WithFreqsAndPositions);
  ASSERT_EQ(cur.seek(256 + 5), 261u);
  uint64_t expected_offset = 0;
  for (uint32_t d = 0; d < 256; ++d) expected_offset += list[d].tf;
  EXPECT_EQ(cur.block_cursor().position_offset(), expected_offset);
  std::vector<uint32_t> pos;
  ASSERT_TRUE(cur.positions(100, pos).ok());
  std::vector<uint32_t> expected;
  for (uint32_t p : list[261].positions) expected.push_back(100 + p);
  EXPECT_EQ(pos, expected);
  // Going back to an earlier document's positions restarts the position reader.
  auto again = testing::open(e, 400, IRO::WithFreqsAndPositions, IRO::WithFreqsAndPositions);
  again.seek(300);
  ASSERT_TRUE(again.positions(0, pos).ok());
  EXPECT_EQ(pos, list[300].positions);
}

TEST(PostingsReader, BlockMaxScoreIsNeverBelowARealScore) {
  const unsigned seed = 31337;
  std::mt19937 rng(seed);
  const uint32_t max_doc = 20000;
  Bytes ids(max_doc);
  uint64_t total_tokens = 0;
  for (auto& id : ids) {
    id = static_cast<uint8_t>(rng() % 256);
    total_tokens += fieldnorm::from_fieldnorm_id(id) % 100000;
  }
  auto norms = fieldnorm::FieldNormReader::from_bytes(common::OwnedBytes(ids));
  for (int trial = 0; trial < 10; ++trial) {
    auto list = random_list(rng, 1000 + rng() % 2000, 8, trial % 2 ? 1000 : 4);
    while (!list.empty() && list.back().doc >= max_doc) list.pop_back();
    const uint32_t n = static_cast<uint32_t>(list.size());
    const auto e = encode(list, IRO::WithFreqs, true, norms, total_tokens);
    // The query's statistics come from every segment: its average differs from this segment's.
    const uint64_t query_tokens = trial % 3 == 0 ? total_tokens : trial % 3 == 1 ? total_tokens / 3 : total_tokens * 3;
    const Bm25Weight weight = Bm25Weight::for_term(n, max_doc, query_tokens);
    auto cur = testing::open(e, n, IRO::WithFreqs, IRO::WithFreqs);
    auto& block = cur.block_cursor();
    block.set_segment_average_fieldnorm(static_cast<float>(total_tokens) / static_cast<float>(max_doc));
    for (const Posting& p : list) {
      ASSERT_EQ(cur.doc(), p.doc);
      const float bound = block.block_max_score(norms, weight);
      const float real = weight.score(norms.fieldnorm_id(p.doc), p.tf);
      ASSERT_GE(bound, real) << "seed " << seed << " doc " << p.doc;
      cur.advance();
    }
  }
}

TEST(PostingsReader, BlockBoundHoldsWhenTheQueryAverageDiffersFromTheSegments) {
  // Document A: field length 1, frequency 1; document B: length 1,000, frequency 50. With the
  // segment's average of 1,000 B has the larger value and is stored as the block maximum; with a
  // query average of 10 A scores far above B. The bound must still cover A.
  std::vector<Posting> list;
  Bytes ids;
  for (uint32_t d = 0; d < 128; ++d) {
    const bool is_b = d % 2 == 1;
    list.push_back({d, is_b ? 50u : 1u, {}});
    ids.push_back(is_b ? fieldnorm::to_fieldnorm_id(1000) : 1);
  }
  auto norms = fieldnorm::FieldNormReader::from_bytes(common::OwnedBytes(ids));
  const uint64_t segment_tokens = 128 * 1000;  // average 1,000
  const auto e = encode(list, IRO::WithFreqs, true, norms, segment_tokens);
  ASSERT_EQ(e.postings[7], fieldnorm::to_fieldnorm_id(1000));  // B was stored
  const Bm25Weight query = Bm25Weight::for_term(128, 1000, 10 * 1000);  // average 10
  auto cur = testing::open(e, 128, IRO::WithFreqs, IRO::WithFreqs);
  cur.block_cursor().set_segment_average_fieldnorm(1000.0f);
  const float bound = cur.block_cursor().block_max_score(norms, query);
  EXPECT_GE(bound, query.score(1, 1));  // document A
  EXPECT_LT(bound, query.max_score());   // still a block bound, tighter than the term's
  // The stored pair alone, scored with the query's weight, would not have been a bound.
  EXPECT_LT(query.score(e.postings[7], 50), query.score(1, 1));
}

TEST(PostingsReader, BlocksWrittenWithoutNormsAreBoundedByTheTermMaximum) {
  std::vector<Posting> list;
  for (uint32_t d = 0; d < 200; ++d) list.push_back({d, 2, {}});
  const auto e = encode(list, IRO::WithFreqs, true, std::nullopt);  // pair (0, 0)
  auto cur = testing::open(e, 200, IRO::WithFreqs, IRO::WithFreqs);
  cur.block_cursor().set_segment_average_fieldnorm(1.0f);
  const Bm25Weight w(1.0f, 1.0f);
  const float bound = cur.block_cursor().block_max_score(fieldnorm::FieldNormReader::constant(200, 1), w);
  EXPECT_EQ(bound, w.max_score());
  EXPECT_GE(bound, w.score(1, 2));
}

TEST(PostingsReader, UndecodedTailAnswersTheTermsMaximum) {
  std::vector<Posting> list;
  for (uint32_t d = 0; d < 130; ++d) list.push_back({d, 1, {}});
  const auto e = encode(list, IRO::WithFreqs);
  auto cur = testing::open(e, 130, IRO::WithFreqs, IRO::WithFreqs);
  auto& block = cur.block_cursor();
  const Bm25Weight w(1.0f, 10.0f);
  auto norms = fieldnorm::FieldNormReader::constant(130, 1);
  block.shallow_seek(129);
  ASSERT_FALSE(block.block_is_loaded());
  EXPECT_EQ(block.block_max_score(norms, w), w.max_score());
  block.load_block();
  EXPECT_EQ(block.block_max_score(norms, w), w.score(1, 1));
}

TEST(PostingsReader, DamagedPostingsAreErrorsAtOpen) {
  std::vector<Posting> list;
  for (uint32_t d = 0; d < 300; ++d) list.push_back({d * 5, 2, {}});
  const Bytes good = encode(list, IRO::WithFreqs).postings;
  ASSERT_EQ(good[0], 0x90);  // two 8-byte entries
  struct Case {
    const char* what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"skip length cut", {0x10}});
  Bytes long_skip = good;
  long_skip[0] = 0xFF;  // 127 bytes of skip data: more than the term holds? no: fewer blocks
  long_skip.resize(60);
  cases.push_back({"skip longer than data", long_skip});
  Bytes wide = good;
  wide[5] = 0x40 | 33;
  cases.push_back({"width 33", wide});
  // Skip entries name the last document of their block: below TERMINATED and ascending, or a
  // seek past the block would never move (block-max pruning looped on such a term).
  for (uint8_t top : {0x7F, 0xFF}) {  // TERMINATED itself, and the largest u32
    Bytes last = good;
    for (int i = 0; i < 4; ++i) last[9 + i] = i == 3 ? top : 0xFF;
    cases.push_back({top == 0x7F ? "last document TERMINATED" : "last document 0xFFFFFFFF", last});
  }
  Bytes last_not_ascending = good;
  std::copy_n(good.begin() + 1, 4, last_not_ascending.begin() + 9);
  cases.push_back({"last documents not ascending", last_not_ascending});
  Bytes cut_blocks = good;
  cut_blocks.resize(1 + 16 + 20);
  cases.push_back({"blocks cut", cut_blocks});
  Bytes cut_tail = good;
  cut_tail.pop_back();
  cut_tail.back() = 0x01;  // a vint without its last byte
  cases.push_back({"tail cut inside a number", cut_tail});
  // 300 = 2 x 128 + 44: the tail holds 44 one-byte deltas, then 44 one-byte frequencies. Without
  // them the tail would reuse the frequencies of the block before it.
  ASSERT_EQ(good.back(), 0x82);
  Bytes tail_without_freqs = good;
  tail_without_freqs.resize(good.size() - 44);
  ASSERT_EQ(tail_without_freqs.back(), 0x85);
  cases.push_back({"tail without frequencies after blocks with them", tail_without_freqs});
  for (const auto& c : cases) {
    auto r = BlockSegmentPostings::open(300, common::OwnedBytes(c.bytes), IRO::WithFreqs,
                                        IRO::WithFreqs);
    EXPECT_FALSE(r.ok()) << c.what;
  }
  EXPECT_TRUE(
      BlockSegmentPostings::open(300, common::OwnedBytes(good), IRO::WithFreqs, IRO::WithFreqs).ok());
}

TEST(PostingsReader, PositionsPastTheLargestAreCorruptionNotWrapped) {
  // Doc 1 holds the term twice; its two deltas are 2^32 - 1 each, so the second position would
  // wrap to 2^32 - 2 (below the first).
  const Bytes postings{0x81, 0x82};  // doc 1, tf 2
  const Bytes positions{0x80, 0x7F, 0x7F, 0x7F, 0x7F, 0x8F, 0x7F, 0x7F, 0x7F, 0x7F, 0x8F};
  auto cur = testing::open(testing::Encoded{postings, positions}, 1, IRO::WithFreqsAndPositions,
                           IRO::WithFreqsAndPositions);
  ASSERT_EQ(cur.doc(), 1u);
  ASSERT_EQ(cur.term_freq(), 2u);
  std::vector<uint32_t> out;
  auto read = cur.positions(0, out);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), EngineError::Kind::DataCorruption);
  EXPECT_TRUE(out.empty());
  // One delta of 2^32 - 1 is the largest position.
  const Bytes one{0x80, 0x7F, 0x7F, 0x7F, 0x7F, 0x8F};
  auto single = testing::open(testing::Encoded{Bytes{0x81, 0x81}, one}, 1, IRO::WithFreqsAndPositions,
                              IRO::WithFreqsAndPositions);
  ASSERT_TRUE(single.positions(0, out).ok());
  EXPECT_EQ(out, std::vector<uint32_t>{UINT32_MAX});
}

TEST(PostingsReader, FrequencyBeyondThePositionsIsAnErrorNotAnAllocation) {
  // A term whose frequency says 4,000,000,000 while its positions hold three deltas.
  const Bytes postings{0x81, 0x00, 0x50, 0x2C, 0x73, 0x8E};  // doc 1, tf 4,000,000,000 (vint)
  testing::Encoded e{postings, Bytes{0x80, 0x81, 0x81, 0x81}};
  auto cur = testing::open(e, 1, IRO::WithFreqsAndPositions, IRO::WithFreqsAndPositions);
  ASSERT_EQ(cur.doc(), 1u);
  std::vector<uint32_t> out;
  EXPECT_FALSE(cur.positions(0, out).ok());
  EXPECT_TRUE(out.empty());
}

TEST(PositionReader, DamagedPositionsAndReadsPastTheEndAreErrors) {
  const Bytes cases[] = {
      {},                   // no block count
      {0x85, 1, 2},         // more widths than bytes
      {0x81, 33},           // width above 32
      {0x81, 2},            // block data missing
      {0x80, 0x01},         // tail number cut
  };
  for (const auto& c : cases) EXPECT_FALSE(PositionReader::open(common::OwnedBytes(c)).ok());
  auto r = PositionReader::open(common::OwnedBytes(Bytes{0x80, 0x81, 0x82}));
  ASSERT_TRUE(r.ok());
  std::vector<uint32_t> out(2);
  ASSERT_TRUE(r->read(0, out).ok());
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 2}));
  EXPECT_FALSE(r->read(1, out).ok());
}

}  // namespace
}  // namespace morvane::postings
