/*
 * Fixes the stored JSON form of the settings tree in both directions: what to_json writes, and
 * what from_json accepts, fills in, drops or refuses, and with which message. Most tests take the
 * golden text kFreshText, change one piece of it, read the result, and compare the tree with an
 * expected one or look for a fragment in the text written back. The fragments repeated below also
 * serve as search keys into the golden text, so a change to that text has to be carried over to
 * them.
 */
#include "yelto-state/src/lib/config_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace yelto::state {
namespace {

// The stored text of a fresh installation, byte for byte.
const std::string kFreshText =
    R"({"version":1,"indexing":{"paths":[],"disabledPaths":[],"pstPaths":[],"excluded":[],)"
    R"("fileTypes":["pdf","docx","xlsx","xlsm","xls","pptx","txt","csv","md","markdown","html",)"
    R"("htm","png","jpg","jpeg","gif","webp","bmp","svg","ico","tif","tiff"],"cloudOptIn":[],)"
    R"("pollingIntervalSec":300,"debounceMs":300,"commitEverySec":5,"commitEveryDocs":5000,)"
    R"("writerHeapMb":512},"mail":{"enabled":false,"account":null,"outlookEnabled":false,)"
    R"("outlookCursorMs":0,"outlookFolders":[]},"language":{"ui":"es","content":["es","en"],)"
    R"("default":"es"},"ui":{"theme":"system","density":"comfortable","hotkey":"Alt+Space",)"
    R"("view":"list","preview":{"visible":true,"position":"right","splitRight":0.42,)"
    R"("splitBottom":0.3},"columnWidths":{},"sortDefault":{"field":"relevance","dir":"desc"}},)"
    R"("cache":{"previewMb":512,"extractedTextMb":512,"prefetchN":8},)"
    R"("searches":{"recent":[],"saved":[]}})";

// The fresh text with the first occurrence of `from` replaced by `to`.
std::string fresh_with(const std::string& from, const std::string& to) {
  std::string s = kFreshText;
  std::size_t at = s.find(from);
  // A fragment that is not found marks the test as failed but still returns the unedited text: the
  // ASSERT macros need a function returning void, so the replacement is guarded by the if below
  // instead.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The indexing object cut out of the golden text, from its opening brace up to the comma before
// "mail". It relies on kFreshText being initialised first, which holds because that constant is
// defined earlier in the same file.
const std::string kIndexing = kFreshText.substr(
    kFreshText.find("{\"paths\""),
    kFreshText.find(",\"mail\"") - kFreshText.find("{\"paths\""));
// Must equal the mail object in the golden text character for character, since tests search for it
// there to replace it.
const std::string kMailObj =
    R"({"enabled":false,"account":null,"outlookEnabled":false,"outlookCursorMs":0,"outlookFolders":[]})";
const std::string kLanguage = R"({"ui":"es","content":["es","en"],"default":"es"})";
const std::string kUi =
    R"({"theme":"system","density":"comfortable","hotkey":"Alt+Space","view":"list",)"
    R"("preview":{"visible":true,"position":"right","splitRight":0.42,"splitBottom":0.3},)"
    R"("columnWidths":{},"sortDefault":{"field":"relevance","dir":"desc"}})";
const std::string kCache = R"({"previewMb":512,"extractedTextMb":512,"prefetchN":8})";

TEST(ConfigJson, FreshDefaultsWriteTheGoldenTextAndReadBack) {
  auto text = default_config().to_json();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, kFreshText);
  auto back = Config::from_json(*text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, default_config());
}

// A tree filled with edge values: the largest u32 and u64, a negative cursor, a repeated
// exclusion, empty strings and lists, characters JSON has to escape, and text beyond ASCII. The
// empty content list and the zero prefetch_n differ from the defaults, so a reader that took empty
// or zero for "not given" would fail the round trip.
Config filled_config() {
  Config c = default_config();
  c.version = 4294967295u;
  c.indexing.paths = {"C:\\Users\\ana\\Documentos", "D:\\fotos"};
  c.indexing.disabled_paths = {"D:\\fotos"};
  c.indexing.pst_paths = {"C:\\mail\\archivo.pst"};
  c.indexing.excluded = {"node_modules", "*.tmp", "node_modules"};
  c.indexing.cloud_opt_in = {"onedrive"};
  c.indexing.writer_heap_mb = 18446744073709551615u;
  // The golden text has no key for listed_leads, so this is the tree that puts values there in the
  // round trip.
  c.indexing.listed_leads = {{"C:\\Users\\ana\\Documentos", "E:\\ana\\Documentos"}, {"D:\\fotos", "D:\\fotos"}};
  c.mail.enabled = true;
  c.mail.account = "ana@example.com";
  c.mail.outlook_enabled = true;
  c.mail.outlook_cursor_ms = -62135596800000;
  c.mail.outlook_folders = {"Bandeja de entrada", "Enviados"};
  c.language.content = {};
  c.ui.theme = "";
  c.ui.column_widths["list"] = {{"name", 240}, {"size", 4294967295u}};
  c.ui.column_widths["Grid"] = {};
  c.ui.preview.split_right = 1.0f;
  c.ui.preview.split_bottom = 1e-3f;
  c.cache.prefetch_n = 0;
  c.searches.recent = {"factura \"2024\"", "tab\there", "ctrl\x01", "ñandú"};
  c.searches.saved = {SavedSearch{"impuestos", "renta", {"pdf"}, "folder", "content"},
                      SavedSearch{"", "", {}, "", ""}};
  return c;
}

TEST(ConfigJson, FilledTreeRoundTrips) {
  // Runs the round trip twice, with the account set and with it reset, so the optional is covered
  // in both states.
  for (Config c : {filled_config(), [] {
                     Config c = filled_config();
                     c.mail.account.reset();
                     return c;
                   }()}) {
    auto text = c.to_json();
    ASSERT_TRUE(text.ok());
    auto back = Config::from_json(*text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, c);
  }
}

TEST(ConfigJson, WrittenFormsOfValues) {
  Config c = filled_config();
  std::string text = *c.to_json();
  EXPECT_EQ(text.rfind("{\"version\":4294967295,", 0), 0u);
  // "Grid" was inserted after "list" but is written first, and its empty inner map is kept as {}
  // instead of being dropped.
  EXPECT_NE(text.find(R"("columnWidths":{"Grid":{},"list":{"name":240,"size":4294967295}})"),
            std::string::npos);
  // A whole float keeps its decimal point (1.0, not 1), and 1e-3f is written without an exponent
  // as 0.001.
  EXPECT_NE(text.find(R"("splitRight":1.0,"splitBottom":0.001})"), std::string::npos);
  EXPECT_NE(text.find(R"("outlookCursorMs":-62135596800000,)"), std::string::npos);
  EXPECT_NE(text.find(R"("recent":["factura \"2024\"","tab\there","ctrl\u0001","ñandú"])"),
            std::string::npos);
  EXPECT_NE(text.find(R"("paths":["C:\\Users\\ana\\Documentos","D:\\fotos"])"), std::string::npos);
  EXPECT_NE(text.find(R"(,"searches":{"recent":)"), std::string::npos);  // searches comes last
}

