// merge_columnar end to end: columnar files written by the columnar writer are merged and read
// back; a random property against writing the surviving rows into one file; damaged inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "morvane-columnar/columnar.h"
#include "morvane-columnar/tests/test_util.h"

namespace morvane::columnar {
namespace {

using Name = ColumnarWriter::Name;
using Shuffled = MergeRowOrder::Shuffled;
using Stacked = MergeRowOrder::Stacked;

Name n(std::string_view s) { return ColumnarWriter::name_of(s); }

// The document count is given apart from the recorded values, so a file can have rows at its end,
// or all its rows, without any value.
std::vector<uint8_t> write(ColumnarWriter& w, uint32_t num_docs) {
  fst::raw::VecSink sink;
  const auto st = w.serialize(num_docs, std::nullopt, sink);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error()->message());
  return sink.take();
}

ColumnarReader reader_of(std::vector<uint8_t> bytes) {
  auto r = ColumnarReader::open(common::FileSlice::from_bytes(std::move(bytes)));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error()->message());
  return std::move(r).value();
}

// Documents not listed count as deleted. num_rows has to equal the row count of the input the set
// belongs to, or the merge refuses the order.
common::ReadOnlyBitSet alive(uint32_t num_rows, std::vector<uint32_t> docs) {
  common::BitSet set = common::BitSet::new_empty(num_rows);
  for (uint32_t d : docs) set.insert(d);
  return common::ReadOnlyBitSet::from_bitset(set);
}

// Hands a failure back to the caller, for the tests that expect one. The merge takes pointers, so
// the inputs have to stay in place until it returns.
common::Result<std::vector<uint8_t>, IoErrorPtr> merge(const std::vector<ColumnarReader>& inputs, MergeRowOrder order,
                                                       std::vector<RequiredColumn> required = {}) {
  std::vector<const ColumnarReader*> readers;
  for (const auto& r : inputs) readers.push_back(&r);
  fst::raw::VecSink sink;
  KEL_TRY_STATUS(merge_columnar(readers, required, std::move(order), sink));
  return sink.take();
}

// For merges that have to succeed: a failure is recorded with its message and gives an empty
// vector.
std::vector<uint8_t> merged_ok(const std::vector<ColumnarReader>& inputs, MergeRowOrder order,
                               std::vector<RequiredColumn> required = {}) {
  auto r = merge(inputs, std::move(order), std::move(required));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error()->message());
  return r.ok() ? std::move(r).value() : std::vector<uint8_t>{};
}

// Derives the row ends from the inputs' own row counts, so this order fits the inputs it was made
// from.
Stacked stacked(const std::vector<ColumnarReader>& inputs) {
  std::vector<const ColumnarReader*> readers;
  for (const auto& r : inputs) readers.push_back(&r);
  return stacked_row_order(readers);
}

// Dictionary columns keep their rows in the column of ordinals, so their index comes from there;
// the other types carry it themselves. The lambda names its return type, as without it each branch
// would return a copy. The result points into the column and must not outlive it.
const ColumnIndex& index_of(const DynamicColumn& c) {
  return std::visit(
      [](const auto& col) -> const ColumnIndex& {
        using C = std::decay_t<decltype(col)>;
        if constexpr (std::is_same_v<C, BytesColumn>) return col.ordinal_column().index();
        else if constexpr (std::is_same_v<C, StrColumn>) return col.bytes.ordinal_column().index();
        else return col.index();
      },
      c.variant());
}

// The stream gives the terms in dictionary order, so the element at position i is the term with
// ordinal i.
std::vector<std::string> terms_of(const BytesColumn& c) {
  std::vector<std::string> out;
  auto s = *c.dictionary()->stream().into_stream();
  while (*s.advance()) out.emplace_back(s.key().begin(), s.key().end());
  return out;
}

// Every document's values as text: numbers and bools in decimal, dates in nanoseconds, addresses as
// their last octet, terms as themselves.
std::vector<std::string> per_doc(const DynamicColumn& c, uint32_t num_docs) {
  // A document without values stays an empty string, so the result has one entry per document,
  // also at the end of the file.
  std::vector<std::string> out(num_docs);
  const ColumnIndex& index = index_of(c);
  std::visit(
      [&](const auto& col) {
        using C = std::decay_t<decltype(col)>;
        for (uint32_t d = 0; d < num_docs; ++d) {
          // The index gives the rows holding the document's values, which are empty, one or
          // several; the same loop serves every cardinality.
          const RowRange rows = index.value_row_ids(d);
          for (uint32_t r = rows.start; r < rows.end; ++r) {
            std::string v;
            if constexpr (std::is_same_v<C, BytesColumn> || std::is_same_v<C, StrColumn>) {
              // A reference bound inside an if constexpr branch would end with that branch, so a
              // lambda called on the spot picks the byte column for both dictionary types.
              const BytesColumn& b = [&]() -> const BytesColumn& {
                if constexpr (std::is_same_v<C, StrColumn>) return col.bytes;
                else return col;
              }();
              // The stored value is an ordinal; it becomes text through the column's own
              // dictionary, so columns with different ordinals can still be compared.
              v = terms_of(b)[b.ordinal_column().values()->get_val(r)];
            } else {
              const auto x = col.values()->get_val(r);
              using T = std::decay_t<decltype(x)>;
              if constexpr (std::is_same_v<T, Ipv6Addr>) v = std::to_string(x[15]);
              else if constexpr (std::is_same_v<T, common::DateTime>) v = std::to_string(x.into_timestamp_nanos());
              else if constexpr (std::is_same_v<T, double>) v = common::format("{}", x);
              else v = std::to_string(x);
            }
            // The comma is added only when text is already there. The terms "b" and "" give "b,",
            // while a lone empty term reads like a document without values.
            out[d] += (out[d].empty() ? "" : ",") + v;
          }
        }
      },
      c.variant());
  return out;
}

