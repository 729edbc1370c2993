/*
 * Exercises the mapping between JSON and C++ structs. A table of fields fixes names, order and
 * presence rules; read_record matches object keys or array positions against it and hands the
 * index of the field to a callback, which consumes the value and stores it. read_bound_record does
 * this with a table that carries the storing functions itself. The reader functions take a Source,
 * so read_settings can run over text or over a parsed Value, and the tests compare the results and
 * the exact error texts.
 */
#include <cfloat>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvane-common/fmt.h"
#include "morvane-common/json/record.h"
#include "morvane-common/json/writer.h"

namespace morvane::common::json {
namespace {

// A small record family in the shape of the program's settings: a nested record, a field that
// may be absent from the object form only, optional fields before required ones, a map.
struct Mail {
  bool enabled = false;
  // Empty when the JSON holds null or when the object form leaves the key out.
  std::optional<std::string> account;
  bool outlook_enabled = false;
  std::int64_t cursor_ms = 0;
  std::vector<std::string> folders;
  bool operator==(const Mail&) const = default;
};

struct Settings {
  std::uint32_t version = 0;
  std::vector<std::string> disabled;
  Mail mail;
  float split = 0;
  std::map<std::string, std::map<std::string, std::uint32_t>> widths;
  std::uint64_t heap = 0;
  bool operator==(const Settings&) const = default;
};

// The order matters: the index of an entry is its position in the array form and its case number
// in read_mail. An Optional field may be missing in either form, while an ObjectOptional one may
// be missing from an object but needs its place in an array.
constexpr Field kMailFields[] = {
    {"enabled"},
    {"account", Presence::ObjectOptional},
    {"outlookEnabled", Presence::Optional},
    {"outlookCursorMs", Presence::Optional},
    {"outlookFolders", Presence::Optional},
};
constexpr RecordShape kMailShape{"Mail", kMailFields};

// `disabled` is optional although required fields follow it. The array [1] therefore passes over
// `disabled` and fails at `mail`, with a reported length of 2.
constexpr Field kSettingsFields[] = {
    {"version"},
    {"disabled", Presence::Optional},
    {"mail"},
    {"split"},
    {"widths"},
    {"heap"},
};
constexpr RecordShape kSettingsShape{"Settings", kSettingsFields};

// Starts from a default Mail, so a field that the JSON leaves out keeps its member initializer.
// Unknown keys, duplicates and missing fields are dealt with by read_record and do not reach the
// switch.
JsonResult<Mail> read_mail(Source& src) {
  Mail m;
  // The return type has to be written out: deduced from `return Unit{}` it would be Unit, which
  // leaves no way to pass an error on.
  KEL_TRY_STATUS(read_record(src, kMailShape, [&](std::size_t i, Source& in) -> JsonStatus {
    // The numbers follow kMailFields. A field added there needs a case here that consumes its
    // value, or the source would still stand before that value when the record goes on.
    switch (i) {
      case 0: m.enabled = KEL_TRY(read_bool(in)); break;
      // null becomes an empty optional, and other values go to read_string, so the number 5 fails
      // with `expected a string`.
      case 1: m.account = KEL_TRY(read_nullable(in, read_string)); break;
      case 2: m.outlook_enabled = KEL_TRY(read_bool(in)); break;
      case 3: m.cursor_ms = KEL_TRY(read_i64(in)); break;
      case 4: m.folders = KEL_TRY(read_string_list(in)); break;
    }
    return Unit{};
  }));
  return m;
}

JsonResult<Settings> read_settings(Source& src) {
  Settings s;
  KEL_TRY_STATUS(read_record(src, kSettingsShape, [&](std::size_t i, Source& in) -> JsonStatus {
    switch (i) {
      case 0: s.version = KEL_TRY(read_u32(in)); break;
      case 1: s.disabled = KEL_TRY(read_string_list(in)); break;
      // A nested record needs no extra step: read_mail works on the same source and accepts the
      // object or the array form, whichever form the outer record has.
      case 2: s.mail = KEL_TRY(read_mail(in)); break;
      case 3: s.split = KEL_TRY(read_f32(in)); break;
      case 4:
        s.widths.clear();
        // Returns the status of read_map directly, so an error deep inside a map ends the whole
        // record.
        return read_map(in, [&](std::string&& outer, Source& in2) -> JsonStatus {
          // A repeated outer key finds the inner map that the first one filled. Clearing it makes
          // the later object replace the earlier one instead of merging with it: {"x":1} and then
          // {"y":3} leaves just y. The reference stays valid during the inner read because
          // std::map does not move its nodes.
          auto& inner = s.widths[outer];
          inner.clear();
          return read_map(in2, [&](std::string&& k, Source& in3) -> JsonStatus {
            inner[k] = KEL_TRY(read_u32(in3));
            return Unit{};
          });
        });
      case 5: s.heap = KEL_TRY(read_u64(in)); break;
    }
    return Unit{};
  }));
  return s;
}

// Writes the object form with keys in the order of the field tables. Each field is written even
// when it holds its default, so an empty account comes out as null and an empty list as [].
std::string write_settings(const Settings& s) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("version").u64(s.version);
  w.key("disabled").begin_array();
  for (const auto& d : s.disabled) w.string(d);
  w.end_array();
  w.key("mail").begin_object();
  w.key("enabled").boolean(s.mail.enabled);
  w.key("account").optional_string(s.mail.account);
  w.key("outlookEnabled").boolean(s.mail.outlook_enabled);
  w.key("outlookCursorMs").i64(s.mail.cursor_ms);
  w.key("outlookFolders").begin_array();
  for (const auto& f : s.mail.folders) w.string(f);
  w.end_array().end_object();
  w.key("split").f32(s.split);
  w.key("widths").begin_object();
  // std::map iterates in byte order of its keys, so the text does not depend on the order of
  // insertion.
  for (const auto& [k, inner] : s.widths) {
    w.key(k).begin_object();
    for (const auto& [k2, v] : inner) w.key(k2).u64(v);
    w.end_object();
  }
  w.end_object();
  w.key("heap").u64(s.heap);
  w.end_object();
  // The writer remembers a failure, so one check at the end covers the calls above.
  EXPECT_TRUE(w.ok());
  return out;
}

// read_text takes the reader function as an argument and also refuses anything but whitespace
// after the record.
std::string text_error(std::string_view text) {
  auto r = read_text(text, read_settings);
  return r.ok() ? "ok" : r.error().to_string();
}

constexpr const char* kMailOk = R"({"enabled":true})";

// Gives an object with the required Settings fields and without `disabled`. `rest` lands after the
// last member, so it has to be empty or begin with a comma. With kMailOk and an empty `rest` the
// text is 71 characters long; adding " x" puts the stray x at column 73, as a row below expects.
std::string settings_with(const std::string& mail, const std::string& rest) {
  return R"({"version":1,"mail":)" + mail + R"(,"split":0.42,"widths":{},"heap":5)" + rest + "}";
}

TEST(RecordTest, WrittenSettingsReadBackInBothForms) {
  Settings s;
  // The record goes to the edges of the format: the largest 32-bit and 64-bit integers, a negative
  // cursor, a backslash and quotes, a non-ASCII letter and an empty inner map.
  s.version = 4294967295u;
  s.disabled = {"C:\\a \"b\"", "\xc3\xb1"};
  s.mail = Mail{true, "me@x", true, -1, {"Inbox"}};
  s.split = 0.42f;
  // Inserted as b, B, a and expected in the text as B, a, b.
  s.widths = {{"b", {{"z", 1}}}, {"B", {}}, {"a", {{"k", 7}}}};
  s.heap = UINT64_MAX;
  const std::string text = write_settings(s);
  EXPECT_EQ(text,
            R"({"version":4294967295,"disabled":["C:\\a \"b\"","ñ"],"mail":{"enabled":true,)"
            R"("account":"me@x","outlookEnabled":true,"outlookCursorMs":-1,"outlookFolders":["Inbox"]},)"
            R"("split":0.42,"widths":{"B":{},"a":{"k":7},"b":{"z":1}},"heap":18446744073709551615})");
  auto back = read_text(text, read_settings);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, s);

  // The same record as positional arrays, nested forms mixed, with spaces and line breaks.
  const std::string positional =
      "[4294967295, [\"C:\\\\a \\\"b\\\"\", \"\xc3\xb1\"],\n [true, \"me@x\", true, -1, [\"Inbox\"]], "
      "0.42, {\"b\": {\"z\": 1}, \"B\": {}, \"a\": {\"k\": 7}}, 18446744073709551615]\n";
  // `widths` keeps its braces in the positional text because read_map takes an object and refuses
  // an array.
  auto back2 = read_text(positional, read_settings);
  ASSERT_TRUE(back2.ok()) << back2.error().to_string();
  EXPECT_EQ(*back2, s);
}

