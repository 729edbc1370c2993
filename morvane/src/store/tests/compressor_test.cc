/*
 * Compresses blocks of text with each compressor, decompresses them and compares the bytes, then
 * edits the stored LZ4 form to see how decompression refuses it. An LZ4 block opens with a u32
 * holding its uncompressed length, and the damage cases overwrite that prefix while leaving the
 * compressed data alone. The input is a text file read from the system, so it has realistic
 * repetition. The mappings from ids and to names are checked on their own at the end.
 */
#include "morvane/src/store/compressor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace morvane::store {
namespace {

std::vector<uint8_t> license_text() {
  // If the file can't be opened the result is an empty vector rather than an error, which is why
  // the round trip test asserts that the text is not empty.
  std::ifstream in("/usr/share/common-licenses/GPL-3", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Compressor, RoundTripsWithBothCompressors) {
  const auto text = license_text();
  ASSERT_FALSE(text.empty());
  for (Compressor c : {Compressor::None, Compressor::Lz4}) {
    for (size_t len : {size_t{0}, size_t{1}, size_t{100}, text.size()}) {
      std::span<const uint8_t> block(text.data(), len);
      std::vector<uint8_t> stored;
      ASSERT_TRUE(compress_block(c, block, stored).ok());
      if (c == Compressor::None) {
        EXPECT_EQ(stored, std::vector<uint8_t>(block.begin(), block.end()));
      } else {
        // Even a block of length 0 must store these four bytes: decompression fails on anything
        // shorter.
        uint32_t prefix;
        std::memcpy(&prefix, stored.data(), 4);
        EXPECT_EQ(prefix, len);
      }
      auto back = decompress_block(c, stored);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(std::vector<uint8_t>(back->begin(), back->end()), std::vector<uint8_t>(block.begin(), block.end()));
    }
  }
}

TEST(Compressor, DamagedLz4BlocksAreErrors) {
  const auto text = license_text();
  std::vector<uint8_t> stored;
  ASSERT_TRUE(compress_block(Compressor::Lz4, text, stored).ok());
  const std::string kIncomplete = "doc store block not completely decompressed, data corruption";

  // Fewer than 4 bytes: invalid data, no text.
  auto short_block = decompress_block(Compressor::Lz4, std::vector<uint8_t>{1, 2, 3});
  ASSERT_FALSE(short_block.ok());
  EXPECT_EQ(short_block.error()->kind(), common::IoErrorKind::InvalidData);
  EXPECT_EQ(short_block.error()->message(), "");

  // A prefix larger than what the data decodes to.
  auto larger = stored;
  // The data still decodes in full, but to one byte fewer than the prefix promises, so only the
  // length comparison can catch it.
  const uint32_t big = static_cast<uint32_t>(text.size() + 1);
  std::memcpy(larger.data(), &big, 4);
  auto r = decompress_block(Compressor::Lz4, larger);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->message(), kIncomplete);

  // A hostile prefix is refused before any buffer of that size exists.
  auto huge = stored;
  const uint32_t max = 0xFFFFFFFFu;
  std::memcpy(huge.data(), &max, 4);
  r = decompress_block(Compressor::Lz4, huge);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->message(), kIncomplete);

  // A prefix smaller than the data: the decoder stops with its own error.
  auto smaller = stored;
  const uint32_t small = 10;
  std::memcpy(smaller.data(), &small, 4);
  r = decompress_block(Compressor::Lz4, smaller);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->kind(), common::IoErrorKind::InvalidData);
}

TEST(Compressor, IdsAndNames) {
  EXPECT_EQ(compressor_from_id(0), Compressor::None);
  EXPECT_EQ(compressor_from_id(1), Compressor::Lz4);
  // An unknown id comes back as nullopt, leaving the caller to turn it into an error of its own.
  EXPECT_EQ(compressor_from_id(2), std::nullopt);
  EXPECT_EQ(compressor_name(Compressor::Lz4), "lz4");
}

}  // namespace
}  // namespace morvane::store