// Owns the reader of a merged file, so columns can be opened by name again and again within a
// test.
struct Merged {
  ColumnarReader reader;
  // Keeps the order in which the file lists its columns, so a comparison also checks the sort
  // order of names and types.
  std::vector<std::pair<std::string, ColumnType>> listing() const {
    std::vector<std::pair<std::string, ColumnType>> out;
    const auto listed = reader.list_columns();
    for (const auto& [name, h] : *listed) out.emplace_back(name, h.column_type());
    return out;
  }
  // One name can stand for several columns of different types, so the type has to select the
  // handle. The opened column is returned by value and does not depend on the local handles.
  DynamicColumn column(std::string_view name, ColumnType type) const {
    const auto handles = reader.read_columns(name);
    for (const auto& h : *handles)
      if (h.column_type() == type) return *h.open();
    ADD_FAILURE() << "no column " << name << " of type " << column_type_name(type);
    return *(*handles)[0].open();
  }
  // Runs over the row count of the file and not of the column, so the result also shows rows the
  // column has no value for.
  std::vector<std::string> docs(std::string_view name, ColumnType type) const {
    return per_doc(column(name, type), reader.num_rows());
  }
};

Merged open_merged(std::vector<uint8_t> bytes) { return Merged{reader_of(std::move(bytes))}; }

// Inputs: (name, values of each row) for u64 columns.
ColumnarReader u64_input(std::vector<std::pair<std::string, std::vector<std::vector<uint64_t>>>> columns,
                         uint32_t num_docs) {
  ColumnarWriter w;
  for (const auto& [name, rows] : columns) {
    // The type is set before the first value, so the column is U64 even when its numbers would fit
    // another type.
    w.force_column_type(n(name), ColumnType::U64, false);
    for (uint32_t d = 0; d < rows.size(); ++d)
      for (uint64_t v : rows[d]) EXPECT_TRUE(w.record_numerical(d, n(name), NumericalValue::from_u64(v)).ok());
  }
  return reader_of(write(w, num_docs));
}

