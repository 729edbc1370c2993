// The columnar file: serializer layout, the reader's lookups and listing, footer and key damage,
// opening by reading only the tail, dictionary columns, lenient u64 views and numeric coercion.
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "morvane-columnar/src/columnar/reader.h"
#include "morvane-columnar/src/columnar/serializer.h"
#include "morvane-columnar/tests/column_builder.h"
#include "morvane-columnar/tests/test_util.h"

namespace morvane::columnar {
namespace {

using testing::bytes_of;
using testing::hex;

// Builds whole columnar files in memory and reads them back: column bytes from the builders go
// through the serializer into one buffer, the reader opens it, and a lookup by name yields handles
// that open into typed columns. Columns must be passed in key order, that is by name, a zero byte
// and the type code. Other tests patch the footer, write a key table by hand or count the bytes
// read through a file handle, to pin what opening checks and how much it loads. The coercion tests
// turn the opened columns into other numeric types.
struct TestColumn {
  std::string name;
  ColumnType type;
  std::vector<uint8_t> bytes;
};

// Writes the columns (already in key order) and the footer.
std::vector<uint8_t> file_of(const std::vector<TestColumn>& columns, uint32_t num_rows) {
  fst::raw::VecSink sink;
  ColumnarSerializer s(sink);
  for (const TestColumn& c : columns) {
    ColumnSerializer& out = s.start_column(c.name, c.type);
    EXPECT_TRUE(out.write(c.bytes).ok());
    EXPECT_TRUE(out.finalize().ok());
  }
  // The row count is stored as given and not compared with the columns: DictionaryColumns puts a
  // column of three documents in a file of four rows.
  EXPECT_TRUE(s.finalize(num_rows).ok());
  return sink.take();
}

// For files expected to open; tests of damaged footers call ColumnarReader::open themselves to
// look at the error.
ColumnarReader open_file(std::vector<uint8_t> bytes) {
  auto r = ColumnarReader::open(common::FileSlice::from_bytes(std::move(bytes)));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error()->message());
  return std::move(r).value();
}

TEST(Columnar, EmptyFileIsFiftyTwoBytes) {
  const std::vector<uint8_t> bytes = file_of({}, 7);
  // Key table without terms (end mark, no transducer, index offset 4, 0 terms, version 3), then
  // the footer: its length 32, 7 rows, version 1, magic.
  EXPECT_EQ(hex(bytes),
            "00 00 00 00 00 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 03 00 00 00 "
            "20 00 00 00 00 00 00 00 07 00 00 00 01 00 00 00 02 71 77 42");
  const ColumnarReader r = open_file(bytes);
  EXPECT_EQ(r.num_rows(), 7u);
  // A name that is not there is a successful lookup with an empty list, not an error.
  EXPECT_TRUE(r.read_columns("a")->empty());
  EXPECT_TRUE(r.list_columns()->empty());
}

TEST(Columnar, KeysRangesAndLookups) {
  // Key order within a name follows the type codes, which is why U64 comes before Str (4) and Bool
  // (5). 'ab' comes last because the zero byte after 'a' sorts below 'b'.
  const std::vector<TestColumn> columns = {
      {"a", ColumnType::U64, testing::column_bytes<uint64_t>({{1}, {2}, {3}})},
      {"a", ColumnType::Str, testing::dictionary_column_bytes({{"x"}, {"y"}, {"x"}})},
      {"a", ColumnType::Bool, testing::column_bytes<bool>({{true}, {false}, {true}})},
      {"ab", ColumnType::I64, testing::column_bytes<int64_t>({{-1}, {}, {4}})},
  };
  const std::vector<uint8_t> bytes = file_of(columns, 3);
  const ColumnarReader r = open_file(bytes);
  EXPECT_EQ(r.num_columns(), 4u);
  auto a = r.read_columns("a");
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->size(), 3u);  // 'ab' is not a column of 'a'
  EXPECT_EQ((*a)[0].column_type(), ColumnType::U64);
  EXPECT_EQ((*a)[1].column_type(), ColumnType::Str);
  EXPECT_EQ((*a)[2].column_type(), ColumnType::Bool);
  // Columns are back to back from 0, in key order.
  uint64_t expect_start = 0;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*a)[i].file_slice().start(), expect_start);
    EXPECT_EQ((*a)[i].num_bytes(), columns[i].bytes.size());
    expect_start += columns[i].bytes.size();
  }
  EXPECT_EQ(r.read_columns("ab")->size(), 1u);
  EXPECT_TRUE(r.read_columns("b")->empty());
  // The empty string is a prefix of every name here, yet matches none, since the separator after
  // the name is part of what is looked up.
  EXPECT_TRUE(r.read_columns("")->empty());

  auto u64 = (*a)[0].open();
  ASSERT_TRUE(u64.ok());
  const auto* col = u64->get_if<Column<uint64_t>>();
  ASSERT_NE(col, nullptr);
  EXPECT_EQ(col->first_value(2), 3u);

  auto listed = r.list_columns();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[3].first, "ab");
  EXPECT_EQ((*listed)[3].second.column_type(), ColumnType::I64);
}

