/*
 * Checks how BlockPacker packs blocks of 128 integers at a fixed bit width, for each kind this
 * machine can run, and how unpack_block32 reads BitPacker's stream. A block at width b takes 16 *
 * b bytes. The strictly sorted form stores gaps between documents, so its reader needs the same
 * initial value and width as its writer. The tests use fixed bytes, a bit-by-bit reading of the
 * layout, and round trips in which all kinds must write identical bytes.
 */
#include "morvane-bitpacker/src/block_packer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "morvane-bitpacker/src/bitpacker.h"

namespace morvane::bitpacker {
namespace {

using Block = std::array<uint32_t, kBlockLen>;

// The scalar packer comes first, so outputs[0] in the tests below is the scalar result that the
// SSE output is compared with.
std::vector<BlockPacker> packers() {
  std::vector<BlockPacker> v{BlockPacker(BlockPacker::Kind::Scalar)};
  if (BlockPacker::sse_available()) v.emplace_back(BlockPacker::Kind::Sse);
  return v;
}

Block random_block(std::mt19937& rng, uint32_t b) {
  Block in{};
  // Shifting a 32-bit value by 32 is undefined, so b == 32 gets its mask directly. With b == 0 the
  // mask is 0 and the block is all zeros.
  const uint32_t mask = b == 32 ? 0xFFFFFFFFu : (1u << b) - 1;
  for (auto& v : in) v = rng() & mask;
  return in;
}

TEST(BlockPacker, GoldenBytesOfEvenDocuments) {
  Block docs{};
  for (uint32_t i = 0; i < 128; ++i) docs[i] = 2 * i;
  for (const auto& p : packers()) {
    EXPECT_EQ(BlockPacker::num_bits_strictly_sorted(std::nullopt, docs), 1);
    std::array<uint8_t, kMaxCompressedBlockBytes> out{};
    ASSERT_EQ(p.compress_strictly_sorted(std::nullopt, docs, out, 1), 16u);
    // A gap is stored less one, so the steps of 2 become 1 and fit one bit. The first document, 0,
    // has no predecessor and is stored as 0, which clears the lowest bit of the first byte: 0xFE.
    std::vector<uint8_t> want(16, 0xFF);
    want[0] = 0xFE;
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), want);
  }
}

// The four-lane layout, spelled out independently of the packers: value i sits in lane i % 4 at
// stream bit (i / 4) * b.
TEST(BlockPacker, LaneLayout) {
  std::mt19937 rng(5);
  for (uint32_t b : {1u, 5u, 13u, 31u, 32u}) {
    const Block in = random_block(rng, b);
    for (const auto& p : packers()) {
      std::array<uint8_t, kMaxCompressedBlockBytes> out{};
      p.compress(in, out, static_cast<uint8_t>(b));
      for (uint32_t i = 0; i < 128; ++i) {
        uint32_t v = 0;
        for (uint32_t bit = 0; bit < b; ++bit) {
          const uint32_t n = (i / 4) * b + bit;
          // Each lane owns every fourth 32-bit word, and a value may cross from one of its words
          // to the next. With b = 13, value 9 is in lane 1 from bit 26: bits 26 to 31 are in word
          // 1, bits 32 to 38 in word 5.
          const uint32_t word = 4 * (n / 32) + i % 4;
          const uint32_t byte = 4 * word + (n % 32) / 8;
          v |= ((out[byte] >> (n % 8)) & 1u) << bit;
        }
        ASSERT_EQ(v, in[i]) << "b=" << b << " i=" << i;
      }
    }
  }
}

TEST(BlockPacker, ScalarAndSseWriteIdenticalBytesAndRoundTrip) {
  std::mt19937 rng(9);
  const auto ps = packers();
  for (uint32_t b = 0; b <= 32; ++b) {
    for (int round = 0; round < 4; ++round) {
      const Block in = random_block(rng, b);
      std::vector<std::vector<uint8_t>> outputs;
      for (const auto& p : ps) {
        // The 0xAA fill exposes a packer that ORs into the buffer or skips bytes instead of
        // overwriting them.
        std::vector<uint8_t> out(kMaxCompressedBlockBytes, 0xAA);
        EXPECT_EQ(p.compress(in, out, static_cast<uint8_t>(b)), 16u * b);
        // Decompression then sees exactly 16 * b bytes, which is none at all for b == 0.
        out.resize(16 * b);
        outputs.push_back(out);
        Block back{};
        EXPECT_EQ(p.decompress(out, back, static_cast<uint8_t>(b)), 16u * b);
        ASSERT_EQ(back, in) << "b=" << b;
      }
      for (const auto& o : outputs) ASSERT_EQ(o, outputs[0]) << "b=" << b;
    }
  }
}

TEST(BlockPacker, StrictlySortedRoundTripAcrossPackers) {
  std::mt19937 rng(13);
  const auto ps = packers();
  for (uint32_t gap : {1u, 2u, 1000u, 1u << 20}) {
    for (std::optional<uint32_t> initial : {std::optional<uint32_t>{}, std::optional<uint32_t>{0},
                                            std::optional<uint32_t>{77}}) {
      Block docs{};
      uint32_t prev = initial ? *initial : 0;
      for (uint32_t i = 0; i < 128; ++i) {
        // Later steps are at least 1 to keep the documents strictly increasing, but a first
        // document without an initial value may be 0. With gap 1 every stored gap is 0 if there is
        // no initial value, so the width is 0 and the output empty.
        prev += (i == 0 && !initial) ? rng() % gap : 1 + rng() % gap;
        docs[i] = prev;
      }
      // The width depends on the initial value, because the first gap is measured from it.
      const uint8_t b = BlockPacker::num_bits_strictly_sorted(initial, docs);
      std::vector<std::vector<uint8_t>> outputs;
      for (const auto& p : ps) {
        std::vector<uint8_t> out(kMaxCompressedBlockBytes);
        out.resize(p.compress_strictly_sorted(initial, docs, out, b));
        outputs.push_back(out);
        Block back{};
        p.decompress_strictly_sorted(initial, out, back, b);
        ASSERT_EQ(back, docs) << "gap=" << gap;
      }
      for (const auto& o : outputs) ASSERT_EQ(o, outputs[0]);
    }
  }
}

TEST(UnpackBlock32, MatchesBitUnpacker) {
  std::mt19937_64 rng(21);
  for (uint32_t w = 1; w <= 32; ++w) {
    std::vector<uint8_t> bytes;
    BitPacker packer;
    std::vector<uint32_t> values(32);
    for (auto& v : values) {
      v = static_cast<uint32_t>(rng()) & (w == 32 ? 0xFFFFFFFFu : (1u << w) - 1);
      packer.write(v, static_cast<uint8_t>(w), bytes);
    }
    packer.flush(bytes);
    // 32 values of w bits fill exactly 4 * w bytes, so the flush adds no padding. The values lie
    // one after another here, not in four lanes.
    ASSERT_EQ(bytes.size(), 4u * w);
    std::vector<uint32_t> out(32);
    unpack_block32(bytes.data(), w, out.data());
    EXPECT_EQ(out, values) << "w=" << w;
  }
}

}  // namespace
}  // namespace morvane::bitpacker
