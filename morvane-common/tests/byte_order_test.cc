#include "morvane-common/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace morvane::common {
namespace {

using Bytes = std::vector<uint8_t>;

// Every width in both orders: the appended bytes, the stored bytes and the loaded value agree with
// a layout written out by hand, so a helper that used the host order would fail on the table.
TEST(ByteOrder, FixedWidthsMatchTheirWrittenLayout) {
  struct Case {
    const char* name;
    Bytes (*append)();
    Bytes expected;
  };
  const Case cases[] = {
      {"le u16", [] { Bytes b; append_le<uint16_t>(b, 0x0102); return b; }, {0x02, 0x01}},
      {"le u32", [] { Bytes b; append_le<uint32_t>(b, 0x01020304); return b; }, {0x04, 0x03, 0x02, 0x01}},
      {"le u64", [] { Bytes b; append_le<uint64_t>(b, 0x0102030405060708); return b; },
       {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {"be u16", [] { Bytes b; append_be<uint16_t>(b, 0x0102); return b; }, {0x01, 0x02}},
      {"be u32", [] { Bytes b; append_be<uint32_t>(b, 0x01020304); return b; }, {0x01, 0x02, 0x03, 0x04}},
      {"be u64", [] { Bytes b; append_be<uint64_t>(b, 0x0102030405060708); return b; },
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.append(), c.expected);
  }

  uint8_t p[8] = {};
  store_le<uint32_t>(p, 0xA1B2C3D4);
  EXPECT_EQ(Bytes(p, p + 4), (Bytes{0xD4, 0xC3, 0xB2, 0xA1}));
  EXPECT_EQ(load_le<uint32_t>(p), 0xA1B2C3D4u);
  EXPECT_EQ(load_be<uint32_t>(p), 0xD4C3B2A1u);
  store_be<uint64_t>(p, 0x8000000000000001);
  EXPECT_EQ(Bytes(p, p + 8), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0x01}));
  EXPECT_EQ(load_be<uint64_t>(p), 0x8000000000000001u);
  EXPECT_EQ(load_le<uint64_t>(p), 0x0100000000000080u);
  // Big-endian keys sort bytewise like their numbers.
  Bytes small, large;
  append_be<uint64_t>(small, 255);
  append_be<uint64_t>(large, 256);
  EXPECT_LT(small, large);
}

TEST(ByteOrder, AppendsAfterExistingBytesAndStoresUnaligned) {
  Bytes b{0xEE};
  append_le<uint64_t>(b, 0x1122334455667788);
  append_le<uint16_t>(b, 0xABCD);
  EXPECT_EQ(b, (Bytes{0xEE, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0xCD, 0xAB}));
  EXPECT_EQ(load_le<uint64_t>(b.data() + 1), 0x1122334455667788u);
  EXPECT_EQ(load_le<uint16_t>(b.data() + 9), 0xABCDu);
}

TEST(ByteOrder, U128IsLowByteFirst) {
  const u128 v = (u128{0x0102030405060708} << 64) | 0x090A0B0C0D0E0F10;
  std::array<uint8_t, 16> p{};
  store_le<u128>(p.data(), v);
  EXPECT_EQ(p[0], 0x10);
  EXPECT_EQ(p[7], 0x09);
  EXPECT_EQ(p[8], 0x08);
  EXPECT_EQ(p[15], 0x01);
  EXPECT_TRUE(load_le<u128>(p.data()) == v);
}

// The n-byte forms: widths 0..8, bits above the width dropped on writing, never more than eight
// bytes touched whatever n says.
TEST(ByteOrder, VariableWidthsKeepTheLowBytes) {
  const uint64_t v = 0x8877665544332211;
  for (size_t n = 0; n <= 8; ++n) {
    SCOPED_TRACE(n);
    Bytes b;
    append_le_n(b, v, n);
    ASSERT_EQ(b.size(), n);
    const uint64_t low = n == 8 ? v : v & ((uint64_t{1} << (8 * n)) - 1);
    EXPECT_EQ(load_le_n(b.data(), n), low);
    uint8_t p[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0x5A};
    store_le_n(p, v, n);
    EXPECT_EQ(Bytes(p, p + n), b);
    for (size_t i = n; i < 8; ++i) EXPECT_EQ(p[i], 0) << i;
  }
  uint8_t p[9] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x5A};
  store_le_n(p, ~uint64_t{0}, 12);
  EXPECT_EQ(p[8], 0x5A);
  EXPECT_EQ(load_le_n(p, 12), ~uint64_t{0});
}

static_assert(load_le<uint32_t>(std::array<uint8_t, 4>{1, 2, 3, 4}.data()) == 0x04030201u);
static_assert(load_be<uint16_t>(std::array<uint8_t, 2>{1, 2}.data()) == 0x0102u);

}  // namespace
}  // namespace morvane::common
