// u64 codecs: statistics, estimates and the codec choice, golden bytes, round trips, damaged
// blocks.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "morvane-columnar/src/column_values/u64_codecs.h"
#include "morvane-columnar/tests/test_util.h"

namespace morvane::columnar {
namespace {

using testing::hex;

// A failure is recorded without stopping the caller, and whatever reached the sink is returned.
// Byte 0 of a block is the codec code, so tests that open a codec's reader directly slice from 1.
std::vector<uint8_t> serialize(const std::vector<uint64_t>& values, std::vector<U64CodecKind> codecs) {
  fst::raw::VecSink sink;
  const SpanValueSource<uint64_t> src(values);
  const auto st = serialize_u64_based_column_values(src, codecs, sink);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error()->message());
  return sink.take();
}

// T picks the type the stored u64 values are decoded to. A failed open is recorded and answered
// with null; the expectation here does not end the calling test.
template <class T = uint64_t>
ColumnValuesPtr<T> open(const std::vector<uint8_t>& bytes) {
  auto r = open_u64_column_values<T>(common::OwnedBytes(bytes));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error()->message());
  return r.ok() ? *r : nullptr;
}

// Empty when the codec cannot take the values, as Linear with fewer than 512 of them.
std::optional<uint64_t> estimate(const std::vector<uint64_t>& values, U64CodecKind c) {
  return estimate_u64_codec(SpanValueSource<uint64_t>(values), c);
}

// The n values start, start + step, and so on, modulo 2^64: (0, 3, 512) ends at 3 * 511 = 1533.
std::vector<uint64_t> iota_step(uint64_t start, uint64_t step, size_t n) {
  std::vector<uint64_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + step * i;
  return v;
}

// The order matters: on equal estimates the codec listed first is written.
const std::vector<U64CodecKind> kBoth = {U64CodecKind::Bitpacked, U64CodecKind::BlockwiseLinear};
const std::vector<U64CodecKind> kOffsets = {U64CodecKind::Bitpacked, U64CodecKind::Linear};

TEST(ColumnValueStats, GoldenAndRoundTrip) {
  struct Case {
    std::vector<uint64_t> values;
    ColumnValueStats stats;
    std::string bytes;
  };
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Stored as four vints: minimum, gcd, (maximum - minimum) / gcd, row count; the high bit marks a
  // vint's last byte. For 30, 12, 18 the minimum is 12 (8c), the gcd of the distances 18 and 6 is
  // 6 (86), the range is 18 / 6 = 3 (83) and there are 3 rows (83). With no distance to measure,
  // in an empty or constant column, the gcd is 1.
  const Case cases[] = {
      {{}, {0, 0, 1, 0}, "80 81 80 80"},
      {{10, 20, 30}, {10, 30, 10, 3}, "8a 8a 82 83"},
      {{7, 7, 7, 7}, {7, 7, 1, 4}, "87 81 80 84"},
      {{30, 12, 18}, {12, 30, 6, 3}, "8c 86 83 83"},
      {{max, 0}, {0, max, max, 2}, "80 7f 7f 7f 7f 7f 7f 7f 7f 7f 81 81 82"},
  };
  for (const Case& c : cases) {
    ColumnValueStatsBuilder b;
    for (uint64_t v : c.values) b.collect(v);
    const ColumnValueStats s = b.build();
    EXPECT_EQ(s, c.stats) << c.bytes;
    std::vector<uint8_t> out;
    s.serialize(out);
    EXPECT_EQ(hex(out), c.bytes);
    EXPECT_EQ(s.num_bytes(), out.size());
    // deserialize moves this span past what it reads, so the empty rest checked below shows that
    // it consumed exactly the bytes serialize wrote.
    std::span<const uint8_t> in = out;
    auto back = ColumnValueStats::deserialize(in);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
    EXPECT_TRUE(in.empty());
  }
}