TEST(RecordTest, DefaultsOfAbsentFields) {
  auto r = read_text(settings_with(kMailOk, ""), read_settings);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->mail, Mail{.enabled = true});
  EXPECT_TRUE(r->disabled.empty());
  // account null reads as absent; a one-element positional Mail needs account.
  auto m = read_text(R"({"enabled":false,"account":null,"x":1})", read_mail);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->account, std::nullopt);
  // Two elements are enough for this Mail: `enabled`, and a null in the place of `account`. The
  // three optional fields after them may be left out. The integer 1 is accepted for the float
  // field.
  auto split1 = read_text(R"({"version":1,"mail":[true,null],"split":1,"widths":{},"heap":0})", read_settings);
  ASSERT_TRUE(split1.ok()) << split1.error().to_string();
  EXPECT_EQ(split1->split, 1.0f);
}

TEST(RecordTest, MapKeysRepeatedInTextKeepTheLaterValue) {
  // Covers a repeat inside one inner map, where `w` ends as 2, and a repeat of a whole inner map,
  // where the second `b` drops the `x` of the first. Repeated map keys are accepted, unlike
  // repeated field names of a record, which are an error.
  auto r = read_text(
      R"({"version":1,"mail":{"enabled":true},"split":0.5,"heap":1,)"
      R"("widths":{"a":{"w":1,"w":2},"b":{"x":1},"b":{"y":3}}})",
      read_settings);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const std::map<std::string, std::map<std::string, std::uint32_t>> expected{{"a", {{"w", 2}}}, {"b", {{"y", 3}}}};
  EXPECT_EQ(r->widths, expected);
}

