// The compact-space codec of IP address columns: the gaps it leaves out, golden blocks, the value
// and code mappings, range search, round trips and damaged blocks.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "morvane-columnar/src/column_values/compact_space.h"
#include "morvane-columnar/tests/test_util.h"

namespace morvane::columnar {
namespace {

using testing::hex;

// The bare integer and the address map onto each other by byte order, so tests can write small
// numbers and still go through the codec's address interface.
Ipv6Addr ip(u128 v) { return ip_from_u128(v); }

// Widens the integers to addresses first, because the serializer takes addresses and makes its
// codes itself. A failure is recorded without stopping, and the bytes written up to then come
// back.
std::vector<uint8_t> serialize(const std::vector<u128>& values) {
  std::vector<Ipv6Addr> ips;
  for (u128 v : values) ips.push_back(ip(v));
  fst::raw::VecSink sink;
  const auto st = serialize_u128_based_column_values(SpanValueSource<Ipv6Addr>(ips), sink);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error()->message());
  return sink.take();
}

CompactSpaceDecoder decoder(const std::vector<uint8_t>& bytes) {
  auto d = CompactSpaceDecoder::open(common::OwnedBytes(bytes));
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error()->message());
  return std::move(d).value();
}

// The set sorts the values and drops repeats, while the row count is passed apart from them. A
// test can so price the same distinct values as if they filled more rows: {0, 3} with a total of
// 1000 stands for two values spread over 1000 rows.
std::vector<CoveredRange> ranges_of(const std::vector<u128>& values, uint64_t total) {
  std::set<u128> distinct(values.begin(), values.end());
  const std::vector<u128> v(distinct.begin(), distinct.end());
  auto space = build_compact_space(v, total, kCostPerGapBits);
  EXPECT_TRUE(space.ok());
  return space->ranges();
}

TEST(CompactSpace, GoldenBlocks) {
  EXPECT_EQ(hex(serialize({})), "80 01 00 00 00 00 00 00 00 00 80 80 80 01 81 80 80 0f 00 00 00");
  // The one row adds a single byte in front of the footer; the footer length at the end stays the
  // same as for the empty column.
  EXPECT_EQ(hex(serialize({1})), "81 01 01 00 00 00 00 00 00 00 00 81 81 81 01 81 81 80 0f 00 00 00");
  const CompactSpaceDecoder empty = decoder(serialize({}));
  EXPECT_EQ(empty.num_vals(), 0u);
  EXPECT_EQ(empty.num_bits(), 1u);
  // Even an empty column has one range, {0, 0, 1}, so its amplitude is 1 and a code takes one bit.
  EXPECT_EQ(empty.space().ranges(), (std::vector<CoveredRange>{{0, 0, 1}}));
  EXPECT_EQ(decoder(serialize({1})).space().ranges(), (std::vector<CoveredRange>{{1, 1, 1}}));
}

