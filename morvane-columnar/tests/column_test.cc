// Columns: documents in a value range checked against a plain scan on random columns (full,
// optional, multi-valued; bit-packed and linear codecs), the scalar and vector filters on the same
// data, the search's edge cases and the per-document reads.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "morvane-bitpacker/bitpacker.h"
#include "morvane-columnar/src/column_values/u64_codecs.h"
#include "morvane-columnar/tests/column_builder.h"

namespace morvane::columnar {
namespace {

using testing::make_column;

// Restores the automatic filter choice when a test ends.
struct FilterPathGuard {
  ~FilterPathGuard() { bitpacker::detail::force_filter_path(bitpacker::FilterPath::Auto); }
};

template <class T>
std::vector<uint32_t> search(const Column<T>& c, T lo, T hi, RowRange docs) {
  std::vector<uint32_t> out;
  c.docs_in_value_range({lo, hi}, docs, out);
  return out;
}

// The documents of [start, end) with a value in [lo, hi]; a multi-valued column's answer also
// covers document `end` when it exists.
std::vector<uint32_t> model(const std::vector<std::vector<uint64_t>>& per_doc, uint64_t lo, uint64_t hi,
                            RowRange docs, bool multi) {
  std::vector<uint32_t> out;
  const uint32_t last = multi && docs.end < per_doc.size() ? docs.end + 1 : docs.end;
  for (uint32_t d = docs.start; d < last && d < per_doc.size(); ++d)
    for (uint64_t v : per_doc[d])
      if (lo <= v && v <= hi) {
        out.push_back(d);
        break;
      }
  return out;
}

TEST(Column, RangeSearchAgainstModel) {
  FilterPathGuard guard;
  if (!bitpacker::detail::has_avx2()) GTEST_LOG_(INFO) << "no 256-bit vectors here: both runs take the scalar filter";
  std::mt19937_64 rng(29);
  enum Shape { Full, Optional10, Multi };
  for (Shape shape : {Full, Optional10, Multi}) {
    for (bool sorted : {false, true}) {  // random values pick bit-packing, sorted ones blockwise lines
      const uint32_t num_docs = 20000;
      std::vector<std::vector<uint64_t>> per_doc(num_docs);
      uint64_t running = 1000;
      for (auto& v : per_doc) {
        const size_t n = shape == Full ? 1 : shape == Optional10 ? (rng() % 10 == 0) : rng() % 4;
        for (size_t i = 0; i < n; ++i) v.push_back(sorted ? (running += rng() % 5) : 500 + rng() % 1000);
      }
      const Column<uint64_t> col = make_column(per_doc);
      SCOPED_TRACE(std::to_string(shape) + (sorted ? " sorted" : " random"));
      const bool bitpacked =
          dynamic_cast<const CodecColumnValues<uint64_t, BitpackedReader>*>(col.values().get()) != nullptr;
      ASSERT_EQ(bitpacked, !sorted);
      for (int q = 0; q < 60; ++q) {
        const uint64_t a = col.min_value() + rng() % (col.max_value() - col.min_value() + 20);
        const uint64_t b = a + rng() % 400;
        uint32_t s = static_cast<uint32_t>(rng() % num_docs);
        uint32_t e = std::min<uint32_t>(num_docs, s + static_cast<uint32_t>(rng() % 5000));
        if (q == 0) s = 0, e = num_docs;
        const RowRange docs{s, e};
        bitpacker::detail::force_filter_path(bitpacker::FilterPath::Scalar);
        const std::vector<uint32_t> scalar = search<uint64_t>(col, a, b, docs);
        bitpacker::detail::force_filter_path(bitpacker::FilterPath::Vector);
        const std::vector<uint32_t> vector = search<uint64_t>(col, a, b, docs);
        ASSERT_EQ(scalar, vector);
        ASSERT_EQ(scalar, model(per_doc, a, b, docs, shape == Multi)) << a << ".." << b << " docs " << s << ".." << e;
      }
    }
  }
}

TEST(Column, BitpackedSearchEdgeCases) {
  // min 100, gcd 10: values 100, 110, ..., 190.
  std::vector<std::vector<uint64_t>> tens;
  for (uint64_t v = 100; v < 200; v += 10) tens.push_back({v});
  const Column<uint64_t> c = make_column(tens);
  const RowRange all{0, 10};
  EXPECT_EQ(search<uint64_t>(c, 101, 119, all), (std::vector<uint32_t>{1}));
  EXPECT_TRUE(search<uint64_t>(c, 101, 109, all).empty());
  EXPECT_EQ(search<uint64_t>(c, 0, 100, all), (std::vector<uint32_t>{0}));
  EXPECT_TRUE(search<uint64_t>(c, 0, 99, all).empty());
  EXPECT_TRUE(search<uint64_t>(c, 191, 1000, all).empty());
  EXPECT_EQ(search<uint64_t>(c, 185, std::numeric_limits<uint64_t>::max(), all), (std::vector<uint32_t>{9}));
  EXPECT_TRUE(search<uint64_t>(c, 150, 120, all).empty());
  EXPECT_TRUE(search<uint64_t>(c, 0, 1000, {5, 5}).empty());
  EXPECT_TRUE(search<uint64_t>(c, 0, 1000, {7, 3}).empty());

  // All values equal: zero bits a code.
  const Column<uint64_t> same = make_column(std::vector<std::vector<uint64_t>>(300, {42}));
  EXPECT_EQ(search<uint64_t>(same, 40, 50, {10, 20}).size(), 10u);
  EXPECT_TRUE(search<uint64_t>(same, 43, 50, {0, 300}).empty());

  // Rows 1000..2000 of a larger column are reported by their own ids.
  std::vector<std::vector<uint64_t>> many;
  for (uint64_t i = 0; i < 5000; ++i) many.push_back({i % 7});
  const std::vector<uint32_t> found = search<uint64_t>(make_column(many), 3, 3, {1000, 2000});
  ASSERT_FALSE(found.empty());
  EXPECT_GE(found.front(), 1000u);
  EXPECT_LT(found.back(), 2000u);
  for (uint32_t d : found) EXPECT_EQ(d % 7, 3u);
}

TEST(Column, EmptyValueRangeEmptiesOrKeeps) {
  // Bit-packed: an inverted range empties `out`; a linear scan adds nothing to it.
  std::vector<std::vector<uint64_t>> random_values, sorted_values;
  std::mt19937_64 rng(2);
  for (uint64_t i = 0; i < 2000; ++i) {
    random_values.push_back({rng() % 1000});
    sorted_values.push_back({i * 1000 + rng() % 3});
  }
  const Column<uint64_t> packed = make_column(random_values);
  const Column<uint64_t> lines = make_column(sorted_values);
  std::vector<uint32_t> out = {7};
  packed.values()->get_row_ids_for_value_range({10, 5}, {0, 2000}, out);
  EXPECT_TRUE(out.empty());
  out = {7};
  lines.values()->get_row_ids_for_value_range({10, 5}, {0, 2000}, out);
  EXPECT_EQ(out, std::vector<uint32_t>{7});
}

TEST(Column, TypedSearches) {
  const Column<int64_t> ints = make_column<int64_t>({{-6}, {-5}, {0}, {5}, {6}});
  EXPECT_EQ(search<int64_t>(ints, -5, 5, {0, 5}), (std::vector<uint32_t>{1, 2, 3}));
  const Column<double> zeros = make_column<double>({{0.0}, {-0.0}, {1.5}});
  EXPECT_EQ(search<double>(zeros, -0.0, -0.0, {0, 3}), (std::vector<uint32_t>{1}));
  EXPECT_EQ(search<double>(zeros, -1.0, 2.0, {0, 3}), (std::vector<uint32_t>{0, 1, 2}));
  const Column<bool> bools = make_column<bool>({{true}, {false}, {true}, {false}});
  EXPECT_EQ(search<bool>(bools, true, true, {0, 4}), (std::vector<uint32_t>{0, 2}));
  using common::DateTime;
  const Column<DateTime> dates = make_column<DateTime>(
      {{DateTime::from_timestamp_nanos(-5)}, {DateTime::from_timestamp_nanos(10)}, {}});
  EXPECT_EQ(search<DateTime>(dates, DateTime::from_timestamp_nanos(-10), DateTime::from_timestamp_nanos(0), {0, 3}),
            (std::vector<uint32_t>{0}));
  const Ipv6Addr a = ip_from_u128(5), b = ip_from_u128(u128{1} << 100);
  const Column<Ipv6Addr> ips = make_column<Ipv6Addr>({{a}, {}, {b}, {a, b}});
  EXPECT_EQ(search<Ipv6Addr>(ips, b, b, {0, 4}), (std::vector<uint32_t>{2, 3}));
}

TEST(Column, MultivaluedRangeIncludesTheEndDocument) {
  std::vector<std::vector<uint64_t>> per_doc(10);
  for (uint64_t d = 0; d < 10; ++d) per_doc[d] = {d * 10, d * 10 + 1};
  const Column<uint64_t> c = make_column(per_doc);
  EXPECT_EQ(search<uint64_t>(c, 50, 50, {0, 5}), (std::vector<uint32_t>{5}));
  EXPECT_EQ(search<uint64_t>(c, 0, 1000, {0, 10}).back(), 9u);
  EXPECT_EQ(search<uint64_t>(c, 0, 1000, {0, 10}).size(), 10u);  // each document once
}

// Ranges holding far more rows than documents: documents with hundreds of values, empty ones
// between them, and a match only in the last value of a document or in the end document.
TEST(Column, MultivaluedRangesOfManyRowsAgainstModel) {
  std::mt19937_64 rng(41);
  for (bool sorted : {false, true}) {
    std::vector<std::vector<uint64_t>> per_doc(3000);
    uint64_t running = 0;
    for (auto& v : per_doc) {
      const size_t n = rng() % 3 == 0 ? 0 : rng() % 120;
      for (size_t i = 0; i < n; ++i) v.push_back(sorted ? (running += rng() % 3) : rng() % 100000);
    }
    per_doc[1500] = std::vector<uint64_t>(70000, 7);  // one document of more rows than a slice
    per_doc[1500].push_back(1'000'000);
    const Column<uint64_t> col = make_column(per_doc);
    SCOPED_TRACE(sorted ? "sorted" : "random");
    for (int q = 0; q < 40; ++q) {
      uint64_t a = rng() % (col.max_value() + 10);
      uint64_t b = q % 4 == 0 ? a : a + rng() % 5000;
      uint32_t s = static_cast<uint32_t>(rng() % 3000);
      uint32_t e = std::min<uint32_t>(3000, s + static_cast<uint32_t>(rng() % 3000));
      if (q == 0) s = 0, e = 3000;
      if (q == 1) s = 1400, e = 1500;
      if (q == 2) a = b = 7, s = 1400, e = 1600;  // document 1500's rows span two slices
      ASSERT_EQ(search<uint64_t>(col, a, b, {s, e}), model(per_doc, a, b, {s, e}, true))
          << a << ".." << b << " docs " << s << ".." << e;
    }
    EXPECT_EQ(search<uint64_t>(col, 1'000'000, 1'000'000, {1400, 1500}), std::vector<uint32_t>{1500});
    EXPECT_EQ(search<uint64_t>(col, 1'000'000, 1'000'000, {0, 3000}), std::vector<uint32_t>{1500});
  }
}

// A damaged multi-valued column of a few bytes whose values have zero width can claim any number
// of rows: a search over it must not hold one entry per claimed row.
TEST(Column, ZeroWidthValuesClaimingManyRowsAreSearchedInSlices) {
  const uint32_t claimed = 1u << 22;
  for (const U64CodecKind codec : {U64CodecKind::Bitpacked, U64CodecKind::Linear}) {
    SCOPED_TRACE(static_cast<int>(codec));
    fst::raw::VecSink sink;
    const std::vector<uint32_t> starts = {0, claimed, claimed};  // document 0 holds every row
    const SpanValueSource<uint32_t> start_src(starts);
    const uint32_t index_len = serialize_column_index({Cardinality::Multivalued, &start_src}, sink).value();
    std::vector<uint8_t> bytes = sink.take();
    bytes.push_back(static_cast<uint8_t>(codec));
    ColumnValueStats{5, 5, 1, claimed}.serialize(bytes);  // every value 5: zero bits a value
    if (codec == U64CodecKind::Linear) bytes.insert(bytes.end(), {0x80, 0x85, 0x00});  // slope 0, intercept 5, width 0
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(index_len >> (8 * i)));
    ASSERT_LT(bytes.size(), 40u);
    auto col = open_typed_column<uint64_t>(common::OwnedBytes(std::move(bytes)));
    ASSERT_TRUE(col.ok()) << col.error()->message();
    std::vector<uint32_t> out;
    col->docs_in_value_range({0, 10}, {0, 1}, out);
    EXPECT_EQ(out, std::vector<uint32_t>{0});
    EXPECT_LE(out.capacity(), 64u);
  }
}

TEST(Column, DocumentReads) {
  const Column<uint64_t> c = make_column<uint64_t>({{3, 1}, {}, {7}});
  EXPECT_EQ(c.num_docs(), 3u);
  EXPECT_EQ(c.first_value(0), 3u);
  EXPECT_EQ(c.first_value(1), std::nullopt);
  std::vector<uint64_t> values;
  c.doc_values(0, values);
  EXPECT_EQ(values, (std::vector<uint64_t>{3, 1}));
  const ColumnValuesPtr<uint64_t> defaulted = c.first_value_or_default(99);
  EXPECT_EQ(defaulted->num_vals(), 3u);
  EXPECT_EQ(defaulted->get_val(0), 3u);
  EXPECT_EQ(defaulted->get_val(1), 99u);
  EXPECT_EQ(defaulted->get_val(2), 7u);
  std::vector<uint32_t> out;
  defaulted->get_row_ids_for_value_range({4, 100}, {0, 10}, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 2}));

  const Column<uint64_t> optional = make_column<uint64_t>({{}, {4}, {}, {}});
  EXPECT_EQ(optional.num_docs(), 4u);
  EXPECT_EQ(optional.first_value_or_default(0)->num_vals(), 4u);
  EXPECT_EQ(optional.first_value(1), 4u);
  EXPECT_EQ(optional.first_value(3), std::nullopt);
}