// Byte order puts capitals before small letters: B (0x42), a (0x61), b (0x62), whatever the order
// of insertion.
TEST(ConfigJson, ColumnWidthOuterKeysAreWrittenInByteOrder) {
  Config c = default_config();
  c.ui.column_widths["b"] = {{"w", 1}};
  c.ui.column_widths["B"] = {{"w", 2}};
  c.ui.column_widths["a"] = {{"w", 3}};
  EXPECT_NE(c.to_json()->find(R"("columnWidths":{"B":{"w":2},"a":{"w":3},"b":{"w":1}})"),
            std::string::npos);
}

TEST(ConfigJson, AbsentKeysTakeReadingDefaults) {
  // No searches; Mail with only enabled; Indexing without disabledPaths; a SavedSearch with only
  // name and query.
  std::string t = kFreshText;
  // Each removal takes one comma along to keep the JSON valid: the one after disabledPaths, but
  // the one before searches, which is the last key.
  t.replace(t.find(R"("disabledPaths":[],)"), std::string(R"("disabledPaths":[],)").size(), "");
  t.replace(t.find(kMailObj), kMailObj.size(), R"({"enabled":true})");
  t.replace(t.find(R"(,"searches":{"recent":[],"saved":[]})"),
            std::string(R"(,"searches":{"recent":[],"saved":[]})").size(), "");
  auto c = Config::from_json(t);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_TRUE(c->indexing.disabled_paths.empty());
  // Only enabled was given, and as true, so the other four values must come from the reading
  // defaults.
  EXPECT_EQ(c->mail, (Mail{true, std::nullopt, false, 0, {}}));
  EXPECT_EQ(c->searches, Searches{});

  std::string s = fresh_with(R"("saved":[])", R"("saved":[{"name":"n","query":"q"}])");
  auto c2 = Config::from_json(s);
  ASSERT_TRUE(c2.ok()) << c2.error().to_string();
  ASSERT_EQ(c2->searches.saved.size(), 1u);
  EXPECT_EQ(c2->searches.saved[0], (SavedSearch{"n", "q", {}, "", ""}));
}

