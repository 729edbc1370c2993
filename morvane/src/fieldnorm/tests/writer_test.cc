/*
 * Exercises the norm buffers without a file: gaps and padding, fields without a buffer,
 * reordering, repeated documents and the memory count.
 */
#include "morvane/src/fieldnorm/writer.h"

#include <gtest/gtest.h>

#include "morvane-common/fatal.h"
#include "morvane/src/fieldnorm/code.h"

namespace morvane::fieldnorm {
namespace {

TEST(FieldNormsWriter, SkippedAndTrailingDocumentsGetIdZero) {
  FieldNormsWriter w({false, true});
  w.record(0, 1, 7);
  // Going from document 0 to 3 fills 1 and 2 with id 0; the padding below adds documents 4 and 5.
  w.record(3, 1, 100);
  w.pad_to_max_doc(6);
  EXPECT_EQ(w.section_bytes(1, nullptr), (std::vector<uint8_t>{7, 0, 0, 57, 0, 0}));
}

TEST(FieldNormsWriter, FieldWithoutValuesStillGetsMaxDocZeroBytes) {
  FieldNormsWriter w({true});
  w.pad_to_max_doc(4);
  EXPECT_EQ(w.section_bytes(0, nullptr), (std::vector<uint8_t>(4, 0)));
}

TEST(FieldNormsWriter, FieldsWithoutNormsAndUnknownFieldsAreIgnored) {
  FieldNormsWriter w({false, true});
  w.record(0, 0, 5);
  // Field 9 lies beyond the two flags given, and is dropped just as field 0 is, whose flag is
  // false.
  w.record(0, 9, 5);
  EXPECT_FALSE(w.has_norms(0));
  EXPECT_FALSE(w.has_norms(9));
  w.pad_to_max_doc(1);
  EXPECT_EQ(w.section_bytes(1, nullptr), (std::vector<uint8_t>{0}));
}

TEST(FieldNormsWriter, MappingReordersTheSection) {
  FieldNormsWriter w({true});
  w.record(0, 0, 1);
  w.record(1, 0, 2);
  w.record(2, 0, 3);
  const std::vector<uint32_t> new_to_old{2, 0, 1};
  EXPECT_EQ(w.section_bytes(0, &new_to_old), (std::vector<uint8_t>{3, 1, 2}));
}

TEST(FieldNormsWriter, RecordingADocumentTwiceIsFatal) {
  FieldNormsWriter w({true});
  w.record(2, 0, 1);
  // Recording document 2 left three bytes in the buffer, so document 0 is refused as well,
  // although it was only skipped and never recorded itself.
  for (uint32_t doc : {0u, 2u}) {
    try {
      w.record(doc, 0, 1);
      FAIL() << doc;
    } catch (const common::FatalError& e) {
      EXPECT_STREQ(e.what(), "Cannot register a given fieldnorm twice");
    }
  }
}

TEST(FieldNormsWriter, MemUsageCountsBufferCapacities) {
  FieldNormsWriter w({true, false, true});
  // Two buffers reserve 1000 bytes each on construction; reserve may allocate more, hence a lower
  // bound and not an equality.
  EXPECT_GE(w.mem_usage(), 2000u);
  EXPECT_EQ(FieldNormsWriter({false}).mem_usage(), 0u);
}

}  // namespace
}  // namespace morvane::fieldnorm
