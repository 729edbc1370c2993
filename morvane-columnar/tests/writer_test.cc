// The columnar writer: operation encoding, column typing and cardinality, memory accounting, sort
// order, the written bytes, and random documents read back through the reader.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "morvane-columnar/columnar.h"
#include "morvane-columnar/src/columnar/writer/columnar_writer.h"
#include "morvane-columnar/tests/test_util.h"

namespace morvane::columnar {
namespace {

using testing::bytes_of;
using testing::hex;
using Name = ColumnarWriter::Name;

Name n(std::string_view s) { return ColumnarWriter::name_of(s); }

// Serialises into memory and hands back the whole file. old_to_new[r] is the new row of recorded
// row r; without it the rows stay as recorded. A failed status is only an EXPECT, so the test goes
// on and the message appears beside whatever fails next.
std::vector<uint8_t> write(ColumnarWriter& w, uint32_t num_docs,
                           std::optional<std::span<const uint32_t>> old_to_new = std::nullopt) {
  fst::raw::VecSink sink;
  const auto st = w.serialize(num_docs, old_to_new, sink);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error()->message());
  return sink.take();
}

// A file opened for checking. Lookups take a type as well as a name, because one name can hold
// several columns of different types.
struct Opened {
  ColumnarReader reader;
  DynamicColumn column(std::string_view name, ColumnType type) const {
    auto handles = reader.read_columns(name);
    EXPECT_TRUE(handles.ok());
    for (const auto& h : *handles)
      if (h.column_type() == type) return *h.open();
    // The failure is recorded first; the name's first column is then returned only because the
    // function has to return something.
    ADD_FAILURE() << "no column " << name;
    return *(*handles)[0].open();
  }
  // A copy of the opened column of that kind.
  template <class C>
  C get(std::string_view name, ColumnType type) const {
    // column() returns a temporary and get_if points into it, so the copy has to be made within
    // this statement.
    return *column(name, type).get_if<C>();
  }
  std::vector<std::pair<std::string, ColumnType>> listing() const {
    std::vector<std::pair<std::string, ColumnType>> out;
    // Kept in a local so that the listing outlives the loop that runs over its contents.
    const auto listed = reader.list_columns();
    for (const auto& [name, h] : *listed) out.emplace_back(name, h.column_type());
    return out;
  }
};

// Takes the bytes by value and moves them into the file slice, so the reader does not depend on a
// buffer of the caller. If opening fails, the EXPECT reports the reason before the value is taken.
Opened open(std::vector<uint8_t> bytes) {
  auto r = ColumnarReader::open(common::FileSlice::from_bytes(std::move(bytes)));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error()->message());
  return Opened{std::move(r).value()};
}

// The stored u64 values of a typed column (its codec values, in row order).
std::vector<uint64_t> stored_u64(const Opened& f, std::string_view name, ColumnType type) {
  auto handles = *f.reader.read_columns(name);
  for (const auto& h : handles)
    if (h.column_type() == type) {
      // The lenient open gives the u64 form whatever the column's type: ordinals for Str, 0 or 1
      // for Bool, a shifted number for I64. Tests can thus check what is stored and not only what
      // is read back.
      const Column<uint64_t> c = *h.open_u64_lenient();
      std::vector<uint64_t> out;
      auto it = c.values()->iter();
      while (auto v = it.next()) out.push_back(*v);
      return out;
    }
  // A missing column gives an empty list, which fails the comparison in each caller, since they
  // all expect at least one value.
  return {};
}

// decode_operation takes the bytes it reads off the front of the span and yields nothing once the
// span is empty, which ends the loop. The span is a by-value parameter, so the caller's own stays
// as it was.
template <class V>
std::vector<ColumnOperation<V>> decode_all(std::span<const uint8_t> bytes) {
  std::vector<ColumnOperation<V>> out;
  while (auto op = decode_operation<V>(bytes)) out.push_back(*op);
  return out;
}

// Pins the exact bytes of single operations. In these examples the low bits of the first byte
// count the bytes that follow, and 0x40 is set for a value and clear for a new row, so 0x41 is a
// value with one more byte and 0x02 a row number in two.
TEST(ColumnOperation, GoldenEncodings) {
  const auto num = [](NumericalValue v) { return hex(encode_value(v).span()); };
  EXPECT_EQ(hex(encode_new_doc(0).span()), "00");
  EXPECT_EQ(hex(encode_new_doc(5).span()), "01 05");
  // 300 is 0x012c, written low byte first in the two bytes it needs. Row 0 above needs none and is
  // the single byte 00.
  EXPECT_EQ(hex(encode_new_doc(300).span()), "02 2c 01");
  EXPECT_EQ(hex(encode_new_doc(4294967295u).span()), "04 ff ff ff ff");
  EXPECT_EQ(num(NumericalValue::from_u64(0)), "41 01");
  EXPECT_EQ(num(NumericalValue::from_u64(300)), "43 01 2c 01");
  EXPECT_EQ(num(NumericalValue::from_i64(0)), "41 00");
  EXPECT_EQ(num(NumericalValue::from_i64(-1)), "42 00 01");
  // Signed integers are folded so that small magnitudes stay short: 0 becomes 0, -1 becomes 1 and
  // 1 becomes 2. The smallest int64 becomes 2^64 - 1 and so takes all eight bytes.
  EXPECT_EQ(num(NumericalValue::from_i64(1)), "42 00 02");
  EXPECT_EQ(num(NumericalValue::from_f64(1.0)), "49 02 00 00 00 00 00 00 f0 3f");
  // A double keeps its eight bytes even when they are zero, whereas the integer zeros above shrink
  // to the byte that tells their type.
  EXPECT_EQ(num(NumericalValue::from_f64(0.0)), "49 02 00 00 00 00 00 00 00 00");
  EXPECT_EQ(num(NumericalValue::from_i64(std::numeric_limits<int64_t>::min())), "49 00 ff ff ff ff ff ff ff ff");
  EXPECT_EQ(hex(encode_value(true).span()), "41 01");
  EXPECT_EQ(hex(encode_value(false).span()), "41 00");
  EXPECT_EQ(hex(encode_value(UnorderedId{0}).span()), "40");
  EXPECT_EQ(hex(encode_value(UnorderedId{7}).span()), "41 07");
  EXPECT_EQ(hex(encode_value(ip_from_u128(0x0102)).span()), "50 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 02");
  // A bool payload other than 1 reads as false.
  const uint8_t two[] = {0x41, 0x02};
  EXPECT_EQ(decode_all<bool>(two)[0].value, false);
  EXPECT_TRUE(decode_all<bool>({}).empty());
}