TEST(MergeColumnar, StackedRowsFollowEachOther) {
  std::vector<ColumnarReader> inputs;
  inputs.push_back(u64_input({{"x", {{1}, {2}, {3}}}}, 3));
  inputs.push_back(u64_input({{"x", {{4}, {5}}}}, 2));
  const Merged m = open_merged(merged_ok(inputs, stacked(inputs)));
  EXPECT_EQ(m.reader.num_rows(), 5u);
  const Column<uint64_t> x = *m.column("x", ColumnType::U64).get_if<Column<uint64_t>>();
  // Both inputs have a value in each row, so no row list is needed after the merge.
  EXPECT_EQ(x.index().kind(), ColumnIndex::Kind::Full);
  EXPECT_EQ(x.first_value(4), std::optional<uint64_t>(5));  // the second input's document 1
  EXPECT_EQ(m.docs("x", ColumnType::U64), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

// The row count is kept in the file itself, so 4 + 0 rows survive a merge that writes no column at
// all.
TEST(MergeColumnar, InputsWithoutColumnsGiveTheRowCountOnly) {
  std::vector<ColumnarReader> inputs;
  inputs.push_back(u64_input({}, 4));
  inputs.push_back(u64_input({}, 0));
  const Merged m = open_merged(merged_ok(inputs, stacked(inputs)));
  EXPECT_EQ(m.reader.num_rows(), 4u);
  EXPECT_TRUE(m.listing().empty());
  // A merge of no inputs is allowed and gives a readable file of no rows.
  const Merged none = open_merged(merged_ok({}, Stacked{}));
  EXPECT_EQ(none.reader.num_rows(), 0u);
  EXPECT_TRUE(none.listing().empty());
}

// No input has "r" or "s", yet both have to be in the output.
TEST(MergeColumnar, RequiredColumnsAreWrittenWithoutValues) {
  std::vector<ColumnarReader> inputs;
  inputs.push_back(u64_input({}, 10));
  inputs.push_back(u64_input({}, 20));
  const std::vector<RequiredColumn> required = {{"r", ColumnType::I64}, {"s", ColumnType::Str}};
  const Merged m = open_merged(merged_ok(inputs, stacked(inputs), required));
  EXPECT_EQ(m.listing(), (std::vector<std::pair<std::string, ColumnType>>{{"r", ColumnType::I64}, {"s", ColumnType::Str}}));
  const DynamicColumn r = m.column("r", ColumnType::I64);
  // All 30 rows lack a value, which makes the column Optional with 30 rows and none filled.
  ASSERT_EQ(index_of(r).kind(), ColumnIndex::Kind::Optional);
  EXPECT_EQ(index_of(r).optional()->num_rows(), 30u);
  EXPECT_EQ(index_of(r).optional()->num_non_null_rows(), 0u);
  const DynamicColumn s = m.column("s", ColumnType::Str);
  EXPECT_EQ(s.get_if<StrColumn>()->bytes.num_terms(), 0u);
  EXPECT_EQ(index_of(s).kind(), ColumnIndex::Kind::Optional);

  std::vector<ColumnarReader> empty_inputs;
  empty_inputs.push_back(u64_input({}, 0));
  const Merged e = open_merged(merged_ok(empty_inputs, stacked(empty_inputs), required));
  // With no rows there is none without a value, so the same columns come out Full.
  EXPECT_EQ(index_of(e.column("r", ColumnType::I64)).kind(), ColumnIndex::Kind::Full);
  EXPECT_EQ(index_of(e.column("s", ColumnType::Str)).kind(), ColumnIndex::Kind::Full);
}

TEST(MergeColumnar, ConflictingRequiredTypesAreRefusedBeforeWriting) {
  std::vector<ColumnarReader> inputs;
  inputs.push_back(u64_input({}, 1));
  std::vector<const ColumnarReader*> readers = {&inputs[0]};
  fst::raw::VecSink sink;
  // U64 and I64 are both numerical, and a name has one numerical column in the output, so the two
  // demands cannot both be met.
  const std::vector<RequiredColumn> required = {{"a", ColumnType::U64}, {"a", ColumnType::U64}, {"a", ColumnType::I64}};
  const auto st = merge_columnar(readers, required, stacked(inputs), sink);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error()->kind(), common::IoErrorKind::InvalidInput);
  EXPECT_EQ(st.error()->message(), "Required column conflicts with another required column of the same type category.");
  // The demands are checked before the first byte goes out, so a refused merge leaves the sink
  // empty.
  EXPECT_TRUE(sink.bytes().empty());
}

// One input per entry: a column "v" of one numerical type holding the given values, one per row.
ColumnarReader numeric_input(NumericalType type, std::vector<NumericalValue> values) {
  ColumnarWriter w;
  // The cast works because a NumericalType has the same number as its ColumnType. The type is
  // forced so that an input of small numbers keeps the type the case names.
  w.force_column_type(n("v"), static_cast<ColumnType>(type), false);
  for (uint32_t d = 0; d < values.size(); ++d) EXPECT_TRUE(w.record_numerical(d, n("v"), values[d]).ok());
  return reader_of(write(w, static_cast<uint32_t>(values.size())));
}

TEST(MergeColumnar, MergedNumericalType) {
  using V = NumericalValue;
  constexpr uint64_t kI64Max = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    std::vector<std::pair<NumericalType, std::vector<V>>> inputs;
    ColumnType want;
    std::vector<std::string> docs;
  };
  // Inputs of one type keep it, and any F64 input makes the result F64. A mix of U64 and I64
  // becomes I64 while the U64 values stay below 2^63 - 1, else U64 if no I64 value is negative,
  // else F64. The bound is strict: 2^63 - 2 with -1 gives I64, but 2^63 - 1 with -1 gives F64, and
  // the large number then rounds to 9223372036854775808.
  const std::vector<Case> cases = {
      {"u64 1..3 and i64 -5..5", {{NumericalType::U64, {V::from_u64(1), V::from_u64(100)}}, {NumericalType::I64, {V::from_i64(-5), V::from_i64(5)}}},
       ColumnType::I64, {"1", "100", "-5", "5"}},
      {"u64 up to 2^63 - 2 and i64 -1", {{NumericalType::U64, {V::from_u64(kI64Max - 1)}}, {NumericalType::I64, {V::from_i64(-1)}}},
       ColumnType::I64, {std::to_string(kI64Max - 1), "-1"}},
      {"u64 reaching 2^63 - 1 and i64 from 0", {{NumericalType::U64, {V::from_u64(3), V::from_u64(kI64Max)}}, {NumericalType::I64, {V::from_i64(0)}}},
       ColumnType::U64, {"3", std::to_string(kI64Max), "0"}},
      {"u64 starting at 2^63 - 1 and i64 from 0", {{NumericalType::U64, {V::from_u64(kI64Max)}}, {NumericalType::I64, {V::from_i64(7)}}},
       ColumnType::U64, {std::to_string(kI64Max), "7"}},
      {"u64 reaching 2^63 - 1 and i64 -1", {{NumericalType::U64, {V::from_u64(kI64Max)}}, {NumericalType::I64, {V::from_i64(-1)}}},
       ColumnType::F64, {"9223372036854775808", "-1"}},
      {"u64 2^63 and i64 -5", {{NumericalType::U64, {V::from_u64(kI64Max + 1)}}, {NumericalType::I64, {V::from_i64(-5)}}},
       ColumnType::F64, {"9223372036854775808", "-5"}},
      {"any f64", {{NumericalType::U64, {V::from_u64(2)}}, {NumericalType::F64, {V::from_f64(0.5)}}, {NumericalType::I64, {V::from_i64(-3)}}},
       ColumnType::F64, {"2", "0.5", "-3"}},
      {"one type", {{NumericalType::U64, {V::from_u64(kI64Max + 9)}}, {NumericalType::U64, {V::from_u64(1)}}},
       ColumnType::U64, {std::to_string(kI64Max + 9), "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ColumnarReader> inputs;
    // Each entry becomes a file of its own, so the types meet in the merge and not in the writer.
    for (const auto& [type, values] : c.inputs) inputs.push_back(numeric_input(type, values));
    const Merged m = open_merged(merged_ok(inputs, stacked(inputs)));
    // The listing holds a single entry, which shows that the numerical types were joined into one
    // column under the name.
    EXPECT_EQ(m.listing(), (std::vector<std::pair<std::string, ColumnType>>{{"v", c.want}}));
    EXPECT_EQ(m.docs("v", c.want), c.docs);
  }
}

TEST(MergeColumnar, CoercionErrors) {
  using V = NumericalValue;
  std::vector<ColumnarReader> inputs;
  inputs.push_back(numeric_input(NumericalType::U64, {V::from_u64(uint64_t{1} << 63)}));
  // 2^63 is one more than the largest I64. The required type is binding, so the merge fails where
  // it would otherwise have kept U64.
  auto r = merge(inputs, stacked(inputs), {{"v", ColumnType::I64}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->kind(), common::IoErrorKind::InvalidInput);
  EXPECT_EQ(r.error()->message(), "");
  // A required I64 takes a U64 column whose values all fit.
  std::vector<ColumnarReader> fitting;
  // 2^63 - 1 is the largest value a forced conversion takes. When the merge picks the type itself,
  // this value already rules out I64.
  fitting.push_back(numeric_input(NumericalType::U64, {V::from_u64(std::numeric_limits<int64_t>::max())}));
  EXPECT_EQ(open_merged(merged_ok(fitting, stacked(fitting), {{"v", ColumnType::I64}})).docs("v", ColumnType::I64),
            (std::vector<std::string>{std::to_string(std::numeric_limits<int64_t>::max())}));
  std::vector<ColumnarReader> floats;
  floats.push_back(numeric_input(NumericalType::F64, {V::from_f64(1.5)}));
  // 1.5 is no whole number, so a required U64 cannot hold it.
  EXPECT_FALSE(merge(floats, stacked(floats), {{"v", ColumnType::U64}}).ok());

  std::vector<std::optional<DynamicColumn>> columns;
  columns.push_back(*(*inputs[0].read_columns("v"))[0].open());
  // Called directly, because a merge keeps numbers and strings of one name in separate columns and
  // would not ask for this conversion.
  const auto st = coerce_columns_to_type(ColumnType::Str, columns);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error()->message(), "Cannot coerce column of type `U64` to `Str`");
}

// Input 0 has one row, so row 1 of the second file becomes document 2. Five types under the name
// "a" stay five columns, as no two of them belong to the same category.
TEST(MergeColumnar, GroupsByNameAndCategoryInKeyOrder) {
  ColumnarWriter a;
  a.record_str(0, n("a"), "x");
  a.record_bool(0, n("ab"), true);
  a.record_datetime(0, n("a"), 5);
  ColumnarWriter b;
  EXPECT_TRUE(b.record_numerical(1, n("a"), NumericalValue::from_i64(-2)).ok());
  b.record_bytes(0, n("a"), testing::bytes_of("y"));
  b.record_ip_addr(1, n("a"), Ipv6Addr{});
  std::vector<ColumnarReader> inputs;
  inputs.push_back(reader_of(write(a, 1)));
  inputs.push_back(reader_of(write(b, 2)));
  const Merged m = open_merged(merged_ok(inputs, stacked(inputs), {{"a\x01z", ColumnType::U64}}));
  // Names come first in the order and types second. 0x01 is lower than "b", so the required
  // "a\x01z" stands after all columns named "a" and before "ab". A name that is a prefix of
  // another must not mix its columns with the other's.
  EXPECT_EQ(m.listing(), (std::vector<std::pair<std::string, ColumnType>>{{"a", ColumnType::I64},
                                                                          {"a", ColumnType::Bytes},
                                                                          {"a", ColumnType::Str},
                                                                          {"a", ColumnType::IpAddr},
                                                                          {"a", ColumnType::DateTime},
                                                                          {"a\x01z", ColumnType::U64},
                                                                          {"ab", ColumnType::Bool}}));
  EXPECT_EQ(m.docs("a", ColumnType::I64), (std::vector<std::string>{"", "", "-2"}));
  EXPECT_EQ(m.docs("a", ColumnType::Str), (std::vector<std::string>{"x", "", ""}));
  EXPECT_EQ(m.docs("a", ColumnType::DateTime), (std::vector<std::string>{"5", "", ""}));
}

// Dictionary columns: input 0 holds apple (doc 0) and pear (doc 1), input 1 fig (doc 0) and pear
// (doc 1).
std::vector<ColumnarReader> fruit_inputs() {
  std::vector<ColumnarReader> inputs;
  for (auto [first, second] : {std::pair{"apple", "pear"}, std::pair{"fig", "pear"}}) {
    ColumnarWriter w;
    w.record_str(0, n("f"), first);
    w.record_str(1, n("f"), second);
    inputs.push_back(reader_of(write(w, 2)));
  }
  return inputs;
}

// Reads the ordinals row by row without going through the dictionary, so a test can check how they
// were renumbered.
std::vector<uint64_t> ordinals(const StrColumn& c) {
  std::vector<uint64_t> out;
  const auto& values = *c.bytes.ordinal_column().values();
  for (uint32_t r = 0; r < values.num_vals(); ++r) out.push_back(values.get_val(r));
  return out;
}

TEST(MergeDictionaryColumn, StackedKeepsEveryTerm) {
  const std::vector<ColumnarReader> inputs = fruit_inputs();
  const Merged m = open_merged(merged_ok(inputs, stacked(inputs)));
  const StrColumn f = *m.column("f", ColumnType::Str).get_if<StrColumn>();
  EXPECT_EQ(terms_of(f.bytes), (std::vector<std::string>{"apple", "fig", "pear"}));
  // Each input stores ordinals 0 and 1. In the merged dictionary input 0 maps to apple 0 and pear
  // 2, input 1 to fig 1 and pear 2.
  EXPECT_EQ(ordinals(f), (std::vector<uint64_t>{0, 2, 1, 2}));
}

TEST(MergeDictionaryColumn, ShuffledLeavesOutTermsOfDeletedRowsOnly) {
  struct Case {
    const char* name;
    Shuffled order;
    std::vector<std::string> terms;
    std::vector<std::string> docs;
  };
  std::vector<Case> cases;
  // fig appears only in the deleted row and leaves the dictionary, so pear moves from ordinal 2 to
  // 1 in the merged column. The documents show that the stored ordinals moved with it.
  cases.push_back({"fig deleted", Shuffled{{{0, 0}, {0, 1}, {1, 1}}, {std::nullopt, alive(2, {1})}},
                   {"apple", "pear"}, {"apple", "pear", "pear"}});
  // pear is deleted in input 1 but alive in input 0.
  cases.push_back({"pear deleted once", Shuffled{{{1, 0}, {0, 1}}, {alive(2, {1}), alive(2, {0})}},
                   {"fig", "pear"}, {"fig", "pear"}});
  // Input 0 has no alive set: every term of it stays.
  cases.push_back({"input without alive set keeps its terms",
                   Shuffled{{{1, 1}, {0, 1}, {0, 0}}, {std::nullopt, alive(2, {1})}},
                   {"apple", "pear"}, {"pear", "pear", "apple"}});
  // A reordering alone takes no term away: all three stay, and only the rows change places.
  cases.push_back({"sorted without deletions", Shuffled{{{1, 1}, {0, 0}, {1, 0}, {0, 1}}, {std::nullopt, std::nullopt}},
                   {"apple", "fig", "pear"}, {"pear", "apple", "fig", "pear"}});
  cases.push_back({"everything deleted", Shuffled{{}, {alive(2, {}), alive(2, {})}}, {}, {}});
  const std::vector<ColumnarReader> inputs = fruit_inputs();
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Merged m = open_merged(merged_ok(inputs, std::move(c.order)));
    // Only the case with everything deleted expects no terms; there is then no column to open, so
    // the checks below it would have nothing to read.
    if (c.terms.empty()) {
      EXPECT_TRUE(m.listing().empty());  // no value survives: the column is not written
      continue;
    }
    EXPECT_EQ(terms_of(m.column("f", ColumnType::Str).get_if<StrColumn>()->bytes), c.terms);
    EXPECT_EQ(m.docs("f", ColumnType::Str), c.docs);
  }
}

// The inputs have 3, 2 and 1 rows and the middle one lacks the column, so its rows are documents 3
// and 4 without values.
TEST(MergeDictionaryColumn, MultiValuedRowsKeepTheirOrderAndAbsentInputsGiveNothing) {
  ColumnarWriter a;
  a.record_bytes(0, n("b"), testing::bytes_of("c"));
  a.record_bytes(0, n("b"), testing::bytes_of("a"));
  a.record_bytes(2, n("b"), testing::bytes_of("b"));
  ColumnarWriter none;
  ColumnarWriter c;
  c.record_bytes(0, n("b"), testing::bytes_of("b"));
  c.record_bytes(0, n("b"), testing::bytes_of(""));
  std::vector<ColumnarReader> inputs;
  inputs.push_back(reader_of(write(a, 3)));
  inputs.push_back(reader_of(write(none, 2)));
  inputs.push_back(reader_of(write(c, 1)));
  const Merged m = open_merged(merged_ok(inputs, stacked(inputs)));
  const DynamicColumn col = m.column("b", ColumnType::Bytes);
  EXPECT_EQ(index_of(col).kind(), ColumnIndex::Kind::Multivalued);
  // The empty string is a term like any other and sorts first.
  EXPECT_EQ(terms_of(*col.get_if<BytesColumn>()), (std::vector<std::string>{"", "a", "b", "c"}));
  // Document 0 was recorded as "c" and then "a" and reads in that order, although "a" has the
  // lower ordinal. The last document holds "b" and the empty term.
  EXPECT_EQ(m.docs("b", ColumnType::Bytes), (std::vector<std::string>{"c,a", "", "b", "", "", "b,"}));
}

TEST(MergeColumnar, ShuffledDeletionsDecideTypeAndCardinality) {
  using V = NumericalValue;
  // Input 0's only U64 value (2^63, too large for I64) belongs to a deleted row.
  ColumnarWriter a;
  a.force_column_type(n("v"), ColumnType::U64, false);
  // Row 1 is deleted in the shuffled merge, so the choice of type must look at the surviving
  // values and not at the range stored for the whole input.
  EXPECT_TRUE(a.record_numerical(1, n("v"), V::from_u64(uint64_t{1} << 63)).ok());
  // Multi-valued in input 0, but its alive rows hold one value each.
  a.record_bool(0, n("m"), true);
  a.record_bool(1, n("m"), true);
  // Row 1 gets a second value, which makes the input's column multi-valued; it is the only row
  // with two.
  a.record_bool(1, n("m"), false);
  a.record_bool(2, n("m"), true);
  ColumnarWriter b;
  for (uint32_t d = 0; d < 2; ++d) {
    EXPECT_TRUE(b.record_numerical(d, n("v"), V::from_i64(-1 - static_cast<int64_t>(d))).ok());
    b.record_bool(d, n("m"), false);
  }
  // "gone" only has values in deleted rows.
  a.record_str(1, n("gone"), "x");
  std::vector<ColumnarReader> inputs;
  inputs.push_back(reader_of(write(a, 3)));
  inputs.push_back(reader_of(write(b, 2)));
  const Merged m = open_merged(
      merged_ok(inputs, Shuffled{{{1, 1}, {0, 2}, {0, 0}, {1, 0}}, {alive(3, {0, 2}), std::nullopt}}));
  // "gone" is missing because no value of it survives and nobody requires it, and "v" is I64 since
  // only -1 and -2 are left.
  EXPECT_EQ(m.listing(), (std::vector<std::pair<std::string, ColumnType>>{{"m", ColumnType::Bool}, {"v", ColumnType::I64}}));
  // The list takes 1:1, 0:2, 0:0 and 1:0. Both rows of input 0 lack "v", so the two middle
  // documents are empty.
  EXPECT_EQ(m.docs("v", ColumnType::I64), (std::vector<std::string>{"-2", "", "", "-1"}));
  // Each of the four surviving rows holds one bool, so the result is Full although one input is
  // multi-valued.
  EXPECT_EQ(index_of(m.column("m", ColumnType::Bool)).kind(), ColumnIndex::Kind::Full);
  EXPECT_EQ(m.docs("m", ColumnType::Bool), (std::vector<std::string>{"0", "1", "1", "0"}));
  // Stacked, the same inputs keep every row: multi-valued, and the large value makes it F64.
  const Merged s = open_merged(merged_ok(inputs, stacked(inputs)));
  EXPECT_EQ(index_of(s.column("m", ColumnType::Bool)).kind(), ColumnIndex::Kind::Multivalued);
  // Stacked, 2^63 is too large for I64 and the negative values rule out U64, which leaves F64.
  EXPECT_EQ(s.docs("v", ColumnType::F64), (std::vector<std::string>{"", "9223372036854775808", "", "-1", "-2"}));
}

TEST(MergeColumnar, IpAddressesMergeThroughTheCompactSpace) {
  // The two 0xff bytes make these IPv4-mapped addresses; they differ only in the last byte, the
  // one that per_doc prints.
  auto ip = [](uint8_t last) {
    Ipv6Addr a{};
    a[10] = a[11] = 0xff;
    a[15] = last;
    return a;
  };
  ColumnarWriter a;
  a.record_ip_addr(0, n("ip"), ip(9));
  a.record_ip_addr(2, n("ip"), ip(200));
  ColumnarWriter b;
  b.record_ip_addr(0, n("ip"), ip(1));
  std::vector<ColumnarReader> inputs;
  inputs.push_back(reader_of(write(a, 3)));
  inputs.push_back(reader_of(write(b, 1)));
  EXPECT_EQ(open_merged(merged_ok(inputs, stacked(inputs))).docs("ip", ColumnType::IpAddr),
            (std::vector<std::string>{"9", "", "200", "1"}));
  // Row 0 of the first input is left out by the list alone, without an alive set, and its address
  // 9 is gone from the result.
  EXPECT_EQ(open_merged(merged_ok(inputs, Shuffled{{{1, 0}, {0, 2}}, {std::nullopt, std::nullopt}}))
                .docs("ip", ColumnType::IpAddr),
            (std::vector<std::string>{"1", "200"}));
}

// The inputs have 2 and 1 rows, so the fitting stacked order would be {2, 3}. An order that
// disagrees with an input's row count gives InvalidData; a wrong number of entries, an unknown
// input or a deleted row in the list gives InvalidInput.
TEST(MergeColumnar, OrdersThatDoNotMatchTheInputsAreErrors) {
  std::vector<ColumnarReader> inputs;
  inputs.push_back(u64_input({{"x", {{1}, {2}}}}, 2));
  inputs.push_back(u64_input({{"x", {{3}}}}, 1));
  struct Case {
    const char* name;
    MergeRowOrder order;
    common::IoErrorKind kind;
  };
  std::vector<Case> cases;
  cases.push_back({"stacked, one input short", Stacked{{2}}, common::IoErrorKind::InvalidInput});
  cases.push_back({"stacked, wrong row count", Stacked{{2, 4}}, common::IoErrorKind::InvalidData});
  cases.push_back({"shuffled, alive sets missing", Shuffled{{{0, 0}}, {std::nullopt}}, common::IoErrorKind::InvalidInput});
  cases.push_back({"shuffled, unknown input", Shuffled{{{2, 0}}, {std::nullopt, std::nullopt}},
                   common::IoErrorKind::InvalidInput});
  cases.push_back({"shuffled, row beyond the input", Shuffled{{{1, 1}}, {std::nullopt, std::nullopt}},
                   common::IoErrorKind::InvalidData});
  cases.push_back({"shuffled, alive set of another size", Shuffled{{{0, 0}}, {alive(3, {0}), std::nullopt}},
                   common::IoErrorKind::InvalidData});
  // The alive set keeps only row 1 of input 0, yet the list names row 0 as well: set and list
  // contradict each other.
  cases.push_back({"shuffled, a deleted row named", Shuffled{{{0, 0}, {0, 1}}, {alive(2, {1}), std::nullopt}},
                   common::IoErrorKind::InvalidInput});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const ColumnarReader*> readers = {&inputs[0], &inputs[1]};
    fst::raw::VecSink sink;
    const auto st = merge_columnar(readers, {}, std::move(c.order), sink);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error()->kind(), c.kind) << st.error()->message();
    // The order is checked before any output, so a caller can still use the sink after a refusal.
    EXPECT_TRUE(sink.bytes().empty());
  }
}

