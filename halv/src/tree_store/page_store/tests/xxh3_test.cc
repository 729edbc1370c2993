/*
 * Compares the checksum code with published XXH3-128 results, then compares its scalar and vector
 * builds with each other on long inputs. A last test shows the hash at work in a commit slot,
 * where a changed byte must be reported through the decoded flag.
 */
#include "halv/src/tree_store/page_store/xxh3.h"

#include <gtest/gtest.h>

#include <vector>

#include "halv/src/tree_store/page_store/header.h"
#include "morvane-common/byte_order.h"

namespace halv::tree_store::page_store {
namespace {

// The published sanity buffer: byte i is the top byte of PRIME32 * PRIME64^i.
std::vector<uint8_t> sanity_buffer(size_t n) {
  std::vector<uint8_t> buf(n);
  uint64_t gen = 2654435761U;
  for (size_t i = 0; i < n; ++i) {
    // The byte is taken before the multiplication, so byte 0 comes from the bare 32-bit prime and
    // is 0, since the shift by 56 drops its low bits.
    buf[i] = static_cast<uint8_t>(gen >> 56);
    gen *= 11400714785074694797ULL;
  }
  return buf;
}

struct Vector {
  size_t len;
  uint64_t low, high;
};

// Published XXH3-128 values with seed 0, across every length class and its boundaries.
const Vector kVectors[] = {
    {0, 0x6001C324468D497FULL, 0x99AA06D3014798D8ULL},
    {1, 0xC44BDFF4074EECDBULL, 0xA6CD5E9392000F6AULL},
    {6, 0x3E7039BDDA43CFC6ULL, 0x082AFE0B8162D12AULL},
    {12, 0x061A192713F69AD9ULL, 0x6E3EFD8FC7802B18ULL},
    {16, 0x562980258A998629ULL, 0xC68C368ECF8A9C05ULL},
    {17, 0xABBC12D11973D7DBULL, 0x955FA78643ED3669ULL},
    {24, 0x1E7044D28B1B901DULL, 0x0CE966E4678D3761ULL},
    {48, 0xF942219AED80F67BULL, 0xA002AC4E5478227EULL},
    {128, 0xEBB15E34A7FB5AB1ULL, 0x39992220E045260AULL},
    {129, 0x86C9E3BC8F0A3B5CULL, 0x03815FC91F1B30B6ULL},
    {240, 0x5C9AAE94C8EBE5A0ULL, 0xAA4202DAA2769DC8ULL},
    {241, 0xC5A639ECD2030E5EULL, 0x99A80ECF0ECFC647ULL},
    {512, 0x617E49599013CB6BULL, 0x18D2D110DCC9BCA1ULL},
    {2048, 0xDD59E2C3A5F038E0ULL, 0xF736557FD47073A5ULL},
    {2367, 0xCB37AEB9E5D361EDULL, 0xE89C0F6FF369B427ULL},
};

TEST(Xxh3, PublishedVectorsAndStoredByteOrder) {
  auto buf = sanity_buffer(4096);
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.len);
    u128 h = xxh3_128(std::span(buf.data(), v.len), 0);
    EXPECT_EQ(static_cast<uint64_t>(h), v.low);
    EXPECT_EQ(static_cast<uint64_t>(h >> 64), v.high);
    // Above 240 bytes the first call may take the vector path, so this line also holds the two
    // builds to one value.
    EXPECT_EQ(xxh3_128_scalar(std::span(buf.data(), v.len), 0), h);
    uint8_t stored[16];
    morvane::common::store_le<u128>(stored, h);
    EXPECT_EQ(stored[0], static_cast<uint8_t>(v.low));        // low half first
    EXPECT_EQ(stored[8], static_cast<uint8_t>(v.high));
    EXPECT_EQ(morvane::common::load_le<u128>(stored), h);
  }
}

TEST(Xxh3, VectorAndScalarAgreeOnLongInputs) {
  // Calling the vector build on a processor without these instructions would crash the test rather
  // than fail it.
  if (!xxh3_vector_available()) GTEST_SKIP() << "no 256-bit vector instructions";
  auto buf = sanity_buffer(9000);
  // Starts at the first length that reaches the striped loop. Single steps up to 1100 cover each
  // tail length and the 1024-byte block boundary; after that the lengths go 1197, 1294 and so on.
  for (size_t len = 241; len <= buf.size(); len += (len < 1100 ? 1 : 97)) {
    ASSERT_EQ(xxh3_128_vector(std::span(buf.data(), len), 0), xxh3_128_scalar(std::span(buf.data(), len), 0))
        << len;
  }
}

TEST(Xxh3, CommitSlotByteChangeFailsItsCheck) {
  CommitSlot slot;
  slot.transaction_id = 77;
  slot.data_root = BtreeHeader{PageNumber{0, 3, 0}, 0x1234, 9};
  auto bytes = slot.to_bytes();
  auto good = CommitSlot::from_bytes(bytes);
  ASSERT_TRUE(good.ok());
  // The flag in `second` is true when the stored hash does not match. Such a slot still decodes,
  // so ok() alone does not show that it is intact.
  EXPECT_FALSE(good->second);
  EXPECT_EQ(good->first, slot);
  bytes[0] = 3;  // still a known version, but no longer what was hashed
  auto bad = CommitSlot::from_bytes(bytes);
  ASSERT_TRUE(bad.ok());
  EXPECT_TRUE(bad->second);
  // Putting the old version back clears the flag, which shows that the failure came from this byte
  // alone.
  bytes[0] = 2;
  EXPECT_FALSE(CommitSlot::from_bytes(bytes)->second);
}

}  // namespace
}  // namespace halv::tree_store::page_store