// Rows sit on both sides of each byte-length step, such as 255 and 256. Rows and numbers go into
// one stream, so an operation that read one byte too many or too few would upset those after it.
TEST(ColumnOperation, EveryOperationDecodesToItself) {
  std::vector<NumericalValue> numbers = {
      NumericalValue::from_u64(0), NumericalValue::from_u64(std::numeric_limits<uint64_t>::max()),
      NumericalValue::from_i64(std::numeric_limits<int64_t>::min()),
      NumericalValue::from_i64(std::numeric_limits<int64_t>::max()), NumericalValue::from_i64(-300),
      NumericalValue::from_f64(-0.0), NumericalValue::from_f64(std::numeric_limits<double>::quiet_NaN()),
      NumericalValue::from_f64(-std::numeric_limits<double>::infinity())};
  std::vector<uint8_t> stream;
  for (uint32_t row : {0u, 1u, 255u, 256u, 65535u, 65536u, 16777216u, 4294967295u}) {
    const EncodedOperation e = encode_new_doc(row);
    stream.insert(stream.end(), e.bytes, e.bytes + e.len);
  }
  for (const NumericalValue& v : numbers) {
    const EncodedOperation e = encode_value(v);
    stream.insert(stream.end(), e.bytes, e.bytes + e.len);
  }
  const auto ops = decode_all<NumericalValue>(stream);
  // Eight rows and eight numbers, so sixteen operations; the numbers start at index 8.
  ASSERT_EQ(ops.size(), 8 + numbers.size());
  EXPECT_EQ(ops[7].row, 4294967295u);
  // An ordinary == would not do here: NaN is unequal to itself, and -0.0 would pass for 0.0.
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(ops[8 + i].value, numbers[i]);  // bits compared
  for (uint32_t id : {0u, 1u, 256u, 4294967295u}) {
    const EncodedOperation e = encode_value(UnorderedId{id});
    EXPECT_EQ(decode_all<UnorderedId>(e.span())[0].value.id, id);
  }
}

// Replays one column's operations in new row order. The column writer is handed the arena on each
// call, so recording and replaying must use the same one.
TEST(ColumnWriter, ReorderingByNewRows) {
  stacker::MemoryArena arena;
  ColumnWriter w;
  w.record(0, UnorderedId{10}, arena);
  w.record(0, UnorderedId{11}, arena);
  w.record(1, UnorderedId{12}, arena);
  // Old row 0 becomes row 1 and old row 1 becomes row 0. The replay therefore starts with 12,
  // under its new row number, and 10 and 11 follow in the order they were recorded.
  const uint32_t old_to_new[] = {1, 0};
  std::vector<uint8_t> buffer;
  w.operations_in_order<UnorderedId>(arena, std::span<const uint32_t>(old_to_new), buffer);
  using Op = ColumnOperation<UnorderedId>;
  EXPECT_EQ(decode_all<UnorderedId>(buffer),
            (std::vector<Op>{Op::new_doc(0), Op::of_value({12}), Op::new_doc(1), Op::of_value({10}), Op::of_value({11})}));
}

TEST(ColumnarWriter, NewWriterMemoryAndEmptyFile) {
  ColumnarWriter w;
  // Six maps of 4 slots; no arena page until something is recorded.
  EXPECT_EQ(w.mem_usage(), 6u * 4 * 8);
  const std::vector<uint8_t> bytes = write(w, 0);
  // Even a writer without columns or rows produces a complete file. Pinning its size and its last
  // bytes makes a change of the file layout show up here.
  EXPECT_EQ(bytes.size(), 52u);
  EXPECT_EQ(hex(std::span(bytes).last(20)), "20 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 02 71 77 42");
}

