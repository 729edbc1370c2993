/*
 * Merges fast field segments and reads the result back. Segments are written with the real writer
 * and reopened, then their columnar readers go into merge_fast_fields together with the columns
 * the schema requires and a row order. The tests cover which columns are required, how surviving
 * rows are renumbered when a document is deleted, and how an error from the columnar layer is
 * reported.
 */
#include "morvane/src/fastfield/merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/src/fastfield/fast_field_readers.h"
#include "morvane/src/fastfield/writer.h"

namespace morvane::fastfield {
namespace {

using columnar::ColumnType;
using columnar::RowAddress;
using schema::Field;
using schema::OwnedValue;

schema::TextOptions text_options(bool fast) {
  schema::TextOptions o = schema::RAW_STRING_OPTIONS;
  o.fast = schema::FastFieldTextOptions::flag(fast);
  return o;
}

// Mixes fast fields, fields that are not fast and a fast JSON field, so that the list of required
// columns has something to leave out. The segments fill only name and size; the other fast fields
// stay empty on purpose.
struct Fixture {
  schema::Schema schema;
  Field name, size, score;

  Fixture() {
    schema::SchemaBuilder sb;
    name = sb.add_field(schema::FieldEntry::new_text("name", text_options(true)));
    sb.add_field(schema::FieldEntry::new_text("body", text_options(false)));
    size = sb.add_field(schema::FieldEntry::new_u64("size", schema::FAST_NUMERIC));
    score = sb.add_field(schema::FieldEntry::new_f64("score", schema::FAST_NUMERIC));
    // The facet field gets no fast option, yet the tests expect a Str column for it.
    sb.add_field(schema::FieldEntry::new_facet("facet", {}));
    schema::JsonObjectOptions json;
    json.fast = schema::FastFieldTextOptions::flag(true);
    sb.add_field(schema::FieldEntry::new_json("json", json));
    sb.add_field(schema::FieldEntry::new_i64("plain", schema::INDEXED_NUMERIC));
    schema::IpAddrOptions ip;
    ip.fast = true;
    sb.add_field(schema::FieldEntry::new_ip_addr("ip", ip));
    schema = std::move(sb).build();
  }

  // A segment of documents (name, size), written by the fast fields writer.
  FastFieldReaders segment(std::vector<std::pair<std::string, uint64_t>> docs) const {
    auto w = FastFieldsWriter::from_schema(schema, tokenizer::TokenizerManager());
    EXPECT_TRUE(w.ok());
    for (const auto& [n, s] : docs) {
      schema::Document d;
      d.add_field_value(name, OwnedValue(n));
      d.add_field_value(size, OwnedValue(s));
      EXPECT_TRUE(w->add_document(d).ok());
    }
    fst::raw::VecSink sink;
    // Serializing consumes the writer, hence the move. Without a row mapping the rows keep the
    // order in which the documents were added.
    EXPECT_TRUE(std::move(*w).serialize(sink, std::nullopt).ok());
    return *FastFieldReaders::open(common::FileSlice::from_bytes(sink.take()));
  }
};

// The listed documents are the survivors; a document left out of the list counts as deleted.
common::ReadOnlyBitSet alive(uint32_t num_rows, std::vector<uint32_t> docs) {
  common::BitSet set = common::BitSet::new_empty(num_rows);
  for (uint32_t d : docs) set.insert(d);
  return common::ReadOnlyBitSet::from_bitset(set);
}

// "body" and "plain" are missing from the expected list because they are not fast. "json" is fast
// but has no single column type, as its columns depend on the paths found in documents.
TEST(MergeFastFields, RequiredColumnsAreTheTypedFastFieldsInFieldOrder) {
  const Fixture fx;
  const std::vector<columnar::RequiredColumn> required = required_fast_columns(fx.schema);
  std::vector<std::pair<std::string, ColumnType>> got;
  for (const auto& r : required) got.emplace_back(r.name, r.type);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, ColumnType>>{{"name", ColumnType::Str},
                                                                  {"size", ColumnType::U64},
                                                                  {"score", ColumnType::F64},
                                                                  {"facet", ColumnType::Str},
                                                                  {"ip", ColumnType::IpAddr}}));
}

// Segments of 3 and 4 documents; document 1 of the second is deleted.
TEST(MergeFastFields, StackedWithDeletesMapsTheSurvivingDocuments) {
  const Fixture fx;
  const FastFieldReaders a = fx.segment({{"a0", 10}, {"a1", 11}, {"a2", 12}});
  const FastFieldReaders b = fx.segment({{"b0", 20}, {"b1", 21}, {"b2", 22}, {"b3", 23}});
  const std::vector<const columnar::ColumnarReader*> readers = {&a.columnar(), &b.columnar()};
  const auto required = required_fast_columns(fx.schema);
  columnar::MergeRowOrder::Shuffled order;
  // Entry i names the segment and old row that become new row i. Row 4 is {1, 2}, that is "b2",
  // because {1, 1} is the deleted "b1". This list and the alive bitsets must describe the same
  // deletions.
  order.new_to_old = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 2}, {1, 3}};
  // nullopt stands for a segment without deletions; the second segment keeps 3 of its 4 rows,
  // which gives 3 + 3 = 6 merged rows.
  order.alive_bitsets = {std::nullopt, alive(4, {0, 2, 3})};
  fst::raw::VecSink sink;
  ASSERT_TRUE(merge_fast_fields(readers, required, std::move(order), sink).ok());
  const FastFieldReaders merged = *FastFieldReaders::open(common::FileSlice::from_bytes(sink.take()));
  EXPECT_EQ(merged.columnar().num_rows(), 6u);

  const columnar::Column<uint64_t> size = **merged.column_opt<uint64_t>("size");
  std::vector<uint64_t> sizes;
  for (uint32_t d = 0; d < 6; ++d) sizes.push_back(*size.first_value(d));
  EXPECT_EQ(sizes, (std::vector<uint64_t>{10, 11, 12, 20, 22, 23}));

  const columnar::StrColumn name = **merged.str("name");
  EXPECT_EQ(name.bytes.num_terms(), 6u);  // "b1" went with its document
  // Fields without values anywhere are still columns of the merged segment.
  EXPECT_TRUE(merged.column_opt<double>("score")->has_value());
  EXPECT_TRUE(merged.column_opt<columnar::Ipv6Addr>("ip")->has_value());
  EXPECT_TRUE(merged.str("facet")->has_value());
}

TEST(MergeFastFields, ColumnarErrorsBecomeIoErrors) {
  const Fixture fx;
  const FastFieldReaders a = fx.segment({{"a0", 1}});
  const std::vector<const columnar::ColumnarReader*> readers = {&a.columnar()};
  fst::raw::VecSink sink;
  // The order is built for 5 rows while the only segment has 1, and this mismatch must surface as
  // InvalidData inside an IoError.
  const auto st = merge_fast_fields(readers, {}, columnar::MergeRowOrder::Stacked{{5}}, sink);
  ASSERT_FALSE(st.ok());
  const auto* io = st.error().get_if<EngineError::IoError>();
  // get_if gives a null pointer for another kind of error, so the test has to stop here before io
  // is dereferenced.
  ASSERT_NE(io, nullptr) << st.error().display();
  EXPECT_EQ(io->io_error->kind(), common::IoErrorKind::InvalidData);
}

}  // namespace
}  // namespace morvane::fastfield
