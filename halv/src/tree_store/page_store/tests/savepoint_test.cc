/*
 * Checks the stored form of savepoints: both layouts must survive an encode and decode, and
 * records with one damaged field, spare bytes or a cut end must be refused.
 */
#include "halv/src/tree_store/page_store/savepoint.h"

#include <gtest/gtest.h>

namespace halv::tree_store::page_store {
namespace {

TEST(SerializedSavepoint, LengthsAndRoundTrip) {
  SerializedSavepoint v3;
  v3.savepoint_id = 4;
  v3.transaction_id = 9;
  v3.data_root = BtreeHeader{PageNumber{0, 5, 1}, 77, 3};
  auto b3 = v3.to_bytes();
  // Version byte, two 8-byte ids, a presence byte at offset 17 and a 32-byte root: 1 + 8 + 8 + 1 +
  // 32 = 50.
  EXPECT_EQ(b3.size(), 50u);
  EXPECT_EQ(*SerializedSavepoint::from_bytes(b3), v3);

  SerializedSavepoint v2;
  v2.version = 2;
  EXPECT_EQ(v2.to_bytes().size(), 124u);
  v2.freed_root = BtreeHeader{PageNumber{1, 2, 0}, 5, 6};
  v2.regional_allocators = {{1, 2, 3}, {4, 5, 6}};
  auto b2 = v2.to_bytes();
  // The states share one length field, so two 3-byte states add just their 6 data bytes to the
  // 124.
  EXPECT_EQ(b2.size(), 124u + 6);
  EXPECT_EQ(*SerializedSavepoint::from_bytes(b2), v2);
}

TEST(SerializedSavepoint, DamagedRecordsAreCorrupted) {
  SerializedSavepoint v2;
  v2.version = 2;
  v2.regional_allocators = {{1, 2}, {3, 4}};
  const auto good = v2.to_bytes();
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  } cases[] = {
      {"version 1", 0, 1},
      {"version 4", 0, 4},
      {"presence byte 2", 17, 2},
      {"region count larger than the record", 116, 200},
      {"state length larger than the record", 120, 0xFF},
  };
  // Each case damages a fresh copy. With 2-byte states, a count of 200 would need 400 bytes where
  // 4 are present.
  for (const auto& c : cases) {
    auto b = good;
    b[c.offset] = c.value;
    auto r = SerializedSavepoint::from_bytes(b);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted) << c.what;
  }
  SerializedSavepoint empty_states;
  empty_states.version = 2;
  auto huge = empty_states.to_bytes();
  // Count times length is 0 here, so comparing that product with the bytes left could not catch
  // it.
  huge[116] = huge[117] = huge[118] = huge[119] = 0xFF;  // 2^32 - 1 states of 0 bytes each
  EXPECT_FALSE(SerializedSavepoint::from_bytes(huge).ok());
  auto longer = good;
  longer.push_back(0);
  EXPECT_FALSE(SerializedSavepoint::from_bytes(longer).ok());
  SerializedSavepoint v3;
  auto b3 = v3.to_bytes();
  b3.push_back(0);
  EXPECT_FALSE(SerializedSavepoint::from_bytes(b3).ok());
  // Byte 30 falls inside the root field at 18 to 49.
  EXPECT_FALSE(SerializedSavepoint::from_bytes(std::span(b3.data(), 30)).ok());
}

}  // namespace
}  // namespace halv::tree_store::page_store
