#include "yelto-extract/src/lib/text.h"

#include <gtest/gtest.h>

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
      {"&nbsp;&amp;&lt;&gt;&quot;&#39;&apos;", " &<>\"''"},
      // Only the listed entities; the named entity of é stays as written.
      {"caf&eacute; &#233;", "caf&eacute; &#233;"},
      // "&amp;" goes first, so a second escape of another entity loses both.
      {"&amp;lt;b&amp;gt;", "<b>"},
      {"&amp;amp;", "&amp;"},
      {"<p>Canción de acción</p>", " Canción de acción "},
      {"<scripts>x</scripts>", " "},  // "<scripts" starts a script block, ended by "</script"
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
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
