/*
 * Checks the binary form of stored documents from three sides: exact bytes written, values
 * surviving a write and a read, and the outcome of reading damaged or hand-made bytes. A document
 * is a count followed by its entries, each made of a four-byte little-endian field id, a type code
 * and the payload. Counts and lengths below 128 take one byte with the high bit set, so 82 means
 * two. Most tests build documents against one shared schema shape, while reading needs no schema
 * at all, which lets raw byte strings go straight to the reader.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "morvane/src/schema/binary_document.h"
#include "morvane/src/schema/tests/schema_test_util.h"

namespace morvane::schema {

using common::DateTime;

namespace {

using testing::hex;
using testing::unhex;

// Fields 0..7 all stored, field 8 not stored.
Schema test_schema() {
  // Ids follow the order of adding, so the loop yields 0 to 7 and the text field gets 8; the tests
  // use these ids as literals. The stored fields are all bytes fields, yet the tests put values of
  // many kinds in them, because the value's own kind decides the type code written.
  SchemaBuilder b;
  for (int i = 0; i < 8; ++i) b.add_field(FieldEntry::new_bytes("s" + std::to_string(i), BytesOptions{.stored = true}));
  b.add_text_field("unstored", RAW_STRING_OPTIONS);
  return std::move(b).build();
}

// Encodes one value without the document count and field id, so the result starts with the type
// code. A failed write is recorded but does not stop the caller, which goes on to compare whatever
// bytes were produced.
std::string value_hex(const OwnedValue& v) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(serialize_value(v.as_value(), out).ok());
  return hex(out);
}

// Reads a document from the start of the bytes with no text cut, and hands errors back so that
// callers can compare their display text.
common::Result<Document, DeserializeError> read_doc(std::vector<std::uint8_t> bytes) {
  common::ByteReader r{common::OwnedBytes(std::move(bytes))};
  return Document::deserialize_binary(r);
}

TEST(BinaryDocument, GoldenDocuments) {
  const Schema s = test_schema();
  struct Case {
    const char* name;
    Document doc;
    const char* bytes;
  };
  std::vector<Case> cases;
  {
    Document d;
    d.add_field_value(Field{3}, OwnedValue("hi"));
    // One entry, field id 3 in little-endian order, code 00 for text, length 2, then the two
    // letters.
    cases.push_back({"text in field 3", d, "81 03 00 00 00 00 82 68 69"});
  }
  {
    Document d;
    d.add_field_value(Field{0}, OwnedValue(std::uint64_t{5}));
    cases.push_back({"u64 5", d, "81 00 00 00 00 01 05 00 00 00 00 00 00 00"});
  }
  {
    Document d;
    d.add_field_value(Field{8}, OwnedValue("not kept"));
    // The count covers only values that are written, so a document with nothing stored is a zero
    // count and no entries.
    cases.push_back({"only unstored values", d, "80"});
  }
  {
    Document d;
    d.add_field_value(Field{1}, OwnedValue(std::int64_t{-2}));
    d.add_field_value(Field{8}, OwnedValue("skip"));
    d.add_field_value(Field{1}, OwnedValue(true));
    // The count is 2 although three values were added. Field 1 appears as two separate entries in
    // the order of adding, not as one array; the first holds -2 as eight little-endian two's
    // complement bytes.
    cases.push_back({"repeated field, unstored skipped", d,
                     "82 01 00 00 00 02 FE FF FF FF FF FF FF FF 01 00 00 00 09 01"});
  }
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(serialize_doc(s, c.doc, out).ok()) << c.name;
    EXPECT_EQ(hex(out), c.bytes) << c.name;
  }
}

TEST(BinaryDocument, GoldenValues) {
  struct Case {
    const char* name;
    OwnedValue value;
    const char* bytes;
  };
  // Several payloads differ from the plain in-memory form. Addresses are written last byte first.
  // The double 1.0 uses the order-preserving image, so it ends in F0 BF where raw IEEE bits would
  // end in F0 3F. The date 1'500'999 ns is cut to 1500 microseconds, 0x5DC. An object counts names
  // and values separately, so one member gives 82. The facet string is built with length 3 because
  // a plain literal would end at its zero byte.
  const std::vector<Case> cases = {
      {"ip ::ffff:192.168.0.1", OwnedValue(IpAddr{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 0, 1}),
       "0A 01 00 A8 C0 FF FF 00 00 00 00 00 00 00 00 00 00"},
      {"ip ::1", OwnedValue(IpAddr{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       "0A 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"object {a: true}", OwnedValue(ValueObject{{"a", OwnedValue(true)}}), "0D 82 00 81 61 09 01"},
      {"null", OwnedValue(), "0B"},
      {"f64 1.0 little-endian image", OwnedValue(1.0), "06 00 00 00 00 00 00 F0 BF"},
      {"date in microseconds", OwnedValue(DateTime::from_timestamp_nanos(1'500'999)), "05 DC 05 00 00 00 00 00 00"},
      {"facet a/b", OwnedValue(Facet::from_encoded(std::string("a\0b", 3))), "03 83 61 00 62"},
      {"bytes", OwnedValue(Bytes{1, 2}), "04 82 01 02"},
      {"array", OwnedValue(ValueArray{OwnedValue(), OwnedValue(false)}), "0C 82 0B 09 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_hex(c.value), c.bytes) << c.name;
}

TEST(BinaryDocument, RoundTrips) {
  const Schema s = test_schema();
  PreTokenizedString p;
  p.text = "uno dos";
  tokenizer::Token t;
  // The single token covers only the first three characters, so the tokens cannot be rebuilt from
  // the text and must survive on their own.
  t.offset_to = 3;
  t.position = 0;
  t.text = "uno";
  p.tokens = {t};
  Document d;
  d.add_field_value(Field{0}, OwnedValue("texto"));
  // Negative zero and a NaN with payload show whether the bits survive. The comparison below can
  // pass for the NaN only if OwnedValue equality does not use plain double comparison, under which
  // a NaN never equals itself.
  d.add_field_value(Field{1}, OwnedValue(-0.0));
  d.add_field_value(Field{1}, OwnedValue(std::bit_cast<double>(0x7FF8000000000123ULL)));  // NaN payload
  // Inside an array or object a pre-tokenized string keeps its tokens, unlike one stored directly
  // in a field, which is tested at the end.
  d.add_field_value(Field{2}, OwnedValue(ValueArray{OwnedValue(p), OwnedValue(ValueObject{{"k", OwnedValue(p)}})}));
  d.add_field_value(Field{3}, OwnedValue(ValueObject{{"z", OwnedValue(std::uint64_t{1})}, {"a", OwnedValue()}}));
  d.add_field_value(Field{4}, OwnedValue(Facet::root()));
  d.add_field_value(Field{5}, OwnedValue(std::int64_t{-9}));
  d.add_field_value(Field{6}, OwnedValue(DateTime::from_timestamp_nanos(-1'500)));
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(serialize_doc(s, d, out).ok());
  auto back = read_doc(out);
  ASSERT_TRUE(back.ok()) << back.error().display();
  const auto& fv = back->field_values();
  ASSERT_EQ(fv.size(), d.len());
  for (std::size_t i = 0; i < fv.size(); ++i) {
    // Entry 7 is the date in field 6; the index runs over values, and field 1 holds two of them.
    // It loses its last digits on writing, so it is compared separately.
    if (i == 7) continue;
    EXPECT_EQ(fv[i], d.field_values()[i]) << i;
  }
  // Sub-microsecond digits are cut toward zero (dates before 1970 included).
  EXPECT_EQ(fv[7].value, OwnedValue(DateTime::from_timestamp_nanos(-1'000)));

  // A pre-tokenized string stored directly keeps only its text.
  Document top;
  top.add_field_value(Field{0}, OwnedValue(p));
  // The buffer still holds the previous document and is emptied before reuse.
  out.clear();
  ASSERT_TRUE(serialize_doc(s, top, out).ok());
  auto top_back = read_doc(out);
  ASSERT_TRUE(top_back.ok());
  EXPECT_EQ(top_back->field_values()[0].value, OwnedValue("uno dos"));
}

// The count 86 announces six values, that is three pairs of a text name and an i64 number. The
// repeated b checks which value is kept, and the reversed names check that members come out
// sorted.
TEST(BinaryDocument, ObjectsReadInNameOrderAndLastRepeatWins) {
  // {b: 1, a: 2, b: 3} written by hand, members out of order and repeated.
  auto back = read_doc(unhex("81 00 00 00 00 0D 86 00 81 62 02 01 00 00 00 00 00 00 00 00 81 61 02 02 00 00 00 00 00 00 00 "
                             "00 81 62 02 03 00 00 00 00 00 00 00"));
  ASSERT_TRUE(back.ok()) << back.error().display();
  const ValueObject& o = back->field_values()[0].value.as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.begin()->first, "a");
  EXPECT_EQ(o.at("b"), OwnedValue(std::int64_t{3}));
}

TEST(BinaryDocument, JsonTextObjectIsRead) {
  // Code 08 is followed directly by JSON text with no length before it. Leading blanks are
  // accepted and the text after the closing brace is not an error. Inside, a string in date form
  // becomes a date, while a positive integer becomes an i64, not a u64.
  const std::string json = R"(  {"when": "2024-01-15T10:30:00.1234567Z", "n": 5, "s": "x"} trailing)";
  std::vector<std::uint8_t> bytes = unhex("81 02 00 00 00 08");
  bytes.insert(bytes.end(), json.begin(), json.end());
  auto back = read_doc(bytes);
  ASSERT_TRUE(back.ok()) << back.error().display();
  const ValueObject& o = back->field_values()[0].value.as_object();
  // The fraction .1234567 has seven digits; the seventh is below a microsecond and is dropped,
  // leaving 123456000 ns.
  EXPECT_EQ(o.at("when"), OwnedValue(DateTime::from_timestamp_nanos(1705314600123456000)));  // whole microseconds
  EXPECT_EQ(o.at("n"), OwnedValue(std::int64_t{5}));
  EXPECT_EQ(o.at("s"), OwnedValue("x"));

  std::vector<std::uint8_t> broken = unhex("81 02 00 00 00 08");
  const std::string bad = R"({"a": )";
  broken.insert(broken.end(), bad.begin(), bad.end());
  auto r = read_doc(broken);
  ASSERT_FALSE(r.ok());
  // Only the kind of error is checked here, not its message.
  EXPECT_TRUE(std::holds_alternative<DeserializeError::Custom>(r.error().variant()));
}

TEST(BinaryDocument, DamagedInputTable) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* display;  // nullptr: reads
  };
  // Most rows stop at a different point of the layout. Text announced as 5 bytes with 2 present
  // reads as the shorter text, whereas the same damage in a bytes value is an error. The huge
  // array and bytes cases announce far more than the input holds and must end in an ordinary read
  // error. The out-of-range date is the largest i64 in microseconds, which does not fit in 64 bits
  // once turned into nanoseconds. The last rows show that bytes after the announced entries are
  // ignored, while missing entries are not.
  const std::vector<Case> cases = {
      {"empty input", "", "The value could not be read: Reach end of buffer while reading VInt"},
      {"unterminated count", "01", "The value could not be read: Reach end of buffer while reading VInt"},
      {"short field id", "81 00 00", "The value could not be read: failed to fill whole buffer"},
      {"missing type code", "81 00 00 00 00", "The value could not be read: failed to fill whole buffer"},
      {"code 14", "81 00 00 00 00 0E", "The value could not be read: No field type is associated with code 14"},
      {"extended sub-code 1", "81 00 00 00 00 07 01",
       "The value could not be read: No extended field type is associated with code 1"},
      {"extended without sub-code", "81 00 00 00 00 07", "The value could not be read: failed to fill whole buffer"},
      {"bool 2", "81 00 00 00 00 09 02",
       "The value could not be read: invalid bool value on deserialization, data corrupted"},
      {"short u64", "81 00 00 00 00 01 05 00", "The value could not be read: failed to fill whole buffer"},
      {"short ip", "81 00 00 00 00 0A 01", "The value could not be read: failed to fill whole buffer"},
      {"text cut short reads shortened", "81 00 00 00 00 00 85 68 69", nullptr},
      {"bytes cut short", "81 00 00 00 00 04 85 68 69", "The value could not be read: failed to fill whole buffer"},
      {"text not utf-8", "81 00 00 00 00 00 81 FF", "The value could not be read: stream did not contain valid UTF-8"},
      {"object name not text", "81 00 00 00 00 0D 82 01 00 00 00 00 00 00 00 00 0B",
       "Type Mismatch: Expected String but found U64"},
      {"object odd count", "81 00 00 00 00 0D 81 00 81 61",
       "The value could not be read: object with an odd value count"},
      {"huge array count", "81 00 00 00 00 0C 7F 7F 7F 7F 7F 7F 7F 7F 81",
       "The value could not be read: failed to fill whole buffer"},
      {"huge bytes length", "81 00 00 00 00 04 7F 7F 7F 7F 7F 7F 7F 7F 81",
       "The value could not be read: failed to fill whole buffer"},
      {"date out of range", "81 00 00 00 00 05 FF FF FF FF FF FF FF 7F",
       "The value could not be read: date outside the representable range"},
      {"pretok bad json", "81 00 00 00 00 07 00 82 7B 7D",
       "The value could not be read: Failed to parse string data as PreTokenizedString."},
      {"extra bytes ignored", "80 FF FF", nullptr},
      {"more entries announced", "82 00 00 00 00 0B", "The value could not be read: failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    auto r = read_doc(std::string_view(c.bytes).empty() ? std::vector<std::uint8_t>{} : unhex(c.bytes));
    if (c.display == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().display());
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().display(), c.display) << c.name;
    }
  }
}

// Cutting the texts of one field: whole characters within the limit are kept, the values of other
// fields and the field's values of other kinds read as without a cut, and only the bytes kept are
// checked as UTF-8.
TEST(BinaryDocument, TextCutKeepsWholeCharactersOfOneField) {
  // The literal is split before the final b because b is a hex digit and would otherwise be taken
  // into the \x80 escape. The characters end at bytes 1, 3, 6, 10 and 11, which are the lengths a
  // cut may leave.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "b";  // a é € 😀 b: 1+2+3+4+1 bytes
  Document doc;
  doc.add_field_value(Field{0}, OwnedValue(text));
  doc.add_field_value(Field{1}, OwnedValue(text));
  doc.add_field_value(Field{0}, OwnedValue(std::uint64_t{7}));
  doc.add_field_value(Field{0}, OwnedValue("xyz"));
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(serialize_doc(test_schema(), doc, bytes).ok());
  struct Case {
    std::size_t max_bytes;
    std::string first;
    std::string last;
  };
  // A limit inside a character drops that whole character: 2 falls within the two-byte one and
  // leaves "a", 5 leaves 3 bytes and 9 leaves 6. The limit applies to each text of the field
  // separately, so "xyz" is still complete at 3. With limit 0 the value remains as an empty text
  // and is not removed.
  const Case cases[] = {
      {0, "", ""},      {1, "a", "x"},          {2, "a", "xy"},         {3, text.substr(0, 3), "xyz"},
      {5, text.substr(0, 3), "xyz"}, {6, text.substr(0, 6), "xyz"}, {9, text.substr(0, 6), "xyz"},
      {10, text.substr(0, 10), "xyz"}, {11, text, "xyz"},          {1000, text, "xyz"},
  };
  for (const Case& c : cases) {
    common::ByteReader r{common::OwnedBytes(bytes)};
    auto cut = Document::deserialize_binary(r, Document::TextCut{Field{0}, c.max_bytes});
    ASSERT_TRUE(cut.ok()) << c.max_bytes;
    Document expected;
    expected.add_field_value(Field{0}, OwnedValue(c.first));
    expected.add_field_value(Field{1}, OwnedValue(text));
    expected.add_field_value(Field{0}, OwnedValue(std::uint64_t{7}));
    expected.add_field_value(Field{0}, OwnedValue(c.last));
    EXPECT_EQ(*cut, expected) << c.max_bytes;
  }

  // Damaged texts: what lies past the cut is not read, what lies before it fails as without one.
  struct Damaged {
    const char* bytes;
    std::size_t max_bytes;
    const char* display;  // nullptr: reads
  };
  // With limit 2 the FF byte lies past the cut and is never checked; with limit 3 it is among the
  // kept bytes and fails. In the last row the cut text of field 0 passes, but field 1 is not cut,
  // so its FF fails.
  const Damaged damaged[] = {
      {"81 00 00 00 00 00 83 61 62 FF", 2, nullptr},
      {"81 00 00 00 00 00 83 61 62 FF", 3,
       "The value could not be read: stream did not contain valid UTF-8"},
      {"81 00 00 00 00 00 85 68 69", 1, nullptr},  // announced past the end: read shortened, then cut
      {"82 00 00 00 00 00 83 61 62 FF 01 00 00 00 00 81 FF", 2,
       "The value could not be read: stream did not contain valid UTF-8"},  // another field is read whole
  };
  for (const Damaged& d : damaged) {
    common::ByteReader r{common::OwnedBytes(unhex(d.bytes))};
    auto cut = Document::deserialize_binary(r, Document::TextCut{Field{0}, d.max_bytes});
    if (d.display == nullptr) {
      EXPECT_TRUE(cut.ok()) << d.bytes << ": " << (cut.ok() ? "" : cut.error().display());
    } else {
      ASSERT_FALSE(cut.ok()) << d.bytes;
      EXPECT_EQ(cut.error().display(), d.display) << d.bytes;
    }
  }
}

TEST(BinaryDocument, DeepNestingIsRefusedBothWays) {
  OwnedValue v;
  // Wraps a null in one array more than kMaxValueNesting. Each round moves the previous value into
  // the new array, so the levels already built are not copied again.
  for (std::size_t i = 0; i < kMaxValueNesting + 1; ++i) v = OwnedValue(ValueArray{std::move(v)});
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(serialize_value(v.as_value(), out).ok());

  // Hand-made data nested far deeper than the writer allows.
  std::vector<std::uint8_t> deep = {0x81, 0, 0, 0, 0};
  // Each pair of bytes is an array with one element, giving 100000 levels around the final null. A
  // reader that recursed without a limit could exhaust the stack here.
  for (int i = 0; i < 100000; ++i) {
    deep.push_back(0x0C);
    deep.push_back(0x81);
  }
  deep.push_back(0x0B);
  auto r = read_doc(deep);
  ASSERT_FALSE(r.ok());
  // The input is well formed apart from its depth, so the message shows that the nesting limit
  // itself stopped the read.
  EXPECT_EQ(r.error().display(), "The value could not be read: value nesting is too deep");
}

}  // namespace
}  // namespace morvane::schema