TEST(Columnar, ColumnKeys) {
  std::vector<uint8_t> key;
  // The string_view needs its explicit length, or the name would end at the inner zero byte. That
  // byte is written as '0' (0x30), because a zero byte separates the name from the type code.
  prepare_column_key(bytes_of(std::string_view("a\0b", 3)), ColumnType::Str, key);
  EXPECT_EQ(hex(key), "61 30 62 00 04");
  // `key` still holds the previous key; the three bytes expected below show that it is replaced
  // and not appended to.
  prepare_column_key(bytes_of("a"), ColumnType::Bool, key);
  EXPECT_EQ(hex(key), "61 00 05");
}

TEST(Columnar, DictionaryColumns) {
  const std::vector<uint8_t> bytes = file_of(
      {{"s", ColumnType::Str, testing::dictionary_column_bytes({{"b"}, {"a"}, {"ab"}, {"b"}})},
       {"t", ColumnType::Bytes, testing::dictionary_column_bytes({{"z", "z"}, {}, {"q"}})}},
      4);
  const ColumnarReader r = open_file(bytes);
  // The handle is copied out, because the list it comes from is a temporary that is gone at the
  // end of this statement.
  auto s = (*r.read_columns("s"))[0];
  auto opened = s.open();
  ASSERT_TRUE(opened.ok());
  const StrColumn* str = opened->get_if<StrColumn>();
  ASSERT_NE(str, nullptr);
  EXPECT_EQ(str->bytes.num_terms(), 3u);
  // 'a' 0, 'ab' 1, 'b' 2.
  std::vector<uint64_t> ords;
  for (uint32_t d = 0; d < 4; ++d) ords.push_back(*str->bytes.ordinal_column().first_value(d));
  EXPECT_EQ(ords, (std::vector<uint64_t>{2, 0, 1, 2}));
  auto stream = str->bytes.dictionary()->stream().into_stream();
  ASSERT_TRUE(stream.ok());
  std::vector<std::string> terms;
  while (*stream->advance()) terms.emplace_back(stream->key().begin(), stream->key().end());
  EXPECT_EQ(terms, (std::vector<std::string>{"a", "ab", "b"}));
  // The lenient u64 view is the ordinal column.
  auto lenient = s.open_u64_lenient();
  ASSERT_TRUE(lenient.ok());
  // Document 0 holds 'b', whose ordinal is 2.
  EXPECT_EQ(lenient->first_value(0), 2u);

  auto t = (*r.read_columns("t"))[0].open();
  ASSERT_TRUE(t.ok());
  // Both columns come from the same builder, so it is the type code in the key that makes this one
  // Bytes instead of Str.
  EXPECT_EQ(t->column_type(), ColumnType::Bytes);
  const BytesColumn* b = t->get_if<BytesColumn>();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->num_terms(), 2u);  // a term recorded twice is stored once
  std::vector<uint64_t> doc0;
  b->ordinal_column().doc_values(0, doc0);
  // 'q' has ordinal 0 and 'z' ordinal 1. The dictionary drops the repeat but the document keeps
  // both of its values.
  EXPECT_EQ(doc0, (std::vector<uint64_t>{1, 1}));
}