TEST(ConfigJson, AccountNullReadsAbsentAndUnknownKeysAreDropped) {
  std::string t = fresh_with(R"("account":null)", R"("account":"x@y")");
  ASSERT_EQ(Config::from_json(t)->mail.account, std::optional<std::string>("x@y"));

  // Unknown keys at any depth, repeated, with any values; "Version" is not "version".
  std::string u = fresh_with(R"({"version":1,)",
                             R"({"Version":2,"extra":{"a":[1,{"b":null}]},"extra":true,"version":1,)");
  // 13 is the length of "prefetchN":8 and has to follow any change to that fragment. The repeated
  // zz and extra are accepted because they are unknown; a repeated known key is an error, as
  // ReadingErrors shows.
  u = u.replace(u.find(R"("prefetchN":8)"), 13, R"("prefetchN":8,"zz":"x","zz":[])");
  auto c = Config::from_json(u);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(*c, default_config());
  EXPECT_EQ(*c->to_json(), kFreshText);
}

TEST(ConfigJson, WhitespaceAroundTokensReadsLikeCompactText) {
  std::string spaced;
  for (char ch : kFreshText) {
    spaced += ch;
    // Works on raw characters without tracking strings. That holds only while no string in the
    // golden text contains one of these four: a line break put inside a string would make the JSON
    // invalid.
    if (ch == ',' || ch == ':' || ch == '{' || ch == '[') spaced += " \r\n\t";
  }
  auto c = Config::from_json("\n  " + spaced + "\n");
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(*c, default_config());
}

TEST(ConfigJson, F32ReadsAnyNumberAndWritesShortestForm) {
  struct Case {
    std::string given;
    float expected;
    std::string written;
  };
  // Integers and exponents are accepted, and the written form depends only on the float they
  // become. The long decimal rounds to the same float as 0.42 and is written short again; 16777217
  // is 2^24 + 1, which a float cannot hold, so it becomes 16777216.
  const Case cases[] = {
      {"0.42", 0.42f, "0.42"},
      {"1", 1.0f, "1.0"},
      {"0", 0.0f, "0.0"},
      {"4.2e-1", 0.42f, "0.42"},
      {"0.4200000000000000177635683940025046467781066894531", 0.42f, "0.42"},
      {"-2.5", -2.5f, "-2.5"},
      {"16777217", 16777216.0f, "16777216.0"},
  };
  for (const Case& c : cases) {
    auto cfg = Config::from_json(fresh_with(R"("splitRight":0.42)", "\"splitRight\":" + c.given));
    ASSERT_TRUE(cfg.ok()) << c.given << ": " << cfg.error().to_string();
    EXPECT_EQ(cfg->ui.preview.split_right, c.expected) << c.given;
    // The comma closes the search key, so a longer number that merely begins with the expected
    // digits does not match.
    EXPECT_NE(cfg->to_json()->find("\"splitRight\":" + c.written + ","), std::string::npos)
        << c.given;
  }
}