TEST(ColumnarWriter, MemoryGrowsByPagesAndSlots) {
  ColumnarWriter w;
  // Five distinct names are enough to make the map double twice. The slots then take 192 + 96 =
  // 288 bytes, on top of the two pages.
  for (int i = 0; i < 5; ++i) w.record_bool(0, n("b" + std::to_string(i)), true);
  // The bool map grew 4 -> 8 -> 16 slots: 12 slots more; its arena and the values' arena took
  // their first page.
  EXPECT_EQ(w.mem_usage(), 6u * 4 * 8 + 12 * 8 + 2 * stacker::kPageSize);
  // A first Str column adds its dictionary's 4 slots and the str map's first page.
  w.record_str(0, n("s"), "x");
  // The slots now take 288 + 32 = 320 bytes. There are three pages and not four: the new value
  // needs no further page for the operations.
  EXPECT_EQ(w.mem_usage(), 6u * 4 * 8 + 12 * 8 + 4 * 8 + 3 * stacker::kPageSize);
}

TEST(ColumnarWriter, Cardinality) {
  struct Case {
    std::vector<uint32_t> rows;
    uint32_t num_docs;
    ColumnIndex::Kind kind;
  };
  // The kind depends on num_docs as much as on the rows: 0, 1, 2 fills three rows and is Full, but
  // leaves the last of four rows empty and is Optional. A second value in one row makes the column
  // Multivalued, even when other rows are empty.
  const Case cases[] = {
      {{0, 1, 2}, 3, ColumnIndex::Kind::Full},        {{0, 1, 2}, 4, ColumnIndex::Kind::Optional},
      {{2}, 3, ColumnIndex::Kind::Optional},           {{0, 1, 1, 2}, 3, ColumnIndex::Kind::Multivalued},
      {{0, 3, 1}, 4, ColumnIndex::Kind::Multivalued},  // row 1 after row 3 joins row 3
  };
  for (const Case& c : cases) {
    ColumnarWriter w;
    for (uint32_t r : c.rows) ASSERT_TRUE(w.record_numerical(r, n("x"), NumericalValue::from_u64(r + 10)).ok());
    const Opened f = open(write(w, c.num_docs));
    // The values are small, so the column is typed I64 although they were recorded as u64.
    const DynamicColumn col = f.column("x", ColumnType::I64);
    EXPECT_EQ(col.get_if<Column<int64_t>>()->index().kind(), c.kind);
  }
  // Reads the last case back. The value 3, recorded for row 1 after row 3, becomes the second
  // value of row 3, and row 1 stays empty. No error is raised, so a caller has to record the rows
  // of a column in ascending order.
  ColumnarWriter w;
  ASSERT_TRUE(w.record_numerical(0, n("x"), NumericalValue::from_u64(1)).ok());
  ASSERT_TRUE(w.record_numerical(3, n("x"), NumericalValue::from_u64(2)).ok());
  ASSERT_TRUE(w.record_numerical(1, n("x"), NumericalValue::from_u64(3)).ok());
  const Opened f = open(write(w, 4));
  const Column<int64_t> c = f.get<Column<int64_t>>("x", ColumnType::I64);
  std::vector<int64_t> row3;
  c.doc_values(3, row3);
  EXPECT_EQ(row3, (std::vector<int64_t>{2, 3}));
  EXPECT_FALSE(c.index().has_value(1));
}

TEST(ColumnarWriter, NumericalTypes) {
  using V = NumericalValue;
  const uint64_t i64_max = std::numeric_limits<int64_t>::max();
  struct Case {
    std::vector<V> values;
    std::optional<ColumnType> forced;
    ColumnType type;
  };
  // I64 is chosen when the values fit it, then U64, then F64. 2^63 does not fit I64 and -1 does
  // not fit U64, so together they become F64. The limit is strict: the largest int64 recorded as
  // u64 already gives U64, one less gives I64. Forcing U64 keeps even a 0 from becoming I64.
  const Case cases[] = {
      {{V::from_u64(5), V::from_i64(-1)}, std::nullopt, ColumnType::I64},
      {{V::from_u64(uint64_t{1} << 63), V::from_i64(-1)}, std::nullopt, ColumnType::F64},
      {{V::from_u64(i64_max)}, std::nullopt, ColumnType::U64},
      {{V::from_u64(i64_max - 1)}, std::nullopt, ColumnType::I64},
      {{V::from_i64(-5)}, std::nullopt, ColumnType::I64},
      {{V::from_u64(1), V::from_f64(1.5)}, std::nullopt, ColumnType::F64},
      {{V::from_u64(0)}, ColumnType::U64, ColumnType::U64},
  };
  for (const Case& c : cases) {
    ColumnarWriter w;
    if (c.forced) w.force_column_type(n("x"), *c.forced, false);
    for (size_t i = 0; i < c.values.size(); ++i)
      ASSERT_TRUE(w.record_numerical(static_cast<uint32_t>(i), n("x"), c.values[i]).ok());
    const Opened f = open(write(w, static_cast<uint32_t>(c.values.size())));
    const auto listed = f.listing();
    // Numbers of different kinds under one name share one column; they do not split into a column
    // per kind.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].second, c.type) << column_type_name(c.type);
  }
}