TEST(Column, TypedColumnFramingErrors) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  std::vector<uint8_t> good = testing::column_bytes<uint64_t>({{1}, {}, {3}});
  std::vector<uint8_t> long_index = good;
  long_index[long_index.size() - 4] = 0xFF;
  // An optional index of two documents over values of three rows.
  std::vector<uint8_t> mismatch = testing::column_bytes<uint64_t>({{1}, {2}, {}});
  std::vector<uint8_t> three = testing::column_bytes<uint64_t>({{1}, {2}, {3}});
  const Case cases[] = {
      {"short", {0, 0, 0}, "column shorter than its index length"},
      {"index beyond", long_index, "column index longer than the column"},
  };
  for (const Case& c : cases) {
    auto r = open_typed_column<uint64_t>(common::OwnedBytes(c.bytes));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error()->message(), c.message);
  }
  // Splice the optional index of `mismatch` in front of the values of the full column `three`.
  const uint32_t opt_len = mismatch[mismatch.size() - 4];
  std::vector<uint8_t> spliced(mismatch.begin(), mismatch.begin() + opt_len);
  spliced.insert(spliced.end(), three.begin() + 1, three.end() - 4);
  for (int i = 0; i < 4; ++i) spliced.push_back(static_cast<uint8_t>(opt_len >> (8 * i)));
  auto r = open_typed_column<uint64_t>(common::OwnedBytes(spliced));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->message(), "optional index and values disagree on the number of rows");
}

}  // namespace
}  // namespace morvane::columnar
