/*
 * Opens a small columnar file built by hand and looks its columns up by name, by exact type,
 * leniently as u64, and as strings or bytes. The sample holds one name under two types and one
 * column with a gap, which is what the lookups need to tell apart a missing name, a wrong type and
 * a missing value. A second test damages the same bytes and expects open to refuse them.
 */
#include "morvane/src/fastfield/fast_field_readers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::fastfield {
namespace {

using columnar::ColumnType;

// A file with: "n" as U64 (1, 2, 3) and as Str ("b", "a", "b"), "d" as I64 (-5, none, 7).
std::vector<uint8_t> sample_file() {
  fst::raw::VecSink sink;
  columnar::ColumnarSerializer s(sink);
  auto u64_column = [](std::vector<uint64_t> values, columnar::SerializableColumnIndex index, fst::raw::ByteSink& out) {
    EXPECT_TRUE(columnar::serialize_u64_column(index, columnar::SpanValueSource<uint64_t>(values), out).ok());
  };
  {
    auto& out = s.start_column("d", ColumnType::I64);
    // Only rows 0 and 2 have a value. The optional index lists those rows next to the row count of
    // 3, so row 1 reads back as nullopt.
    const std::vector<uint32_t> docs = {0, 2};
    const columnar::SpanValueSource<uint32_t> rows(docs);
    u64_column({columnar::encode_u64(int64_t{-5}), columnar::encode_u64(int64_t{7})},
               {columnar::Cardinality::Optional, &rows, 3}, out);
    EXPECT_TRUE(out.finalize().ok());
  }
  {
    auto& out = s.start_column("n", ColumnType::U64);
    u64_column({1, 2, 3}, {columnar::Cardinality::Full}, out);
    EXPECT_TRUE(out.finalize().ok());
  }
  {
    auto& out = s.start_column("n", ColumnType::Str);
    columnar::DictionaryColumnWriter w(out);
    // Inserted in sorted order, "a" gets ordinal 0 and "b" ordinal 1, so the ordinals 1, 0, 1
    // below spell "b", "a", "b".
    for (std::string t : {"a", "b"}) EXPECT_TRUE(w.insert_term({reinterpret_cast<const uint8_t*>(t.data()), 1}).ok());
    const std::vector<uint64_t> ords = {1, 0, 1};
    EXPECT_TRUE(w.finish({columnar::Cardinality::Full}, columnar::SpanValueSource<uint64_t>(ords)).ok());
    EXPECT_TRUE(out.finalize().ok());
  }
  EXPECT_TRUE(s.finalize(3).ok());
  return sink.take();
}

TEST(FastFieldReaders, Lookups) {
  auto r = FastFieldReaders::open(common::FileSlice::from_bytes(sample_file()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->columnar().num_rows(), 3u);
  auto n = r->column_opt<uint64_t>("n");
  ASSERT_TRUE(n.ok() && n->has_value());
  EXPECT_EQ((*n)->first_value(2), 3u);
  // A name that exists only under other types is a successful lookup without a column, not an
  // error.
  auto missing = r->column_opt<double>("n");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto d = r->column_opt<int64_t>("d");
  ASSERT_TRUE(d.ok() && d->has_value());
  EXPECT_EQ((*d)->first_value(0), -5);
  EXPECT_EQ((*d)->first_value(1), std::nullopt);

  // Lenient u64: the first column of the name, or the first of an allowed type.
  auto first = r->u64_lenient("n");
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->second, ColumnType::U64);
  const ColumnType only_str[] = {ColumnType::Str};
  auto str = r->u64_lenient("n", only_str);
  ASSERT_TRUE(str.ok() && str->has_value());
  EXPECT_EQ((*str)->second, ColumnType::Str);
  EXPECT_EQ((*str)->first.first_value(1), 0u);
  auto signed_lenient = r->u64_lenient("d");
  ASSERT_TRUE(signed_lenient.ok() && signed_lenient->has_value());
  // The lenient lookup hands out the stored u64 form, so a signed 7 has to be compared in its
  // encoded form.
  EXPECT_EQ((*signed_lenient)->first.first_value(2), columnar::encode_u64(int64_t{7}));
  EXPECT_FALSE(r->u64_lenient("zz")->has_value());

  auto s = r->str("n");
  ASSERT_TRUE(s.ok() && s->has_value());
  EXPECT_EQ((*s)->bytes.num_terms(), 2u);
  EXPECT_FALSE(r->bytes("n")->has_value());
}

TEST(FastFieldReaders, DamagedFileIsCorruptionNamingTheFile) {
  std::vector<uint8_t> bytes = sample_file();
  // One flipped bit in the last byte is enough for open to fail, and the file name given to open
  // must turn up in the message.
  bytes.back() ^= 1;
  auto r = FastFieldReaders::open(common::FileSlice::from_bytes(bytes), "s.fast");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineError::Kind::DataCorruption);
  EXPECT_NE(r.error().display().find("(in file `\"s.fast\"`)"), std::string::npos) << r.error().display();
}

}  // namespace
}  // namespace morvane::fastfield