TEST(ColumnarWriter, ForcedTypesRefuseOtherNumbers) {
  ColumnarWriter w;
  w.force_column_type(n("x"), ColumnType::U64, false);
  // The value 3 would fit U64, but a forced column goes by the kind of the number and not its
  // size. The refusal is a returned status, unlike the exceptions below.
  const auto st = w.record_numerical(0, n("x"), NumericalValue::from_i64(3));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error()->message(), "Input type forbidden. This column has been forced to type U64, received I64");
  w.force_column_type(n("x"), ColumnType::U64, false);  // twice is fine
  // Repeating the same type is accepted, while changing a forced type throws.
  EXPECT_THROW(w.force_column_type(n("x"), ColumnType::F64, false), common::FatalError);
  // Here the value comes before the forcing. 2^63 is one more than the largest int64, so the
  // column can no longer become I64 and the call throws.
  ColumnarWriter big;
  ASSERT_TRUE(big.record_numerical(0, n("x"), NumericalValue::from_u64(uint64_t{1} << 63)).ok());
  try {
    big.force_column_type(n("x"), ColumnType::I64, false);
    // Reached only when the call did not throw; without it a missing exception would go unnoticed.
    ADD_FAILURE();
  } catch (const common::FatalError& e) {
    EXPECT_STREQ(e.what(), "assertion failed: self.compatible_numerical_types.is_type_accepted(numerical_type)");
  }
}

TEST(ColumnarWriter, ContractBreachesAreFatal) {
  ColumnarWriter w;
  // The length is given because the constructor taking only a pointer would stop at the zero byte
  // and make the valid name "a".
  const std::string zero("a\0b", 3);
  EXPECT_THROW(w.record_bool(0, n(zero), true), common::FatalError);
  EXPECT_THROW(w.record_bytes(0, n(zero), bytes_of("x")), common::FatalError);
  EXPECT_THROW(w.record_str(0, n(zero), "x"), common::FatalError);
  EXPECT_THROW(w.record_datetime(0, n(zero), 1), common::FatalError);
  EXPECT_THROW(w.record_ip_addr(0, n(zero), Ipv6Addr{}), common::FatalError);
  // The cast discards the status, which is not reached when the call throws. Numbers report a
  // refused type by status, but a bad name by exception like the other record calls.
  EXPECT_THROW((void)w.record_numerical(0, n(zero), NumericalValue::from_u64(1)), common::FatalError);
  EXPECT_THROW(w.force_column_type(n(zero), ColumnType::Str, false), common::FatalError);
  try {
    // This name has no zero byte, so the sort flag on a Bool column is the only thing that can
    // throw.
    w.force_column_type(n("b"), ColumnType::Bool, true);
    ADD_FAILURE();
  } catch (const common::FatalError& e) {
    EXPECT_STREQ(e.what(), "sort_values_within_row is only allowed for Bytes and Str columns");
  }
}

TEST(ColumnarWriter, ColumnsAndDictionaries) {
  ColumnarWriter w;
  w.record_bool(0, n("b"), true);
  ASSERT_TRUE(w.record_numerical(0, n("a"), NumericalValue::from_u64(1)).ok());
  w.record_str(0, n("a"), "x");
  // The name "a" now has a number, a string and a bool, which makes three columns, since only
  // numbers share one.
  w.record_bool(0, n("a"), false);
  // Names agreeing on their first 65,535 bytes are one column.
  const std::string long1 = std::string(65535, 'z') + "1", long2 = std::string(65535, 'z') + "2";
  w.record_bytes(0, n(long1), bytes_of("p"));
  w.record_bytes(1, n(long2), bytes_of("q"));
  const Opened f = open(write(w, 2));
  const auto listed = f.listing();
  // Three columns for "a", one for "b" and one for the long name. They are listed by name and then
  // by type, not by time of recording: "b" was recorded first but comes fourth.
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0], (std::pair<std::string, ColumnType>("a", ColumnType::I64)));
  EXPECT_EQ(listed[1], (std::pair<std::string, ColumnType>("a", ColumnType::Str)));
  EXPECT_EQ(listed[2], (std::pair<std::string, ColumnType>("a", ColumnType::Bool)));
  EXPECT_EQ(listed[3], (std::pair<std::string, ColumnType>("b", ColumnType::Bool)));
  EXPECT_EQ(listed[4].first.size(), 65535u);
  // Both values are in the one dictionary, so the second long name reached the same column and did
  // not replace its contents.
  EXPECT_EQ(f.column(std::string(65535, 'z'), ColumnType::Bytes).get_if<BytesColumn>()->num_terms(), 2u);
}

// Returns the terms in dictionary order, so the index of a term in the result is its ordinal; the
// random test relies on this. Each key is copied before the stream moves on.
std::vector<std::string> terms_of(const BytesColumn& c) {
  std::vector<std::string> out;
  auto s = c.dictionary()->stream().into_stream();
  while (*s->advance()) out.emplace_back(s->key().begin(), s->key().end());
  return out;
}

