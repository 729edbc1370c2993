/*
 * Checks how JSON text turns into values, errors and cursor steps. Two helpers reduce a whole
 * parse to something a table row can state: an error text or a parsed Value. Later cases drive
 * Reader by hand, where each call takes the next piece of the input, so the calls have to follow
 * the order of the text. The last case makes the same kind of calls on a ValueSource, which walks
 * a Value that is already parsed.
 */
#include <cmath>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "morvane-common/fmt.h"
#include "morvane-common/json/reader.h"
#include "morvane-common/json/writer.h"

namespace morvane::common::json {
namespace {

// Folds success into the word "ok", so one string comparison covers acceptance as well as the
// exact message and position.
std::string parse_error(std::string_view text, ReaderOptions options = {}) {
  auto r = parse(text, options);
  if (r.ok()) return "ok";
  return r.error().to_string();
}

// A failed parse is reported with EXPECT, since ASSERT returns void and cannot stand in a function
// with a result. The caller then goes on with a default Value, so the table tests assert the kind
// before they use a typed accessor.
Value parse_ok(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? *r : Value();
}

TEST(ReaderTest, SyntaxErrorsWithPositions) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n}", "trailing characters at line 3 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul!", "expected ident at line 1 column 4"},
      {"nulL", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},       // overlong "/"
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},   // UTF-8 surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // past U+10FFFF
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 2"},       // cut sequence
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},                 // no byte-order mark
      {"[1]/*c*/", "trailing characters at line 1 column 4"},
      {"\f1", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << debug_str(c.text);
}

TEST(ReaderTest, EofErrorsAreTheirOwnCategory) {
  // Input that stops early is kept apart from malformed input: more text could still complete `[`,
  // but not `[}`.
  EXPECT_EQ(parse("{\"a\":").error().category, Category::Eof);
  EXPECT_EQ(parse("[").error().category, Category::Eof);
  EXPECT_EQ(parse("[}").error().category, Category::Syntax);
}

TEST(ReaderTest, IntegerClasses) {
  struct Case {
    const char* text;
    Number expected;
  };
  // Without fraction or exponent, a number that fits is U64, or I64 when below zero; one that does
  // not fit becomes F64. So 18446744073709551615 stays exact, and one more becomes the double
  // 2^64. A fraction or exponent gives F64 even for a whole value such as 1e3.
  const Case cases[] = {
      {"0", Number::from_u64(0)},
      {"18446744073709551615", Number::from_u64(UINT64_MAX)},
      {"18446744073709551616", Number::from_f64(18446744073709551616.0)},
      {"9223372036854775807", Number::from_u64(INT64_MAX)},
      {"-9223372036854775808", Number::from_i64(INT64_MIN)},
      {"-9223372036854775809", Number::from_f64(-9223372036854775808.0)},
      {"-1", Number::from_i64(-1)},
      {"1.0", Number::from_f64(1.0)},
      {"1e3", Number::from_f64(1000.0)},
      {"1E-2", Number::from_f64(0.01)},
      {"2.5e+1", Number::from_f64(25.0)},
      {"1e-400", Number::from_f64(0.0)},
      {"5e-324", Number::from_f64(5e-324)},
      {"123456789012345678901234567890", Number::from_f64(1.2345678901234568e29)},
  };
  for (const Case& c : cases) {
    Value v = parse_ok(c.text);
    ASSERT_EQ(v.kind(), Kind::Number) << c.text;
    EXPECT_EQ(v.as_number(), c.expected) << c.text;
    // The class is checked on its own because equal values can be held differently: 1 is U64 and
    // 1.0 is F64.
    EXPECT_EQ(v.as_number().number_class(), c.expected.number_class()) << c.text;
  }
}

TEST(ReaderTest, MinusZeroIsANegativeFloat) {
  // An integer has no negative zero, so even `-0` has to become a double to keep its sign.
  for (const char* text : {"-0", "-0.0", "-0e0"}) {
    Value v = parse_ok(text);
    ASSERT_EQ(v.as_number().number_class(), NumberClass::F64) << text;
    // The sign bit is tested because -0.0 == 0.0 holds, and a plain comparison would miss a lost
    // sign.
    EXPECT_TRUE(std::signbit(v.as_number().f64_value())) << text;
  }
  EXPECT_EQ(parse_ok("0").as_number().number_class(), NumberClass::U64);
}

TEST(ReaderTest, StringsAndEscapes) {
  struct Case {
    const char* text;
    // A std::string and not a C string, so that one row can expect a single NUL byte.
    std::string expected;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("q\"b\\s\/")", "q\"b\\s/"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"\xc3\xb1o\xf0\x9f\x98\x80\x7f\"", "\xc3\xb1o\xf0\x9f\x98\x80\x7f"},
      {R"("")", ""},
  };
  for (const Case& c : cases) {
    Value v = parse_ok(c.text);
    ASSERT_EQ(v.kind(), Kind::String) << c.text;
    EXPECT_EQ(v.as_string(), c.expected) << c.text;
  }
}

