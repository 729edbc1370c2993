/*
 * Checks how JSON turns into owned values, what the borrowed view reports about them, how a
 * document finds a field, and how pre-tokenized text is written, read back and streamed. The two
 * large tables pair a JSON text with its expected result and print that text when a row fails.
 * Small helpers build the inputs: from_json runs the parser and then the conversion, while
 * read_pretok_text wraps raw JSON in the length-prefixed string form that the reader consumes.
 * Tests share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "morvane-common/fatal.h"
#include "morvane-common/json.h"
#include "morvane/src/schema/rfc3339.h"
#include "morvane/src/schema/value.h"

namespace morvane::schema {

using tokenizer::Token;
using common::DateTime;

namespace {

// A parse failure is recorded without stopping the test, and the Null returned in its place lets
// the remaining rows run.
OwnedValue from_json(std::string_view text) {
  auto v = common::json::parse(text);
  if (!v.ok()) {
    ADD_FAILURE() << text << ": " << v.error().to_string();
    return OwnedValue();
  }
  return OwnedValue::from_json_value(std::move(*v));
}

OwnedValue date(std::int64_t nanos) { return OwnedValue(DateTime::from_timestamp_nanos(nanos)); }

TEST(FromJson, Table) {
  struct Case {
    const char* json;
    OwnedValue want;
  };
  // The rows sit on the edges of each rule. 2^63 - 1 is still I64, 2^63 becomes U64 and 2^64
  // becomes F64. Offsets are subtracted to reach UTC: 10:30 at +02:00 is 08:30 UTC, 7200 seconds
  // below the Z row, and -02:30 adds 9000 seconds. A tenth fraction digit is dropped, and second
  // 60 reads as the last nanosecond before the next minute. Near-dates, such as a missing offset
  // or 29 February 2023, stay text.
  const std::vector<Case> cases = {
      {"null", OwnedValue()},
      {"true", OwnedValue(true)},
      {"9223372036854775807", OwnedValue(std::int64_t{9223372036854775807})},
      {"9223372036854775808", OwnedValue(std::uint64_t{9223372036854775808ULL})},
      {"18446744073709551615", OwnedValue(std::uint64_t{18446744073709551615ULL})},
      {"18446744073709551616", OwnedValue(18446744073709551616.0)},
      {"-1", OwnedValue(std::int64_t{-1})},
      {"-0", OwnedValue(-0.0)},
      {"0", OwnedValue(std::int64_t{0})},
      {"1.0", OwnedValue(1.0)},
      {"1e3", OwnedValue(1000.0)},
      {R"("2024-01-15T10:30:00Z")", date(1705314600000000000)},
      {R"("2024-01-15T10:30:00+02:00")", date(1705307400000000000)},
      {R"("2024-01-15T10:30:00-02:30")", date(1705323600000000000)},
      {R"("2024-01-15T10:30:00-00:00")", date(1705314600000000000)},
      {R"("2024-01-15 10:30:00z")", date(1705314600000000000)},
      {R"("2024-01-15T10:30:00.1234567891Z")", date(1705314600123456789)},
      {R"("1969-12-31T23:59:59.5Z")", date(-500000000)},
      {R"("2016-12-31T23:59:60Z")", date(1483228799999999999)},
      {R"("2024-01-15")", OwnedValue("2024-01-15")},
      {R"("12345")", OwnedValue("12345")},
      {R"("2024-01-15T10:30:00")", OwnedValue("2024-01-15T10:30:00")},
      {R"("2024-01-15T10:30:00Zx")", OwnedValue("2024-01-15T10:30:00Zx")},
      {R"(" 2024-01-15T10:30:00Z")", OwnedValue(" 2024-01-15T10:30:00Z")},
      {R"("")", OwnedValue("")},
      {R"("2023-02-29T00:00:00Z")", OwnedValue("2023-02-29T00:00:00Z")},
      {R"("2024-01-15T10:30:00+24:00")", OwnedValue("2024-01-15T10:30:00+24:00")},
      {R"("2024-01-15T10:30:00.Z")", OwnedValue("2024-01-15T10:30:00.Z")},
      // Outside the nanosecond range: kept as text, never wrapped.
      {R"("9999-12-31T00:00:00Z")", OwnedValue("9999-12-31T00:00:00Z")},
      {R"("1677-09-21T00:12:43.145224191Z")", OwnedValue("1677-09-21T00:12:43.145224191Z")},
      {R"("1677-09-21T00:12:43.145224192Z")", date(std::numeric_limits<std::int64_t>::min())},
      {R"("2262-04-11T23:47:16.854775807Z")", date(std::numeric_limits<std::int64_t>::max())},
      {R"("2262-04-11T23:47:16.854775808Z")", OwnedValue("2262-04-11T23:47:16.854775808Z")},
      {"[1, [\"x\", null]]",
       OwnedValue(ValueArray{OwnedValue(std::int64_t{1}), OwnedValue(ValueArray{OwnedValue("x"), OwnedValue()})})},
  };
  // Equality requires the same kind, so 1.0 read as an integer would fail here, as would -0 read
  // as plain 0.
  for (const Case& c : cases) EXPECT_EQ(from_json(c.json), c.want) << c.json;
}

TEST(FromJson, ObjectsOrderByNameBytesAndKeepTheLastRepeat) {
  // The name "b" occurs twice with 1 and then 4, and the later value must win. "B" is byte 0x42
  // and "a" is 0x61, so upper case sorts first.
  const OwnedValue v = from_json(R"({"b": 1, "B": 2, "a": 3, "b": 4})");
  // Stops here on another kind, since as_object would throw from std::get.
  ASSERT_EQ(v.kind(), OwnedValue::Kind::Object);
  std::vector<std::string> names;
  for (const auto& [name, _] : v.as_object()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(v.as_object().at("b"), OwnedValue(std::int64_t{4}));
}

TEST(ValueView, ShapesAndLeafKinds) {
  const OwnedValue arr(ValueArray{OwnedValue("x")});
  EXPECT_EQ(arr.as_value().shape(), ValueView::Shape::Array);
  EXPECT_EQ(arr.as_value().array().size(), 1u);
  const OwnedValue obj(ValueObject{{"k", OwnedValue(true)}});
  EXPECT_EQ(obj.as_value().shape(), ValueView::Shape::Object);
  const OwnedValue text("hi");
  EXPECT_EQ(text.as_value().leaf_kind(), ValueView::LeafKind::Str);
  EXPECT_EQ(text.as_value().as_str().data(), text.as_str().data());  // borrowed, not copied
  // PreTokStr and IpAddr stand at different positions in Kind and LeafKind (2 against 10, 12
  // against 8), so these checks would catch a mapping done by casting the number.
  EXPECT_EQ(OwnedValue(PreTokenizedString{}).as_value().leaf_kind(), ValueView::LeafKind::PreTokStr);
  EXPECT_EQ(OwnedValue(IpAddr{}).as_value().leaf_kind(), ValueView::LeafKind::IpAddr);
}

// Field 1 is added on both sides of field 2, so a lookup that returned the latest entry would give
// "second". The length counts entries, not distinct fields, hence 3.
TEST(Document, FirstValueIsTheFirstAdded) {
  Document d;
  d.add_field_value(Field{1}, OwnedValue("first"));
  d.add_field_value(Field{2}, OwnedValue(std::uint64_t{5}));
  d.add_field_value(Field{1}, OwnedValue("second"));
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(d.first_value(Field{1}), nullptr);
  EXPECT_EQ(*d.first_value(Field{1}), OwnedValue("first"));
  EXPECT_EQ(d.first_value(Field{3}), nullptr);
  EXPECT_EQ(d.len(), 3u);
}

// Quotes, a newline and a control byte are included so that the JSON writer has to escape. Offsets
// are byte positions with an exclusive end: "Hola" is 0 to 4, the space is byte 4, and the quoted
// word is 5 to 12. The position_length is left at its default, which the expected JSON shows as 1.
PreTokenizedString sample_pretok() {
  PreTokenizedString p;
  p.text = "Hola \"mundo\"\n";
  Token a;
  a.offset_from = 0;
  a.offset_to = 4;
  a.position = 0;
  a.text = "hola";
  Token b;
  b.offset_from = 5;
  b.offset_to = 12;
  b.position = 1;
  b.text = "\"mundo\"\x01";
  p.tokens = {a, b};
  return p;
}

// Lets a test feed JSON that to_json would not produce, such as reordered keys or broken syntax,
// through the same entry point as stored data.
common::Result<PreTokenizedString, common::IoErrorPtr> read_pretok_text(std::string_view json) {
  std::vector<std::uint8_t> buf;
  write_string_form(json, buf);
  common::ByteReader r{common::OwnedBytes(std::move(buf))};
  return PreTokenizedString::from_json(r);
}

// Compares the output byte for byte, so key order, spacing and the escape style are part of the
// format. Only after that comparison is the buffer moved into the reader.
TEST(PreTokenized, JsonFormIsExactAndRoundTrips) {
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(sample_pretok().to_json(out).ok());
  const std::string json = R"({"text":"Hola \"mundo\"\n","tokens":[)"
                           R"({"offset_from":0,"offset_to":4,"position":0,"text":"hola","position_length":1},)"
                           R"({"offset_from":5,"offset_to":12,"position":1,"text":"\"mundo\"\u0001",)"
                           R"("position_length":1}]})";
  std::vector<std::uint8_t> want;
  write_string_form(json, want);
  EXPECT_EQ(out, want);
  common::ByteReader r{common::OwnedBytes(std::move(out))};
  auto back = PreTokenizedString::from_json(r);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, sample_pretok());

  // An empty token list must survive the trip too, and a stream over it has nothing to advance to.
  PreTokenizedString empty;
  empty.text = "x";
  std::vector<std::uint8_t> e;
  ASSERT_TRUE(empty.to_json(e).ok());
  common::ByteReader er{common::OwnedBytes(std::move(e))};
  auto eback = PreTokenizedString::from_json(er);
  ASSERT_TRUE(eback.ok());
  EXPECT_EQ(*eback, empty);
  PreTokenizedStream s(*eback);
  EXPECT_FALSE(s.advance());
}

// The byte 0xFF cannot occur in UTF-8. The buffer starts with a 7 to show that a failed write
// leaves what the caller already had and appends nothing.
TEST(PreTokenized, WritingNonUtf8Fails) {
  PreTokenizedString p;
  p.text = "\xFF";
  std::vector<std::uint8_t> out = {7};
  auto r = p.to_json(out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->message(), "Failed to dump PreTokenizedString to json.");
  EXPECT_EQ(out, std::vector<std::uint8_t>{7});
}

TEST(PreTokenized, ReaderTable) {
  constexpr const char* kBad = "Failed to parse string data as PreTokenizedString.";
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads
  };
  // Accepted: unknown keys, keys in another order, structs written as positional arrays, and
  // trailing spaces. Refused: a missing or repeated key, negative or fractional offsets, arrays
  // with too few or too many elements, and other text after the value.
  const std::vector<Case> cases = {
      {R"({"text":"a","tokens":[],"extra":[1,2]})", nullptr},
      {R"({"tokens":[],"text":"a"})", nullptr},
      {R"(["a",[]])", nullptr},
      {R"(["a",[[0,1,0,"a",1]]])", nullptr},
      {R"({"text":"a","tokens":[{"position_length":1,"text":"a","position":0,"offset_to":1,"offset_from":0}]} )",
       nullptr},
      {R"({"text":"a"})", kBad},
      {R"({"text":"a","text":"b","tokens":[]})", kBad},
      {R"({"text":"a","tokens":[{"offset_from":-1,"offset_to":1,"position":0,"text":"a","position_length":1}]})",
       kBad},
      {R"({"text":"a","tokens":[{"offset_from":1.5,"offset_to":1,"position":0,"text":"a","position_length":1}]})",
       kBad},
      {R"({"text":"a","tokens":[]} x)", kBad},
      {R"(["a",[],3])", kBad},
      {R"(["a"])", kBad},
      {R"({"text":"a","tokens":[[0,1,0,"a"]]})", kBad},
      {R"(not json)", kBad},
  };
  for (const Case& c : cases) {
    auto r = read_pretok_text(c.json);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.json;
    } else {
      // ASSERT ends the test at a row that was wrongly accepted, because the lines below need a
      // result that holds an error.
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error()->message(), c.error) << c.json;
      EXPECT_EQ(r.error()->kind(), common::IoErrorKind::Other);
    }
  }
  // Nesting past 128 levels is refused.
  std::string deep = R"({"text":"a","tokens":[],"x":)";
  // The 130 brackets are balanced and sit under an unknown key, which the table shows is otherwise
  // skipped, so depth is the reason for the refusal.
  for (int i = 0; i < 130; ++i) deep += "[";
  for (int i = 0; i < 130; ++i) deep += "]";
  deep += "}";
  EXPECT_FALSE(read_pretok_text(deep).ok());
}

TEST(PreTokenized, StringFormErrors) {
  {
    const std::vector<std::uint8_t> cut = {0x05};  // a vint without its last byte
    common::ByteReader r{common::OwnedBytes(cut)};
    auto res = PreTokenizedString::from_json(r);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error()->message(), "Reach end of buffer while reading VInt");
  }
  {
    // 0x81 is a complete vint: the high bit marks its last byte and the low bits give length 1.
    // The one text byte, 0xFF, is not UTF-8, which is reported as InvalidData, unlike the Other
    // used for bad JSON.
    const std::vector<std::uint8_t> bad = {0x81, 0xFF};
    common::ByteReader r{common::OwnedBytes(bad)};
    auto res = PreTokenizedString::from_json(r);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error()->message(), "stream did not contain valid UTF-8");
    EXPECT_EQ(res.error()->kind(), common::IoErrorKind::InvalidData);
  }
}

// A stream starts before its first token, so token() throws until it has been advanced. process
// visits the tokens in order and leaves the stream exhausted; from then on advance gives false,
// next gives nullptr and token() throws again.
TEST(PreTokenizedStream, Contract) {
  const PreTokenizedString p = sample_pretok();
  PreTokenizedStream s(p);
  EXPECT_THROW((void)s.token(), common::FatalError);
  std::vector<std::string> seen;
  s.process([&](const Token& t) { seen.push_back(t.text); });
  EXPECT_EQ(seen, (std::vector<std::string>{"hola", "\"mundo\"\x01"}));
  EXPECT_FALSE(s.advance());
  EXPECT_EQ(s.next(), nullptr);
  EXPECT_THROW((void)s.token(), common::FatalError);
}

}  // namespace
}  // namespace morvane::schema
