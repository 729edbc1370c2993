/*
 * Checks the one-call and the incremental CRC-32 against fixed check values and against a
 * bit-at-a-time computation over pseudo-random input.
 */
#include "morvane/src/directory/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace morvane::directory {
namespace {

TEST(Crc32, KnownValues) {
  struct Case {
    std::string input;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"", 0u},
      {"a", 0xE8B7BE43u},
      {"abc", 0x352441C2u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const auto& c : cases) EXPECT_EQ(crc32(c.input), c.crc) << c.input;
}

// Slicing-by-8 must give the bitwise result for every length and every way of cutting the input.
TEST(Crc32, MatchesBitwiseReferenceForAnySplit) {
  auto reference = [](const std::vector<std::uint8_t>& data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : data) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
  };
  std::vector<std::uint8_t> data;
  std::uint32_t seed = 12345;
  for (int n = 0; n < 300; ++n) {
    const std::uint32_t expected = reference(data);
    EXPECT_EQ(crc32(data), expected) << "length " << n;
    // Cuts of 1 and 3 never fill an eight-byte block in one call, and 9 leaves one byte over after
    // a block. For empty data no update runs, so finalize must then give 0.
    for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{9}}) {
      Crc32 h;
      for (std::size_t i = 0; i < data.size(); i += cut)
        h.update(std::span(data).subspan(i, std::min(cut, data.size() - i)));
      EXPECT_EQ(h.finalize(), expected) << "length " << n << " cut " << cut;
    }
    // The byte is taken from bits 16 to 23 because the low bits of such a generator repeat after
    // short periods.
    seed = seed * 1103515245u + 12345u;
    data.push_back(static_cast<std::uint8_t>(seed >> 16));
  }
}

}  // namespace
}  // namespace morvane::directory
