/*
 * Tests the options of schema fields from two sides: as JSON that is read and written, and as
 * values that are combined and queried. The JSON tests put an options text into a one-field schema
 * and send it through the whole schema reader, so type name and options are checked together.
 * Reading is compared by field type or exact error message, writing by exact text that must also
 * read back to the same value. The last two tests use option values directly, without JSON.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/src/schema/field_type.h"
#include "morvane/src/schema/schema.h"
#include "morvane/src/schema/tests/schema_test_util.h"

namespace morvane::schema {

using common::DateTimePrecision;

namespace {

using testing::parse_schema;
using testing::schema_error;
using testing::schema_text;

// Both arguments are inserted as they are, so options must already be JSON text. The result has no
// blanks and the keys in the writer's order, which lets the writer test compare it with
// schema_text byte for byte.
std::string entry(std::string_view type, std::string_view options) {
  return "[{\"name\":\"f\",\"type\":\"" + std::string(type) + "\",\"options\":" + std::string(options) + "}]";
}

// Uses ADD_FAILURE because the ASSERT macros of GoogleTest return without a value and so need a
// void function. After a failed read some type still has to be returned; the facet lets the
// remaining rows of the table run.
FieldType read_type(std::string_view type, std::string_view options) {
  auto s = parse_schema(entry(type, options));
  if (!s.ok()) {
    ADD_FAILURE() << type << " " << options << ": " << s.error().to_string();
    return FieldType::facet({});
  }
  return s->get_field_entry(Field{0}).field_type();
}

TEST(OptionsJson, ReaderDefaults) {
  struct Case {
    const char* type;
    const char* options;
    FieldType want;
  };
  // What an empty indexing object has to read as. A null or absent one means no indexing at all,
  // as the two rows before it in the table show.
  TextFieldIndexing basic_default;
  // For numeric and bytes fields an absent or null fieldnorms takes the value of indexed: the
  // first row gets true, the f64 row, which is not indexed, gets false. Options may also be an
  // array in a fixed order, for example indexed, fieldnorms, fast, stored for bytes. There a null
  // fieldnorms follows the same rule, and optional entries at the end may be left out, as coerce
  // is in the bool row.
  const std::vector<Case> cases = {
      {"u64", R"({"indexed": true, "stored": false})", FieldType::u64({true, true, false, false, false})},
      {"u64", R"({"indexed": true, "stored": false, "fieldnorms": null})",
       FieldType::u64({true, true, false, false, false})},
      {"i64", R"({"indexed": true, "stored": false, "fieldnorms": false})",
       FieldType::i64({true, false, false, false, false})},
      {"f64", R"({"indexed": false, "stored": true, "coerce": true, "fast": true})",
       FieldType::f64({false, false, true, true, true})},
      {"text", R"({})", FieldType::text(TextOptions{})},
      {"text", R"({"indexing": null})", FieldType::text(TextOptions{})},
      {"text", R"({"indexing": {}})", FieldType::text(TextOptions{}.set_indexing_options(basic_default))},
      {"text", R"({"indexing": {"record": {"position": {}}, "tokenizer": "es"}})",
       FieldType::text(TextOptions{}.set_indexing_options(
           TextFieldIndexing{}.set_record_option(IndexRecordOption::WithFreqsAndPositions).set_tokenizer("es")))},
      {"text", R"({"fast": {"with_tokenizer": "raw", "other": 1}})",
       FieldType::text(TextOptions{.fast = FastFieldTextOptions::with_tokenizer("raw")})},
      {"text", R"({"fast": ["lower"]})",
       FieldType::text(TextOptions{.fast = FastFieldTextOptions::with_tokenizer("lower")})},
      {"date", R"({"indexed": true, "fieldnorms": false, "stored": true})",
       FieldType::date({true, false, false, true, DateTimePrecision::Seconds})},
      {"date", R"([true, true, false, true, "microseconds"])",
       FieldType::date({true, true, false, true, DateTimePrecision::Microseconds})},
      {"bytes", R"({"indexed": true, "fast": false, "stored": true})", FieldType::bytes({true, true, false, true})},
      {"bytes", R"([false, null, true, true])", FieldType::bytes({false, false, true, true})},
      {"json_object", R"({"indexing": null, "fast": false, "stored": true})",
       FieldType::json_object(JsonObjectOptions{.stored = true})},
      {"json_object", R"([true, null, true])",
       FieldType::json_object(JsonObjectOptions{.stored = true, .fast = FastFieldTextOptions::flag(true)})},
      {"ip_addr", R"({"fast": true, "stored": false, "indexed": true, "fieldnorms": false})",
       FieldType::ip_addr({true, false, true, false})},
      {"facet", R"({"stored": true})", FieldType::facet({true})},
      {"bool", R"([true, null, false, false])", FieldType::boolean({true, true, false, false, false})},
  };
  for (const Case& c : cases) EXPECT_EQ(read_type(c.type, c.options), c.want) << c.type << " " << c.options;
}

TEST(OptionsJson, ReaderErrors) {
  struct Case {
    const char* type;
    const char* options;
    const char* message;
  };
  // When an array is too short, the length in the message is the index of the first required
  // element that is absent, not the array's size. For date, [true, true] fills indexed and
  // fieldnorms, fast at index 2 has a default, and stored at index 3 is needed, hence "invalid
  // length 3". When an array is too long, the message does give its real size, such as 5 for text.
  // Errors inside a text field's fast value, even a duplicate key, come out as the one "did not
  // match any variant" message.
  const std::vector<Case> cases = {
      {"u64", R"({"indexed": true})", "missing field `stored`"},
      {"u64", R"({"stored": true})", "missing field `indexed`"},
      {"date", R"({"indexed": true, "stored": true})", "missing field `fieldnorms`"},
      {"ip_addr", R"({"fast": true, "stored": true, "indexed": true})", "missing field `fieldnorms`"},
      {"json_object", R"({"indexing": null, "stored": true})", "missing field `fast`"},
      {"text", R"({"fast": null})", "data did not match any variant of untagged enum FastFieldTextOptions"},
      {"text", R"({"fast": {}})", "data did not match any variant of untagged enum FastFieldTextOptions"},
      {"text", R"({"fast": {"with_tokenizer": "a", "with_tokenizer": "b"}})",
       "data did not match any variant of untagged enum FastFieldTextOptions"},
      {"text", R"({"fast": "raw"})", "data did not match any variant of untagged enum FastFieldTextOptions"},
      {"text", R"({"indexing": {"record": "positions"}})",
       "unknown variant `positions`, expected one of `basic`, `freq`, `position`"},
      {"text", R"({"indexing": {"record": 1}})", "invalid type: integer `1`, expected string or map"},
      {"text", R"({"indexing": {"record": {}}})", "invalid value: map, expected map with a single key"},
      {"date", R"({"indexed": true, "fieldnorms": true, "stored": true, "precision": "hours"})",
       "unknown variant `hours`, expected one of `seconds`, `milliseconds`, `microseconds`, `nanoseconds`"},
      {"facet", R"({"stored": true, "stored": false})", "duplicate field `stored`"},
      {"date", R"([true, true])", "invalid length 3, expected struct DateOptions with 5 elements"},
      {"u64", R"([true])", "invalid length 3, expected struct NumericOptionsDeser with 5 elements"},
      {"facet", R"([])", "invalid length 0, expected struct FacetOptions with 1 element"},
      {"bytes", R"([true, null])", "invalid length 2, expected struct BytesOptionsDeser with 4 elements"},
      {"json_object", R"([true])", "invalid length 1, expected struct JsonObjectOptions with 4 elements"},
      {"ip_addr", R"([true, true])", "invalid length 2, expected struct IpAddrOptions with 4 elements"},
      {"facet", R"([true, false])", "invalid length 2, expected 1 elements in sequence"},
      {"text", R"([null, true, false, false, 1])", "invalid length 5, expected 4 elements in sequence"},
      {"text", R"(true)", "invalid type: boolean `true`, expected struct TextOptions"},
      {"text", R"({"indexing": 3})", "invalid type: integer `3`, expected struct TextFieldIndexing"},
      {"u64", R"("x")", "invalid type: string \"x\", expected struct NumericOptionsDeser"},
      {"date", R"(null)", "invalid type: null, expected struct DateOptions"},
      {"facet", R"(1.5)", "invalid type: floating point `1.5`, expected struct FacetOptions"},
      {"bytes", R"(0)", "invalid type: integer `0`, expected struct BytesOptionsDeser"},
      {"json_object", R"(0)", "invalid type: integer `0`, expected struct JsonObjectOptions"},
      {"ip_addr", R"(0)", "invalid type: integer `0`, expected struct IpAddrOptions"},
      {"u64", R"({"indexed": 1, "stored": true})", "invalid type: integer `1`, expected a boolean"},
  };
  // A row that unexpectedly reads without error yields "ok" here and so fails the comparison.
  for (const Case& c : cases) EXPECT_EQ(schema_error(entry(c.type, c.options)), c.message) << c.type << " " << c.options;
}

TEST(OptionsJson, WriterLeavesOutOnlyAbsentIndexingAndFalseCoerce) {
  struct Case {
    FieldType type;
    const char* want;
  };
  // Absent indexing is handled differently by type: a text field drops the key, a json_object
  // writes it as null, which its reader requires in place of nothing being said about fast or
  // stored. Key order is part of the expectation because the texts are compared whole.
  const std::vector<Case> cases = {
      {FieldType::text(TextOptions{}), R"({"stored":false,"fast":false})"},
      {FieldType::text(TextOptions{.coerce = true}), R"({"stored":false,"fast":false,"coerce":true})"},
      {FieldType::text(TextOptions{.fast = FastFieldTextOptions::with_tokenizer("raw")}),
       R"({"stored":false,"fast":{"with_tokenizer":"raw"}})"},
      {FieldType::u64({true, true, false, false, true}),
       R"({"indexed":true,"fieldnorms":true,"fast":false,"stored":false,"coerce":true})"},
      {FieldType::date({false, false, true, false, DateTimePrecision::Nanoseconds}),
       R"({"indexed":false,"fieldnorms":false,"fast":true,"stored":false,"precision":"nanoseconds"})"},
      {FieldType::facet({true}), R"({"stored":true})"},
      {FieldType::bytes({true, false, true, false}), R"({"indexed":true,"fieldnorms":false,"fast":true,"stored":false})"},
      {FieldType::json_object(JsonObjectOptions{}),
       R"({"stored":false,"indexing":null,"fast":false,"expand_dots_enabled":false})"},
      {FieldType::json_object(JsonObjectOptions{.indexing = TextFieldIndexing{}.set_record_option(IndexRecordOption::WithFreqs)}),
       R"({"stored":false,"indexing":{"record":"freq","fieldnorms":true,"tokenizer":"default"},"fast":false,)"
       R"("expand_dots_enabled":false})"},
      {FieldType::ip_addr({true, false, true, false}), R"({"fast":true,"stored":false,"indexed":true,"fieldnorms":false})"},
  };
  for (const Case& c : cases) {
    const std::string text = entry(field_kind_tag(c.type.kind()), c.want);
    auto s = parse_schema(text);
    // Has to stop the test on failure, since the next lines dereference s.
    ASSERT_TRUE(s.ok()) << text;
    // Checks both directions: the text must read as the row's type, and that type must be written
    // as the same text. A reader and writer that swapped the same two flags would pass the second
    // check but not this one.
    EXPECT_EQ(s->get_field_entry(Field{0}).field_type(), c.type) << c.want;
    EXPECT_EQ(schema_text(*s), text);
  }
  // "coerce": false read back is written without it.
  auto s = parse_schema(entry("text", R"({"coerce": false, "stored": true})"));
  ASSERT_TRUE(s.ok());
  // fast was not in the input but is written with its default, so a hand-written schema may change
  // its text after one round trip while keeping its meaning.
  EXPECT_EQ(schema_text(*s), entry("text", R"({"stored":true,"fast":false})"));
}

TEST(FieldOptions, Combinations) {
  TextOptions raw = RAW_STRING_OPTIONS;
  TextOptions es = TextOptions{}.set_indexing_options(TextFieldIndexing{}.set_tokenizer("es"));
  // When both sides have indexing options, the left side's are kept whole. The right side's count
  // only if the left has none, as in the next check, so the operator depends on operand order.
  EXPECT_EQ((raw | es).indexing->tokenizer, "raw");
  EXPECT_EQ((TextOptions{} | es).indexing->tokenizer, "es");

  TextOptions fast_raw{.fast = FastFieldTextOptions::with_tokenizer("raw")};
  // A named tokenizer says more than the plain flag, so it survives on either side of it. The next
  // pair checks the mirrored order with "fold".
  EXPECT_EQ((fast_raw | FAST_FLAG).fast, FastFieldTextOptions::with_tokenizer("raw"));
  TextOptions fold{.fast = FastFieldTextOptions::with_tokenizer("fold")};
  EXPECT_EQ((FAST_FLAG | fold).fast, FastFieldTextOptions::with_tokenizer("fold"));
  EXPECT_EQ((TextOptions{} | TextOptions{}).fast, FastFieldTextOptions::flag(false));
  // with_fast takes options and returns them with the plain fast flag set, without naming a
  // tokenizer.
  EXPECT_EQ(TextOptions::with_fast(TextOptions{}).fast, FastFieldTextOptions::flag(true));
  EXPECT_TRUE(TextOptions::with_stored(RAW_STRING_OPTIONS).stored);
  EXPECT_EQ(STORED_FLAG | TextOptions{}, (TextOptions{.stored = true}));

  // The extra parentheses are needed because the preprocessor splits macro arguments at commas
  // inside braces. The values are indexed, fieldnorms, fast, stored and coerce; combining these
  // three constants leaves coerce off.
  EXPECT_EQ(INDEXED_NUMERIC | FAST_NUMERIC | STORED_NUMERIC, (NumericOptions{true, true, true, true, false}));
  // Fast alone brings neither indexing nor fieldnorms.
  EXPECT_EQ(FAST_NUMERIC, (NumericOptions{false, false, true, false, false}));
}

TEST(FieldOptions, Predicates) {
  struct Case {
    FieldType type;
    bool indexed, stored, fast, fieldnorms;
  };
  // The predicates are not plain copies of the flags. A facet counts as indexed and fast whatever
  // its options say. For u64 and date, fieldnorms set without indexed reports false, while bytes
  // and ip_addr report the flag as it stands. A json_object reports no fieldnorms even though its
  // default text indexing has them switched on.
  const std::vector<Case> cases = {
      {FieldType::facet({false}), true, false, true, false},
      {FieldType::bytes({false, true, false, false}), false, false, false, true},
      {FieldType::ip_addr({false, false, false, true}), false, false, false, true},
      {FieldType::u64({false, true, false, false, false}), false, false, false, false},
      {FieldType::date({true, true, false, false, DateTimePrecision::Seconds}), true, false, false, true},
      {FieldType::date({false, true, false, false, DateTimePrecision::Seconds}), false, false, false, false},
      {FieldType::text(STORED_FLAG), false, true, false, false},
      {FieldType::text(RAW_STRING_OPTIONS), true, false, false, true},
      {FieldType::text(TextOptions{.fast = FastFieldTextOptions::with_tokenizer("x")}), false, false, true, false},
      {FieldType::json_object({.indexing = TextFieldIndexing{}}), true, false, false, false},
  };
  // The row number is the only label in a failure message, so inserting a row in the middle shifts
  // the numbers of the later ones.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.type.is_indexed(), c.indexed) << i;
    EXPECT_EQ(c.type.is_stored(), c.stored) << i;
    EXPECT_EQ(c.type.is_fast(), c.fast) << i;
    EXPECT_EQ(c.type.has_fieldnorms(), c.fieldnorms) << i;
  }
  // The name falls back to "default" both for text without indexing options and for types that
  // have no tokenizer setting, so a caller gets a name in either case.
  EXPECT_EQ(FieldType::text(STORED_FLAG).analyzer_name(), "default");
  EXPECT_EQ(FieldType::u64({}).analyzer_name(), "default");
  EXPECT_EQ(FieldType::text(RAW_STRING_OPTIONS).analyzer_name(), "raw");
}

}  // namespace
}  // namespace morvane::schema