// A columnar file of one U64 column "x" laid out by hand: its index and values, and the file's row
// count, which a damaged file may give apart.
ColumnarReader hand_made(const SerializableColumnIndex& index, std::vector<uint64_t> values, uint32_t num_rows) {
  // Writes the parts directly, without the writer, which would keep index, values and row count in
  // agreement. The column has to be finalized before the file; the && does it only if the values
  // were written.
  fst::raw::VecSink sink;
  ColumnarSerializer s(sink);
  ColumnSerializer& c = s.start_column("x", ColumnType::U64);
  EXPECT_TRUE(serialize_u64_column(index, SpanValueSource<uint64_t>(values), c).ok() && c.finalize().ok());
  EXPECT_TRUE(s.finalize(num_rows).ok());
  return reader_of(sink.take());
}

TEST(MergeColumnar, DamagedInputsFailTheMergeInsteadOfWritingAnUnreadableFile) {
  // A full column of 3 values in a file of 5 rows.
  {
    std::vector<ColumnarReader> inputs;
    // The index is Full, so it covers as many rows as there are values, 3, while the file states
    // 5. Stacking by the file's count would leave two rows without a start or a value.
    inputs.push_back(hand_made({Cardinality::Full}, {1, 2, 3}, 5));
    const auto r = merge(inputs, stacked(inputs));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error()->message(), "column covering 3 rows in columnar file 0 of 5 rows");
  }
  // Row starts 1, 1, 2: the reader clamps them, document 0 reads rows 1..1 and row 0 is nobody's.
  const std::vector<uint32_t> starts = {1, 1, 2};
  // The index passed to hand_made holds only a pointer to this source, so the source has to live
  // until the column is written.
  const SpanValueSource<uint32_t> start_src(starts);
  std::vector<ColumnarReader> inputs;
  inputs.push_back(hand_made({Cardinality::Multivalued, &start_src}, {7, 8}, 2));
  inputs.push_back(u64_input({{"x", {{9}}}}, 1));
  // Stacking copies the row starts and shifts them, so a list starting at 1 would leave value 7
  // without a document in the output. The merge fails here instead.
  const auto r = merge(inputs, stacked(inputs));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->kind(), common::IoErrorKind::InvalidData);
  EXPECT_EQ(r.error()->message(), "multi-valued column index whose row starts do not rise from 0");
  // Shuffled, documents are read through their clamped rows, which always agree with the index.
  const Merged m = open_merged(merged_ok(inputs, Shuffled{{{0, 1}, {1, 0}, {0, 0}}, {std::nullopt, std::nullopt}}));
  // Row 1 of the first input reads rows 1..2, the value 8, and row 0 reads 1..1, nothing. Value 7
  // belongs to no document and does not reach the output.
  EXPECT_EQ(m.docs("x", ColumnType::U64), (std::vector<std::string>{"8", "9", ""}));
}

