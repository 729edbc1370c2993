/*
 * These tests drive a cursor over shared bytes through fixed-width, variable-length and raw reads.
 * A read that succeeds moves the cursor past its field; one that fails returns an error and leaves
 * the position as it was, so the caller can still look at the remaining bytes. Raw reads are views
 * into the same buffer.
 */
#include "morvane-common/byte_reader.h"

#include <gtest/gtest.h>

namespace morvane::common {
namespace {

TEST(ByteReader, ReadsFixedWidthAndVintFields) {
  // u8 7 | u16le 0x0201 | u32le 0x06050403 | u64le | vint 300 | u32be | 2 raw bytes
  ByteReader r(OwnedBytes(std::vector<uint8_t>{7, 1, 2, 3, 4, 5, 6, 1, 0, 0, 0, 0, 0, 0, 0x80,
                                               0x2C, 0x82, 0x0A, 0x0B, 0x0C, 0x0D, 0xEE, 0xFF}));
  EXPECT_EQ(*r.read_u8(), 7);
  EXPECT_EQ(*r.read_u16_le(), 0x0201);
  EXPECT_EQ(*r.read_u32_le(), 0x06050403u);
  EXPECT_EQ(*r.read_u64_le(), 0x8000000000000001ull);
  // A vint holds seven bits per byte, low group first, and the high bit marks its last byte: 0x2C
  // is 44 and 0x82 is 2 * 128, together 300.
  EXPECT_EQ(*r.read_vint_u64(), 300u);
  EXPECT_EQ(*r.read_u32_be(), 0x0A0B0C0Du);
  EXPECT_EQ(r.remaining(), 2u);
  EXPECT_EQ(*r.read_bytes(2), OwnedBytes(std::vector<uint8_t>{0xEE, 0xFF}));
  EXPECT_TRUE(r.at_end());
}

TEST(ByteReader, ShortReadsFailWithoutMoving) {
  const std::vector<uint8_t> three{1, 2, 3};
  using Read = std::function<bool(ByteReader&)>;
  // Two bytes are left when these run, too few for any entry. SIZE_MAX covers a length that would
  // wrap around if it were added to the position.
  const std::pair<const char*, Read> reads[] = {
      {"u32_le", [](ByteReader& r) { return r.read_u32_le().ok(); }},
      {"u64_le", [](ByteReader& r) { return r.read_u64_le().ok(); }},
      {"u32_be", [](ByteReader& r) { return r.read_u32_be().ok(); }},
      {"u64_be", [](ByteReader& r) { return r.read_u64_be().ok(); }},
      {"bytes(4)", [](ByteReader& r) { return r.read_bytes(4).ok(); }},
      {"bytes(max)", [](ByteReader& r) { return r.read_bytes(SIZE_MAX).ok(); }},
      {"span(4)", [](ByteReader& r) { return r.read_span(4).ok(); }},
      {"skip(4)", [](ByteReader& r) { return r.skip(4).ok(); }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    ByteReader r{OwnedBytes(three)};
    // Starting from position 1 shows that a failed read neither advances nor falls back to the
    // start.
    ASSERT_TRUE(r.read_u8().ok());
    EXPECT_FALSE(read(r));
    EXPECT_EQ(r.position(), 1u);
  }
  ByteReader r{OwnedBytes(three)};
  auto e = r.read_u64_le();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error()->kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(e.error()->display(), "failed to fill whole buffer");
}

TEST(ByteReader, VintErrorsLeaveTheCursorInPlace) {
  // 0x85 is a complete vint of value 5. The two bytes after it lack the high bit, so the next vint
  // runs off the end of the buffer.
  ByteReader r(OwnedBytes(std::vector<uint8_t>{0x85, 0x00, 0x01}));
  EXPECT_EQ(*r.read_vint_u32(), 5u);
  auto e = r.read_vint_u64();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error()->message(), "Reach end of buffer while reading VInt");
  EXPECT_EQ(r.position(), 1u);
  EXPECT_FALSE(r.read_vint_u32().ok());
  EXPECT_EQ(r.rest(), OwnedBytes(std::vector<uint8_t>{0x00, 0x01}));
}

TEST(ByteReader, ReadBytesSharesTheOwner) {
  OwnedBytes b(std::vector<uint8_t>{1, 2, 3, 4});
  ByteReader r(b);
  ASSERT_TRUE(r.skip(1).ok());
  // Equal addresses prove that the result points into the buffer of b, one byte in, and is no
  // copy.
  EXPECT_EQ(r.read_bytes(2)->data(), b.data() + 1);
}

}  // namespace
}  // namespace morvane::common