TEST(CompactSpace, GapsPayForThemselves) {
  // Three values, each once: the two gaps of 99 missing values stay in (36 >= 3, 72 >= 18).
  EXPECT_EQ(ranges_of({0, 100, 200}, 3), (std::vector<CoveredRange>{{0, 200, 1}}));
  // The single range 0..200 takes codes 1..201, which need 8 bits. Leaving out one gap would give
  // 102 codes in 7 bits and save 1 bit for each of 3 rows; leaving out both would give 3 codes in
  // 2 bits and save 6 bits for each row, 18 in all. Neither pays for its gaps.
  const CompactSpaceDecoder thin = decoder(serialize({0, 100, 200}));
  EXPECT_EQ(thin.num_bits(), 8u);
  // Codes start at 1, so value 100 in a range starting at 0 has code 100 - 0 + 1 = 101.
  EXPECT_EQ(thin.get_code(1), 101u);
  EXPECT_EQ(thin.get_code(2), 201u);
  // The same values ten times each: both gaps go (72 < 180).
  std::vector<u128> thirty;
  for (int i = 0; i < 10; ++i)
    for (u128 v : {u128{0}, u128{100}, u128{200}}) thirty.push_back(v);
  // Both gaps together save 6 bits in each of 30 rows, 180 against a cost of 72. One gap alone
  // would save only 30 against 36, so the choice has to look past the first gap that does not pay.
  EXPECT_EQ(ranges_of(thirty, 30), (std::vector<CoveredRange>{{0, 0, 1}, {100, 100, 2}, {200, 200, 3}}));
  const CompactSpaceDecoder thick = decoder(serialize(thirty));
  EXPECT_EQ(thick.num_bits(), 2u);
  EXPECT_EQ(thick.get_code(2), 3u);
  // Above 32 bits of amplitude every gap is taken whatever it costs.
  const u128 big = u128{1} << 64;
  EXPECT_EQ(ranges_of({10, big}, 2), (std::vector<CoveredRange>{{10, 10, 1}, {big, big, 2}}));
  // Each value is a range of its own, so the codes are 1 and 2 and fit in 2 bits, however far
  // apart the addresses lie.
  EXPECT_EQ(decoder(serialize({10, big})).num_bits(), 2u);
  // Two missing values between neighbours never make a gap; three can.
  EXPECT_EQ(ranges_of({0, 3}, 1000), (std::vector<CoveredRange>{{0, 3, 1}}));
  // Taking the gap 1..3 leaves codes 1 and 2 instead of 1..5: 2 bits instead of 3, which saves
  // 1000 bits over 1000 rows.
  EXPECT_EQ(ranges_of({0, 4}, 1000), (std::vector<CoveredRange>{{0, 0, 1}, {4, 4, 2}}));
}

TEST(CompactSpace, ValueAndCodeMappings) {
  // The third member is the code of the range's first value. 10..20 holds 11 values with codes
  // 1..11, so the next range has to start at 12; the amplitude is 11 + 11 = 22.
  const CompactSpace space({{10, 20, 1}, {100, 110, 12}});
  EXPECT_EQ(space.amplitude(), 22u);
  const auto in = space.value_to_code(15);
  EXPECT_TRUE(in.found);
  // 15 is the sixth value of the first range: 1 + (15 - 10) = 6. In the second range 105 gives 12
  // + (105 - 100) = 17.
  EXPECT_EQ(in.code, 6u);
  EXPECT_EQ(space.value_to_code(105).code, 17u);
  EXPECT_FALSE(space.value_to_code(50).found);
  // For a value in no range, position is the index of the first range above it: 50 lies before
  // range 1, 5 before range 0, and 500 past both, which gives the number of ranges.
  EXPECT_EQ(space.value_to_code(50).position, 1u);
  EXPECT_EQ(space.value_to_code(5).position, 0u);
  EXPECT_EQ(space.value_to_code(500).position, 2u);
  EXPECT_EQ(space.code_to_value(1), 10u);
  EXPECT_EQ(space.code_to_value(11), 20u);
  EXPECT_EQ(space.code_to_value(12), 100u);
  EXPECT_EQ(space.code_to_value(22), 110u);
  EXPECT_EQ(space.code_to_value(0), 10u);  // no row holds code 0: it reads as the first value
}