TEST(ConfigJson, NumbersBeyondTheFloatRangeAreRefusedSoTheStoredTextStaysReadable) {
  // All three fit a double but lie beyond the largest float, about 3.4028235e38. Narrowed to float
  // they would become infinite, which to_json refuses to write (next test), so reading has to stop
  // them.
  for (std::string given : {"1e39", "-3.5e38", "1e308"}) {
    auto cfg = Config::from_json(fresh_with(R"("splitBottom":0.3)", "\"splitBottom\":" + given));
    ASSERT_FALSE(cfg.ok()) << given;
    EXPECT_EQ(cfg.error().message.rfind("invalid value: floating point `", 0), 0u)
        << cfg.error().message;
    EXPECT_NE(cfg.error().message.find("expected a finite f32"), std::string::npos);
    EXPECT_TRUE(cfg.error().has_position());
  }
  // The largest float still reads.
  EXPECT_TRUE(Config::from_json(fresh_with(R"("splitBottom":0.3)", R"("splitBottom":3.4028235e38)"))
                  .ok());
}

// JSON has no number for infinity or NaN, so the whole write fails.
TEST(ConfigJson, NonFiniteFloatIsAWriterError) {
  for (float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    Config c = default_config();
    c.ui.preview.split_right = bad;
    EXPECT_FALSE(c.to_json().ok());
  }
}

TEST(ConfigJson, TextThatIsNotUtf8IsAWriterError) {
  Config c = default_config();
  // 0xE9 opens a three-byte sequence in UTF-8 and nothing follows it here, so the string is
  // invalid.
  c.indexing.paths = {"/home/ana/caf\xe9"};  // a Latin-1 byte in a path name
  EXPECT_FALSE(c.to_json().ok());
}

TEST(ConfigJson, PositionalForms) {
  // The whole tree as a positional array of six elements reads like the object form without
  // searches; records inside may mix both forms.
  std::string six = "[1," + kIndexing + "," + kMailObj + "," + kLanguage + "," + kUi + "," +
                    kCache + "]";
  // Elements stand in the order in which the object form writes its keys. searches is the last
  // one, so it can be left off the end and takes its default.
  auto c = Config::from_json(six);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(*c, default_config());

  // The three elements left out of mail take their defaults. Account has to be present in this
  // form, as "[false]" alone is refused in ReadingErrors, although an object may leave it out.
  std::string mixed = fresh_with(kMailObj, R"([false,null])");
  // 34 is the length of the sortDefault object being replaced; the two must change together.
  mixed = mixed.replace(mixed.find(R"({"field":"relevance","dir":"desc"})"), 34,
                        R"(["relevance","desc"])");
  auto m = Config::from_json(mixed);
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ(*m, default_config());
}

// A text to refuse and the exact message expected, without the position, which the error holds
// separately.
struct ErrorCase {
  std::string text;
  std::string message;
};