TEST(ColumnarWriter, DictionaryOrdinals) {
  ColumnarWriter w;
  const char* values[] = {"b", "a", "b", "c"};
  for (uint32_t r = 0; r < 4; ++r) w.record_str(r, n("s"), values[r]);
  w.record_str(0, n("t"), "z");
  // Terms are ordered by their bytes: the first byte here is 0xC3 and z is 0x7A.
  w.record_str(1, n("t"), "\xC3\xA9");  // é sorts after z
  w.record_str(2, n("t"), "");          // the empty value is a term, ordinal 0
  const std::string big1 = std::string(65535, 'k') + "1", big2 = std::string(65535, 'k') + "2";
  w.record_str(0, n("u"), big1);
  w.record_str(1, n("u"), big2);
  const Opened f = open(write(w, 4));
  const BytesColumn s = f.get<StrColumn>("s", ColumnType::Str).bytes;
  EXPECT_EQ(terms_of(s), (std::vector<std::string>{"a", "b", "c"}));
  // Ordinals follow the sorted terms and not the order of recording: "b" is recorded first but is
  // 1, because "a" takes 0.
  EXPECT_EQ(stored_u64(f, "s", ColumnType::Str), (std::vector<uint64_t>{1, 0, 1, 2}));
  const BytesColumn t = f.get<StrColumn>("t", ColumnType::Str).bytes;
  EXPECT_EQ(terms_of(t), (std::vector<std::string>{"", "z", "\xC3\xA9"}));
  // The file has four rows but "t" has values in three; the empty row takes no place among the
  // stored values. The empty string is a value and does take one.
  EXPECT_EQ(stored_u64(f, "t", ColumnType::Str), (std::vector<uint64_t>{1, 2, 0}));
  const BytesColumn u = f.get<StrColumn>("u", ColumnType::Str).bytes;
  // The two values differ only after byte 65,535. They are cut there, as names are, and so become
  // the same term.
  EXPECT_EQ(terms_of(u), (std::vector<std::string>{std::string(65535, 'k')}));
}

TEST(ColumnarWriter, SortValuesWithinRow) {
  for (bool sorted : {true, false}) {
    ColumnarWriter w;
    w.force_column_type(n("f"), ColumnType::Str, sorted);
    for (const char* v : {"b", "a", "b"}) w.record_str(0, n("f"), v);
    w.record_str(2, n("f"), "a");
    const Opened f = open(write(w, 3));
    // With a as 0 and b as 1, row 0 was recorded as 1, 0, 1 and is stored as 0, 1, 1 when sorted;
    // the duplicate is kept. The last 0 belongs to row 2 and stays behind them, because sorting
    // does not cross rows.
    EXPECT_EQ(stored_u64(f, "f", ColumnType::Str),
              sorted ? (std::vector<uint64_t>{0, 1, 1, 0}) : (std::vector<uint64_t>{1, 0, 1, 0}));
  }
  // Forcing again clears the flag.
  ColumnarWriter w;
  w.force_column_type(n("f"), ColumnType::Str, true);
  w.force_column_type(n("f"), ColumnType::Str, false);
  w.record_str(0, n("f"), "b");
  w.record_str(0, n("f"), "a");
  EXPECT_EQ(stored_u64(open(write(w, 1)), "f", ColumnType::Str), (std::vector<uint64_t>{1, 0}));
}