TEST(ColumnValueStats, GcdOfZeroAndTruncationAreRefused) {
  // Four complete vints, each 0: the bytes are well formed, and the refusal comes from the gcd
  // alone.
  const std::vector<uint8_t> zero_gcd = {0x80, 0x80, 0x80, 0x80};
  std::span<const uint8_t> in = zero_gcd;
  auto r = ColumnValueStats::deserialize(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->message(), "GCD of 0 is forbidden");
  EXPECT_EQ(r.error()->kind(), common::IoErrorKind::InvalidData);
  // Minimum 0 and gcd 1 are complete, but 0x00 lacks the end bit, so the range's vint runs off the
  // end.
  const std::vector<uint8_t> cut = {0x80, 0x81, 0x00};
  in = cut;
  r = ColumnValueStats::deserialize(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->message(), "Reach end of buffer while reading VInt");
}

TEST(ExactDivider, AgreesWithDivision) {
  std::mt19937_64 rng(7);
  // The divisors cover 1, odd numbers, pure powers of two, even numbers with an odd factor, and
  // the largest u64.
  for (uint64_t d : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{10}, uint64_t{1000000000}, uint64_t{1} << 40,
                     uint64_t{6} << 50, ~uint64_t{0}}) {
    const ExactDivider div(d);
    for (int i = 0; i < 2000; ++i) {
      // Dividing first keeps q * d within 64 bits; a wrapped product would no longer be a multiple
      // of d with quotient q.
      const uint64_t q = rng() / d;
      EXPECT_EQ(div.divide(q * d), q);
      EXPECT_TRUE(div.divides(q * d));
      // An unconstrained x also tests the refusing side, since for the larger divisors it is
      // rarely a multiple.
      const uint64_t x = rng();
      EXPECT_EQ(div.divides(x), x % d == 0) << d << " " << x;
    }
  }
}