TEST(ConfigJson, ReadingErrors) {
  // A key that is absent gets its default, but an explicit null does not: searches has to be a
  // record when it is given.
  const std::string searches_null = fresh_with(R"("searches":{"recent":[],"saved":[]})",
                                               R"("searches":null)");
  // A number of the right kind but out of range is an "invalid value", one of the wrong kind an
  // "invalid type". 512.0 and 1e1 count as floating point though whole, and so does
  // 18446744073709551616, one past the largest u64. The length reported for a short array is the
  // index of the first missing element without a default: "[[]]" gives only paths, index 1
  // (disabledPaths) may be absent, index 2 (pstPaths) may not, hence 2. When several fields are
  // missing, as with columnWidths and sortDefault, the first is named.
  const ErrorCase cases[] = {
      {fresh_with(R"("pstPaths":[],)", ""), "missing field `pstPaths`"},
      {fresh_with(R"("columnWidths":{},"sortDefault":{"field":"relevance","dir":"desc"})",
                  R"("x":1)"),
       "missing field `columnWidths`"},
      {fresh_with(R"("version":1,)", R"("Version":1,)"), "missing field `version`"},
      {fresh_with(R"("version":1,)", R"("version":1,"version":1,)"), "duplicate field `version`"},
      {fresh_with(R"("hotkey":"Alt+Space")", R"("hotkey":"a","hotkey":"a")"),
       "duplicate field `hotkey`"},
      {searches_null, "invalid type: null, expected struct Searches"},
      {fresh_with(R"("account":null)", R"("account":5)"),
       "invalid type: integer `5`, expected a string"},
      {fresh_with(R"("version":1)", R"("version":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {fresh_with(R"("writerHeapMb":512)", R"("writerHeapMb":-1)"),
       "invalid value: integer `-1`, expected u64"},
      {fresh_with(R"("writerHeapMb":512)", R"("writerHeapMb":512.0)"),
       "invalid type: floating point `512.0`, expected u64"},
      {fresh_with(R"("prefetchN":8)", R"("prefetchN":1e1)"),
       "invalid type: floating point `10.0`, expected u32"},
      {fresh_with(R"("prefetchN":8)", R"("prefetchN":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {fresh_with(R"("outlookCursorMs":0)", R"("outlookCursorMs":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {fresh_with(R"("debounceMs":300)", R"("debounceMs":18446744073709551616)"),
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {fresh_with(R"("visible":true)", R"("visible":"true")"),
       "invalid type: string \"true\", expected a boolean"},
      {fresh_with(R"("paths":[])", R"("paths":["a",1])"),
       "invalid type: integer `1`, expected a string"},
      {fresh_with(R"("paths":[])", R"("paths":{})"), "invalid type: map, expected a sequence"},
      {fresh_with(R"("columnWidths":{})", R"("columnWidths":[])"),
       "invalid type: sequence, expected a map"},
      {fresh_with(R"("columnWidths":{})", R"("columnWidths":{"list":{"a":-5}})"),
       "invalid value: integer `-5`, expected u32"},
      {fresh_with(R"("splitRight":0.42)", R"("splitRight":"0.42")"),
       "invalid type: string \"0.42\", expected f32"},
      {fresh_with(R"("cache":)", R"("cache":true,"x":)"),
       "invalid type: boolean `true`, expected struct Cache"},
      {fresh_with(kMailObj, "[false]"), "invalid length 1, expected struct Mail with 5 elements"},
      {fresh_with(kIndexing, "[[]]"), "invalid length 2, expected struct Indexing with 12 elements"},
      {fresh_with(R"({"field":"relevance","dir":"desc"})", R"(["relevance","desc","x"])"),
       "trailing characters"},
      {fresh_with(R"({"field":"relevance","dir":"desc"})", R"(["relevance",])"),
       "trailing comma"},
      {"[1," + kIndexing + "," + kMailObj + "," + kLanguage + "," + kUi + "," + kCache +
           ",{\"recent\":[],\"saved\":[]},7]",
       "trailing characters"},
      {kFreshText + "x", "trailing characters"},
      {"\"config\"", "invalid type: string \"config\", expected struct Config"},
  };
  for (const ErrorCase& c : cases) {
    auto r = Config::from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_TRUE(r.error().has_position()) << c.message;
  }
}

TEST(ConfigJson, MalformedTextFailsWithThePositionInItsText) {
  // The inputs are an empty text, the golden text cut after 40 bytes, inside the key
  // disabledPaths, and an object without its colon. What is checked is how to_string joins
  // message, line and column, not the wording of each message.
  for (std::string text : {std::string(), kFreshText.substr(0, 40), std::string("{\"version\" 1}")}) {
    auto r = Config::from_json(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().to_string(),
              r.error().message + " at line " + std::to_string(r.error().line) + " column " +
                  std::to_string(r.error().column));
  }
}

// The keys inside columnWidths are data of a map, not fields of a record, so a repeated one
// overwrites the earlier value where a repeated field would be refused as a duplicate.
TEST(ConfigJson, ColumnWidthRepeatedInnerKeyKeepsLaterValue) {
  auto c = Config::from_json(
      fresh_with(R"("columnWidths":{})", R"("columnWidths":{"list":{"a":1,"a":2}})"));
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c->ui.column_widths.at("list").at("a"), 2u);
}

}  // namespace
}  // namespace yelto::state
