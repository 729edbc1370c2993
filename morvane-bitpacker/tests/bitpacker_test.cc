/*
 * Checks the bit stream that BitPacker writes and the ways to read it back. The pack helper turns
 * a vector of values into bytes at one width, and the round-trip tests then compare BitUnpacker's
 * single reads, batch reads and row searches with that vector. The filter_vec test instead
 * compares each implementation with a plain loop, and runs the AVX2 one only where has_avx2()
 * reports it. The random generators have fixed seeds, so a failure repeats on the next run.
 */
#include "morvane-bitpacker/src/bitpacker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "morvane-common/fatal.h"

namespace morvane::bitpacker {
namespace {

// One packer takes the values in order and is flushed once, so values share bytes and only the
// last byte can hold padding. Three 5-bit values are 15 bits and give 2 bytes.
std::vector<uint8_t> pack(const std::vector<uint64_t>& values, uint8_t w) {
  std::vector<uint8_t> out;
  BitPacker p;
  for (uint64_t v : values) p.write(v, w, out);
  p.flush(out);
  return out;
}

// Width 64 is a separate case because shifting a 64-bit value by 64 is undefined. Width 0 needs
// none: (1 << 0) - 1 is 0.
uint64_t max_of_width(uint8_t w) { return w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1; }

TEST(BitPacker, GoldenBytes) {
  // The first value takes the lowest bits: 0 | 1 << 2 | 2 << 4 | 3 << 6 is 0xE4.
  EXPECT_EQ(pack({0, 1, 2, 3}, 2), (std::vector<uint8_t>{0xE4}));
  EXPECT_EQ(pack({1, 2, 3}, 5).size(), 2u);
  EXPECT_EQ(pack({1, 2, 3, 4, 5, 6, 7, 8}, 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(pack({}, 13).empty());
  // The packer restarts on a byte boundary after a flush.
  std::vector<uint8_t> out;
  BitPacker p;
  p.write(1, 1, out);
  p.flush(out);
  // If the packer kept its bit position, this 3 would land in bits 1 and 2 of the first byte and
  // give the single byte 0x07.
  p.write(3, 2, out);
  p.flush(out);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x01, 0x03}));
}

TEST(BitPacker, RoundTripEveryWidthAndLength) {
  std::mt19937_64 rng(42);
  // Widths 57 to 63 are left out because BitUnpacker refuses them.
  for (uint8_t w : {0, 1, 7, 8, 9, 31, 32, 33, 55, 56, 64}) {
    for (size_t n = 1; n <= 200; ++n) {
      std::vector<uint64_t> values(n);
      for (auto& v : values) v = rng() & max_of_width(w);
      values.back() = max_of_width(w);  // the slow path must keep high bits
      const auto bytes = pack(values, w);
      // The size is rounded up to whole bytes with nothing added after them: 3 values of 7 bits
      // are 21 bits, so 3 bytes. The last values are therefore read where fewer than eight bytes
      // remain.
      ASSERT_EQ(bytes.size(), (n * w + 7) / 8) << "w=" << int(w) << " n=" << n;
      BitUnpacker u(w);
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(u.get(static_cast<uint32_t>(i), bytes), values[i])
            << "w=" << int(w) << " n=" << n << " i=" << i;
    }
  }
}

TEST(BitUnpacker, WidthZeroAndRefusedWidths) {
  BitUnpacker zero(0);
  EXPECT_EQ(zero.get(0, {}), 0u);
  EXPECT_EQ(zero.get(123456, {}), 0u);
  EXPECT_EQ(BitUnpacker(64).mask(), ~uint64_t{0});
  EXPECT_EQ(BitUnpacker(56).mask(), (uint64_t{1} << 56) - 1);
  // A 56-bit value at bit offset 7 ends within 63 bits, so one 64-bit word holds it, whereas 63
  // bits at that offset would need 70. The constructor has to throw, or ADD_FAILURE is reached.
  for (uint8_t w = 57; w <= 63; ++w) {
    try {
      BitUnpacker u(w);
      ADD_FAILURE() << "width " << int(w) << " accepted";
    } catch (const common::FatalError& e) {
      EXPECT_STREQ(e.what(), "assertion failed: num_bits <= 7 * 8 || num_bits == 64");
    }
  }
}

TEST(BitUnpacker, IndexPastTheDataReadsZero) {
  const std::vector<uint8_t> bytes = pack({5, 6, 7}, 9);
  BitUnpacker u(9);
  EXPECT_EQ(u.get(2, bytes), 7u);
  // Index 3 starts at bit 27, inside the fourth and last byte, whose five remaining bits are zero
  // padding.
  EXPECT_EQ(u.get(3, bytes), 0u);
  EXPECT_EQ(u.get(0xFFFFFFFFu, bytes), 0u);
  // The free extraction at bit addresses agrees, also past the end.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(read_bits(bytes, 9ull * i, 9), u.get(i, bytes));
  // The address must stay 64 bits wide: cut to 32 bits it would be 0 and return the first value,
  // 5.
  EXPECT_EQ(read_bits(bytes, 1ull << 40, 9), 0u);
  EXPECT_EQ(read_bits(bytes, 0, 0), 0u);
}

TEST(BitWidth, Table) {
  struct Case { uint64_t max; uint8_t want; };
  // Widths above 56 jump to 64, in step with what BitUnpacker accepts: 1 << 56 needs 57 bits and
  // is given 64.
  const Case cases[] = {{0, 0},   {1, 1},   {2, 2},  {255, 8}, {256, 9},
                        {(uint64_t{1} << 56) - 1, 56}, {uint64_t{1} << 56, 64},
                        {~uint64_t{0}, 64}};
  for (const auto& c : cases) EXPECT_EQ(bit_width(c.max), c.want) << c.max;
}

TEST(BitUnpacker, GetBatchMatchesGet) {
  std::mt19937_64 rng(7);
  // Widths stop at 32 because the batch output is uint32_t.
  for (uint8_t w : {1, 3, 8, 17, 31, 32}) {
    std::vector<uint64_t> values(300);
    for (auto& v : values) v = rng() & max_of_width(w);
    const auto bytes = pack(values, w);
    BitUnpacker u(w);
    for (uint32_t start : {0u, 1u, 5u, 8u, 13u, 100u}) {
      // Starts and lengths mix aligned and unaligned runs: at width 3, start 5 is bit 15, inside a
      // byte, while start 8 is bit 24, on a byte boundary. The largest pair, 100 + 200, ends
      // exactly at the last value.
      for (uint32_t n : {0u, 7u, 39u, 40u, 41u, 100u, 200u}) {
        if (start + n > values.size()) continue;
        std::vector<uint32_t> out(n);
        u.get_batch_u32(start, bytes, out);
        for (uint32_t i = 0; i < n; ++i)
          ASSERT_EQ(out[i], values[start + i]) << int(w) << " " << start << " " << n << " " << i;
      }
    }
  }
}

TEST(BitUnpacker, RowsInValueRangeMatchesPlainLoop) {
  std::mt19937_64 rng(11);
  for (uint8_t w : {0, 5, 32, 40, 64}) {
    std::vector<uint64_t> values(100);
    // Keeping values below 64 at each width lets a small range such as 3 to 20 select some rows
    // and reject others.
    for (auto& v : values) v = rng() & max_of_width(w) & 0x3F;
    const auto bytes = pack(values, w);
    BitUnpacker u(w);
    struct Range { uint64_t lo, hi; };
    // The reversed range must match nothing. So must the last one, whose lower bound cut to 32
    // bits would become 0 and match every row.
    for (Range r : {Range{0, 0}, Range{3, 20}, Range{20, 3}, Range{0, ~uint64_t{0}},
                    Range{uint64_t{1} << 32, ~uint64_t{0}}}) {
      // Starts 100 and 120 are at and past the end row 100, so the expected result is empty.
      for (uint32_t start : {0u, 5u, 13u, 100u, 120u}) {
        std::vector<uint32_t> want;
        for (uint32_t row = start; row < 100; ++row)
          if (r.lo <= values[row] && values[row] <= r.hi) want.push_back(row);
        std::vector<uint32_t> got = {99, 98};  // replaced, not appended to
        u.rows_in_value_range(r.lo, r.hi, start, 100, bytes, got);
        EXPECT_EQ(got, want) << "w=" << int(w) << " lo=" << r.lo << " hi=" << r.hi
                             << " start=" << start;
      }
    }
  }
}

TEST(FilterVec, BothImplementationsAgree) {
  std::mt19937 rng(3);
  for (size_t n : {0, 7, 8, 9, 17, 100}) {
    std::vector<uint32_t> values(n);
    // About one value in ten lies just below 2^32, where a signed comparison would take it for a
    // negative number and sort it below the small ones.
    for (auto& v : values) v = rng() % 10 == 0 ? 0xFFFFFFF0u + rng() % 16 : rng() % 50;
    struct Range { uint32_t lo, hi; };
    for (Range r : {Range{10, 30}, Range{0, 0xFFFFFFFFu}, Range{0x80000000u, 0xFFFFFFFFu},
                    Range{30, 10}}) {
      std::vector<uint32_t> want;
      for (size_t i = 0; i < n; ++i)
        if (r.lo <= values[i] && values[i] <= r.hi) want.push_back(1000 + uint32_t(i));
      // Each filter overwrites its input with the ids of the matching values, 1000 plus their
      // position, so every implementation gets its own copy.
      auto scalar = values;
      detail::filter_vec_scalar(r.lo, r.hi, 1000, scalar);
      EXPECT_EQ(scalar, want);
      auto dispatched = values;
      filter_vec(r.lo, r.hi, 1000, dispatched);
      EXPECT_EQ(dispatched, want);
      if (detail::has_avx2()) {
        auto vec = values;
        detail::filter_vec_avx2(r.lo, r.hi, 1000, vec);
        EXPECT_EQ(vec, want) << "n=" << n;
      }
    }
  }
}

}  // namespace
}  // namespace morvane::bitpacker