// The golden column-values blocks of the codec choice.
TEST(U64Codecs, GoldenBlocks) {
  struct Case {
    std::string name;
    std::vector<uint64_t> values;
    std::vector<U64CodecKind> codecs;
    std::string bytes;
  };
  // Blockwise lines are fitted to (value - minimum) / gcd, which is 0..999 for both lists, so
  // their golden blocks differ in the gcd byte alone: 81 against 8a.
  std::vector<uint64_t> thousand = iota_step(0, 1, 1000);
  std::vector<uint64_t> thousand_by_ten = iota_step(0, 10, 1000);
  // In "10 20 30" the codec byte and four statistics bytes are followed by 0, 1, 2 at 2 bits a
  // row, lowest bits first: 0 + (1 << 2) + (2 << 4) = 0x24. In "offsets 0..1533" the slope vint 00
  // 00 00 00 b0 is 48 * 2^28 = 3 * 2^32, so slopes carry 32 fraction bits, and Linear fits the
  // values without dividing by the gcd. In "0..999" the second block has intercept 512 (00 84),
  // since positions restart at 0 in a block.
  const Case cases[] = {
      {"empty", {}, kBoth, "00 80 81 80 80"},
      {"10 20 30", {10, 20, 30}, kBoth, "00 8a 8a 82 83 24"},
      {"all equal", {5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, kBoth, "00 85 81 80 8a"},
      {"offsets 0..1533", iota_step(0, 3, 512), kOffsets, "01 80 83 7f 83 00 84 00 00 00 00 b0 80 00"},
      {"0..999", thousand, kBoth,
       "02 80 81 67 87 68 87 00 00 00 00 90 80 00 00 00 00 00 90 00 84 00 0f 00 00 00"},
      {"0..9990 by 10", thousand_by_ten, kBoth,
       "02 80 8a 67 87 68 87 00 00 00 00 90 80 00 00 00 00 00 90 00 84 00 0f 00 00 00"},
      {"one value, blockwise", {42}, {U64CodecKind::BlockwiseLinear}, "02 aa 81 80 81 80 80 00 03 00 00 00"},
      {"no rows, blockwise", {}, {U64CodecKind::BlockwiseLinear}, "02 80 81 80 80 00 00 00 00"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = serialize(c.values, c.codecs);
    EXPECT_EQ(hex(bytes), c.bytes) << c.name;
    const auto values = open(bytes);
    ASSERT_TRUE(values) << c.name;
    ASSERT_EQ(values->num_vals(), c.values.size()) << c.name;
    for (uint32_t r = 0; r < c.values.size(); ++r) ASSERT_EQ(values->get_val(r), c.values[r]) << c.name << " " << r;
  }
}

TEST(U64Codecs, Estimates) {
  // Estimates leave out the codec byte: a column without rows costs its four statistics bytes, and
  // blockwise adds its u32 metadata length.
  EXPECT_EQ(estimate({}, U64CodecKind::Bitpacked), 4u);
  EXPECT_EQ(estimate({}, U64CodecKind::BlockwiseLinear), 8u);
  EXPECT_EQ(estimate({10, 20, 30}, U64CodecKind::Bitpacked), 5u);
  EXPECT_EQ(estimate({10, 20, 30}, U64CodecKind::BlockwiseLinear), 15u);
  // An exact line leaves residuals of width 0: 6 bytes of statistics, 6 of line and 1 of width
  // make 13. Bit-packing needs 9 bits for 0..511, so 6 + 512 * 9 / 8 = 582.
  EXPECT_EQ(estimate(iota_step(0, 3, 512), U64CodecKind::Linear), 13u);
  EXPECT_EQ(estimate(iota_step(0, 3, 512), U64CodecKind::Bitpacked), 582u);
  EXPECT_EQ(estimate(iota_step(0, 1, 1000), U64CodecKind::BlockwiseLinear), 25u);
  EXPECT_EQ(estimate(iota_step(0, 1, 1000), U64CodecKind::Bitpacked), 1256u);
  // The gcd saving (375 bytes) exceeds the raw estimate (27).
  EXPECT_EQ(estimate(iota_step(0, 10, 1000), U64CodecKind::BlockwiseLinear), 0u);
  // floor(log2(10)) = 3 bits saved on each of 1000 rows, 3000 / 8 = 375 bytes.
  EXPECT_EQ(gcd_saving(1000, 10), 375u);
  // floor(log2) of the gcd rounded to f32: 2^24 + 1 becomes 2^24.
  EXPECT_EQ(gcd_saving(8, (uint64_t{1} << 24) + 1), 24u);
  EXPECT_EQ(gcd_saving(0, 1000), 0u);
}

TEST(U64Codecs, LinearNeedsFiveHundredTwelveValues) {
  fst::raw::VecSink sink;
  // One value below Linear's minimum, with Linear as the sole candidate, so there is nothing to
  // fall back on.
  const std::vector<uint64_t> v511 = iota_step(0, 2, 511);
  const SpanValueSource<uint64_t> src(v511);
  const U64CodecKind linear[] = {U64CodecKind::Linear};
  auto st = serialize_u64_based_column_values(src, linear, sink);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error()->message(), "No available applicable codec.");
  // The codec is chosen before the first byte is written, so a refusal leaves the sink untouched.
  EXPECT_TRUE(sink.bytes().empty());
  EXPECT_FALSE(estimate(v511, U64CodecKind::Linear).has_value());
  const std::vector<uint64_t> v512 = iota_step(0, 2, 512);
  EXPECT_EQ(serialize(v512, {U64CodecKind::Linear})[0], 1);
  // An empty candidate list fails too, even though the values themselves could be stored.
  auto none = serialize_u64_based_column_values(src, {}, sink);
  EXPECT_FALSE(none.ok());
}

// The codec byte written is the first codec of the list with the smallest estimate, ties included.
TEST(U64Codecs, ChoiceTakesTheSmallestEstimateFirstListedOnTies) {
  std::mt19937_64 rng(11);
  int ties = 0;
  for (int round = 0; round < 3000; ++round) {
    const size_t n = 1 + rng() % 200;
    // Small gcds, slopes and noise keep the two estimates close, so that both codecs win at times
    // and ties occur.
    const uint64_t gcd = 1 + rng() % 16;
    const uint64_t slope = rng() % 4;
    const uint64_t noise = 1 + rng() % 64;
    std::vector<uint64_t> values(n);
    const uint64_t base = rng() % 50;
    for (size_t i = 0; i < n; ++i) values[i] = base + gcd * (slope * i + rng() % noise);
    // Both orders of the list are tried, so a tie must be decided once for one codec and once for
    // the other.
    for (const auto& list : {kBoth, std::vector<U64CodecKind>{kBoth[1], kBoth[0]}}) {
      const uint64_t e0 = *estimate(values, list[0]);
      const uint64_t e1 = *estimate(values, list[1]);
      if (e0 == e1) ++ties;
      const U64CodecKind want = e1 < e0 ? list[1] : list[0];
      EXPECT_EQ(serialize(values, list)[0], static_cast<uint8_t>(want));
    }
  }
  // Without a tie among the random columns the tie rule would go untested and the loop would still
  // pass.
  EXPECT_GT(ties, 0);
}

TEST(U64Codecs, LinearFallingLine) {
  std::vector<uint64_t> values;
  for (uint64_t i = 0; i < 512; ++i) values.push_back(1533 - 3 * i);
  const Line line = Line::train(values);
  // This is -3 * 2^32 - 1 in two's complement, a hair steeper than -3 a row. Rounding down puts
  // the line one below the values from row 1 on, hence residual 0 at row 0, 1 elsewhere, and a
  // width of 1 bit.
  EXPECT_EQ(line.slope, 0xFFFFFFFCFFFFFFFFull);
  EXPECT_EQ(line.intercept, 1533u);
  EXPECT_EQ(values[0] - line.eval(0), 0u);
  for (uint32_t i = 1; i < 512; ++i) EXPECT_EQ(values[i] - line.eval(i), 1u);
  const auto bytes = serialize(values, {U64CodecKind::Linear});
  auto reader = LinearReader::open(common::OwnedBytes(bytes).slice(1, bytes.size()));
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->line(), line);
  EXPECT_EQ(reader->num_bits(), 1u);
  for (uint32_t i = 0; i < 512; ++i) EXPECT_EQ(reader->get_val(i), values[i]);
}

