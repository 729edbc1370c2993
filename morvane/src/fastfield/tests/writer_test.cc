/*
 * Feeds documents to the fast fields writer, serializes them into memory and compares what the
 * readers return with what went in. Most tests share a fixture schema with one field for each kind
 * of value, and helpers that turn a row back into plain vectors. Covered are truncation of dates,
 * analyzed text, JSON paths and their depth limit, and rejected schemas and values. The last test
 * runs thousands of random rows through a sorted order, where rows are renumbered during
 * serialization.
 */
#include "morvane/src/fastfield/writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "morvane/src/fastfield/fast_field_readers.h"

namespace morvane::fastfield {
namespace {

using columnar::ColumnType;
using schema::Field;
using schema::OwnedValue;

// Without a tokenizer a text is stored whole as one value; with one, the named analyzer splits it
// and each token becomes a value of the row.
schema::TextOptions fast_text(std::optional<std::string> tokenizer = std::nullopt) {
  schema::TextOptions o = schema::RAW_STRING_OPTIONS;
  o.fast = tokenizer ? schema::FastFieldTextOptions::with_tokenizer(*tokenizer) : schema::FastFieldTextOptions::flag(true);
  return o;
}

// expand_dots decides whether a key such as "a.b" is one path step or the same path as "b" inside
// "a".
schema::JsonObjectOptions fast_json(bool expand_dots) {
  schema::JsonObjectOptions o;
  o.fast = schema::FastFieldTextOptions::flag(true);
  o.expand_dots_enabled = expand_dots;
  return o;
}

// One schema for most tests. The member order of the handles doesn't matter, but each must be set
// from its own add_field call, since documents refer to fields by these handles.
struct Fixture {
  schema::Schema schema;
  Field text, tokens, u, i, f, b, date, facet, bytes, json, json_dots, dotted, ip, plain;

  Fixture() {
    schema::SchemaBuilder sb;
    text = sb.add_field(schema::FieldEntry::new_text("text", fast_text()));
    tokens = sb.add_field(schema::FieldEntry::new_text("tokens", fast_text("default")));
    u = sb.add_field(schema::FieldEntry::new_u64("u", schema::FAST_NUMERIC));
    i = sb.add_field(schema::FieldEntry::new_i64("i", schema::FAST_NUMERIC));
    f = sb.add_field(schema::FieldEntry::new_f64("f", schema::FAST_NUMERIC));
    b = sb.add_field(schema::FieldEntry::new_bool("b", schema::FAST_NUMERIC));
    schema::DateOptions d;
    d.fast = true;
    // Milliseconds rather than seconds, so that the date column can be told apart from dates given
    // directly to a JSON field, which are cut to seconds.
    d.precision = common::DateTimePrecision::Milliseconds;
    date = sb.add_field(schema::FieldEntry::new_date("date", d));
    facet = sb.add_field(schema::FieldEntry::new_facet("facet", {}));
    schema::BytesOptions bo;
    bo.fast = true;
    bytes = sb.add_field(schema::FieldEntry::new_bytes("bytes", bo));
    json = sb.add_field(schema::FieldEntry::new_json("json", fast_json(false)));
    json_dots = sb.add_field(schema::FieldEntry::new_json("jd", fast_json(true)));
    // The field's own name holds a dot while dot expansion is on. The dot must stay part of the
    // name and must not split the path.
    dotted = sb.add_field(schema::FieldEntry::new_json("j.x", fast_json(true)));
    schema::IpAddrOptions io;
    io.fast = true;
    ip = sb.add_field(schema::FieldEntry::new_ip_addr("ip", io));
    // Indexed but not fast: values given to this field must leave no column behind.
    plain = sb.add_field(schema::FieldEntry::new_u64("plain", schema::INDEXED_NUMERIC));
    schema = std::move(sb).build();
  }