TEST(Columnar, IpColumnsLenientlyAreTheirCodes) {
  const Ipv6Addr lo = ip_from_u128(10), hi = ip_from_u128(u128{1} << 64);
  const ColumnarReader r =
      open_file(file_of({{"ip", ColumnType::IpAddr, testing::column_bytes<Ipv6Addr>({{hi}, {lo}})}}, 2));
  const DynamicColumnHandle h = (*r.read_columns("ip"))[0];
  auto codes = h.open_u64_lenient();
  ASSERT_TRUE(codes.ok());
  // The codes are compact and keep the order of the addresses: 10 becomes 1 and 2^64 becomes 2,
  // however far apart they are. Document 0 holds the larger address.
  EXPECT_EQ(codes->first_value(0), 2u);
  EXPECT_EQ(codes->first_value(1), 1u);
  auto col = h.open();
  ASSERT_TRUE(col.ok());
  auto ips = col->into_ip_addr_column();
  ASSERT_TRUE(ips.has_value());
  EXPECT_EQ(ips->first_value(0), hi);
  // The codes can be had through the lenient view above, but an address column offers neither an
  // order-preserving u64 view nor a numeric conversion.
  EXPECT_FALSE(col->to_u64_monotonic_column().has_value());
  EXPECT_FALSE(col->coerce_numerical(NumericalType::I64).has_value());
}

// The reader and the file are locals that end with this call, so the returned column has to keep
// its bytes alive by itself. The file is given two rows, matching the two documents each caller
// passes.
DynamicColumn open_one(ColumnType type, std::vector<uint8_t> column) {
  const ColumnarReader r = open_file(file_of({{"c", type, std::move(column)}}, 2));
  auto c = (*r.read_columns("c"))[0].open();
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

TEST(Columnar, NumericCoercion) {
  const uint64_t i64_max = std::numeric_limits<int64_t>::max();
  const DynamicColumn u_fits = open_one(ColumnType::U64, testing::column_bytes<uint64_t>({{1}, {i64_max}}));
  const DynamicColumn u_big = open_one(ColumnType::U64, testing::column_bytes<uint64_t>({{1}, {i64_max + 1}}));
  const DynamicColumn i_neg = open_one(ColumnType::I64, testing::column_bytes<int64_t>({{-1}, {5}}));
  const DynamicColumn i_pos = open_one(ColumnType::I64, testing::column_bytes<int64_t>({{0}, {5}}));
  const DynamicColumn f = open_one(ColumnType::F64, testing::column_bytes<double>({{0.5}, {-2.0}}));
  // Neither document has a value, so the refusals below depend on the column's type and not on a
  // date that fails to fit.
  const DynamicColumn d = open_one(ColumnType::DateTime, testing::column_bytes<common::DateTime>({{}, {}}));
  const DynamicColumn b = open_one(ColumnType::Bool, testing::column_bytes<bool>({{true}, {false}}));

  auto as_i64 = u_fits.coerce_numerical(NumericalType::I64);
  ASSERT_TRUE(as_i64.has_value());
  EXPECT_EQ(as_i64->column_type(), ColumnType::I64);
  EXPECT_EQ(as_i64->get_if<Column<int64_t>>()->first_value(1), static_cast<int64_t>(i64_max));
  // The largest value is 2^63, one more than an int64_t can hold. `u_fits` stops exactly at the
  // limit and converts.
  EXPECT_FALSE(u_big.coerce_numerical(NumericalType::I64).has_value());
  // -1 has no unsigned counterpart, so the whole column is refused; `i_pos`, with 0 and 5,
  // converts.
  EXPECT_FALSE(i_neg.coerce_numerical(NumericalType::U64).has_value());
  auto as_u64 = i_pos.coerce_numerical(NumericalType::U64);
  ASSERT_TRUE(as_u64.has_value());
  EXPECT_EQ(as_u64->get_if<Column<uint64_t>>()->first_value(1), 5u);
  auto as_f64 = i_neg.coerce_numerical(NumericalType::F64);
  ASSERT_TRUE(as_f64.has_value());
  // The reference points into `as_f64`, which must outlive it.
  const Column<double>& fc = *as_f64->get_if<Column<double>>();
  EXPECT_EQ(fc.first_value(0), -1.0);
  EXPECT_EQ(fc.min_value(), -1.0);
  // The search goes through the inverse mapping to the integer column.
  std::vector<uint32_t> out;
  // The bounds need not be integers: -1.5 to 4.0 covers the integers -1 to 4, which takes in -1
  // and leaves out 5.
  fc.docs_in_value_range({-1.5, 4.0}, {0, 2}, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{0}));
  // The value 2^63 that blocks the conversion to I64 is no obstacle for F64.
  EXPECT_TRUE(u_big.coerce_numerical(NumericalType::F64).has_value());
  EXPECT_TRUE(f.coerce_numerical(NumericalType::F64).has_value());
  // A double column is refused for both integer types and accepted only as F64, the type it
  // already has.
  for (NumericalType t : {NumericalType::I64, NumericalType::U64}) EXPECT_FALSE(f.coerce_numerical(t).has_value());
  for (NumericalType t : {NumericalType::I64, NumericalType::U64, NumericalType::F64}) {
    EXPECT_FALSE(d.coerce_numerical(t).has_value());
    EXPECT_FALSE(b.coerce_numerical(t).has_value());
  }
  // The order-preserving u64 view used by merges.
  auto mono = f.to_u64_monotonic_column();
  ASSERT_TRUE(mono.has_value());
  EXPECT_EQ(mono->first_value(0), f64_to_u64(0.5));
  // Document 1 holds -2.0 and document 0 holds 0.5. The raw bits of a negative double have the top
  // bit set and would compare as larger, so the mapping has to reorder them.
  EXPECT_LT(*mono->first_value(1), *mono->first_value(0));
}