TEST(U64Codecs, LineEdgeCases) {
  // A line over one value is flat through 0: the residual is the value itself.
  const uint64_t one[] = {77};
  EXPECT_EQ(Line::train(one), (Line{0, 0}));
  // First and last further apart than 2^32 - 1: a flat line.
  const uint64_t far[] = {5, 9, uint64_t{1} << 33};
  EXPECT_EQ(Line::train(far).slope, 0u);
  // Residuals never wrap, whatever the values.
  std::mt19937_64 rng(3);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint64_t> ys(2 + rng() % 600);
    const uint64_t base = rng();
    // Odd rounds stay within 1000 of the base, even rounds spread over the full u64 range; both
    // may wrap past 2^64.
    for (auto& y : ys) y = base + (round % 2 ? rng() % 1000 : rng());
    const Line line = Line::train(ys);
    uint64_t smallest = ~uint64_t{0};
    // The subtraction is modulo 2^64; a smallest residual of 0 means that at least one value lies
    // exactly on the line.
    for (uint32_t i = 0; i < ys.size(); ++i) smallest = std::min(smallest, ys[i] - line.eval(i));
    EXPECT_EQ(smallest, 0u);
  }
}

TEST(U64Codecs, BitpackedWidthAboveFiftySixIsSixtyFour) {
  // The distance 2^56 needs 57 bits, which is raised to 64. The value 1 keeps the gcd at 1;
  // without it the range would divide down to a single bit.
  const std::vector<uint64_t> wide = {0, 1, uint64_t{1} << 56};
  const auto bytes = serialize(wide, {U64CodecKind::Bitpacked});
  auto r = BitpackedReader::open(common::OwnedBytes(bytes).slice(1, bytes.size()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->num_bits(), 64u);
  ColumnValueStats s;
  s.max_value = uint64_t{1} << 56;
  // One codec byte, the statistics, and 3 rows of 8 bytes.
  EXPECT_EQ(bytes.size(), 1 + s.num_bytes() + 24);
  // 2^56 - 1 is the largest range that fits in 56 bits, so the width stays as computed.
  const std::vector<uint64_t> narrow = {0, 1, (uint64_t{1} << 56) - 1};
  const auto nb = serialize(narrow, {U64CodecKind::Bitpacked});
  auto r2 = BitpackedReader::open(common::OwnedBytes(nb).slice(1, nb.size()));
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->num_bits(), 56u);
}