// Random columnar files merged in a random row order give exactly the bytes of one columnar file
// written from the surviving rows in that order.
struct ModelValue {
  std::string name;
  ColumnType type;
  // Holds the plain 64-bit pattern: signed numbers and dates are cast, doubles are kept bit for
  // bit, and bools are 0 or 1.
  uint64_t bits = 0;  // numbers, bools, dates
  std::string text;   // Str, Bytes
  Ipv6Addr ip{};
};

// Writes one model value through the writer's call for its type. The map belongs to one writer: it
// remembers which numerical columns were forced, so the type is set once, before the first value,
// and a new writer needs a new map.
void record(ColumnarWriter& w, std::map<std::string, bool>& forced, uint32_t row, const ModelValue& v) {
  const Name name = n(v.name);
  switch (v.type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
      if (!forced[v.name]) w.force_column_type(name, v.type, false);
      forced[v.name] = true;
      EXPECT_TRUE(w.record_numerical(row, name, {static_cast<NumericalType>(v.type), v.bits}).ok());
      break;
    case ColumnType::Bool: w.record_bool(row, name, v.bits != 0); break;
    case ColumnType::DateTime: w.record_datetime(row, name, static_cast<int64_t>(v.bits)); break;
    case ColumnType::IpAddr: w.record_ip_addr(row, name, v.ip); break;
    case ColumnType::Str: w.record_str(row, name, v.text); break;
    case ColumnType::Bytes: w.record_bytes(row, name, testing::bytes_of(v.text)); break;
  }
}