TEST(Columnar, DamagedFilesAreErrors) {
  const std::vector<uint8_t> good =
      file_of({{"a", ColumnType::U64, testing::column_bytes<uint64_t>({{1}, {2}})}}, 2);
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  // Counts from the end because the footer sits there: the magic is bytes 4 to 1, the version 8 to
  // 5, the row count 12 to 9 and the key table's length 20 to 13.
  auto patched = [&](size_t from_end, uint8_t value) {
    std::vector<uint8_t> b = good;
    b[b.size() - from_end] = value;
    return b;
  };
  // Offset 8 is the low byte of the version and offset 1 the last byte of the magic. Offset 13 is
  // the top byte of the 64-bit length, so 0x7f there makes the key table far longer than the file.
  const Case cases[] = {
      {"short", {1, 2, 3}, "columnar file shorter than its footer"},
      {"version 2", patched(8, 2), "Invalid data"},
      {"magic", patched(1, 0x43), "Invalid data"},
      {"key table too long", patched(13, 0x7f), "columnar key table longer than the file"},
  };
  for (const Case& c : cases) {
    auto r = ColumnarReader::open(common::FileSlice::from_bytes(c.bytes));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error()->message(), c.message) << c.name;
    EXPECT_EQ(r.error()->kind(), common::IoErrorKind::InvalidData) << c.name;
  }
}

TEST(Columnar, UnknownTypeCode) {
  // A key ending in the code 9: written through the key table directly.
  fst::raw::VecSink table_sink;
  sstable::SSTableWriter<sstable::RangeSSTable> table(table_sink);
  const uint8_t key[] = {'a', 0, 9};
  // The column's byte range is empty, as the file holds no column data; the key alone is under
  // test.
  ASSERT_TRUE(table.insert(key, {0, 0}).ok());
  ASSERT_TRUE(table.finish().ok());
  std::vector<uint8_t> bytes = table_sink.take();
  const uint64_t len = bytes.size();
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(len >> (8 * i)));
  // The rest of the footer after the length: 0 rows, version 1 and the magic.
  for (uint8_t b : {0, 0, 0, 0, 1, 0, 0, 0, 0x02, 0x71, 0x77, 0x42}) bytes.push_back(b);
  // Opening succeeds despite the unknown code, because type codes are decoded when keys are looked
  // up or listed. The lookup and the listing must then fail with the same message.
  const ColumnarReader r = open_file(bytes);
  auto cols = r.read_columns("a");
  ASSERT_FALSE(cols.ok());
  EXPECT_EQ(cols.error()->message(), "Unknown column code `9`");
  auto listed = r.list_columns();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error()->message(), "Unknown column code `9`");
}