TEST(RecordTest, ValueSetAsideIsReadLaterWithTheOuterPosition) {
  // An entry whose "options" may come before "type": the options text is set aside and read once
  // the type is known; its errors are reported where the outer reader stands.
  const std::string text = R"({"options": [true, false, 3], "name": "f", "type": "facet"})";
  Reader outer(text);
  // A view and not a copy, so the text behind it has to live until the inner reader is done.
  std::string_view options;
  std::string type;
  ASSERT_TRUE(outer.begin_object().ok());
  // Each pass has to consume the value that belongs to its key, so keys of no interest are skipped
  // explicitly. The empty optional at the closing brace ends the loop.
  while (true) {
    auto key = outer.next_key();
    ASSERT_TRUE(key.ok());
    if (!*key) break;
    if (**key == "options") {
      options = *outer.raw_value();
    } else if (**key == "type") {
      type = *read_string(outer);
    } else {
      ASSERT_TRUE(outer.skip_value().ok());
    }
  }
  EXPECT_EQ(options, "[true, false, 3]");
  EXPECT_EQ(type, "facet");
  static constexpr Field kFields[] = {{"stored"}};
  static constexpr RecordShape kShape{"FacetOptions", kFields};
  // The text set aside gets a reader of its own, which knows nothing of its place in the outer
  // text. The surplus option asks for an error that counts the elements, here 3 against one field.
  Reader inner(options, ReaderOptions{.surplus = SurplusStyle::ElementsInSequence});
  auto r = read_record(inner, kShape, [](std::size_t, Source& in) -> JsonStatus {
    KEL_TRY(read_bool(in));
    return Unit{};
  });
  ASSERT_FALSE(r.ok());
  // Takes just the message from the inner error and gives it the place where the outer reader
  // stands. That is column 59, the closing brace that ended the loop.
  const Error moved = outer.error(r.error().message);
  EXPECT_EQ(moved.to_string(), "invalid length 3, expected 1 elements in sequence at line 1 column 59");
}

// A record read through a bound table: each key fills its own member whatever the order of keys
// in the text, absent fields keep the record's defaults, and the texts of errors are those of
// read_record.
struct Entry {
  std::string name;
  // A default other than 0 shows that an absent field is left alone and not set to zero.
  std::uint64_t size = 7;
  std::optional<std::string> note;
  bool operator==(const Entry&) const = default;
};