TEST(ColumnarWriter, SerialisationExamples) {
  // Forced columns without values.
  {
    ColumnarWriter w;
    w.force_column_type(n("u"), ColumnType::U64, false);
    w.force_column_type(n("s"), ColumnType::Str, false);
    // Forcing alone is enough for a column to be written. All five rows lack a value, so its index
    // is Optional.
    const Opened f = open(write(w, 5));
    const DynamicColumn u = f.column("u", ColumnType::U64);
    EXPECT_EQ(u.get_if<Column<uint64_t>>()->index().kind(), ColumnIndex::Kind::Optional);
    EXPECT_EQ(u.get_if<Column<uint64_t>>()->num_docs(), 5u);
    EXPECT_EQ(f.column("s", ColumnType::Str).get_if<StrColumn>()->bytes.num_terms(), 0u);
    // Its dictionary is the 32-byte table without terms: end mark 0, u64 0, u64 4, u64 0, u32 3.
    const common::OwnedBytes s_bytes = *(*f.reader.read_columns("s"))[0].file_slice().read_bytes();
    const uint32_t dict_len = common::load_le<uint32_t>(s_bytes.data() + s_bytes.len() - 4);
    ASSERT_EQ(dict_len, 32u);
    EXPECT_EQ(hex(s_bytes.as_span().first(32)),
              "00 00 00 00 00 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 03 00 00 00");
    // The same column with no rows at all is Full: there is no row that lacks a value.
    ColumnarWriter none;
    none.force_column_type(n("u"), ColumnType::U64, false);
    EXPECT_EQ(open(write(none, 0)).column("u", ColumnType::U64).get_if<Column<uint64_t>>()->index().kind(),
              ColumnIndex::Kind::Full);
  }
  // Optional rows [0, 2]; multi-valued starts [0, 2, 2, 3, 3].
  {
    ColumnarWriter w;
    ASSERT_TRUE(w.record_numerical(0, n("o"), NumericalValue::from_u64(1)).ok());
    ASSERT_TRUE(w.record_numerical(2, n("o"), NumericalValue::from_u64(1)).ok());
    for (uint32_t r : {0u, 0u, 2u}) ASSERT_TRUE(w.record_numerical(r, n("m"), NumericalValue::from_u64(1)).ok());
    const Opened f = open(write(w, 4));
    const Column<int64_t> o = f.get<Column<int64_t>>("o", ColumnType::I64);
    EXPECT_EQ(o.index().optional()->docs(), (std::vector<uint32_t>{0, 2}));
    const Column<int64_t> m = f.get<Column<int64_t>>("m", ColumnType::I64);
    // There is one start more than there are rows, and the values of row r run from starts[r] up
    // to starts[r + 1]. Row 0 has the values 0 and 1, row 2 has value 2, and rows 1 and 3 are
    // empty because their two starts are equal.
    std::vector<uint32_t> starts;
    auto it = m.index().multivalued()->start_index_column()->iter();
    while (auto s = it.next()) starts.push_back(*s);
    EXPECT_EQ(starts, (std::vector<uint32_t>{0, 2, 2, 3, 3}));
  }
  // Stored u64 forms: I64 -1 and 5; U64(3) with F64(0.5) is F64; date-times as I64; bools.
  {
    ColumnarWriter w;
    ASSERT_TRUE(w.record_numerical(0, n("i"), NumericalValue::from_i64(-1)).ok());
    ASSERT_TRUE(w.record_numerical(1, n("i"), NumericalValue::from_i64(5)).ok());
    ASSERT_TRUE(w.record_numerical(0, n("f"), NumericalValue::from_u64(3)).ok());
    ASSERT_TRUE(w.record_numerical(1, n("f"), NumericalValue::from_f64(0.5)).ok());
    w.record_datetime(0, n("d"), -7);
    w.record_datetime(1, n("d"), 9);
    w.record_bool(0, n("b"), true);
    w.record_bool(1, n("b"), false);
    const Opened f = open(write(w, 2));
    // Signed values are stored with 2^63 added, so that their unsigned order matches the signed
    // one: -1 becomes 2^63 - 1 and 5 becomes 2^63 + 5.
    EXPECT_EQ(stored_u64(f, "i", ColumnType::I64), (std::vector<uint64_t>{9223372036854775807u, 9223372036854775813u}));
    // The 3 was recorded as u64 and is converted to 3.0, because the 0.5 beside it makes the
    // column F64.
    EXPECT_EQ(stored_u64(f, "f", ColumnType::F64), (std::vector<uint64_t>{f64_to_u64(3.0), f64_to_u64(0.5)}));
    EXPECT_EQ(stored_u64(f, "d", ColumnType::DateTime), (std::vector<uint64_t>{i64_to_u64(-7), i64_to_u64(9)}));
    const DynamicColumn b = f.column("b", ColumnType::Bool);
    EXPECT_EQ(b.get_if<Column<bool>>()->index().kind(), ColumnIndex::Kind::Full);
    EXPECT_EQ(stored_u64(f, "b", ColumnType::Bool), (std::vector<uint64_t>{1, 0}));
  }
  // A sorted segment: values come out in new row order.
  {
    ColumnarWriter w;
    for (uint32_t r = 0; r < 3; ++r) ASSERT_TRUE(w.record_numerical(r, n("x"), NumericalValue::from_u64(100 + r)).ok());
    // Old row 0 with 100 goes to row 2, old row 1 with 101 to row 0 and old row 2 with 102 to row
    // 1.
    const uint32_t old_to_new[] = {2, 0, 1};
    const Opened f = open(write(w, 3, std::span<const uint32_t>(old_to_new)));
    const Column<int64_t> x = f.get<Column<int64_t>>("x", ColumnType::I64);
    EXPECT_EQ(x.first_value(0), 101);
    EXPECT_EQ(x.first_value(1), 102);
    EXPECT_EQ(x.first_value(2), 100);
  }
  // The last four bytes of a Str column are its dictionary length, the four before its index length.
  {
    ColumnarWriter w;
    w.record_str(0, n("s"), "hello");
    const Opened f = open(write(w, 1));
    const DynamicColumnHandle h = (*f.reader.read_columns("s"))[0];
    const common::OwnedBytes bytes = *h.file_slice().read_bytes();
    const uint32_t dict_len = common::load_le<uint32_t>(bytes.data() + bytes.len() - 4);
    const uint32_t index_len = common::load_le<uint32_t>(bytes.data() + bytes.len() - 8);
    EXPECT_EQ(index_len, 1u);  // Full
    // The dictionary lies at the front of the column, so its length alone is enough to cut it out
    // and open it by itself.
    auto dict = TermDictionary::from_bytes(bytes.slice(0, dict_len));
    ASSERT_TRUE(dict.ok());
    EXPECT_EQ(dict->num_terms(), 1u);
  }
}