TEST(Columnar, ListingDecodesNamesLossily) {
  // The literal is split before 'b', which would otherwise be read as another hex digit of the
  // escape. 0xff cannot occur in UTF-8, and 0xc3 starts a two-byte sequence that 'b' does not
  // continue.
  const std::string bad("a\xff\xc3" "b", 4);
  const ColumnarReader r =
      open_file(file_of({{bad, ColumnType::U64, testing::column_bytes<uint64_t>({{1}})}}, 1));
  auto listed = r.list_columns();
  ASSERT_TRUE(listed.ok());
  // Each of the two bad bytes becomes its own U+FFFD, encoded as EF BF BD.
  EXPECT_EQ((*listed)[0].first, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  // Lookup works on the raw bytes, so the original name still finds the column although the
  // listing shows a different string.
  EXPECT_EQ(r.read_columns(bad)->size(), 1u);
}

// A file handle that records which byte ranges were read.
class RecordingHandle final : public common::FileHandle {
 public:
  explicit RecordingHandle(std::vector<uint8_t> bytes) : bytes_(common::OwnedBytes(std::move(bytes))) {}
  size_t len() const override { return bytes_.len(); }
  common::Result<common::OwnedBytes, common::IoErrorPtr> read_bytes(size_t from, size_t to) const override {
    // The range is checked before the counter moves, so a rejected read adds nothing.
    KEL_TRY_STATUS(common::check_read_range(from, to, bytes_.len()));
    std::lock_guard lock(mu_);
    // Only the sum of the lengths is kept, so reading the same range twice counts twice.
    read_ += to - from;
    return bytes_.slice(from, to);
  }
  std::string debug() const override { return "RecordingHandle"; }
  size_t bytes_read() const {
    std::lock_guard lock(mu_);
    return read_;
  }

 private:
  common::OwnedBytes bytes_;
  // Mutable, like the counter it guards, because read_bytes is const and still has to record the
  // read.
  mutable std::mutex mu_;
  mutable size_t read_ = 0;
};

TEST(Columnar, AThousandColumnsOpenFromTheTail) {
  std::vector<TestColumn> columns;
  const std::vector<uint8_t> body = testing::column_bytes<uint64_t>(std::vector<std::vector<uint64_t>>(500, {77}));
  for (int i = 0; i < 1000; ++i) {
    char name[32];
    // The zero padding makes byte order equal to numeric order, as the key table needs; without it
    // 'field10' would sort before 'field2'.
    std::snprintf(name, sizeof name, "field%04d", i);
    columns.push_back({name, ColumnType::U64, body});
  }
  const std::vector<uint8_t> bytes = file_of(columns, 500);
  const size_t column_data = 1000 * body.size();
  // The test keeps its own pointer to the handle so it can read the counter after the file slice
  // has taken a share.
  auto handle = std::make_shared<RecordingHandle>(bytes);
  auto r = ColumnarReader::open(common::FileSlice(handle));
  ASSERT_TRUE(r.ok());
  // Only the footer and the key table (its footer and index) were read: no column byte.
  EXPECT_LE(handle->bytes_read(), bytes.size() - column_data);
  EXPECT_EQ(r->num_columns(), 1000u);
  // The counter is cumulative, so the cost of the lookup is the difference from this point.
  const size_t before = handle->bytes_read();
  auto cols = r->read_columns("field0500");
  ASSERT_TRUE(cols.ok());
  ASSERT_EQ(cols->size(), 1u);
  // One lookup reads the key-table blocks that can hold the name, not the whole table.
  EXPECT_LT(handle->bytes_read() - before, bytes.size() - column_data);
  auto col = (*cols)[0].open();
  ASSERT_TRUE(col.ok());
  // 499 is the last of the 500 documents, so the read covers the far end of a column from the
  // middle of the file.
  EXPECT_EQ(col->get_if<Column<uint64_t>>()->first_value(499), 77u);
}

}  // namespace
}  // namespace morvane::columnar