// Fixes the element reader, so that what remains is a function of the source alone, the form in
// which `member` takes its reader.
JsonResult<std::optional<std::string>> read_note(Source& src) { return read_nullable(src, read_string); }

// Each entry names the member to fill and the function that reads it, so there is no switch to
// keep in step with the table. The order still counts, as it sets the positions in the array form.
JsonResult<Entry> read_entry(Source& src) {
  static constexpr BoundField<Entry> kFields[] = {
      {"name", Presence::Required, member<&Entry::name, read_string>},
      {"size", Presence::Optional, member<&Entry::size, read_u64>},
      {"note", Presence::ObjectOptional, member<&Entry::note, read_note>}};
  Entry e;
  // Fills e in place, so members whose fields are absent keep their initializers.
  KEL_TRY_STATUS(read_bound_record(src, "Entry", kFields, e));
  return e;
}

TEST(RecordTest, BoundFieldsFillTheirOwnMembers) {
  struct Case {
    std::string text;
    // Empty when the row expects a failure; `error` is compared in that case alone.
    std::optional<Entry> expected;
    const char* error;
  };
  // The duplicate `name` is reported at column 19, the colon after the second key, before its
  // value is read. A missing field shows up at the closing brace, so {"size":1} gives column 10.
  const Case cases[] = {
      {R"({"note":"n","size":3,"name":"a"})", Entry{"a", 3, "n"}, ""},
      {R"({"name":"a"})", Entry{"a", 7, std::nullopt}, ""},
      {R"({"size":1,"other":[1],"name":"b","note":null})", Entry{"b", 1, std::nullopt}, ""},
      {R"(["c",4,"m"])", Entry{"c", 4, "m"}, ""},
      // Positionally "size" may be left out but "note" may not; the length counts the fields passed.
      {R"(["c"])", std::nullopt, "invalid length 2, expected struct Entry with 3 elements at line 1 column 5"},
      {R"({"size":1})", std::nullopt, "missing field `name` at line 1 column 10"},
      {R"({"name":"a","name":"b"})", std::nullopt, "duplicate field `name` at line 1 column 19"},
      {R"({"name":"a","size":"3"})", std::nullopt, "invalid type: string \"3\", expected u64 at line 1 column 22"},
      {R"(3)", std::nullopt, "invalid type: integer `3`, expected struct Entry at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_text(c.text, read_entry);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(ErrorTest, DisplayAndDebugForms) {
  auto r = parse("{}x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "trailing characters at line 1 column 3");
  EXPECT_EQ(r.error().debug_string(), "Error(\"trailing characters\", line: 1, column: 3)");
  EXPECT_EQ(format("serialización: {}", r.error()), "serialización: trailing characters at line 1 column 3");
  // An error made from a message alone has no position, and its text then ends without the `at
  // line` part.
  EXPECT_EQ(Error{"missing field `a`"}.to_string(), "missing field `a`");
}

// An integer outside the range of the target is an invalid value, while a number held as a double
// is an invalid type. So 4294967296 fails for u32 as a value, and 18446744073709551616, which no
// longer fits 64 bits, fails as a floating point.
TEST(RecordTest, ErrorTextsFromText) {
  struct Case {
    std::string text;
    const char* error;
  };
  // The column shows how far the text was read. A scalar of the wrong kind is reported at its last
  // character, so the -1 in {"version":-1} gives 13. An object or array of the wrong kind is
  // reported before its bracket is taken, so the [] after "version" gives 11, the colon. Of
  // several missing fields the first in table order is named: `split`, not `widths` or `heap`.
  const Case cases[] = {
      {settings_with(R"({})", ""), "missing field `enabled` at line 1 column 22"},
      {R"({"version":1,"mail":{"enabled":true}})", "missing field `split` at line 1 column 37"},
      {R"({"Version":1})", "missing field `version` at line 1 column 13"},
      {settings_with(kMailOk, R"(,"version":1)"), "duplicate field `version` at line 1 column 81"},
      {settings_with(R"({"enabled":true,"enabled":true})", ""), "duplicate field `enabled` at line 1 column 46"},
      {settings_with(kMailOk, R"(,"unknown":[1,{"a":2}],"unknown":3)"), "ok"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"version":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u32 at line 1 column 31"},
      {R"({"version":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 14"},
      {R"({"version":1,"mail":null})", "invalid type: null, expected struct Mail at line 1 column 24"},
      {R"({"version":1,"mail":"a\tb"})", "invalid type: string \"a\\tb\", expected struct Mail at line 1 column 26"},
      {R"({"version":1,"mail":{"enabled":1}})", "invalid type: integer `1`, expected a boolean at line 1 column 32"},
      {R"({"version":1,"mail":{"enabled":true,"account":5}})",
       "invalid type: integer `5`, expected a string at line 1 column 47"},
      {R"({"version":1,"disabled":{}})", "invalid type: map, expected a sequence at line 1 column 24"},
      {R"({"version":1,"disabled":[1]})", "invalid type: integer `1`, expected a string at line 1 column 26"},
      {R"({"version":1,"mail":{"enabled":true,"outlookCursorMs":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 73"},
      {R"({"version":[],"mail":{"enabled":true}})", "invalid type: sequence, expected u32 at line 1 column 11"},
      {R"("x")", "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
      {R"({"version":1,"mail":{"enabled":true},"split":0.5,"widths":{"a":{"b":-1}},"heap":1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 70"},
      {R"({"version":1,"mail":{"enabled":true},"split":0.5,"widths":{"a":[]},"heap":1})",
       "invalid type: sequence, expected a map at line 1 column 63"},
      // Positional forms.
      {R"([1,[],[true]])", "invalid length 1, expected struct Mail with 5 elements at line 1 column 12"},
      {R"([1])", "invalid length 2, expected struct Settings with 6 elements at line 1 column 3"},
      {R"([1,[],[true,null,false,0,[],9]])", "trailing characters at line 1 column 29"},
      {R"([1,[],[true,null,false,0,[],]])", "trailing comma at line 1 column 29"},
      {R"([])", "invalid length 0, expected struct Settings with 6 elements at line 1 column 2"},
      // After the record only whitespace.
      {settings_with(kMailOk, "") + " \n\t\r", "ok"},
      {settings_with(kMailOk, "") + " x", "trailing characters at line 1 column 73"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_error(c.text), c.error) << c.text;
}

TEST(RecordTest, ErrorTextsFromAParsedValue) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A parsed value knows the length of its array, so eight elements against six fields give
  // `invalid length 8`. The text reader with default options stops at the first extra element with
  // `trailing characters`.
  const Case cases[] = {
      // Keys are visited in byte order: "heap" (a bad value) is met before "version".
      {R"({"version":"x","heap":"y"})", "invalid type: string \"y\", expected u64"},
      {R"({"version":1})", "missing field `mail`"},
      {R"([1,[],[true,null,false,0,[]],0.5,{},3,4,5])", "invalid length 8, expected fewer elements in array"},
      {R"([1,[],[true]])", "invalid length 1, expected struct Mail with 5 elements"},
      {"null", "invalid type: null, expected struct Settings"},
      {R"({"version":1,"mail":{"enabled":true},"split":"1","widths":{},"heap":1})",
       "invalid type: string \"1\", expected f32"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok());
    ValueSource src(*v);
    auto r = read_settings(src);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    // A Value carries no text positions, so the messages end without a line and column.
    EXPECT_FALSE(r.error().has_position());
  }
}

// A number read as f32 is the float nearest to it, from text and from a parsed value alike; near
// the top of the float range that is FLT_MAX up to the midpoint towards 2^128, infinity beyond.
TEST(RecordTest, F32IsTheNearestFloatFromTextAndFromAValue) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* text;
    float expected;
  };
  // In the last row neighbouring floats are 2^37 apart and doubles 256 apart, so a double loses
  // the final 1 and lands on the midpoint 2^60 + 2^36. Rounding that tie to even would go down to
  // 2^60 instead of up to 2^60 + 2^37.
  const Case cases[] = {
      {"0.42", 0.42f},
      {"1", 1.0f},
      {"3.4028235e38", FLT_MAX},   // the writer's text of FLT_MAX
      {"3.402823567e38", FLT_MAX},  // above FLT_MAX, below the midpoint
      {"-3.4028235e38", -FLT_MAX},
      {"3.4028236e38", kInf},      // past the midpoint
      {"1e39", kInf},
      {"-1e39", -kInf},
      {"1e-50", 0.0f},
      // 2^60 + 2^36 + 1: just above the midpoint between two floats, while its nearest double is
      // that midpoint itself.
      {"1152921573326323713", 1152921642045800448.0f},
  };
  for (const Case& c : cases) {
    auto from_text = read_text(c.text, read_f32);
    ASSERT_TRUE(from_text.ok()) << c.text;
    // Compared exactly and not within a tolerance, because rounding twice would be wrong by just
    // one float.
    EXPECT_EQ(*from_text, c.expected) << c.text;
    // Parsing keeps the integer of the last row as U64 with all its digits, so it can still be
    // rounded once from the exact value.
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    ValueSource src(*v);
    auto from_value = read_f32(src);
    ASSERT_TRUE(from_value.ok()) << c.text;
    EXPECT_EQ(*from_value, c.expected) << c.text;
  }
}

TEST(RecordTest, SurplusElementsInSequenceStyle) {
  static constexpr Field kFields[] = {{"stored"}};
  static constexpr RecordShape kShape{"FacetOptions", kFields};
  auto read = [&](Source& src) -> JsonResult<bool> {
    bool stored = false;
    KEL_TRY_STATUS(read_record(src, kShape, [&](std::size_t, Source& in) -> JsonStatus {
      stored = KEL_TRY(read_bool(in));
      return Unit{};
    }));
    return stored;
  };
  ReaderOptions opts{.surplus = SurplusStyle::ElementsInSequence};
  // The nested [2] counts as one element, so the length is 3.
  auto r = read_text("[true, 1, [2]]", read, opts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "invalid length 3, expected 1 elements in sequence");
  auto short_array = read_text("[]", read, opts);
  // Too few elements give the usual length error even in this style. It uses the singular for one
  // field, while the surplus message above says `1 elements`.
  EXPECT_EQ(short_array.error().message, "invalid length 0, expected struct FacetOptions with 1 element");
}

TEST(RecordTest, Variants) {
  static constexpr std::string_view kRecord[] = {"basic", "freq", "position"};
  static constexpr std::string_view kOrder[] = {"Asc", "Desc"};
  struct Case {
    const char* text;
    std::span<const std::string_view> names;
    VariantForm form;
    const char* expected;  // index or error
  };
  // The form decides what may stand for a variant. String takes a bare name, StringOrMap also an
  // object with one key and the value null, and StringOrMapOrEmptyMap also {} as that value. An
  // object with no key or a second key is refused, the latter at column 21, the colon after
  // `freq`. Error texts join two names with `or` and list three after `one of`.
  const Case cases[] = {
      {R"("freq")", kRecord, VariantForm::String, "1"},
      {R"("positions")", kRecord, VariantForm::String,
       "unknown variant `positions`, expected one of `basic`, `freq`, `position` at line 1 column 11"},
      {R"("LZ")", kOrder, VariantForm::String, "unknown variant `LZ`, expected `Asc` or `Desc` at line 1 column 4"},
      {R"({"Desc":null})", kOrder, VariantForm::StringOrMap, "1"},
      {R"({"Desc":null})", kOrder, VariantForm::String, "invalid type: map, expected a string at line 1 column 0"},
      {R"({"Desc":{}})", kOrder, VariantForm::StringOrMap, "invalid type: map, expected unit at line 1 column 8"},
      {R"({"position":{}})", kRecord, VariantForm::StringOrMapOrEmptyMap, "2"},
      {R"({})", kRecord, VariantForm::StringOrMapOrEmptyMap,
       "invalid value: map, expected map with a single key at line 1 column 2"},
      {R"({"basic":null,"freq":null})", kRecord, VariantForm::StringOrMapOrEmptyMap,
       "invalid value: map, expected map with a single key at line 1 column 21"},
      {"7", kRecord, VariantForm::StringOrMap, "invalid type: integer `7`, expected string or map at line 1 column 1"},
  };
  for (const Case& c : cases) {
    // read_text passes just the source, so the lambda adds the names and the form of the row.
    auto r = read_text(c.text, [&](Source& s) { return read_variant(s, c.names, c.form); });
    // The result is a position in `names`, turned into text so that one column of the table can
    // hold an index or an error.
    const std::string got = r.ok() ? std::to_string(*r) : r.error().to_string();
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace morvane::common::json
