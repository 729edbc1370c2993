// Golden bytes of the postings and positions format.
#include <gtest/gtest.h>

#include <cstring>

#include "morvane/src/postings/tests/postings_test_util.h"

namespace morvane::postings {

using schema::IndexRecordOption;

namespace {

using testing::encode;
using testing::Posting;
using Bytes = std::vector<uint8_t>;
using IRO = IndexRecordOption;

// Deltas 2, 3, 4 come first, then frequencies 1, 3, 1, each in a byte whose high bit marks its
// end. Position deltas restart in each document: 1, 4, 10 becomes 1, 3, 6, and the 7 of the last
// document stays 7. The leading 0x80 of the positions is also what a term without positions
// writes.
TEST(PostingsFormat, ShortListWithFrequenciesAndPositions) {
  const std::vector<Posting> list{{2, 1, {0}}, {5, 3, {1, 4, 10}}, {9, 1, {7}}};
  const auto freq = encode(list, IRO::WithFreqs);
  EXPECT_EQ(freq.postings, (Bytes{0x82, 0x83, 0x84, 0x81, 0x83, 0x81}));
  const auto pos = encode(list, IRO::WithFreqsAndPositions);
  EXPECT_EQ(pos.postings, (Bytes{0x82, 0x83, 0x84, 0x81, 0x83, 0x81}));
  EXPECT_EQ(pos.positions, (Bytes{0x80, 0x80, 0x81, 0x83, 0x86, 0x87}));
}

TEST(PostingsFormat, FullBlockOfZeroDeltasTakesOnlyItsSkipEntry) {
  // Documents 0..129, frequency 1, every document with field-norm id X.
  const uint8_t X = 17;
  std::vector<Posting> list;
  for (uint32_t d = 0; d < 130; ++d) list.push_back({d, 1, {}});
  auto norms = fieldnorm::FieldNormReader::from_bytes(common::OwnedBytes(Bytes(130, X)));
  const auto e = encode(list, IRO::WithFreqs, true, norms, 130 * 17);
  // 0x88 announces 8 skip bytes, and 0x7F is the block's last document, 127. Strict deltas and
  // frequencies are stored minus one, so the full block needs zero bits and no packed bytes.
  // Documents 128 and 129 form the tail: two deltas of 1, then two frequencies of 1.
  EXPECT_EQ(e.postings, (Bytes{0x88, 0x7F, 0x00, 0x00, 0x00, 0x40, 0x00, X, 0x01, 0x81, 0x81,
                               0x81, 0x81}));
}

TEST(PostingsFormat, FullBlockWithSkipDataDocsOnly) {
  // Documents 0, 2, ..., 254: deltas 0, 1, 1, ... packed at one bit.
  std::vector<Posting> list;
  for (uint32_t d = 0; d < 256; d += 2) list.push_back({d, 0, {}});
  const auto e = encode(list, IRO::Basic, false);
  // The last document 254 is 0xFE, and 0x41 is a width of 1 with the strict flag. The first delta
  // sits in the lowest bit, so the first packed byte is 0xFE and the other 15 are 0xFF. Exactly
  // 128 documents leave no tail bytes.
  Bytes expected{0x85, 0xFE, 0x00, 0x00, 0x00, 0x41, 0xFE};
  expected.insert(expected.end(), 15, 0xFF);
  EXPECT_EQ(e.postings, expected);
}

TEST(PostingsFormat, SkipEntrySizesFollowTheRecordOption) {
  std::vector<Posting> list;
  for (uint32_t d = 0; d < 128; ++d) list.push_back({d * 3, 2, {1, 5}});
  struct Case {
    IRO mode;
    bool freqs;
    uint8_t skip_len;
  };
  // The second case is a term without frequencies in a field that records them: its entry shrinks
  // to the 5-byte form, so the layout depends on the term as well as on the option.
  for (auto c : {Case{IRO::Basic, false, 5}, Case{IRO::WithFreqs, false, 5},
                 Case{IRO::WithFreqs, true, 8}, Case{IRO::WithFreqsAndPositions, true, 12}}) {
    const auto e = encode(list, c.mode, c.freqs);
    EXPECT_EQ(e.postings[0], 0x80 | c.skip_len);
  }
}

TEST(PostingsFormat, PositionsSkipEntryCarriesTheFrequencySum) {
  std::vector<Posting> list;
  uint32_t sum = 0;
  for (uint32_t d = 0; d < 128; ++d) {
    // Frequencies cycle through 1 to 4, so the sum is 32 * 10 = 320, too large for one byte.
    const uint32_t tf = 1 + d % 4;
    std::vector<uint32_t> p;
    for (uint32_t i = 0; i < tf; ++i) p.push_back(i * 2);
    list.push_back({d, tf, p});
    sum += tf;
  }
  const auto e = encode(list, IRO::WithFreqsAndPositions);
  uint32_t stored;
  // Skip the length byte, then 4 bytes of last document and 2 of bit widths. The value is
  // unaligned, hence the copy.
  std::memcpy(&stored, &e.postings[1 + 6], 4);
  EXPECT_EQ(stored, sum);
}

TEST(PostingsFormat, BlockMaxTakesTheBestPairAndCapsTheFrequency) {
  // Documents 10 and 90 have the same frequency; the shorter field (document 10) scores higher.
  std::vector<Posting> list;
  for (uint32_t d = 0; d < 128; ++d) list.push_back({d, d == 10 || d == 90 ? 300u : 1u, {}});
  Bytes ids(128, 5);
  ids[10] = 4;
  ids[90] = 9;
  auto norms = fieldnorm::FieldNormReader::from_bytes(common::OwnedBytes(ids));
  const auto e = encode(list, IRO::WithFreqs, true, norms, 128 * 5);
  // The length byte shifts the entry by one, so its bytes 6 and 7 are found at 7 and 8.
  EXPECT_EQ(e.postings[7], 4);    // field-norm id
  EXPECT_EQ(e.postings[8], 255);  // 300 capped
  // The frequency block still holds the exact value.
  auto cursor = testing::open(e, 128, IRO::WithFreqs, IRO::WithFreqs);
  EXPECT_EQ(cursor.seek(90), 90u);
  EXPECT_EQ(cursor.term_freq(), 300u);
}

TEST(PostingsFormat, WithoutFieldNormsBlockMaxIsZeroZero) {
  std::vector<Posting> list;
  for (uint32_t d = 0; d < 128; ++d) list.push_back({d, 3, {}});
  // Without norms no best pair is chosen, and the frequency of 3 does not appear in the entry.
  const auto e = encode(list, IRO::WithFreqs, true, std::nullopt);
  EXPECT_EQ(e.postings[7], 0);
  EXPECT_EQ(e.postings[8], 0);
}

TEST(PostingsFormat, DocFreq127HasNoSkipData) {
  std::vector<Posting> list;
  // Starting at document 1 makes the first delta 1 like the others. Unlike in a full block, tail
  // deltas and frequencies are stored as they are, not minus one.
  for (uint32_t d = 0; d < 127; ++d) list.push_back({d + 1, 1, {}});
  const auto e = encode(list, IRO::WithFreqs);
  EXPECT_EQ(e.postings, Bytes(254, 0x81));  // 127 deltas of 1, 127 frequencies of 1
}

TEST(PostingsFormat, DocsOnlyTermOfAPositionsFieldStillHasItsPositionsRecord) {
  PositionSerializer pos;
  Bytes out;
  // No position was written, yet closing the term still emits one byte.
  pos.close_term(out);
  EXPECT_EQ(out, (Bytes{0x80}));
}

TEST(PostingsFormat, TermDocFreqAboveTheNormsDocumentCountIsFatal) {
  PostingsSerializer ser(IRO::WithFreqs,
                         fieldnorm::FieldNormReader::from_bytes(common::OwnedBytes(Bytes(3, 1))), 3);
  // Caught by hand so that the message can be compared too; the throw comes from new_term(),
  // before any document is written.
  try {
    ser.new_term(4, true);
    FAIL();
  } catch (const common::FatalError& e) {
    EXPECT_STREQ(e.what(), "3 >= 4");
  }
}

}  // namespace
}  // namespace morvane::postings
