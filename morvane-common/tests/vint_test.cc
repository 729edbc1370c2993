/*
 * Pins down a variable-length integer format: seven value bits per byte, lowest group first, with
 * the high bit set on the last byte only. Readers take the span by reference and move its start
 * past the bytes they used, so values can be read one after another; on an error the span stays
 * where it was. Fixed byte strings hold the format itself still, while round trips check writers
 * and readers against each other.
 */
#include "morvane-common/vint.h"

#include <gtest/gtest.h>

#include <random>

namespace morvane::common {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode(uint64_t v) {
  Bytes out;
  vint::append_u64(v, out);
  return out;
}

TEST(Vint, GoldenBytesAndSizes) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  };
  // 300 is 2 * 128 + 44: the low group 44 goes first as 0x2C, then 2 with the high bit added gives
  // 0x82.
  const Case cases[] = {
      {0, {0x80}},
      {1, {0x81}},
      {127, {0xFF}},
      {128, {0x00, 0x81}},
      {300, {0x2C, 0x82}},
      {16383, {0x7F, 0xFF}},
      {16384, {0x00, 0x00, 0x81}},
      {(1ull << 32) - 1, {0x7F, 0x7F, 0x7F, 0x7F, 0x8F}},
      {1ull << 63, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81}},
      {UINT64_MAX, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(encode(c.value), c.bytes);
    uint8_t buf[vint::kMaxLenU64];
    EXPECT_EQ(vint::serialize_u64(c.value, buf), c.bytes.size());
    EXPECT_EQ(vint::len_u64(c.value), c.bytes.size());
    std::span<const uint8_t> in(c.bytes);
    auto back = vint::read_u64_checked(in);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.value);
    EXPECT_TRUE(in.empty());
  }
}

TEST(Vint, SizeTableBoundaries) {
  // With k = 2, 16383 still takes two bytes and 16384 takes three. The loop ends at 9 because 7 *
  // 10 would shift a 64-bit value by more than its width.
  for (unsigned k = 1; k <= 9; ++k) {
    const uint64_t below = (1ull << (7 * k)) - 1;  // largest value of k bytes
    EXPECT_EQ(encode(below).size(), k) << k;
    EXPECT_EQ(encode(below + 1).size(), k + 1) << k;
  }
  EXPECT_EQ(encode((1ull << 63) - 1).size(), 9u);
}

TEST(Vint, ReadAdvancesPastOneValueOnly) {
  // Holds 300 in two bytes, 5 in one, and a last byte that must be left unread.
  const Bytes two{0x2C, 0x82, 0x85, 0xAA};
  std::span<const uint8_t> in(two);
  EXPECT_EQ(*vint::read_u64_checked(in), 300u);
  EXPECT_EQ(*vint::read_u64_checked(in), 5u);
  EXPECT_EQ(in.size(), 1u);
}

TEST(Vint, ReadU64Errors) {
  struct Case {
    Bytes bytes;
    const char* text;
  };
  // The ten-byte case ending in 0x01 would fit in 64 bits but has no final byte, so it counts as a
  // short buffer, not as too large a value.
  const Case cases[] = {
      {{}, "Reach end of buffer while reading VInt"},
      {{0x00, 0x01}, "Reach end of buffer while reading VInt"},
      {Bytes{0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x01},
       "Reach end of buffer while reading VInt"},
      // An eleventh byte or a tenth byte carrying more than bit 63 cannot be a u64.
      {Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}, "Invalid VInt 64: the value exceeds 64 bits"},
      {Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0x82}, "Invalid VInt 64: the value exceeds 64 bits"},
  };
  for (const Case& c : cases) {
    std::span<const uint8_t> in(c.bytes);
    auto r = vint::read_u64_checked(in);
    ASSERT_FALSE(r.ok());
    // Running out of bytes has the same kind as an oversized value, so only the message tells them
    // apart.
    EXPECT_EQ(r.error()->kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(r.error()->message(), c.text);
    EXPECT_EQ(in.size(), c.bytes.size()) << "the input must not move on error";
  }
}

TEST(Vint, ReadU32) {
  struct Case {
    Bytes bytes;
    bool ok;
    uint32_t value;
    size_t consumed;
  };
  // A u32 must end within five bytes: a high bit first seen in the sixth is too late. The fifth
  // byte carries bits 28 to 34, of which only 28 to 31 are kept.
  const Case cases[] = {
      {{0xFF}, true, 127, 1},
      {{0xFF, 0x12}, true, 127, 1},
      {{0x7F, 0x7F, 0x7F, 0x7F, 0x8F}, true, UINT32_MAX, 5},
      // Bits above 32 in the fifth byte are dropped: the low 32 bits remain.
      {{0x7F, 0x7F, 0x7F, 0x7F, 0xFF}, true, UINT32_MAX, 5},
      {{0x00, 0x00, 0x00, 0x00, 0x00}, false, 0, 0},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x81}, false, 0, 0},
      {{0x00, 0x00}, false, 0, 0},
      {{}, false, 0, 0},
  };
  for (const Case& c : cases) {
    std::span<const uint8_t> in(c.bytes);
    auto r = vint::read_u32(in);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
      EXPECT_EQ(c.bytes.size() - in.size(), c.consumed);
    } else {
      EXPECT_EQ(r.error()->message(), "Corrupted data. Invalid VInt 32");
      EXPECT_EQ(in.size(), c.bytes.size());
    }
  }
}

TEST(Vint, U128RoundTripsAndFitsNineteenBytes) {
  const u128 max = ~u128{0};
  const u128 values[] = {0, 127, 128, u128{UINT64_MAX}, u128{UINT64_MAX} + 1, u128{1} << 126, max};
  for (u128 v : values) {
    Bytes out;
    vint::append_u128(v, out);
    std::span<const uint8_t> in(out);
    auto back = vint::read_u128_checked(in);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(*back == v);
    EXPECT_TRUE(in.empty());
  }
  Bytes out;
  vint::append_u128(max, out);
  EXPECT_EQ(out.size(), vint::kMaxLenU128);
  // Eighteen bytes carry 126 bits, so the nineteenth holds the top two: 3 with the high bit added
  // is 0x83.
  EXPECT_EQ(out.back(), 0x83);
  // The low 64 bits of a u128 encode exactly as the u64 form.
  Bytes small;
  vint::append_u128(300, small);
  EXPECT_EQ(small, encode(300));

  // A 4 in the nineteenth byte would be bit 128, one past the largest u128.
  Bytes too_big(18, 0);
  too_big.push_back(0x84);
  std::span<const uint8_t> in(too_big);
  EXPECT_FALSE(vint::read_u128_checked(in).ok());
}

TEST(Vint, RandomRoundTripsWithPrintedSeed) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  Bytes stream;
  std::vector<uint64_t> values;
  for (int i = 0; i < 2000; ++i) {
    // The random shift spreads the values over all lengths; unshifted, nearly all of them would
    // take nine or ten bytes.
    uint64_t v = rng() >> (rng() % 64);
    values.push_back(v);
    vint::append_u64(v, stream);
  }
  std::span<const uint8_t> in(stream);
  // No lengths are stored, so one misread value would also shift the reads after it.
  for (uint64_t v : values) ASSERT_EQ(*vint::read_u64_checked(in), v);
  EXPECT_TRUE(in.empty());
}

}  // namespace
}  // namespace morvane::common