// Rows hold 10..20 and then 100..110, so row r holds 10 + r up to row 10 and 89 + r from row 11
// on. The bounds of the cases fall inside the ranges, in the gap between them and outside both.
TEST(CompactSpace, RangeSearch) {
  std::vector<u128> values;
  for (u128 v = 10; v <= 20; ++v) values.push_back(v);
  for (u128 v = 100; v <= 110; ++v) values.push_back(v);
  const CompactSpaceDecoder d = decoder(serialize(values));
  // The cases depend on 21..99 being left out, so the test stops here if it is not. The gap pays:
  // 101 codes need 7 bits and 22 codes need 5, so 22 rows save 44 bits against 36.
  ASSERT_EQ(d.space().ranges(), (std::vector<CoveredRange>{{10, 20, 1}, {100, 110, 12}}));
  const RowRange all{0, static_cast<uint32_t>(values.size())};
  struct Case {
    u128 lo, hi;
    std::vector<u128> found;  // values, each at one row
    // True where the bounds cover no stored range or are reversed; the search must then return
    // without changing the output vector.
    bool untouched;
  };
  const Case cases[] = {
      {30, 50, {}, true},    {15, 105, {15, 16, 17, 18, 19, 20, 100, 101, 102, 103, 104, 105}, false},
      {15, 50, {15, 16, 17, 18, 19, 20}, false}, {50, 105, {100, 101, 102, 103, 104, 105}, false},
      {21, 99, {}, true},    {0, 5, {}, true},  {200, 300, {}, true},
      {105, 15, {}, true},   {0, ~u128{0}, values, false},
  };
  for (const Case& c : cases) {
    // The 999 shows what the call did to a vector already holding something. It must survive an
    // untouched search, and must be gone after a search with hits, because the ids are then looked
    // up in values.
    std::vector<uint32_t> out = {999};
    d.get_row_ids_for_value_range(c.lo, c.hi, all, out);
    if (c.untouched) {
      EXPECT_EQ(out, std::vector<uint32_t>{999});
      continue;
    }
    std::vector<u128> got;
    for (uint32_t r : out) got.push_back(values[r]);
    EXPECT_EQ(got, c.found);
  }
  // The row range is honoured and clamped to the rows stored.
  std::vector<uint32_t> out;
  d.get_row_ids_for_value_range(0, ~u128{0}, {5, 1000}, out);
  // Rows 5..21 match, 17 of the 22: the end of 1000 is cut back to the row count and the start is
  // kept.
  EXPECT_EQ(out.size(), values.size() - 5);
  EXPECT_EQ(out.front(), 5u);
}

TEST(CompactSpace, RoundTripsAndViews) {
  // The fixed seed makes each run use the same columns, so a failing round can be repeated.
  std::mt19937_64 rng(17);
  for (int round = 0; round < 40; ++round) {
    std::vector<u128> values(rng() % 2000);
    // The four shapes take turns, ten rounds each, so every kind of distribution meets many column
    // lengths from 0 to 1999.
    const int shape = round % 4;
    for (u128& v : values) {
      switch (shape) {
        case 0: v = (u128{rng()} << 64) | rng(); break;                  // anywhere
        case 1: v = (u128{0xFFFF} << 32) | (rng() % 5000); break;        // IPv4-mapped, clustered
        case 2: v = rng() % 8; break;                                   // tiny
        default: v = (rng() % 3 == 0 ? ~u128{0} - rng() % 50 : rng() % 50);  // both ends of the space
      }
    }
    const std::vector<uint8_t> bytes = serialize(values);
    auto col = open_u128_column_values(common::OwnedBytes(bytes));
    ASSERT_TRUE(col.ok());
    ASSERT_EQ((*col)->num_vals(), values.size());
    for (uint32_t r = 0; r < values.size(); ++r) ASSERT_EQ(ip_to_u128((*col)->get_val(r)), values[r]);
    auto codes = open_u128_as_compact_u64(common::OwnedBytes(bytes));
    ASSERT_TRUE(codes.ok());
    // The extremes and the random picks below need at least one value: the remainder by
    // values.size() would divide by zero.
    if (values.empty()) continue;
    EXPECT_EQ(ip_to_u128((*col)->min_value()), *std::min_element(values.begin(), values.end()));
    EXPECT_EQ(ip_to_u128((*col)->max_value()), *std::max_element(values.begin(), values.end()));
    // The smallest value opens the first range, whose codes start at 1; code 0 belongs to no row.
    EXPECT_EQ((*codes)->min_value(), 1u);
    // Codes keep the addresses' order.
    for (uint32_t r = 1; r < values.size(); ++r)
      ASSERT_EQ(values[r - 1] < values[r], (*codes)->get_val(r - 1) < (*codes)->get_val(r));
    // Range search on the address view equals a scan.
    for (int q = 0; q < 20; ++q) {
      // The bounds are drawn independently, so lo is often above hi and the search has to find
      // nothing. Moving them by 1 or 7 puts some outside the stored values. At either end of the
      // address space the unsigned arithmetic wraps around, and the scan below uses the same
      // wrapped bounds, so both sides still answer the same question.
      u128 lo = values[rng() % values.size()], hi = values[rng() % values.size()];
      if (q % 3 == 0) lo -= 1;
      if (q % 5 == 0) hi += 7;
      std::vector<uint32_t> want;
      for (uint32_t r = 0; r < values.size(); ++r)
        if (lo <= values[r] && values[r] <= hi) want.push_back(r);
      std::vector<uint32_t> got;
      (*col)->get_row_ids_for_value_range({ip(lo), ip(hi)}, {0, static_cast<uint32_t>(values.size())}, got);
      ASSERT_EQ(got, want);
    }
  }
}

