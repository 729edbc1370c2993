/*
 * Checks a reader over a three-byte section, then constant readers whose counts the code may round
 * down.
 */
#include "morvane/src/fieldnorm/reader.h"

#include <gtest/gtest.h>

namespace morvane::fieldnorm {
namespace {

TEST(FieldNormReader, OverBytes) {
  auto r = FieldNormReader::from_bytes(common::OwnedBytes(std::vector<uint8_t>{0, 41, 255}));
  EXPECT_EQ(r.num_docs(), 3u);
  EXPECT_EQ(r.fieldnorm_id(1), 41);
  EXPECT_EQ(r.fieldnorm(1), 42u);
  EXPECT_EQ(r.fieldnorm(2), 2013265944u);
  // A document beyond the section (from damaged postings) reads id 0, not past the bytes.
  EXPECT_EQ(r.fieldnorm_id(3), 0);
  EXPECT_EQ(r.fieldnorm_id(1u << 31), 0);
}

TEST(FieldNormReader, ConstantMapsTheCountThroughTheCode) {
  struct Case {
    uint32_t count;
    uint8_t id;
    uint32_t norm;
  };
  // 41 has no id of its own, so it takes id 40 and reads back as 40; 100 takes id 57 and reads
  // back as 96.
  for (auto c : {Case{41, 40, 40}, Case{1, 1, 1}, Case{100, 57, 96}}) {
    auto r = FieldNormReader::constant(10, c.count);
    EXPECT_EQ(r.num_docs(), 10u);
    // The first and last of the ten documents.
    for (uint32_t doc : {0u, 9u}) {
      EXPECT_EQ(r.fieldnorm_id(doc), c.id);
      EXPECT_EQ(r.fieldnorm(doc), c.norm);
    }
  }
}

}  // namespace
}  // namespace morvane::fieldnorm