// Bit offsets are formed in 64 bits: at width 64 a row past 67,108,864 lies beyond 2^32 bits. The
// packed data is an untouched anonymous mapping, so only the pages read cost memory.
TEST(U64Codecs, BitOffsetsBeyondThirtyTwoBits) {
  const uint32_t rows = (1u << 26) + 2;
  ColumnValueStats stats;
  stats.max_value = uint64_t{1} << 63;  // width 64
  stats.num_rows = rows;
  std::vector<uint8_t> head;
  stats.serialize(head);
  // The packed rows follow the statistics directly, 8 bytes a row, about 512 MiB of address space.
  // There is no codec byte, because the bitpacked reader is opened directly.
  const size_t len = head.size() + size_t{8} * rows;
  void* map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  // The mapping must outlive the reader, so it is released by the last holder of this pointer;
  // munmap needs the length, hence the capture.
  std::shared_ptr<void> owner(map, [len](void* p) { munmap(p, len); });
  uint8_t* bytes = static_cast<uint8_t*>(map);
  std::memcpy(bytes, head.data(), head.size());
  const uint64_t marker = 0x0123456789ABCDEFull;
  const uint32_t far_row = (1u << 26) + 1;  // 32-bit bit offsets would wrap to row 1
  std::memcpy(bytes + head.size() + size_t{8} * far_row, &marker, 8);
  auto r = BitpackedReader::open(common::OwnedBytes(owner, {bytes, len}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->get_val(far_row), marker);
  // Row 1 is still 0, so the marker read above cannot have come from a wrapped offset.
  EXPECT_EQ(r->get_val(1), 0u);
  std::vector<uint32_t> out;
  // The value bounds are inclusive, so marker to marker finds the one row. The row range ends
  // before `rows`, and starting at far_row - 3 limits the scan to four rows instead of touching
  // the whole mapping.
  r->get_row_ids_for_value_range(marker, marker, {far_row - 3, rows}, out);
  EXPECT_EQ(out, std::vector<uint32_t>{far_row});
}

// Every codec gives back exactly what it was given, across widths, wrapping lines and block
// boundaries.
TEST(U64Codecs, RoundTrips) {
  std::mt19937_64 rng(5);
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  std::vector<std::pair<std::string, std::vector<uint64_t>>> columns;
  // Sizes around Linear's minimum and the 512-row block: 513 leaves a last block of one row, 1025
  // makes two full blocks and one row.
  for (size_t n : {size_t{1}, size_t{511}, size_t{512}, size_t{513}, size_t{1025}}) {
    std::vector<uint64_t> eq(n, 123456789), w56(n), w64(n), wrap(n), sorted(n), near_max(n);
    uint64_t t = 1'700'000'000'000;
    for (size_t i = 0; i < n; ++i) {
      w56[i] = rng() >> 8;
      w64[i] = rng();
      // The values run 2^64 - 5, 2^64 - 2, 1, 4: a steady line modulo 2^64, though as plain
      // integers they span nearly the whole u64 range.
      wrap[i] = uint64_t{0} - 5 + 3 * i;  // crosses 2^64 - 1 -> 0
      t += rng() % 1000;
      sorted[i] = t;
      near_max[i] = max - rng() % 100;
    }
    const std::string s = std::to_string(n);
    columns.push_back({"equal " + s, eq});
    columns.push_back({"width 56 " + s, w56});
    columns.push_back({"width 64 " + s, w64});
    columns.push_back({"wrapping " + s, wrap});
    columns.push_back({"timestamps " + s, sorted});
    columns.push_back({"near max " + s, near_max});
  }
  // Here the gcd is itself 2^64 - 1, so the rows normalise to 0, 1, 0, 1 and multiplying back must
  // reach the largest u64 without loss.
  columns.push_back({"zero and max", {0, max, 0, max}});
  for (const auto& [name, values] : columns) {
    for (U64CodecKind codec : {U64CodecKind::Bitpacked, U64CodecKind::Linear, U64CodecKind::BlockwiseLinear}) {
      if (codec == U64CodecKind::Linear && values.size() < 512) continue;
      const auto bytes = serialize(values, {codec});
      ASSERT_EQ(bytes[0], static_cast<uint8_t>(codec));
      const auto col = open(bytes);
      ASSERT_TRUE(col);
      ASSERT_EQ(col->num_vals(), values.size());
      EXPECT_EQ(col->min_value(), *std::min_element(values.begin(), values.end())) << name;
      EXPECT_EQ(col->max_value(), *std::max_element(values.begin(), values.end())) << name;
      for (uint32_t r = 0; r < values.size(); ++r)
        ASSERT_EQ(col->get_val(r), values[r]) << name << " codec " << int(codec) << " row " << r;
      // get_range takes its row count from the output's length. A column of three rows or fewer
      // asks for nothing, which must be accepted even when start row 3 lies past the end.
      std::vector<uint64_t> range(values.size() > 3 ? values.size() - 3 : 0);
      col->get_range(3, range);
      for (size_t i = 0; i < range.size(); ++i) ASSERT_EQ(range[i], values[i + 3]);
    }
  }
}

// A large column reaches the sink in pieces: the codecs never hold their whole output.
TEST(U64Codecs, OutputIsHandedOnInPieces) {
  // Records sizes instead of keeping the bytes, so the test sees how the output is divided among
  // the writes.
  struct LargestWrite final : fst::raw::ByteSink {
    common::Status<common::IoErrorPtr> write(std::span<const uint8_t> bytes) override {
      largest = std::max(largest, bytes.size());
      total += bytes.size();
      return common::Unit{};
    }
    common::Status<common::IoErrorPtr> flush() override { return common::Unit{}; }
    size_t largest = 0;
    size_t total = 0;
  };
  std::mt19937_64 rng(1);
  // A million random 64-bit values leave no codec room to compress, so the output is far larger
  // than one piece.
  std::vector<uint64_t> values(1'000'000);
  for (auto& v : values) v = rng();
  for (U64CodecKind codec : {U64CodecKind::Bitpacked, U64CodecKind::Linear, U64CodecKind::BlockwiseLinear}) {
    LargestWrite sink;
    const U64CodecKind list[] = {codec};
    ASSERT_TRUE(serialize_u64_based_column_values(SpanValueSource<uint64_t>(values), list, sink).ok());
    // At 64 bits a row the packed values alone take 8,000,000 bytes; statistics and codec headers
    // come on top.
    EXPECT_GT(sink.total, 8'000'000u);
    // The bound does not depend on the number of rows, so a codec that gathered its whole output
    // before writing would fail here.
    EXPECT_LE(sink.largest, 2 * kSinkPiece + 64) << int(codec);
  }
}

TEST(U64Codecs, BlockwiseBlockBoundaries) {
  for (size_t n : {size_t{512}, size_t{513}}) {
    std::vector<uint64_t> values(n);
    // Multiplying by 7919 modulo 1000 scatters the values, so the fitted line leaves residuals and
    // packed bits are really read.
    for (size_t i = 0; i < n; ++i) values[i] = (i * 7919) % 1000;
    const auto bytes = serialize(values, {U64CodecKind::BlockwiseLinear});
    auto r = BlockwiseLinearReader::open(common::OwnedBytes(bytes).slice(1, bytes.size()));
    ASSERT_TRUE(r.ok());
    // 512 rows fill one block exactly and must not open an empty second one; row 513 starts the
    // next.
    EXPECT_EQ(r->blocks().size(), n == 512 ? 1u : 2u);
    // The last block's packed bytes end the region: its last row reads through the short copy.
    EXPECT_EQ(r->get_val(static_cast<uint32_t>(n - 1)), values.back());
  }
}

TEST(U64Codecs, TypedViews) {
  // i64 through its order-preserving form.
  const std::vector<int64_t> ints = {-6, -5, 0, 5, 6, std::numeric_limits<int64_t>::min(),
                                     std::numeric_limits<int64_t>::max()};
  // The columns hold u64, so values are encoded before serialising and decoded by the typed view
  // on reading.
  std::vector<uint64_t> encoded;
  for (int64_t v : ints) encoded.push_back(encode_u64(v));
  EXPECT_EQ(encode_u64(std::numeric_limits<int64_t>::min()), 0u);
  EXPECT_EQ(encode_u64(int64_t{-1}), (uint64_t{1} << 63) - 1);
  const auto col = open<int64_t>(serialize(encoded, kBoth));
  for (uint32_t r = 0; r < ints.size(); ++r) EXPECT_EQ(col->get_val(r), ints[r]);
  // The encoding keeps order, so the smallest stored u64 decodes to the smallest i64; no separate
  // signed statistics are needed.
  EXPECT_EQ(col->min_value(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(col->max_value(), std::numeric_limits<int64_t>::max());

  // f64: -0.0 is below +0.0; NaNs sit beyond the infinities by sign.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_LT(encode_u64(-0.0), encode_u64(0.0));
  EXPECT_GT(encode_u64(nan), encode_u64(inf));
  EXPECT_LT(encode_u64(-nan), encode_u64(-inf));
  const auto zeros = open<double>(serialize({encode_u64(0.0), encode_u64(-0.0)}, kBoth));
  // -0.0 == 0.0 is true for doubles, so a plain comparison could not tell which zero came back;
  // the sign bit can.
  EXPECT_TRUE(std::signbit(zeros->min_value()));
  EXPECT_FALSE(std::signbit(zeros->max_value()));

  // bool: any non-zero is true; u32: the low 32 bits.
  const auto bools = open<bool>(serialize({0, 1, 2, 0}, kBoth));
  EXPECT_EQ(bools->get_val(0), false);
  EXPECT_EQ(bools->get_val(2), true);
  // 2^32 + 7 does not fit in a u32: the column stores it whole, and the narrowing to 7 happens on
  // reading.
  const auto u32 = open<uint32_t>(serialize({(uint64_t{1} << 32) + 7}, kBoth));
  EXPECT_EQ(u32->get_val(0), 7u);

  // DateTime before 1970 with nanoseconds.
  const common::DateTime before = common::DateTime::from_timestamp_nanos(-1'234'567'891);
  const auto dates = open<common::DateTime>(serialize({encode_u64(before)}, kBoth));
  EXPECT_EQ(dates->get_val(0), before);
}

TEST(U64Codecs, BatchReads) {
  const std::vector<uint64_t> values = iota_step(100, 7, 50);
  const auto col = open(serialize(values, kBoth));
  for (size_t n : {size_t{0}, size_t{3}, size_t{5}, size_t{9}}) {
    std::vector<uint32_t> rows;
    // The rows come out as 0, 13, 26, 39, 2, 15 and so on, so from five rows on they are not
    // ascending; batch reads must not rely on sorted input.
    for (size_t i = 0; i < n; ++i) rows.push_back(static_cast<uint32_t>((i * 13) % 50));
    std::vector<uint64_t> out(n);
    col->get_vals(rows, out);
    std::vector<std::optional<uint64_t>> opt(n);
    col->get_vals_opt(rows, opt);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(out[i], values[rows[i]]);
      EXPECT_EQ(opt[i], values[rows[i]]);
    }
  }
  // Three rows but room for two values: a length mismatch is a caller's error and throws, unlike
  // damaged data, which comes back as a result.
  std::vector<uint32_t> rows(3);
  std::vector<uint64_t> out(2);
  EXPECT_THROW(col->get_vals(rows, out), common::FatalError);
}

TEST(U64Codecs, Iteration) {
  const std::vector<uint64_t> values = iota_step(1, 1, 10);
  const auto col = open(serialize(values, kBoth));
  auto it = col->iter();
  EXPECT_EQ(it.next(), 1u);
  // Skipping nothing must not consume a value; the next call still starts at 2.
  EXPECT_EQ(it.advance_by(0), 0u);
  EXPECT_EQ(it.nth(2), 4u);  // skips 2 and 3
  EXPECT_EQ(it.size_hint(), 6u);
  // advance_by answers how many steps it could not take: six values, 5 to 10, were left, so 10 - 6
  // = 4, and the iterator is then exhausted.
  EXPECT_EQ(it.advance_by(10), 4u);
  EXPECT_EQ(it.next(), std::nullopt);
  const auto empty = open(serialize({}, kBoth));
  EXPECT_EQ(empty->iter().next(), std::nullopt);
}

TEST(U64Codecs, DamagedBlocksAreErrors) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  // The damage sits at successive stages of opening: codec byte, statistics, codec header, packed
  // data. In "linear short" 4 rows of 8 bits need 4 bytes and 2 are there. Blockwise blocks are
  // read from the end: the final u32 gives the metadata length, so "blockwise beyond data" has 3
  // metadata bytes asking for 8 bits a row and no packed byte before them.
  const Case cases[] = {
      {"empty", {}, "Failed to read codec type"},
      {"codec 3", {0x03, 0x80, 0x81, 0x80, 0x80}, "Failed to read codec type"},
      {"stats cut", {0x00, 0x80, 0x81}, "Reach end of buffer while reading VInt"},
      {"gcd 0", {0x00, 0x80, 0x80, 0x80, 0x80}, "GCD of 0 is forbidden"},
      // 3 rows of 2 bits need one byte.
      {"bitpacked short", {0x00, 0x8a, 0x8a, 0x82, 0x83}, "bit-packed column data shorter than its rows"},
      {"linear no width", {0x01, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80}, "failed to fill whole buffer"},
      {"linear width 60", {0x01, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80, 60}, "linear column with an invalid bit width"},
      {"linear short", {0x01, 0x80, 0x81, 0x80, 0x84, 0x80, 0x80, 8, 1, 2}, "linear column data shorter than its rows"},
      {"blockwise no length", {0x02, 0x80, 0x81, 0x80, 0x80, 0x00}, "failed to fill whole buffer"},
      {"blockwise length too big", {0x02, 0x80, 0x81, 0x80, 0x80, 0x05, 0x00, 0x00, 0x00},
       "blockwise linear metadata longer than the column"},
      {"blockwise no blocks", {0x02, 0x80, 0x81, 0x80, 0x81, 0x00, 0x00, 0x00, 0x00},
       "blockwise linear metadata shorter than its blocks"},
      {"blockwise width", {0x02, 0x80, 0x81, 0x80, 0x81, 0x80, 0x80, 59, 0x03, 0x00, 0x00, 0x00},
       "blockwise linear block with an invalid bit width"},
      {"blockwise beyond data", {0x02, 0x80, 0x81, 0x80, 0x81, 0x80, 0x80, 8, 0x03, 0x00, 0x00, 0x00},
       "blockwise linear block beyond its packed data"},
      // A huge row count with a short metadata area is refused before anything is reserved.
      {"blockwise huge count", {0x02, 0x80, 0x81, 0x80, 0x7f, 0x7f, 0x7f, 0x7f, 0x8f, 0x80, 0x80, 0x00, 0x03, 0x00, 0x00, 0x00},
       "blockwise linear metadata shorter than its blocks"},
  };
  for (const Case& c : cases) {
    // Calls the library directly, because the open helper above would record the expected error as
    // a test failure.
    auto r = open_u64_column_values<uint64_t>(common::OwnedBytes(c.bytes));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error()->message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace morvane::columnar