TEST(ReaderTest, ObjectsSortKeysAndKeepTheLastOfARepeatedKey) {
  Value v = parse_ok(R"({"b":1,"B":2,"a":3,"b":4})");
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), 3u);
  // Joining the keys in iteration order shows the sort by byte value: `B` (0x42) comes before `a`
  // (0x61). Four members in the text leave three, as the second `b` replaces 1 with 4.
  std::string keys;
  for (const Member& m : o) keys += m.key;
  EXPECT_EQ(keys, "Bab");
  EXPECT_EQ(o.find("b")->as_number(), Number::from_u64(4));
  EXPECT_EQ(o.find("c"), nullptr);
}

TEST(ReaderTest, NestingLimit) {
  // With default options 127 nested arrays parse, and the 128th opening bracket is refused at its
  // own column.
  const std::string ok_depth = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(ok_depth), "ok");
  EXPECT_EQ(parse_error(too_deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each piece has 5 characters, so the 128th brace stands at 127 * 5 + 1 = 636. The objects can
  // stay unclosed because the limit is hit before the end of the text.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
  // Skipping a value that is too deep fails the same way.
  const std::string wrapped = "{\"x\":" + too_deep + "}";
  Reader r(wrapped);
  ASSERT_TRUE(r.begin_object().ok());
  ASSERT_TRUE(r.next_key().ok());
  auto skipped = r.skip_value();
  ASSERT_FALSE(skipped.ok());
  EXPECT_EQ(skipped.error().message, "recursion limit exceeded");
  EXPECT_EQ(parse_error("[[1]]", ReaderOptions{.max_depth = 1}), "recursion limit exceeded at line 1 column 2");
}

TEST(ReaderTest, CursorWalksTextInOrderAndSkipsValues) {
  Reader r(R"( {"k": [1, "two", {"x": null}], "z": true, "k": -5} )");
  ASSERT_TRUE(r.begin_object().ok());
  // next_key gives a result around an optional: the first star takes the result, the second the
  // key. An empty optional marks the end of the object.
  auto k1 = r.next_key();
  ASSERT_TRUE(k1.ok());
  EXPECT_EQ(**k1, "k");
  // Takes the whole nested value in one step and gives its text as written, with inner blanks but
  // without the one after the colon.
  auto raw = r.raw_value();
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, R"([1, "two", {"x": null}])");
  EXPECT_EQ(**r.next_key(), "z");
  EXPECT_TRUE(*r.read_bool());
  EXPECT_EQ(**r.next_key(), "k");  // a repeated key is seen again: no map in between
  EXPECT_EQ(*r.read_number(), Number::from_i64(-5));
  EXPECT_FALSE(r.next_key()->has_value());
  EXPECT_TRUE(r.finish().ok());
}

TEST(ReaderTest, F32IsRoundedOnceFromTheText) {
  // 1.00000005960464477539062500001 lies just above the midpoint between 1 and the next float;
  // rounding through double first would land on the midpoint and round to even (1.0).
  Reader r("1.00000005960464477539062500001");
  float f = 0;
  ASSERT_TRUE(r.read_number(&f).ok());
  EXPECT_EQ(f, std::nextafter(1.0f, 2.0f));

  // A value too large for a float gives infinity and no error here, while 1e400 in a plain parse
  // is out of range. One too small becomes zero.
  Reader big("1e39");
  ASSERT_TRUE(big.read_number(&f).ok());
  EXPECT_TRUE(std::isinf(f));
  Reader tiny("1e-50");
  ASSERT_TRUE(tiny.read_number(&f).ok());
  EXPECT_EQ(f, 0.0f);
}

TEST(ReaderTest, WrittenTextReadsBackEqual) {
  const char* texts[] = {
      R"({"a":[1,-2,3.5,"x\n",null,true,false,{}],"b":{"c":[]},"d":18446744073709551615})",
      R"([-9223372036854775808,-0.0,1e-7,0.42,"\u0001\"\\"])",
  };
  for (const char* text : texts) {
    Value v = parse_ok(text);
    // Pretty style adds whitespace but must not change the value, so both layouts are compared
    // with the same v.
    for (Style style : {Style::Compact, Style::Pretty}) {
      auto written = to_text(v, WriterOptions{.style = style});
      ASSERT_TRUE(written.ok());
      EXPECT_EQ(parse_ok(*written), v) << *written;
    }
  }
}

TEST(ValueSourceTest, WalksMembersInKeyOrder) {
  Value v = parse_ok(R"({"b":[1,2],"a":"x"})");
  ValueSource s(v);
  ASSERT_TRUE(s.begin_object().ok());
  EXPECT_EQ(**s.next_key(), "a");
  EXPECT_EQ(*s.read_string(), "x");
  EXPECT_EQ(**s.next_key(), "b");
  ASSERT_TRUE(s.begin_array().ok());
  // Tells whether an element is waiting and leaves it to be read or skipped. The false after the
  // second element also ends the array, so the next call can go back to the keys of the object.
  EXPECT_TRUE(*s.next_element());
  EXPECT_EQ(*s.read_number(), Number::from_u64(1));
  EXPECT_TRUE(*s.next_element());
  EXPECT_TRUE(s.skip_value().ok());
  EXPECT_FALSE(*s.next_element());
  EXPECT_FALSE(s.next_key()->has_value());
}

}  // namespace
}  // namespace morvane::common::json
