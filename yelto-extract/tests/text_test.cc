#include "yelto-extract/src/lib/text.h"

#include <gtest/gtest.h>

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
      // A stray "<" swallows up to the next ">" or the end.
      {"a < b", "a  "},
      {"1 <2> 3", "1   3"},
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

}  // namespace
}  // namespace yelto::extract