// The model keeps each input's rows in memory and writes the survivors with the columnar writer.
// The merge has to give the same bytes, so terms of deleted rows, cardinalities, column types and
// the choice of codecs all have to come out as if the deleted rows had never existed.
TEST(MergeColumnar, RandomMergesEqualWritingTheSurvivingRows) {
  const ColumnType kinds[] = {ColumnType::I64,  ColumnType::U64,    ColumnType::F64, ColumnType::Bool,
                              ColumnType::DateTime, ColumnType::IpAddr, ColumnType::Str, ColumnType::Bytes};
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    // Names the seed in a failure, so that one round can be run again by itself.
    SCOPED_TRACE(common::format("seed {}", seed));
    std::mt19937_64 rng(seed);
    auto coin = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    // Gives 0..k - 1, so k must be at least 1: with 0 the upper bound would wrap around.
    auto below = [&](uint64_t k) { return std::uniform_int_distribution<uint64_t>(0, k - 1)(rng); };
    // Column names with one type each; names share prefixes.
    std::vector<std::pair<std::string, ColumnType>> columns;
    // A name has the same type in all inputs, so no numerical conversion is needed and the model
    // can write values unchanged. "c" and "c\x01x" test the ordering of a name against a longer
    // one with a low byte; the escape ends before the x, which is no hex digit.
    for (const char* name : {"a", "ab", "b", "c", "c\x01x", "d", "e", "f"}) columns.emplace_back(name, kinds[below(8)]);
    auto value_of = [&](const std::string& name, ColumnType type) {
      ModelValue v{name, type};
      // One value in five is drawn from a wide range, so that columns differ in bit width and in
      // how well they compress.
      const bool wide = coin(0.2);
      switch (type) {
        // The usual values run from -100 to 99, so negative and positive numbers appear in one
        // column.
        case ColumnType::I64: v.bits = static_cast<uint64_t>(wide ? static_cast<int64_t>(rng()) : static_cast<int64_t>(below(200)) - 100); break;
        case ColumnType::U64: v.bits = wide ? rng() : 1000 + below(50); break;
        // Negative zero equals zero in a comparison but has other bits, so it shows whether the
        // merge keeps the exact pattern.
        case ColumnType::F64: v.bits = std::bit_cast<uint64_t>(coin(0.1) ? -0.0 : static_cast<double>(below(1000)) / 8 - 60); break;
        case ColumnType::Bool: v.bits = below(2); break;
        // All dates are whole microseconds from a fixed start, so the nanosecond values share a
        // factor of 1000.
        case ColumnType::DateTime: v.bits = static_cast<uint64_t>(int64_t{1'700'000'000'000'000'000} + static_cast<int64_t>(below(1'000'000)) * 1000); break;
        // Setting byte 3 moves an address far from the others, so a column has two clusters with a
        // large gap for the compact space to leave out.
        case ColumnType::IpAddr: v.ip[15] = static_cast<uint8_t>(below(40)); v.ip[3] = wide ? 7 : 0; break;
        case ColumnType::Str:
        // The 25 short terms come up again in several inputs and have to be joined into one
        // dictionary entry; the long ones are nearly always unique and may vanish with a deleted
        // row.
        case ColumnType::Bytes: v.text = wide ? common::format("w{}", rng()) : common::format("t{}", below(25)); break;
      }
      return v;
    };

    const uint32_t num_inputs = static_cast<uint32_t>(1 + below(4));
    std::vector<std::vector<std::vector<ModelValue>>> rows(num_inputs);  // input, row, values
    std::vector<ColumnarReader> inputs;
    std::vector<std::optional<common::ReadOnlyBitSet>> alive_sets;
    bool deletions = false;
    for (uint32_t i = 0; i < num_inputs; ++i) {
      // Inputs without rows are made likely on purpose, as they may still take part in the order
      // with an empty range.
      const uint32_t num_rows = coin(0.15) ? 0 : static_cast<uint32_t>(below(300));
      rows[i].resize(num_rows);
      for (const auto& [name, type] : columns) {
        // The column is then absent from this input, though it may be in others, and the merged
        // rows have to show it as missing.
        if (!coin(0.7)) continue;
        const uint32_t mode = static_cast<uint32_t>(below(3));  // full, optional, multi-valued
        for (uint32_t d = 0; d < num_rows; ++d) {
          // Mode 0 gives each row one value, mode 1 none or one, and mode 2 up to three. The
          // inputs choose apart from each other, so one merge can join different cardinalities.
          const uint32_t count = mode == 0 ? 1 : mode == 1 ? static_cast<uint32_t>(coin(0.3)) : static_cast<uint32_t>(below(4));
          for (uint32_t k = 0; k < count; ++k) rows[i][d].push_back(value_of(name, type));
        }
      }
      ColumnarWriter w;
      std::map<std::string, bool> forced;
      for (uint32_t d = 0; d < num_rows; ++d)
        for (const ModelValue& v : rows[i][d]) record(w, forced, d, v);
      inputs.push_back(reader_of(write(w, num_rows)));
      if (coin(0.5)) {
        common::BitSet set = common::BitSet::new_empty(num_rows);
        for (uint32_t d = 0; d < num_rows; ++d)
          if (coin(0.7)) set.insert(d);
        alive_sets.emplace_back(common::ReadOnlyBitSet::from_bitset(set));
        // Set as soon as an alive set exists, even if all rows survive, because a stacked order
        // has no place for alive sets.
        deletions = true;
      } else {
        // Keeps one entry per input, as a shuffled order requires.
        alive_sets.emplace_back();
      }
    }
    std::vector<RequiredColumn> required;
    // The required type is the one the column has, so it cannot conflict with the inputs. It
    // matters where no value survives: the column has to be written all the same.
    for (const auto& [name, type] : columns)
      if (coin(0.25)) required.push_back({name, type});
    // "zz" is in no input, so it tests a required column that comes from the demand alone.
    if (coin(0.5)) required.push_back({"zz", kinds[below(8)]});

    std::vector<RowAddress> new_to_old;
    // Lists the surviving rows in input order. Deleted rows have to be left out here, since the
    // merge refuses a list that names one.
    for (uint32_t i = 0; i < num_inputs; ++i)
      for (uint32_t d = 0; d < rows[i].size(); ++d)
        if (!alive_sets[i] || alive_sets[i]->contains(d)) new_to_old.push_back({i, d});
    const bool stacked_order = !deletions && coin(0.5);
    // A stacked merge keeps the inputs' order, so the list must stay as it is there. Otherwise
    // half of the runs are shuffled and half go through the shuffled order in plain sequence.
    if (!stacked_order && coin(0.5)) std::shuffle(new_to_old.begin(), new_to_old.end(), rng);

    ColumnarWriter expected;
    std::map<std::string, bool> forced;
    for (const RequiredColumn& r : required) {
      // Forcing the required types first makes the writer create these columns even without
      // values, as the merge does; the map then keeps record from forcing them again.
      expected.force_column_type(n(r.name), r.type, false);
      forced[r.name] = true;
    }
    // New row j takes all values of the old row it names, in their recorded order, which a
    // multi-valued column has to keep.
    for (uint32_t j = 0; j < new_to_old.size(); ++j)
      for (const ModelValue& v : rows[new_to_old[j].segment_ord][new_to_old[j].row_id]) record(expected, forced, j, v);
    const std::vector<uint8_t> want = write(expected, static_cast<uint32_t>(new_to_old.size()));

    // Without deletions the same list can be given in either form, and both have to lead to the
    // same file.
    MergeRowOrder order = stacked_order ? MergeRowOrder(stacked(inputs))
                                        : MergeRowOrder(Shuffled{new_to_old, alive_sets});
    const std::vector<uint8_t> got = merged_ok(inputs, std::move(order), required);
    // The sizes are compared first, so a difference in length is reported with both numbers; the
    // bytes then count as one yes or no.
    ASSERT_EQ(got.size(), want.size());
    ASSERT_TRUE(got == want);
  }
}

}  // namespace
}  // namespace morvane::columnar
