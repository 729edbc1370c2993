/*
 * Tests the schema as an ordered set of named fields, together with the string forms of JSON
 * paths. A builder collects fields and is moved from to give a Schema in which a field's id is its
 * place in the insertion order. The JSON tests write such a schema, read it back from text or from
 * a parsed value, and check equality, exact text, messages and error positions. The path tests
 * show how a dotted path is matched to a field, cut into segments and joined with the byte 0x01.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane-common/fatal.h"
#include "morvane/src/schema/json_path_writer.h"
#include "morvane/src/schema/schema.h"
#include "morvane/src/schema/tests/schema_test_util.h"

namespace morvane::schema {
namespace {

using testing::parse_schema;
using testing::schema_error;
using testing::schema_text;

// Has one field of each type the reader knows, so a round trip covers them all. Other tests rely
// on the order: mtime is 2, attrs 3, ip 6 and delta 9. A new field belongs at the end, and the
// count of 10 in the first test changes with it.
Schema sample_schema() {
  SchemaBuilder b;
  b.add_text_field("title", TextOptions::with_stored(RAW_STRING_OPTIONS));
  b.add_u64_field("size", INDEXED_NUMERIC | FAST_NUMERIC | STORED_NUMERIC);
  b.add_field(FieldEntry::new_date("mtime", DateOptions{.indexed = true, .fieldnorms = true, .fast = true}));
  b.add_field(FieldEntry::new_json("attrs", JsonObjectOptions{.stored = true,
                                                              .indexing = TextFieldIndexing{},
                                                              .fast = FastFieldTextOptions::with_tokenizer("raw"),
                                                              .expand_dots_enabled = true}));
  b.add_field(FieldEntry::new_facet("cat", FacetOptions{.stored = true}));
  b.add_field(FieldEntry::new_bytes("blob", BytesOptions{.indexed = false, .fieldnorms = true, .stored = true}));
  b.add_field(FieldEntry::new_ip_addr("ip", IpAddrOptions{.fast = true, .indexed = true}));
  b.add_field(FieldEntry::new_f64("score", FAST_NUMERIC));
  b.add_field(FieldEntry::new_bool("flag", STORED_NUMERIC));
  b.add_i64_field("delta", INDEXED_NUMERIC);
  return std::move(b).build();
}

TEST(SchemaBuilder, IdsFollowInsertionOrder) {
  Schema s = sample_schema();
  EXPECT_EQ(*s.get_field("title"), Field{0});
  EXPECT_EQ(*s.get_field("mtime"), Field{2});
  EXPECT_EQ(*s.get_field("delta"), Field{9});
  auto missing = s.get_field("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "The field does not exist: 'nope'");
  EXPECT_EQ(s.get_field_name(Field{3}), "attrs");
  EXPECT_EQ(s.num_fields(), 10u);
}

// Mistakes made through the builder or the FieldEntry functions throw. The same duplicate name
// coming from JSON is an ordinary error result, as the last row of ReaderErrors shows.
TEST(SchemaBuilder, CallerErrorsAreFatal) {
  SchemaBuilder b;
  b.add_text_field("a", TextOptions{});
  EXPECT_THROW(b.add_text_field("a", STORED_FLAG), common::FatalError);
  EXPECT_THROW(FieldEntry::new_text("", TextOptions{}), common::FatalError);
  // A name may not be empty or start with "-". Dots, backslashes, blanks and non-ASCII letters are
  // accepted, which is why path lookup has to deal with escaped dots.
  EXPECT_THROW(FieldEntry::new_u64("-x", NumericOptions{}), common::FatalError);
  EXPECT_NO_THROW(FieldEntry::new_i64("a.b\\ c é", NumericOptions{}));
}

TEST(SchemaJson, WrittenFormIsExact) {
  SchemaBuilder b;
  b.add_text_field("title", TextOptions::with_stored(RAW_STRING_OPTIONS));
  b.add_u64_field("size", INDEXED_NUMERIC | FAST_NUMERIC);
  Schema s = std::move(b).build();
  // Compared as whole text because key order, the lack of blanks and the left-out coerce are all
  // part of the form. The fieldnorms of "size" come from INDEXED_NUMERIC, as FAST_NUMERIC leaves
  // them off.
  EXPECT_EQ(schema_text(s),
            R"([{"name":"title","type":"text","options":{"indexing":{"record":"basic","fieldnorms":true,)"
            R"("tokenizer":"raw"},"stored":true,"fast":false}},)"
            R"({"name":"size","type":"u64","options":{"indexed":true,"fieldnorms":true,"fast":true,"stored":false}}])");
  EXPECT_EQ(schema_text(Schema()), "[]");
  auto empty = parse_schema("[]");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->num_fields(), 0u);
}

TEST(SchemaJson, RoundTripIsEqualAndDifferencesAreSeen) {
  const Schema s = sample_schema();
  for (auto style : {common::json::Style::Compact, common::json::Style::Pretty}) {
    auto back = parse_schema(schema_text(s, style));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, s);
    // The JSON carries no ids; they come back from the order of the entries.
    EXPECT_EQ(*back->get_field("ip"), Field{6});
  }
  // One option differs: the tokenizer name of one field.
  SchemaBuilder b1;
  b1.add_text_field("t", RAW_STRING_OPTIONS);
  SchemaBuilder b2;
  TextOptions other = RAW_STRING_OPTIONS;
  // Changes the copy in place, so the shared RAW_STRING_OPTIONS constant keeps "raw" and only this
  // one setting differs.
  other.indexing->set_tokenizer("default");
  b2.add_text_field("t", other);
  EXPECT_NE(std::move(b1).build(), std::move(b2).build());
  // Only the order differs.
  SchemaBuilder c1, c2;
  c1.add_text_field("a", STORED_FLAG);
  c1.add_text_field("b", STORED_FLAG);
  c2.add_text_field("b", STORED_FLAG);
  c2.add_text_field("a", STORED_FLAG);
  // Order has to count in equality because it decides the field ids: "a" is 0 in one schema and 1
  // in the other.
  EXPECT_NE(std::move(c1).build(), std::move(c2).build());
  const Schema copy = s;
  EXPECT_EQ(copy, s);
}

TEST(SchemaJson, ReaderAcceptsVariations) {
  const char* written = R"([{"name":"t","type":"text","options":{"stored":true}}])";
  auto want = parse_schema(written);
  ASSERT_TRUE(want.ok());
  // Keys may come in another order, unknown keys are skipped with whatever value they hold, and
  // the type may be a map with one key whose value is null or empty. In the array form of text
  // options, null stands for no indexing and true for stored.
  for (const char* text : {
           R"([{"options":{"stored":true},"name":"t","type":"text"}])",
           R"([{"name":"t","comment":[1,{"x":2}],"type":"text","options":{"stored":true}}])",
           R"([{"name":"t","type":{"text":null},"options":{"stored":true}}])",
           R"([{"name":"t","type":{"text":{}},"options":{"stored":true}}])",
           R"([{"name":"t","type":"text","options":[null,true]}])",
       }) {
    auto got = parse_schema(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().to_string();
    EXPECT_EQ(*got, *want) << text;
  }
}

TEST(SchemaJson, ReaderErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Some rows break more than one rule and so fix which error comes first. An entry with only a
  // name reports the absent type, not the options; a second name is reported as a duplicate before
  // the absent type is noticed.
  const std::vector<Case> cases = {
      {R"({})", "invalid type: map, expected struct Schema"},
      {R"(3)", "invalid type: integer `3`, expected struct Schema"},
      {R"([3])", "invalid type: integer `3`, expected struct FieldEntry"},
      {R"([{"type":"text","options":{}}])", "missing field `name`"},
      {R"([{"name":"a","name":"b"}])", "duplicate field `name`"},
      {R"([{"name":"a","options":{}}])", "missing field `type`"},
      {R"([{"name":"a"}])", "missing field `type`"},
      {R"([{"name":"a","type":"text"}])", "missing field `options`"},
      {R"([{"name":"a","type":"text","type":"u64","options":{}}])", "duplicate field `type`"},
      {R"([{"name":"a","type":"text","options":{},"options":{}}])", "duplicate field `options`"},
      {R"([{"name":"a","type":"str","options":{}}])",
       "unknown variant `str`, expected one of `text`, `u64`, `i64`, `f64`, `bool`, `date`, `facet`, `bytes`, "
       "`json_object`, `ip_addr`"},
      {R"([{"name":"a","type":5,"options":{}}])", "invalid type: integer `5`, expected string or map"},
      {R"([{"name":"a","type":{},"options":{}}])", "invalid value: map, expected map with a single key"},
      {R"([{"name":"a","type":{"text":null,"u64":null},"options":{}}])",
       "invalid value: map, expected map with a single key"},
      {R"([{"name":"a","type":"text","options":{}},{"name":"a","type":"text","options":{}}])",
       "duplicate field name \"a\" in schema"},
  };
  for (const Case& c : cases) EXPECT_EQ(schema_error(c.text), c.message) << c.text;
}

TEST(SchemaJson, ReadsFromAParsedValueToo) {
  const Schema s = sample_schema();
  auto value = common::json::parse(schema_text(s));
  ASSERT_TRUE(value.ok());
  common::json::ValueSource src(*value);
  auto back = Schema::read(src);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, s);

  auto bad = common::json::parse(R"([{"name":"a","type":"u64","options":{"indexed":true}}])");
  ASSERT_TRUE(bad.ok());
  common::json::ValueSource bad_src(*bad);
  auto err = Schema::read(bad_src);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message, "missing field `stored`");
  // A parsed value no longer knows its place in the text, so the message is the same as for text
  // but comes without a position.
  EXPECT_FALSE(err.error().has_position());
}

// Options that come before the type cannot be interpreted yet, since the type decides which option
// set to read. The two texts cover an entry in that order and one whose options start on a later
// line.
TEST(SchemaJson, ErrorPositionPointsIntoTheOptions) {
  // Options set aside and read after the entry still report where they are in the whole text.
  const char* text = "[\n  {\"name\": \"a\", \"options\": {\"stored\": 1}, \"type\": \"text\"}\n]";
  auto r = parse_schema(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "invalid type: integer `1`, expected a boolean");
  // Lines and columns count from 1, and the two blanks at the start of the line count as well.
  EXPECT_EQ(r.error().line, 2u);
  EXPECT_EQ(r.error().column, 39u);  // the "1"

  // Several entries over several lines: the third entry's options object is on line 5.
  const char* many =
      "[\n{\"name\": \"a\", \"type\": \"facet\", \"options\": {\"stored\": true}},\n"
      "{\"name\": \"b\", \"type\": \"facet\", \"options\": {\"stored\": true}},\n"
      "{\"name\": \"c\", \"type\": \"facet\", \"options\":\n  {\"stored\": true, \"stored\": false}}\n]";
  auto m = parse_schema(many);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message, "duplicate field `stored`");
  EXPECT_EQ(m.error().line, 5u);
}

TEST(FindField, Table) {
  struct Case {
    std::vector<std::string> fields;
    std::string path;
    std::optional<std::pair<std::string, std::string>> want;  // (field name, rest)
  };
  // The longest field name that ends at an unescaped dot or at the end of the path wins: with "a"
  // and "a.b", the path "a.b.c" gives "a.b" and rest "c". Escapes are resolved for comparing
  // names, but the rest keeps them, as in "b\.c.d", so it can be split later. An escaped dot is no
  // boundary, hence "a\.b" does not find "a". An empty rest may mean an exact match or a path
  // ending in a dot.
  const std::vector<Case> cases = {
      {{"attrs"}, "attrs.color", {{"attrs", "color"}}},
      {{"attrs", "attrs.color"}, "attrs.color", {{"attrs.color", ""}}},
      {{"a.b"}, "a\\.b.c", {{"a.b", "c"}}},
      {{"a", "a.b"}, "a.b.c", {{"a.b", "c"}}},
      {{"a"}, "a.b\\.c.d", {{"a", "b\\.c.d"}}},
      {{"x"}, "attrs.color", std::nullopt},
      {{"a"}, "a\\.b", std::nullopt},
      {{"a"}, "a.", {{"a", ""}}},
  };
  for (const Case& c : cases) {
    SchemaBuilder b;
    for (const auto& f : c.fields) b.add_text_field(f, STORED_FLAG);
    const Schema s = std::move(b).build();
    const auto got = s.find_field(c.path);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.path;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.path;
    EXPECT_EQ(s.get_field_name(got->first), c.want->first) << c.path;
    EXPECT_EQ(got->second, c.want->second) << c.path;
  }
}

TEST(JsonPathSegments, Table) {
  struct Case {
    std::string path;
    std::vector<std::string> want;
  };
  // A backslash is dropped and makes the next character literal, so an escaped backslash followed
  // by a dot still splits; a lone backslash at the end vanishes. Unescaped dots number one less
  // than the segments, so the empty path gives one empty segment.
  const std::vector<Case> cases = {
      {"a.b", {"a", "b"}},       {"a\\.b", {"a.b"}},       {"a.b\\", {"a", "b"}},
      {"a..b", {"a", "", "b"}},  {"", {""}},               {"a.", {"a", ""}},
      {"a\\\\.b", {"a\\", "b"}}, {"\\x", {"x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(json_path_segments(c.path), c.want) << c.path;
}

TEST(JsonColumnName, FieldNameIsNeverExpanded) {
  // The dot in the field name stays, whatever the flag. The escaped dot in the path yields one key
  // "b.c", which only expand_dots cuts in two.
  EXPECT_EQ(json_column_name("my.field", "a.b\\.c", false), "my.field\x01" "a\x01" "b.c");
  EXPECT_EQ(json_column_name("my.field", "a.b\\.c", true), "my.field\x01" "a\x01" "b\x01" "c");
  // The empty path is one empty segment, so the separator is still written.
  EXPECT_EQ(json_column_name("f", "", true), std::string("f\x01"));
}

TEST(JsonPathWriter, PushPopAndExpandDots) {
  JsonPathWriter w;
  w.push("a");
  w.push("b");
  EXPECT_EQ(w.as_bytes(), "a\x01" "b");
  w.pop();
  EXPECT_EQ(w.as_bytes(), "a");
  w.pop();
  EXPECT_EQ(w.as_bytes(), "");
  // Popping an empty path does nothing.
  w.pop();
  EXPECT_EQ(w.as_bytes(), "");

  w.push("a.b");
  EXPECT_EQ(w.as_bytes(), "a.b");
  w.set_expand_dots(true);  // applies only to later keys
  EXPECT_EQ(w.as_bytes(), "a.b");
  w.push("c.d");
  EXPECT_EQ(w.as_bytes(), "a.b\x01" "c\x01" "d");
  // Empties the path but keeps expand_dots on, as the next push shows. A caller that wants it off
  // has to set it again.
  w.clear();
  w.push("a.b");
  EXPECT_EQ(w.as_bytes(), "a\x01" "b");

  JsonPathWriter e;
  e.push("");
  EXPECT_EQ(e.as_bytes(), "");
  e.push("x");  // the path is still empty: no separator
  EXPECT_EQ(e.as_bytes(), "x");
  e.pop();
  e.pop();
  EXPECT_EQ(e.as_bytes(), "");
  e.push("x");
  // Here the path is not empty, so even an empty key writes a separator. The pop below removes
  // that separator again and leaves "x".
  e.push("");
  EXPECT_EQ(e.as_bytes(), "x\x01");
  e.pop();
  EXPECT_EQ(e.as_bytes(), "x");
}

}  // namespace
}  // namespace morvane::schema
