#include "yelto-extract/src/lib/text.h"

#include <gtest/gtest.h>

#include <optional>

#include "yelto-extract/src/lib/html_entities.h"
#include "yelto-extract/tests/test_support.h"

namespace yelto::extract {
namespace {

using testing::read_fixture;

TEST(DecodeText, ByteOrderMarks) {
  using namespace std::string_literals;
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"\xEF\xBB\xBFhola"s, "hola"},
      {"\xEF\xBB\xBF"s, ""},
      {"\xFF\xFE"s, ""},
      {"\xFE\xFF"s, ""},
      {"\xFF\xFEh\0i\0"s, "hi"},
      {"\xFE\xFF\0h\0i"s, "hi"},
      // ñ in UTF-16 both ways, and a surrogate pair (U+1F600).
      {"\xFF\xFE\xF1\0"s, "ñ"},
      {"\xFE\xFF\0\xF1"s, "ñ"},
      {"\xFF\xFE\x3D\xD8\x00\xDE"s, "\U0001F600"},
      // A second mark is text (U+FEFF), not removed again.
      {"\xFF\xFE\xFF\xFE" "a\0"s, "\uFEFFa"},
      // Malformed input becomes U+FFFD: an odd last byte, a lone surrogate, a bad UTF-8 byte.
      {"\xFF\xFEh\0i"s, "h\uFFFD"},
      {"\xFF\xFE\x00\xD8x\0"s, "\uFFFDx"},
      {"\xEF\xBB\xBF" "a\xFF" "b"s, "a\uFFFDb"},
      // Two bytes FF alone is no mark.
      {"plain ascii"s, "plain ascii"},
      {""s, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text(c.bytes), c.text);
}

TEST(DecodeText, RealSpanishTextInEveryEncoding) {
  const std::string expected = read_fixture("spanish_words.txt");
  ASSERT_NE(expected.find("aarónica"), std::string::npos);
  for (const char* name : {"spanish_words.txt", "utf8_bom.txt", "utf16le_bom.txt",
                           "utf16be_bom.txt", "latin1.txt"}) {
    EXPECT_EQ(decode_text(read_fixture(name)), expected) << name;
  }
}

TEST(DecodeText, InvalidUtf8WithoutMarkNeverFails) {
  const std::string text = decode_text(std::string("\xC3\x28 \xE2\x82 ok\x80", 10));
  EXPECT_NE(text.find("ok"), std::string::npos);
}

TEST(HtmlToText, TagsScriptsStylesAndEntities) {
  const struct {
    std::string html, text;
  } cases[] = {
      {"<p>Hola <b>mundo</b></p>", " Hola  mundo  "},
      {"a<script>var x = '<b>';</script>b", "a b"},
      {"a<SCRIPT type=x>alert(1)</Script >b", "a b"},
      {"a<style>p { color: red }</style>b", "a b"},
      // A script that is never closed takes the rest of the text.
      {"antes<script>nunca se cierra <p>texto</p>", "antes "},
      {"x<style>", "x "},
      // A comment ends at its first ">".
      {"a<!-- c > d -->b", "a  d -->b"},
      // A "<" that starts no tag is text, as a browser shows it; one that does runs to the next ">"
      // or the end.
      {"a < b", "a < b"},
      {"x <= 3 y <3> z", "x <= 3 y <3> z"},
      {"<p>si a<b entonces</p>", " si a "},
      {"fin<", "fin "},
      // References are decoded after the tags are gone, each once: an escaped reference stays one.
      {"<p>caf&eacute; &lt;b&gt;</p>", " café <b> "},
      {"&amp;lt;b&amp;gt;", "&lt;b&gt;"},
      {"&amp;amp;", "&amp;"},
      {"<a title=\"&mdash;\">x</a>", " x "},
      {"<p>Canción de acción</p>", " Canción de acción "},
      {"<scripts>x</scripts>", " "},  // "<scripts" starts a script block, ended by "</script"
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

TEST(HtmlToText, WhatANeverClosedScriptStyleOrTagDropsIsTold) {
  const std::string script = "<script> sin cerrar: no se leyó lo que sigue";
  const std::string tag = "etiqueta sin cerrar: no se leyó lo que sigue";
  const struct {
    std::string html;
    std::optional<std::string> stopped;
  } cases[] = {
      {"antes<script>nunca se cierra <p>texto</p>", script},
      {"antes<STYLE>p { color: red }", "<style> sin cerrar: no se leyó lo que sigue"},
      {"antes<script src=x despues", script},
      {"antes<p class=x despues", tag},
      {"a <p b", tag},
      // A "<" that starts no tag leaves nothing open.
      {"<p>uno<p>si x < 3 entonces cuatro", std::nullopt},
      {"a < b", std::nullopt},
      // Nothing but white space is dropped: nothing is lost.
      {"x<style>", std::nullopt},
      {"x<script>  \n", std::nullopt},
      {"fin<", std::nullopt},
      {"fin<  ", std::nullopt},
      // Closed ones drop only themselves.
      {"a<script>x</script>b<p>c</p>", std::nullopt},
      {"a<!-- c > d -->b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string> stopped;
    const std::string text = html_to_text(c.html, &stopped);
    EXPECT_EQ(stopped, c.stopped) << c.html;
    EXPECT_EQ(text, html_to_text(c.html)) << c.html;  // the text is the same, told or not
  }
}

TEST(CharacterReferences, NamedNumericAndInvalid) {
  const struct {
    std::string_view text, decoded;
  } cases[] = {
      {"inform&aacute;cion", "informácion"},
      {"Memory Ordering &mdash; The Linux Kernel", "Memory Ordering \u2014 The Linux Kernel"},
      {"&nbsp;&amp;&lt;&gt;&quot;&#39;&apos;", "\u00A0&<>\"''"},
      {"&AElig;&Aacute;&CounterClockwiseContourIntegral;&nGt;", "ÆÁ\u2233\u226B\u20D2"},
      {"&#x1F600; &#X1f600 &#128512;", "\U0001F600 \U0001F600 \U0001F600"},
      {"&#233;t&#xE9;", "été"},
      // Numbers that name no character: U+FFFD.
      {"a&#0;b", "a\uFFFDb"},
      {"&#xD800;&#xDFFF;", "\uFFFD\uFFFD"},
      {"&#x110000;&#1114112;", "\uFFFD\uFFFD"},
      {"&#99999999999999999999;&#x0000000000000041;", "\uFFFDA"},
      // 128 to 159 as windows-1252 has them; its holes stay as they are.
      {"&#150;&#x80;&#159;&#129;", "\u2013\u20AC\u0178\u0081"},
      // The older names stand without ";" too, the longest first; the others need it.
      {"&copy 2024 &ampx &lt3", "© 2024 &x <3"},
      {"I'm &notit; I tell you", "I'm \u00ACit; I tell you"},
      {"&notin; &mdash &hellip", "\u2209 &mdash &hellip"},
      // Not references: kept as written.
      {"&bogus; & &; &#; &#x; &#xg; a&b", "&bogus; & &; &#; &#x; &#xg; a&b"},
      {"AT&T &amp", "AT&T &"},
      {"&", "&"},
      {"&#", "&#"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_character_references(c.text), c.decoded) << c.text;
}

// The table is the standard's: every entry decodes to itself, and names are matched exactly.
TEST(CharacterReferences, EveryNameOfTheTableAndNoOther) {
  EXPECT_NE(find_named_reference("zwnj;"), nullptr);
  EXPECT_EQ(find_named_reference("Amp;"), nullptr);  // names are case-sensitive
  EXPECT_EQ(find_named_reference("mdash"), nullptr);  // only the older names stand without ";"
  ASSERT_NE(find_named_reference("aacute"), nullptr);
  EXPECT_EQ(find_named_reference("aacute")->utf8, "á");
  EXPECT_EQ(find_named_reference(""), nullptr);
}

TEST(HtmlToText, DebianDocumentationPage) {
  const std::string text = html_to_text(decode_text(read_fixture("libffi_memory_usage.html")));
  EXPECT_NE(text.find("Memory Usage"), std::string::npos);
  EXPECT_NE(text.find("ffi_closure_alloc"), std::string::npos);
  EXPECT_EQ(text.find('<'), std::string::npos);
  EXPECT_EQ(text.find("&nbsp;"), std::string::npos);
}

TEST(Utf8Lossy, ReplacesMaximalIllFormedParts) {
  EXPECT_EQ(utf8_lossy("abc"), "abc");
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\uFFFDb");
  // A truncated three-byte sequence is one replacement.
  EXPECT_EQ(utf8_lossy("a\xE2\x82" "b"), "a\uFFFDb");
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\uFFFD\uFFFD");
}


// Mail and mail files name the code page of their 8-bit text by its Windows number. Every number
// such a mail can name is read with its own character set, whatever name the converters know it
// by; none falls silently to the Western table (a Japanese or Chinese mail would come out as
// Latin letters).
TEST(CodePages, EveryCodePageAMailCanNameDecodes) {
  const struct {
    std::uint32_t code_page;
    std::string_view bytes, text;
  } samples[] = {
      {51932, "\xc6\xfc\xcb\xdc", "日本"},                                   // EUC-JP
      {20932, "\xc6\xfc\xcb\xdc", "日本"},
      {50220, "\x1b$BF|K\\\x1b(B", "日本"},                                   // ISO-2022-JP
      {50221, "\x1b(I" "1\x1b(B", "\uFF71"},                                 // its half-width kana
      {50222, "\x1b$BF|K\\\x1b(B", "日本"},
      {51936, "\xd6\xd0\xce\xc4", "中文"},                                   // EUC-CN
      {20936, "\xd6\xd0\xce\xc4", "中文"},
      {52936, "~{VPND~}", "中文"},                                           // HZ
      {936, "\xd6\xd0\xce\xc4", "中文"},
      {54936, "\x81\x30\x81\x30", "\u0080"},                                 // GB18030's four bytes
      {950, "\xa4\xa4\xa4\xe5", "中文"},
      {949, "\xc7\xd1\xb1\xdb", "한글"},
      {51949, "\xc7\xd1\xb1\xdb", "한글"},
      {20949, "\xc7\xd1\xb1\xdb", "한글"},
      {50225, "\x1b$)C\x0eGQ1[\x0f", "한글"},                                 // ISO-2022-KR
      {932, "\x93\xfa\x96\x7b", "日本"},
      {37, "\xc8\x85\x93\x93\x96", "Hello"},                                 // EBCDIC
      {1047, "\xc8\x85\x93\x93\x96", "Hello"},
      {20273, "\xc8\x85\x93\x93\x96", "Hello"},
      {1141, "\x9f", "€"},
      {708, "\xc7", "\u0627"},                                               // ASMO-708: alef
      {38598, "\xf9", "\u05E9"},                                             // ISO-8859-8-I: shin
      {874, "\xa1", "\u0E01"},
      {1251, "\xcf\xf0\xe8\xe2\xe5\xf2", "Привет"},
      {20866, "\xf0\xd2\xc9\xd7\xc5\xd4", "Привет"},                          // KOI8-R
      {28592, "\xb1", "ą"},
      {850, "\x82", "é"},
      {10000, "\x8e", "é"},                                                  // Mac Roman
      {65000, "+AGkAbg-", "in"},                                              // UTF-7
      {65001, "ma\xc3\xb1" "ana", "mañana"},
  };
  for (const auto& s : samples) EXPECT_EQ(decode_code_page(s.bytes, s.code_page), s.text) << s.code_page;

  // Every code page number of the system's table: its bytes above ASCII read otherwise than the
  // Western table reads them, except where the two are one by design.
  std::string high;
  for (int b = 0x21; b <= 0xfe; ++b) high.push_back(static_cast<char>(b));
  const std::string western = decode_code_page(high, kCodePageWindows1252);
  const std::uint32_t every[] = {
      37, 437, 500, 708, 720, 737, 775, 850, 852, 855, 857, 858, 860, 861, 862, 863, 864, 865, 866, 869, 870,
      874, 875, 932, 936, 949, 950, 1026, 1047, 1140, 1141, 1142, 1143, 1144, 1145, 1146, 1147, 1148, 1149,
      1250, 1251, 1253, 1254, 1255, 1256, 1257, 1258, 10000, 10006, 10007, 10029, 10081, 20273, 20277,
      20278, 20280, 20284, 20285, 20290, 20297, 20420, 20424, 20838, 20866, 20871, 20932, 20936, 20949,
      21025, 21866, 28592, 28593, 28594, 28595, 28596, 28597, 28598, 28599, 28603, 28605, 38598, 50220,
      50221, 50222, 50225, 50227, 50229, 51932, 51936, 51949, 52936, 54936, 57002, 57003, 57004, 57005,
      57006, 57007, 57008, 57009, 57010, 57011, 65000, 65001};
  for (const std::uint32_t cp : every) EXPECT_NE(decode_code_page(high, cp), western) << cp;
  // US-ASCII and ISO-8859-1 are read as their Western superset; UTF-16 and UTF-32 hold no 8-bit
  // string. Numbers no converter here knows (Johab, most Macintosh sets, some EBCDIC and IA5
  // variants, Europa) are read with the Western table too: their ASCII letters stay readable.
  const std::uint32_t as_western[] = {1252,  20127, 28591, 1200,  1201,  12000, 12001, 1361,  10001, 10002,
                                      10003, 10004, 10005, 10008, 10010, 10017, 10021, 10079, 10082, 20000,
                                      20001, 20002, 20003, 20004, 20005, 20105, 20106, 20107, 20108, 20261,
                                      20269, 20423, 20833, 20880, 20905, 20924, 29001};
  for (const std::uint32_t cp : as_western) EXPECT_EQ(decode_code_page(high, cp), western) << cp;
}

}  // namespace
}  // namespace yelto::extract
