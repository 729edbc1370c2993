/*
 * Checks how the app's records turn into JSON text and how JSON values turn back into records,
 * down to the exact wording of each failure. Writing goes through `to_json`. Reading parses a text
 * into a `json::Value`, wraps it in a `json::ValueSource` and hands that to a reader such as
 * `read_filters` or `state::read_config`. Most tests are tables of an input and its expected
 * outcome, run by one loop at the end. The config tests start from the written default config and
 * edit single fields of it, so they depend on its exact text.
 */
#include "yelto-app/src/main/records.h"

#include <gtest/gtest.h>

#include <limits>

#include "yelto-state/state.h"

namespace yelto::app {
namespace {

using state::Config;

// A text that does not parse fails the test but does not stop it: the caller goes on with a
// default `Value`.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// The cast gives the reader the `json::Source` interface, so any callable taking one fits. The
// parsed value and its source live only for this call; the reader's result is returned by value.
template <class F>
auto read_value(const std::string& text, F reader) {
  json::Value v = parse(text);
  json::ValueSource src(v);
  return reader(static_cast<json::Source&>(src));
}

// A refused write is recorded as a failure and yields an empty string, which matches no row of the
// table below, so the row fails as well.
template <class T>
std::string text_of(const T& v) {
  auto r = to_json(v);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? *r : std::string();
}

TEST(RecordsJson, ResultTexts) {
  SearchHit bare;
  bare.id = "f:1";
  bare.title = "t";
  bare.source = "file";
  bare.uri = "file:///a";
  bare.snippet = "";
  bare.to = "b@c";
  bare.folder = "Inbox";
  SearchHit full = bare;
  full.score = 1.5f;
  full.ext = "pdf";
  full.modified_ms = -1;
  // The largest 64-bit unsigned number, 2^64 - 1: it must come out digit for digit, which a signed
  // integer or a double could not do.
  full.size = 18446744073709551615u;
  full.from = "a@b";
  // JSON has no NaN, so this score is expected as null, just like an absent value.
  SearchHit nan_score = bare;
  nan_score.score = std::numeric_limits<float>::quiet_NaN();

  struct Case {
    std::string written;
    std::string expected;
  };
  // Two rows compare only a prefix, cut to the length of the expected text: 36 characters reach
  // the end of `"score":null`. The two `Preview` rows differ in their fifth value: left out, no
  // `cutAt` key is written; 60000 writes it. An empty optional is the bare text null.
  const Case cases[] = {
      // No extension, time, size or sender: all twelve keys, nulls in place; score 0 as 0.0.
      {text_of(bare),
       R"({"id":"f:1","title":"t","score":0.0,"ext":null,"source":"file","modifiedMs":null,)"
       R"("size":null,"uri":"file:///a","snippet":"","from":null,"to":"b@c","folder":"Inbox"})"},
      {text_of(full),
       R"({"id":"f:1","title":"t","score":1.5,"ext":"pdf","source":"file","modifiedMs":-1,)"
       R"("size":18446744073709551615,"uri":"file:///a","snippet":"","from":"a@b","to":"b@c",)"
       R"("folder":"Inbox"})"},
      {text_of(nan_score).substr(0, 36), R"({"id":"f:1","title":"t","score":null)"},
      {text_of(SearchPage{2, {}}), R"({"total":2,"hits":[]})"},
      {text_of(SearchPage{1, {SearchHit{}}}).substr(0, 28), R"({"total":1,"hits":[{"id":"",)"},
      {text_of(IndexCounts{1, 2, 3}), R"({"files":1,"mail":2,"attachments":3})"},
      {text_of(IndexReport{4, 5, 9}), R"({"indexed":4,"skipped":5,"total":9})"},
      {text_of(OutlookStatus{true, -5}), R"({"enabled":true,"lastSyncMs":-5})"},
      {text_of(std::optional<Preview>(Preview{"a", "b", "<p>", 0})),
       R"({"title":"a","uri":"b","html":"<p>","matchCount":0})"},
      {text_of(Preview{"a", "b", "<p>", 2, 60'000}),
       R"({"title":"a","uri":"b","html":"<p>","matchCount":2,"cutAt":60000})"},
      {text_of(std::optional<Preview>()), "null"},
      {text_of(std::vector<FolderInfo>{{"C:\\d", 3, false}, {"x.pst", 0, true}}),
       R"([{"path":"C:\\d","count":3,"enabled":false},{"path":"x.pst","count":0,"enabled":true}])"},
      {text_of(std::vector<FolderInfo>{}), "[]"},
      {text_of(std::vector<MailAttachment>{{0, "a.pdf"}}), R"([{"idx":0,"name":"a.pdf"}])"},
      // Through the value form: count before path.
      {text_of(OutFolder{"Bandeja", -1}), R"({"count":-1,"path":"Bandeja"})"},
      // Quotation mark, backslash, tab, U+0001, a non-ASCII letter, the solidus and U+007F.
      {text_of(MailAttachment{7, "a\"b\\c\td\x01\xc3\xb1/\x7f"}),
       "{\"idx\":7,\"name\":\"a\\\"b\\\\c\\td\\u0001\xc3\xb1/\x7f\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(RecordsJson, TextThatIsNotUtf8IsRefusedRatherThanWrittenBroken) {
  EXPECT_FALSE(to_json(MailAttachment{1, "caf\xe9.pdf"}).ok());  // Latin-1 byte
  // One bad element refuses the whole list, even though the first one could be written.
  EXPECT_FALSE(to_json(std::vector<FolderInfo>{{"ok", 1, true}, {"\xff", 1, true}}).ok());
  EXPECT_TRUE(to_json(MailAttachment{1, "caf\xc3\xa9.pdf"}).ok());
}

TEST(RecordsJson, FiltersReading) {
  const Filters base{"n", "f", "t", "d", "e", -1, 0, 10, false};
  // Without an `expected` record the row must fail with exactly `error`; otherwise `error` is not
  // looked at.
  struct Case {
    std::string given;
    std::optional<Filters> expected;
    std::string error;
  };
  Filters with_att = base;
  with_att.has_att = true;
  // Only `hasAtt` may be left out, and it then reads as false; a missing `sizeMax` is an error.
  // The array form follows the same rule: eight elements read, seven are too few and ten too many.
  // An unknown key such as `zzz` is passed over.
  const Case cases[] = {
      {R"({"name":"n","from":"f","to":"t","folder":"d","ext":"e","dateFromMs":-1,"sizeMin":0,"sizeMax":10})",
       base, ""},
      {R"({"hasAtt":true,"zzz":[1],"name":"n","from":"f","to":"t","folder":"d","ext":"e","dateFromMs":-1,"sizeMin":0,"sizeMax":10})",
       with_att, ""},
      {R"({"name":"n","from":"f","to":"t","folder":"d","ext":"e","dateFromMs":-1,"sizeMin":0})",
       std::nullopt, "missing field `sizeMax`"},
      {R"(["n","f","t","d","e",-1,0,10])", base, ""},
      {R"(["n","f","t","d","e",-1,0,10,true])", with_att, ""},
      {R"(["n","f","t","d","e",-1,0])", std::nullopt,
       "invalid length 7, expected struct Filters with 9 elements"},
      {R"(["n","f","t","d","e",-1,0,10,true,1])", std::nullopt,
       "invalid length 10, expected fewer elements in array"},
      {R"({"name":"n","from":"f","to":"t","folder":"d","ext":"e","dateFromMs":1.5,"sizeMin":0,"sizeMax":10})",
       std::nullopt, "invalid type: floating point `1.5`, expected i64"},
      {R"({"name":"n","from":"f","to":"t","folder":"d","ext":"e","dateFromMs":0,"sizeMin":-1,"sizeMax":10})",
       std::nullopt, "invalid value: integer `-1`, expected u64"},
      // Keys are visited in byte order: "ext" is met before "name".
      {R"({"name":1,"ext":2,"from":"f","to":"t","folder":"d","dateFromMs":0,"sizeMin":0,"sizeMax":10})",
       std::nullopt, "invalid type: integer `2`, expected a string"},
      {"\"filters\"", std::nullopt, "invalid type: string \"filters\", expected struct Filters"},
  };
  for (const Case& c : cases) {
    auto r = read_value(c.given, read_filters);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.given << ": " << r.error().message;
      EXPECT_EQ(*r, *c.expected) << c.given;
    } else {
      ASSERT_FALSE(r.ok()) << c.given;
      EXPECT_EQ(r.error().message, c.error) << c.given;
      // The reader works on a parsed value, not on text, so its errors carry no position.
      EXPECT_FALSE(r.error().has_position());
    }
  }
}

TEST(RecordsJson, SortSpecReading) {
  // The expected record stands in parentheses because the macro would otherwise split its
  // arguments at the comma inside the braces.
  EXPECT_EQ(*read_value(R"({"dir":"asc","field":"name"})", read_sort_spec), (SortSpec{"name", "asc"}));
  EXPECT_EQ(*read_value(R"(["name","asc"])", read_sort_spec), (SortSpec{"name", "asc"}));
  EXPECT_EQ(read_value("null", read_sort_spec).error().message,
            "invalid type: null, expected struct SortSpec");
  // Two faulty keys: dir comes before field in byte order.
  EXPECT_EQ(read_value(R"({"field":1,"dir":2})", read_sort_spec).error().message,
            "invalid type: integer `2`, expected a string");
}

std::string fresh_text() { return *state::default_config().to_json(); }

// Changes the first occurrence only. The check that `from` is there matters: if the default
// config's text changed, a row would otherwise quietly test the unedited text.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  std::size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(RecordsJson, ConfigArgumentReading) {
  auto ok = read_value(fresh_text(), state::read_config);
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(*ok, state::default_config());

  // A six-element positional Config reads with empty searches; the Mail inside is positional too.
  json::Value obj = parse(fresh_text());
  // Positional elements go by place, so this list of keys must keep the order in which the reader
  // takes the fields of Config.
  json::Array six;
  for (const char* k : {"version", "indexing", "mail", "language", "ui", "cache"})
    six.push_back(*obj.as_object().find(k));
  // Index 2 is `mail`; these two values must equal the default ones for the comparison below to
  // hold.
  six[2] = parse("[false,null]");
  json::Value six_value(std::move(six));
  json::ValueSource src(six_value);
  auto positional = state::read_config(src);
  ASSERT_TRUE(positional.ok()) << positional.error().message;
  EXPECT_EQ(*positional, state::default_config());

  struct Case {
    std::string given;
    std::string error;  // empty: reads
  };
  const std::string fresh = fresh_text();
  // Several rows sit at a limit: 4294967296 is 2^32, one past the largest u32, and 1e39 is beyond
  // the largest float. The last row has nine elements for seven fields, yet the error names
  // `paths`: elements are read in order, and the empty object in second place, `indexing`, fails
  // before the surplus is met.
  const Case cases[] = {
      {replaced(fresh, R"("cache":{"previewMb":512,"extractedTextMb":512,"prefetchN":8})",
                R"("cache":"big")"),
       "invalid type: string \"big\", expected struct Cache"},
      // cache and ui both faulty: cache comes first in byte order.
      {replaced(replaced(fresh, R"("prefetchN":8)", R"("prefetchN":-8)"), R"("hotkey":"Alt+Space")",
                R"("hotkey":1)"),
       "invalid value: integer `-8`, expected u32"},
      {replaced(fresh, R"("splitRight":0.42)", R"("splitRight":1)"), ""},
      // The largest float, as the stored text writes it, is no overflow.
      {replaced(fresh, R"("splitRight":0.42)", R"("splitRight":3.4028235e38)"), ""},
      {replaced(fresh, R"("splitRight":0.42)", R"("splitRight":1e39)"),
       "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected a "
       "finite f32"},
      {replaced(fresh, R"("version":1)", R"("version":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"[1]", "invalid length 1, expected struct Config with 7 elements"},
      {replaced(fresh, R"({"recent":[],"saved":[]})", R"({"recent":[],"saved":[],"x":1})"), ""},
      {"[" + fresh.substr(0, 0) + "1,{},{},{},{},{},{},{},8]",
       "missing field `paths`"},
  };
  for (const Case& c : cases) {
    auto r = read_value(c.given, state::read_config);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.given << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.ok()) << c.given;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // The table only shows that an integer is accepted for a float; here the value is followed
  // through: 1 is stored as 1.0f and written back as 1.0.
  auto one = read_value(replaced(fresh, R"("splitRight":0.42)", R"("splitRight":1)"),
                        state::read_config);
  EXPECT_EQ(one->ui.preview.split_right, 1.0f);
  EXPECT_NE(one->to_json()->find(R"("splitRight":1.0,)"), std::string::npos);
}

TEST(RecordsJson, ArgumentLookupTexts) {
  // Three ways to fail: `config` is absent, `sort` lacks a field and `filters` is null. A null
  // argument counts as present, so it reaches the reader and gets the reader's message instead of
  // the one for a missing key.
  json::Value args = parse(R"({"sort":{"field":"name"},"filters":null})");
  auto missing = read_arg(args, "search", "config", state::read_config);
  EXPECT_EQ(missing.error(),
            "invalid args `config` for command `search`: command search missing required key config");
  auto bad = read_arg(args, "search", "sort", read_sort_spec);
  EXPECT_EQ(bad.error(), "invalid args `sort` for command `search`: missing field `dir`");
  auto null_filters = read_arg(args, "search", "filters", read_filters);
  EXPECT_EQ(null_filters.error(),
            "invalid args `filters` for command `search`: invalid type: null, expected struct Filters");
  json::Value good = parse(R"({"sort":["a","b"]})");
  EXPECT_EQ(*read_arg(good, "search", "sort", read_sort_spec), (SortSpec{"a", "b"}));
}

}  // namespace
}  // namespace yelto::app