  FastFieldsWriter writer() const {
    auto w = FastFieldsWriter::from_schema(schema, tokenizer::TokenizerManager());
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().display());
    return std::move(w).value();
  }
};

// Consumes the writer and reopens its output. old_to_new, if given, holds at index i the new row
// of the document added as number i, and needs one entry for each document.
FastFieldReaders read(FastFieldsWriter w, std::optional<std::span<const uint32_t>> old_to_new = std::nullopt) {
  fst::raw::VecSink sink;
  auto st = std::move(w).serialize(sink, old_to_new);
  EXPECT_TRUE(st.ok());
  auto r = FastFieldReaders::open(common::FileSlice::from_bytes(sink.take()));
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// Returns the values of one row in stored order. An empty result with no failed expectation means
// the column exists but the row has no value, which differs from a missing column.
template <class T>
std::vector<T> values_of(const FastFieldReaders& r, std::string_view name, uint32_t doc) {
  std::vector<T> out;
  auto c = r.column_opt<T>(name);
  EXPECT_TRUE(c.ok() && c->has_value()) << name;
  if (c.ok() && c->has_value()) (*c)->doc_values(doc, out);
  return out;
}

// A string column stores ordinals, not text. The whole dictionary is streamed into a vector first,
// in term order, so the position in the vector is the ordinal; the row's ordinals are then looked
// up in it.
std::vector<std::string> strs_of(const FastFieldReaders& r, std::string_view name, uint32_t doc) {
  auto s = r.str(name);
  EXPECT_TRUE(s.ok() && s->has_value()) << name;
  if (!s.ok() || !s->has_value()) return {};
  std::vector<std::string> terms;
  auto stream = (*s)->bytes.dictionary()->stream().into_stream();
  while (*stream->advance()) terms.emplace_back(stream->key().begin(), stream->key().end());
  std::vector<uint64_t> ords;
  (*s)->bytes.ordinal_column().doc_values(doc, ords);
  std::vector<std::string> out;
  // at() throws on an ordinal beyond the dictionary, so a broken column can't read past the
  // vector.
  for (uint64_t o : ords) out.push_back(terms.at(o));
  return out;
}

// Keeps the order of the pairs, and a field may occur more than once, which gives the row several
// values.
schema::Document doc(std::initializer_list<std::pair<Field, OwnedValue>> values) {
  schema::Document d;
  for (const auto& [f, v] : values) d.add_field_value(f, v);
  return d;
}

TEST(FastFieldsWriter, RecordsEveryKind) {
  const Fixture fx;
  FastFieldsWriter w = fx.writer();
  // An IPv4 address in IPv6-mapped form: ten zero bytes, two 0xff bytes, then the four IPv4 bytes.
  const schema::IpAddr addr = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  ASSERT_TRUE(w.add_document(doc({{fx.text, "Hello World"},
                                  {fx.tokens, "Hello World again"},
                                  {fx.u, uint64_t{7}},
                                  {fx.i, int64_t{-3}},
                                  {fx.f, 2.5},
                                  {fx.b, true},
                                  {fx.date, common::DateTime::from_timestamp_nanos(1'234'567'891)},
                                  {fx.facet, schema::Facet::from_encoded("b")},
                                  {fx.facet, schema::Facet::from_encoded("a")},
                                  {fx.bytes, schema::Bytes{1, 2}},
                                  {fx.ip, addr},
                                  {fx.plain, uint64_t{9}}}))
                  .ok());
  // A document without fast values still takes its row; a date before 1970 moves toward it.
  ASSERT_TRUE(w.add_document(doc({{fx.plain, uint64_t{1}}})).ok());
  // One nanosecond before 1970 checks the direction of rounding, and giving the same field twice
  // checks that both values stay in one row.
  ASSERT_TRUE(w.add_document(doc({{fx.date, common::DateTime::from_timestamp_nanos(-1)}, {fx.u, uint64_t{1}}, {fx.u, uint64_t{2}}})).ok());
  EXPECT_EQ(w.num_docs(), 3u);
  const FastFieldReaders r = read(std::move(w));
  EXPECT_EQ(r.columnar().num_rows(), 3u);
  EXPECT_EQ(strs_of(r, "text", 0), std::vector<std::string>{"Hello World"});
  // The analyzer lowercases, and the values keep the order of the tokens in the text rather than
  // being sorted.
  EXPECT_EQ(strs_of(r, "tokens", 0), (std::vector<std::string>{"hello", "world", "again"}));
  EXPECT_EQ(values_of<uint64_t>(r, "u", 0), std::vector<uint64_t>{7});
  EXPECT_EQ(values_of<uint64_t>(r, "u", 1), std::vector<uint64_t>{});
  EXPECT_EQ(values_of<uint64_t>(r, "u", 2), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(values_of<int64_t>(r, "i", 0), std::vector<int64_t>{-3});
  EXPECT_EQ(values_of<double>(r, "f", 0), std::vector<double>{2.5});
  EXPECT_EQ(values_of<bool>(r, "b", 0), std::vector<bool>{true});
  // 1'234'567'891 ns is 1234.567891 ms; cut to whole milliseconds it is 1234 ms, or 1'234'000'000
  // ns.
  EXPECT_EQ(values_of<common::DateTime>(r, "date", 0)[0].into_timestamp_nanos(), 1'234'000'000);
  // Rounding down would give -1'000'000 here; truncation toward zero gives 0.
  EXPECT_EQ(values_of<common::DateTime>(r, "date", 2)[0].into_timestamp_nanos(), 0);
  EXPECT_EQ(strs_of(r, "facet", 0), (std::vector<std::string>{"a", "b"}));  // sorted within the row
  EXPECT_EQ(values_of<columnar::Ipv6Addr>(r, "ip", 0), std::vector<columnar::Ipv6Addr>{addr});
  auto bytes = r.bytes("bytes");
  ASSERT_TRUE(bytes.ok() && bytes->has_value());
  // The two bytes form a single term, so the dictionary holds one entry, not two.
  EXPECT_EQ((*bytes)->num_terms(), 1u);
  EXPECT_TRUE(r.columnar().read_columns("plain")->empty());
}

// A text of punctuation alone yields no tokens, so its row has no value, not even an empty string.
// The column itself must still exist, which strs_of checks.
TEST(FastFieldsWriter, AnalyzerWithoutTokensRecordsNothing) {
  const Fixture fx;
  FastFieldsWriter w = fx.writer();
  ASSERT_TRUE(w.add_document(doc({{fx.tokens, "!!! ..."}})).ok());
  // Array elements are analyzed one by one and land in the same row: "x y" gives two values and
  // "z" a third.
  ASSERT_TRUE(w.add_document(doc({{fx.tokens, schema::ValueArray{OwnedValue("x y"), OwnedValue("z")}}})).ok());
  const FastFieldReaders r = read(std::move(w));
  EXPECT_TRUE(strs_of(r, "tokens", 0).empty());
  EXPECT_EQ(strs_of(r, "tokens", 1), (std::vector<std::string>{"x", "y", "z"}));
}

// Lists name and type together because one name may appear several times, once for each type
// stored under it.
std::vector<std::string> column_names(const FastFieldReaders& r) {
  std::vector<std::string> out;
  const auto listed = r.columnar().list_columns();
  for (const auto& [name, h] : *listed) out.push_back(name + ":" + std::string(columnar::column_type_name(h.column_type())));
  return out;
}

// The same object goes into three JSON fields that differ in dot expansion and in their names. In
// a column name the byte 1 separates the path steps, so a literal dot and a step between objects
// remain distinct.
TEST(FastFieldsWriter, JsonPaths) {
  const Fixture fx;
  FastFieldsWriter w = fx.writer();
  schema::ValueObject inner_a;
  inner_a.emplace("b", OwnedValue(uint64_t{2}));
  schema::ValueObject obj;
  // The key "a.b" and the nested "a" then "b" meet in one column only when dots are expanded. The
  // value 1 goes in first but reads back second, as the object is walked with "a" before "a.b".
  obj.emplace("a.b", OwnedValue(uint64_t{1}));
  obj.emplace("a", OwnedValue(inner_a));
  obj.emplace("d", OwnedValue(common::DateTime::from_timestamp_nanos(1'500'000'001)));
  // Elements of different types under one path make separate columns, here "t" as Str and as Bool.
  obj.emplace("t", OwnedValue(schema::ValueArray{OwnedValue("x"), OwnedValue(true)}));
  obj.emplace(std::string("z\0", 2), OwnedValue(uint64_t{5}));  // no column can carry this key
  obj.emplace("facet", OwnedValue(schema::Facet::from_encoded("f")));  // no JSON column form
  ASSERT_TRUE(w.add_document(doc({{fx.json, obj}, {fx.json_dots, obj}, {fx.dotted, obj}})).ok());
  // A date given directly to a JSON field is truncated to seconds.
  ASSERT_TRUE(w.add_document(doc({{fx.json, common::DateTime::from_timestamp_nanos(1'500'000'001)}})).ok());
  const FastFieldReaders r = read(std::move(w));
  // The declared columns of the other fields are there too; the JSON fields' columns are these.
  std::vector<std::string> names;
  for (const std::string& name : column_names(r))
    if (name[0] == 'j') names.push_back(name);
  // The unsigned 1 and 2 are expected in I64 columns. In this list the separator byte 1 sorts
  // before the dot, so the nested "a", "b" column comes ahead of "a.b".
  const std::vector<std::string> want = {
      "j.x\x01" "a\x01" "b:I64", "j.x\x01" "d:DateTime", "j.x\x01" "t:Str", "j.x\x01" "t:Bool",
      "jd\x01" "a\x01" "b:I64",  "jd\x01" "d:DateTime",  "jd\x01" "t:Str",  "jd\x01" "t:Bool",
      "json:DateTime",
      "json\x01" "a\x01" "b:I64", "json\x01" "a.b:I64", "json\x01" "d:DateTime", "json\x01" "t:Str",
      "json\x01" "t:Bool"};
  EXPECT_EQ(names, want);
  // With expand-dots, "a.b" and "a" -> "b" share one column: two values in the row.
  EXPECT_EQ(values_of<int64_t>(r, "jd\x01" "a\x01" "b", 0), (std::vector<int64_t>{2, 1}));
  // A date inside an object keeps its full nanoseconds, unlike the one given to the field itself,
  // which loses the half second and the last nanosecond.
  EXPECT_EQ(values_of<common::DateTime>(r, "json\x01" "d", 0)[0].into_timestamp_nanos(), 1'500'000'001);
  EXPECT_EQ(values_of<common::DateTime>(r, "json", 1)[0].into_timestamp_nanos(), 1'000'000'000);
}

TEST(FastFieldsWriter, JsonDepth) {
  const Fixture fx;
  // Level 1 is the field's own members; every object or array level below adds one.
  auto nested = [](int levels) {
    OwnedValue v(uint64_t{42});
    // Wraps 42 in levels - 1 arrays. nested(20) has 19 of them, so the writer still has depth 1
    // left at the number; nested(21) has 20 and arrives there with depth 0.
    for (int l = levels; l > 1; --l) v = OwnedValue(schema::ValueArray{v});
    schema::ValueObject top;
    top.emplace("k", v);
    return OwnedValue(top);
  };
  FastFieldsWriter w = fx.writer();
  ASSERT_TRUE(w.add_document(doc({{fx.json, nested(20)}})).ok());
  // A value nested too deep is dropped without an error, so the document is accepted and its row
  // is just empty.
  ASSERT_TRUE(w.add_document(doc({{fx.json, nested(21)}})).ok());
  const FastFieldReaders r = read(std::move(w));
  EXPECT_EQ(values_of<int64_t>(r, "json\x01k", 0), std::vector<int64_t>{42});
  EXPECT_TRUE(values_of<int64_t>(r, "json\x01k", 1).empty());
}

TEST(FastFieldsWriter, Errors) {
  schema::SchemaBuilder sb;
  // An unknown tokenizer is reported when the writer is created, before a document is added.
  sb.add_field(schema::FieldEntry::new_text("t", fast_text("nope")));
  auto w = FastFieldsWriter::from_schema(std::move(sb).build(), tokenizer::TokenizerManager());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().display(), "An invalid argument was passed: 'Tokenizer \"nope\" not found'");

  schema::SchemaBuilder zero;
  // The explicit length 3 keeps the zero byte; a string built from the literal alone would end at
  // "a".
  zero.add_field(schema::FieldEntry::new_u64(std::string("a\0b", 3), schema::FAST_NUMERIC));
  EXPECT_FALSE(FastFieldsWriter::from_schema(std::move(zero).build(), tokenizer::TokenizerManager()).ok());

  const Fixture fx;
  FastFieldsWriter ok = fx.writer();
  // 3 would fit into a u64, but the value's type decides, not its size: a signed value is refused
  // by a column forced to U64.
  const auto st = ok.add_document(doc({{fx.u, int64_t{3}}}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(),
            "An invalid argument was passed: 'Input type forbidden. This column has been forced to type U64, received I64'");
  // The refused document takes no row number.
  EXPECT_EQ(ok.num_docs(), 0u);
}

// The program's own fast fields: ten columns over random documents, with a sorted order.
TEST(FastFieldsWriter, ProgramFieldsReadBack) {
  schema::SchemaBuilder sb;
  const Field source = sb.add_field(schema::FieldEntry::new_text("source", fast_text()));
  const Field ext = sb.add_field(schema::FieldEntry::new_text("ext", fast_text()));
  const Field modified = sb.add_field(schema::FieldEntry::new_i64("modified_ms", schema::INDEXED_NUMERIC | schema::FAST_NUMERIC));
  const Field size = sb.add_field(schema::FieldEntry::new_u64("size", schema::INDEXED_NUMERIC | schema::FAST_NUMERIC));
  std::vector<Field> sorts;
  for (const char* n : {"name_sort", "from_sort", "to_sort", "folder_sort", "ext_sort"})
    sorts.push_back(sb.add_field(schema::FieldEntry::new_u64(n, schema::FAST_NUMERIC)));
  const Field has_att = sb.add_field(schema::FieldEntry::new_u64("has_att", schema::INDEXED_NUMERIC | schema::FAST_NUMERIC));
  auto w = FastFieldsWriter::from_schema(std::move(sb).build(), tokenizer::TokenizerManager());
  ASSERT_TRUE(w.ok());
  // A fixed seed gives the same rows in each run, so a failure can be repeated.
  std::mt19937_64 rng(12);
  const uint32_t n = 5000;
  // The expected content of a document, kept in insertion order so that it can be compared after
  // the rows were reordered.
  struct Row {
    std::string source, ext;
    int64_t modified;
    uint64_t size, has_att;
    std::vector<uint64_t> sorts;
  };
  std::vector<Row> rows(n);
  const char* sources[] = {"file", "mail", "attachment"};
  const char* exts[] = {"pdf", "docx", "txt", "", "eml"};
  for (Row& row : rows) {
    row.source = sources[rng() % 3];
    row.ext = exts[rng() % 5];
    row.modified = 1'700'000'000'000 + static_cast<int64_t>(rng() % 100'000'000'000);
    row.size = rng() % 50'000'000;
    row.has_att = rng() % 2;
    // These take the full 64-bit range, unlike the sizes and flags, which stay small.
    for (int k = 0; k < 5; ++k) row.sorts.push_back(rng());
    schema::Document d;
    d.add_field_value(source, row.source);
    d.add_field_value(ext, row.ext);
    d.add_field_value(modified, row.modified);
    d.add_field_value(size, row.size);
    for (int k = 0; k < 5; ++k) d.add_field_value(sorts[k], row.sorts[k]);
    d.add_field_value(has_att, row.has_att);
    ASSERT_TRUE(w->add_document(d).ok());
  }
  const std::vector<uint32_t> by_size = w->sort_order("size", false);
  ASSERT_EQ(by_size.size(), n);
  std::vector<uint32_t> old_to_new(n);
  // sort_order gives the old row for each new row, while serialize wants the new row for each old
  // one, so the list is inverted. For example, by_size {2, 0, 1} becomes old_to_new {1, 2, 0}.
  for (uint32_t new_row = 0; new_row < n; ++new_row) old_to_new[by_size[new_row]] = new_row;
  const FastFieldReaders r = read(std::move(*w), std::span<const uint32_t>(old_to_new));
  const auto size_col = *r.column_opt<uint64_t>("size");
  const auto mod_col = *r.column_opt<int64_t>("modified_ms");
  const auto att_col = *r.column_opt<uint64_t>("has_att");
  for (uint32_t d = 0; d < n; ++d) {
    // Row d of the file is the document that was added as number by_size[d], so all its columns
    // must match that document.
    const Row& row = rows[by_size[d]];
    ASSERT_EQ(size_col->first_value(d), row.size);
    // Equal sizes may stand next to each other, so the check allows ties.
    if (d > 0) ASSERT_LE(*size_col->first_value(d - 1), row.size);
    ASSERT_EQ(mod_col->first_value(d), row.modified);
    ASSERT_EQ(att_col->first_value(d), row.has_att);
    ASSERT_EQ(strs_of(r, "source", d), std::vector<std::string>{row.source});
    ASSERT_EQ(strs_of(r, "ext", d), std::vector<std::string>{row.ext});
    const char* sort_names[] = {"name_sort", "from_sort", "to_sort", "folder_sort", "ext_sort"};
    for (int k = 0; k < 5; ++k) ASSERT_EQ(values_of<uint64_t>(r, sort_names[k], d), std::vector<uint64_t>{row.sorts[k]});
  }
}

}  // namespace
}  // namespace morvane::fastfield