TEST(ColumnarWriter, SortOrder) {
  ColumnarWriter w;
  // A column that was never recorded gives an empty order, not the rows in their old order.
  EXPECT_TRUE(w.sort_order(n("x"), 4, false).empty());
  ASSERT_TRUE(w.record_numerical(1, n("x"), NumericalValue::from_f64(3.5)).ok());
  ASSERT_TRUE(w.record_numerical(3, n("x"), NumericalValue::from_f64(-1.0)).ok());
  // The result lists old rows in their new order. Rows 0 and 2 have no value and come between -1.0
  // and 3.5, as a 0 would. In the reversed order below they still stand as 0, 2: reversing does
  // not turn ties around.
  EXPECT_EQ(w.sort_order(n("x"), 4, false), (std::vector<uint32_t>{3, 0, 2, 1}));
  EXPECT_EQ(w.sort_order(n("x"), 4, true), (std::vector<uint32_t>{1, 0, 2, 3}));
  // Only a row's first value counts.
  ColumnarWriter first;
  // Row 0 sorts by 2.0, ahead of the 5.0 of row 1; had its 9.0 counted, the order would be 1, 0.
  ASSERT_TRUE(first.record_numerical(0, n("x"), NumericalValue::from_f64(2.0)).ok());
  ASSERT_TRUE(first.record_numerical(0, n("x"), NumericalValue::from_f64(9.0)).ok());
  ASSERT_TRUE(first.record_numerical(1, n("x"), NumericalValue::from_f64(5.0)).ok());
  EXPECT_EQ(first.sort_order(n("x"), 2, false), (std::vector<uint32_t>{0, 1}));
  // Date-times differing below f32 precision are equal and keep their row order.
  ColumnarWriter dates;
  // Near 1.7e18 neighbouring f32 values are 2^37 apart, about 137 billion, so a difference of 100
  // is lost. Compared exactly, row 1 would come first in ascending order.
  dates.record_datetime(0, n("d"), 1'700'000'000'000'000'100);
  dates.record_datetime(1, n("d"), 1'700'000'000'000'000'000);
  EXPECT_EQ(dates.sort_order(n("d"), 2, false), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(dates.sort_order(n("d"), 2, true), (std::vector<uint32_t>{0, 1}));
}

// Random documents through the writer and the reader: every column kind and cardinality, forced
// and inferred types, with and without a row reordering.
TEST(ColumnarWriter, RandomDocumentsReadBack) {
  // The fixed seed makes each run build the same documents, so a failure can be repeated.
  std::mt19937_64 rng(77);
  for (int round = 0; round < 12; ++round) {
    const uint32_t num_docs = 1 + static_cast<uint32_t>(rng() % 3000);
    ColumnarWriter w;
    // per column: per doc values
    std::map<std::string, std::vector<std::vector<uint64_t>>> u64s;
    // The models are indexed by the row as recorded, so a reordered file has to be compared
    // through doc_of.
    std::map<std::string, std::vector<std::vector<int64_t>>> i64s, dates;
    std::map<std::string, std::vector<std::vector<double>>> f64s;
    std::map<std::string, std::vector<std::vector<bool>>> bools;
    std::map<std::string, std::vector<std::vector<Ipv6Addr>>> ips;
    std::map<std::string, std::vector<std::vector<std::string>>> strs;
    // The digit in a column's name is its kind: 0 gives one value per row, 1 gives none or one,
    // and 2 gives none to three.
    auto shape = [&](int kind) {  // values for one doc: full, optional, multi
      return kind == 0 ? 1 : kind == 1 ? static_cast<int>(rng() % 2) : static_cast<int>(rng() % 4);
    };
    const bool forced = round % 2 == 1;
    if (forced) {
      for (int k = 0; k < 3; ++k) w.force_column_type(n("u" + std::to_string(k)), ColumnType::U64, false);
      w.force_column_type(n("s0"), ColumnType::Str, true);
    }
    for (uint32_t d = 0; d < num_docs; ++d) {
      for (int k = 0; k < 3; ++k) {
        const std::string k_s = std::to_string(k);
        auto& u = u64s["u" + k_s];
        // The first pass creates an empty list for each row and later passes change nothing. Rows
        // without a value thus keep an empty list to compare against.
        u.resize(num_docs);
        for (int i = shape(k); i > 0; --i) {
          // About half the values use the full 64 bits and the rest are below 1000, so the column
          // has both very large and very small numbers.
          const uint64_t v = rng() % 2 ? rng() : rng() % 1000;
          u[d].push_back(v);
          ASSERT_TRUE(w.record_numerical(d, n("u" + k_s), NumericalValue::from_u64(v)).ok());
        }
        auto& in = i64s["i" + k_s];
        in.resize(num_docs);
        for (int i = shape(k); i > 0; --i) {
          const int64_t v = static_cast<int64_t>(rng() % 2000) - 1000;
          in[d].push_back(v);
          ASSERT_TRUE(w.record_numerical(d, n("i" + k_s), NumericalValue::from_i64(v)).ok());
        }
        auto& f = f64s["f" + k_s];
        f.resize(num_docs);
        for (int i = shape(k); i > 0; --i) {
          // Most sevenths have no exact binary form, so the comparison passes only if the stored
          // bits come back unchanged.
          const double v = static_cast<double>(static_cast<int64_t>(rng() % 100000) - 50000) / 7.0;
          f[d].push_back(v);
          ASSERT_TRUE(w.record_numerical(d, n("f" + k_s), NumericalValue::from_f64(v)).ok());
        }
        auto& dt = dates["d" + k_s];
        dt.resize(num_docs);
        for (int i = shape(k); i > 0; --i) {
          // The shift leaves 0 to 2^63 - 1, and subtracting 2^62 gives both signs without
          // overflow.
          const int64_t v = static_cast<int64_t>(rng() >> 1) - (int64_t{1} << 62);
          dt[d].push_back(v);
          w.record_datetime(d, n("d" + k_s), v);
        }
        auto& b = bools["b" + k_s];
        b.resize(num_docs);
        for (int i = shape(k); i > 0; --i) {
          const bool v = rng() % 2;
          b[d].push_back(v);
          w.record_bool(d, n("b" + k_s), v);
        }
        auto& ip = ips["p" + k_s];
        ip.resize(num_docs);
        for (int i = shape(k); i > 0; --i) {
          // A third of the addresses use all 128 bits and the others are below 500, which gives
          // duplicates and wide gaps in one column.
          const Ipv6Addr v = ip_from_u128(rng() % 3 == 0 ? (u128{rng()} << 64 | rng()) : rng() % 500);
          ip[d].push_back(v);
          w.record_ip_addr(d, n("p" + k_s), v);
        }
        auto& s = strs["s" + k_s];
        s.resize(num_docs);
        for (int i = shape(k); i > 0; --i) {
          // Only 300 different terms, so they repeat often. Their order is that of text, with
          // "t10" before "t2", so an ordinal is not simply the number in the term.
          const std::string v = "t" + std::to_string(rng() % 300);
          s[d].push_back(v);
          w.record_str(d, n("s" + k_s), v);
        }
      }
    }
    // A reordering on odd rounds (reverse order).
    std::vector<uint32_t> old_to_new(num_docs);
    for (uint32_t d = 0; d < num_docs; ++d) old_to_new[d] = num_docs - 1 - d;
    // True for rounds 2, 5, 8 and 11. Rounds 5 and 11 are also forced, so forcing and reordering
    // occur separately, together and not at all.
    const bool reorder = round % 3 == 2;
    const Opened f = open(write(w, num_docs, reorder ? std::optional<std::span<const uint32_t>>(old_to_new) : std::nullopt));
    EXPECT_EQ(f.reader.num_rows(), num_docs);
    // Maps a row of the file back to the recorded row. Reversal is its own inverse, so the formula
    // of old_to_new serves again; another permutation would need a real inverse here.
    auto doc_of = [&](uint32_t new_doc) { return reorder ? num_docs - 1 - new_doc : new_doc; };
    // A column that never got a value exists only when it was forced.
    auto present = [&](const auto& model, const std::string& name) {
      bool any = false;
      for (const auto& v : model) any = any || !v.empty();
      // With few rows, a column of kind 1 or 2 may get no value at all. Unless it was forced, the
      // file must then have no column of that name, and the caller skips the comparison.
      if (!any && !(forced && (name[0] == 'u' || name == "s0"))) {
        EXPECT_TRUE(f.reader.read_columns(name)->empty()) << name;
        return false;
      }
      return true;
    };
    // An ASSERT in here leaves only this lambda, so after a mismatch the remaining columns are
    // still checked.
    auto check = [&]<class T>(const Column<T>& col, const std::vector<std::vector<T>>& model, const std::string& name) {
      ASSERT_EQ(col.num_docs(), num_docs) << name;
      std::vector<T> got;
      for (uint32_t d = 0; d < num_docs; ++d) {
        got.clear();
        col.doc_values(d, got);
        ASSERT_EQ(got, model[doc_of(d)]) << name << " doc " << d;
      }
    };
    for (const auto& [name, model] : u64s) {
      if (!present(model, name)) continue;
      // Small values recorded as U64 type as I64 unless forced.
      bool small = true;
      // The same strict limit as in the writer's typing: one value equal to the largest int64 is
      // enough for U64.
      for (const auto& v : model)
        for (uint64_t x : v) small = small && x < uint64_t{std::numeric_limits<int64_t>::max()};
      if (forced || !small) {
        // The opened column is a temporary that lives to the end of the statement, so the pointer
        // from get_if stays valid throughout the check.
        check(*f.column(name, ColumnType::U64).get_if<Column<uint64_t>>(), model, name);
      } else {
        std::vector<std::vector<int64_t>> as_i64(model.size());
        for (size_t d = 0; d < model.size(); ++d)
          for (uint64_t x : model[d]) as_i64[d].push_back(static_cast<int64_t>(x));
        check(*f.column(name, ColumnType::I64).get_if<Column<int64_t>>(), as_i64, name);
      }
    }
    for (const auto& [name, model] : i64s)
      if (present(model, name)) check(*f.column(name, ColumnType::I64).get_if<Column<int64_t>>(), model, name);
    for (const auto& [name, model] : f64s)
      if (present(model, name)) check(*f.column(name, ColumnType::F64).get_if<Column<double>>(), model, name);
    for (const auto& [name, model] : bools)
      if (present(model, name)) check(*f.column(name, ColumnType::Bool).get_if<Column<bool>>(), model, name);
    for (const auto& [name, model] : ips)
      if (present(model, name)) check(*f.column(name, ColumnType::IpAddr).get_if<Column<Ipv6Addr>>(), model, name);
    for (const auto& [name, model] : dates) {
      if (!present(model, name)) continue;
      std::vector<std::vector<common::DateTime>> as_dates(model.size());
      for (size_t d = 0; d < model.size(); ++d)
        for (int64_t x : model[d]) as_dates[d].push_back(common::DateTime::from_timestamp_nanos(x));
      check(*f.column(name, ColumnType::DateTime).get_if<Column<common::DateTime>>(), as_dates, name);
    }
    for (const auto& [name, model] : strs) {
      if (!present(model, name)) continue;
      const BytesColumn col = f.get<StrColumn>(name, ColumnType::Str).bytes;
      const std::vector<std::string> terms = terms_of(col);
      const bool sorted_rows = forced && name == "s0";
      for (uint32_t d = 0; d < num_docs; ++d) {
        std::vector<uint64_t> ords;
        col.ordinal_column().doc_values(d, ords);
        std::vector<std::string> got;
        // The column stores ordinals, which index the sorted terms. at() throws on an ordinal
        // beyond the dictionary, so a bad one fails the test instead of reading past the end.
        for (uint64_t o : ords) got.push_back(terms.at(o));
        std::vector<std::string> want = model[doc_of(d)];
        // The model keeps the order of recording, so it is sorted here to match a column whose
        // rows the writer sorted.
        if (sorted_rows) std::sort(want.begin(), want.end());
        ASSERT_EQ(got, want) << name << " doc " << d;
      }
    }
  }
}

}  // namespace
}  // namespace morvane::columnar