TEST(CompactSpace, DamagedBlocksAreErrors) {
  const std::vector<uint8_t> good = serialize({1, 5000, 70000});
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  std::vector<uint8_t> wide = good;
  // The num_bits byte sits right after the three vints of min, max and count in the footer.
  const size_t footer_len = wide[wide.size() - 4];
  const size_t footer_start = wide.size() - 4 - footer_len;
  std::vector<uint8_t> bad_bits = good;
  {
    // Skips the 8 flag bytes at the head of the footer. Each vint read moves the span forward, so
    // after three reads its start is the num_bits byte, whatever lengths the vints have.
    std::span<const uint8_t> f(bad_bits.data() + footer_start + 8, footer_len - 8);
    for (int i = 0; i < 3; ++i) (void)common::vint::read_u128_checked(f);
    bad_bits[static_cast<size_t>(f.data() - bad_bits.data())] = 40;
  }
  std::vector<uint8_t> long_footer = good;
  long_footer[long_footer.size() - 4] = 0xFF;
  std::vector<uint8_t> many_ranges = serialize({});
  // A vint ends at a byte with its high bit set. 0x7F has that bit clear, so the count reads on
  // into the next byte and comes out far above the one range stored.
  many_ranges[many_ranges.size() - 4 - 3] = 0x7F;  // range count vint 0x81 -> a long vint
  // The first entries cut the block ever later: a count that never ends, a missing codec byte, no
  // room for the footer length. The "no flags" block states a footer of 4 bytes, less than the 8
  // bytes of flags it has to begin with.
  const Case cases[] = {
      {"header cut", {0x00}, "Reach end of buffer while reading VInt"},
      {"no codec byte", {0x81}, "failed to fill whole buffer"},
      {"codec 2", {0x81, 0x02, 0, 0, 0, 0}, "Unknown code `{code}.`"},
      {"no footer length", {0x81, 0x01, 0x00}, "compact-space column without its footer length"},
      {"footer too long", long_footer, "compact-space footer longer than the column"},
      {"no flags", {0x81, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00},
       "failed to fill whole buffer"},
      {"codes too wide", bad_bits, "compact-space codes wider than 32 bits"},
      {"ranges beyond footer", many_ranges, "compact-space ranges beyond the footer"},
  };
  for (const Case& c : cases) {
    auto r = CompactSpaceDecoder::open(common::OwnedBytes(c.bytes));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error()->message(), c.message) << c.name;
  }
  // The undamaged block still opens, so the errors above come from the changed bytes.
  EXPECT_TRUE(CompactSpaceDecoder::open(common::OwnedBytes(good)).ok());
}

}  // namespace
}  // namespace morvane::columnar
