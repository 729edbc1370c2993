#include "yelto-extract/src/lib/xml.h"

#include <gtest/gtest.h>

#include <chrono>

namespace yelto::extract {
namespace {

TEST(XmlTextRuns, RunsOfLocalNameT) {
  const struct {
    std::string xml, text;
  } cases[] = {
      {R"(<w:document xmlns:w="urn:w"><w:body><w:p><w:r><w:t>Hola</w:t></w:r><w:r>)"
       R"(<w:t xml:space="preserve"> mundo</w:t></w:r></w:p></w:body></w:document>)",
       "Hola  mundo "},
      {R"(<p:sld xmlns:a="urn:a" xmlns:p="urn:p"><a:t>uno</a:t><a:t>dos</a:t></p:sld>)",
       "uno dos "},
      {"<t>sin espacio de nombres</t>", "sin espacio de nombres "},
      // Empty elements are ignored; other elements' text is not taken.
      {"<r><t/><x>fuera</x><t>dentro</t><tab>no</tab></r>", "dentro "},
      // Escapes and character references are resolved.
      {"<t>a &amp; b &lt;c&gt; &#233;&#x00F1;</t>", "a & b <c> éñ "},
      // Markup inside a run: its text still belongs to the run.
      {"<t>a<b>b</b>c</t>", "abc "},
      // A CDATA section is not a text event.
      {"<t><![CDATA[cdata]]>x</t>", "x "},
      // A parse error ends the reading; what came before it stays.
      {"<d><t>antes</t><t>&desconocida;</t></d>", "antes "},
      {"", ""},
      {"no es xml", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_text_runs(c.xml), c.text) << c.xml;
}

TEST(XmlTextRuns, ParseErrorKeepsTheTextBeforeIt) {
  const std::string text = xml_text_runs("<d><t>antes</t><t>roto</d><t>despues</t>");
  EXPECT_EQ(text.substr(0, 6), "antes ");
  EXPECT_EQ(text.find("despues"), std::string::npos);
}

TEST(XmlTextRuns, DocumentTypesAreRefusedBeforeParsing) {
  // External entities would read local files; internal ones could expand exponentially.
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<d><t>&x;</t><t>visible</t></d>";
  EXPECT_EQ(xml_text_runs(external), "");
  std::string laughs = "<?xml version=\"1.0\"?>\n<!-- c -->\n<!DOCTYPE l [<!ENTITY a \"aaaaaaaa\">";
  std::string prev = "a";
  for (int i = 0; i < 12; ++i) {
    const std::string name = "e" + std::to_string(i);
    laughs += "<!ENTITY " + name + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&" + prev + ";";
    laughs += "\">";
    prev = name;
  }
  laughs += "]><d><t>&" + prev + ";</t></d>";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(xml_text_runs(laughs), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(XmlReader, AttributesByLocalName) {
  XmlReader reader(R"(<w xmlns:r="urn:r"><sheet name="Hoja &amp; 1" r:id="rId3"/></w>)");
  ASSERT_TRUE(reader.next());
  ASSERT_TRUE(reader.next());
  EXPECT_EQ(reader.local_name(), "sheet");
  EXPECT_TRUE(reader.is_empty_element());
  EXPECT_EQ(reader.attribute("name"), "Hoja & 1");
  EXPECT_EQ(reader.attribute("id"), "rId3");
  EXPECT_EQ(reader.attribute("r"), std::nullopt);  // a namespace declaration is no attribute
  EXPECT_TRUE(reader.next());                       // </w>
  EXPECT_FALSE(reader.next());
  EXPECT_FALSE(reader.failed());
}

// A start tag of `attributes` attributes a0="", a1="", ... and `namespaces` declarations of prefixes
// p0, p1, ... (`prefix` instead of p).
std::string tag(std::string_view name, std::size_t attributes, std::size_t namespaces, std::string_view prefix = "p",
                std::string_view end = ">") {
  std::string out = "<" + std::string(name);
  for (std::size_t i = 0; i < namespaces; ++i) {
    out += " xmlns:" + std::string(prefix) + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
  }
  for (std::size_t i = 0; i < attributes; ++i) out += " a" + std::to_string(i) + "=\"\"";
  return out + std::string(end);
}

// `inner` inside `depth` elements `name` open around it.
std::string nested(std::string_view name, std::size_t depth, std::string_view inner) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "<" + std::string(name) + ">";
  out += inner;
  for (std::size_t i = 0; i < depth; ++i) out += "</" + std::string(name) + ">";
  return out;
}

// `inner` inside `depth` elements that each declare one prefix of their own.
std::string nested_declaring(std::size_t depth, std::string_view inner) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "<e xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\">";
  out += inner;
  for (std::size_t i = 0; i < depth; ++i) out += "</e>";
  return out;
}

TEST(XmlReader, ACrowdedTagEndsTheReadingBeforeTheParserSeesIt) {
  // The parser looks each prefixed name up among the namespace declarations in scope and checks
  // each attribute against those before it in its tag: a start tag of more than 256 attributes, or
  // that brings more than 256 declarations into scope, is a parse error there, so that a part of
  // thousands of declarations before millions of elements costs no more than its length. It keeps
  // memory for each open element too: a start tag that would open a 4097th is a parse error.
  const struct {
    const char* what;
    std::string xml, text;
    bool failed;
  } cases[] = {
      {"a root of as many declarations as Office writes", tag("w:document", 1, 40) + "<w:t>dentro</w:t></w:document>",
       "dentro ", false},
      {"a root of 256 declarations", tag("r", 0, 256) + "<p0:t>dentro</p0:t></r>", "dentro ", false},
      {"a root of 257 declarations", tag("r", 0, 257) + "<p0:t>fuera</p0:t></r>", "", true},
      {"declarations in scope past 256",
       tag("r", 0, 200) + "<t>antes</t>" + tag("c", 0, 57, "q") + "<t>fuera</t></c></r>", "antes ", true},
      {"declarations out of scope again",
       "<r>" + tag("c", 0, 200, "q", "/>") + tag("c", 0, 200, "q") + "<t>x</t></c>" + tag("c", 0, 200, "q") +
           "<t>y</t></c></r>",
       "x y ", false},
      {"256 attributes", "<r>" + tag("t", 256, 0) + "dentro</t></r>", "dentro ", false},
      {"257 attributes", "<r><t>antes</t>" + tag("t", 257, 0) + "fuera</t></r>", "antes ", true},
      // The parser reads elements nested far deeper than 256: the rule holds below them too.
      {"257 attributes below 300 open elements",
       "<r><t>antes</t>" + nested("e", 300, tag("t", 257, 0) + "fuera</t>"), "antes ", true},
      {"declarations in scope past 256 below 300 open elements",
       tag("r", 0, 200) + "<t>antes</t>" + nested("e", 300, tag("c", 0, 57, "q") + "<t>fuera</t></c>") + "</r>",
       "antes ", true},
      {"one declaration on each of 300 open elements", nested_declaring(300, "<t>fuera</t>"), "", true},
      {"declarations below 300 open elements out of scope again",
       tag("r", 0, 200) +
           nested("e", 300,
                  tag("c", 0, 56, "q", "/>") + tag("c", 0, 56, "q") + "<t>x</t></c>" + tag("c", 0, 56, "q") +
                      "<t>y</t></c>") +
           nested("e", 300, tag("c", 0, 56, "q") + "<t>z</t></c>") + "</r>",
       "x y z ", false},
      {"4096 open elements", "<r>" + nested("e", 4094, "<t>dentro</t>") + "</r>", "dentro ", false},
      {"a 4097th open element", "<r><t>antes</t>" + nested("e", 4095, "<t>fuera</t>") + "</r>", "antes ", true},
      {"an empty element below 4096 open elements", "<r>" + nested("e", 4095, "<t/>") + "<t>dentro</t></r>",
       "dentro ", false},
      {"crowded tags in a comment and a CDATA section, and attributes in an attribute's value",
       "<r><!-- " + tag("t", 300, 0) + " --><t><![CDATA[" + tag("t", 300, 0) + "]]>dentro</t><t a='>" +
           tag("t", 300, 0).substr(2) + "' b=\"'\">y</t></r>",
       "dentro y ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xml_text_runs(c.xml), c.text) << c.what;
    XmlReader reader(c.xml);
    while (reader.next()) {
    }
    EXPECT_EQ(reader.failed(), c.failed) << c.what;
  }
}

// `text` in UTF-16, with the byte-order mark `mark`.
std::string utf16(std::u16string_view text, bool big_endian, bool mark = true) {
  std::string out;
  const auto put = [&](char16_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
  };
  if (mark) put(0xFEFF);
  for (const char16_t u : text) put(u);
  return out;
}

std::u16string widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// `text` in UTF-32 little-endian (characters of the basic plane only), without a byte-order mark.
std::string utf32(std::u16string_view text) {
  std::string out;
  for (const char16_t u : text) out += std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8), '\0', '\0'};
  return out;
}

// Each attribute of a UTF-7 start tag with its "=" and quotes written as base64 letters
// (+AD0AIgAi- is ="") and its "<" as +ADw-.
std::string utf7_tag(std::string_view name, std::size_t attributes) {
  std::string out = "+ADw-" + std::string(name);
  for (std::size_t i = 0; i < attributes; ++i) out += " a" + std::to_string(i) + "+AD0AIgAi-";
  return out + ">";
}

TEST(XmlReader, EveryEncodingIsReadAsTheUtf8ThatWasChecked) {
  const std::string utf7 = "<?xml version=\"1.0\" encoding=\"UTF-7\"?>";
  const struct {
    const char* what;
    std::string xml, text;
    bool failed;
  } cases[] = {
      {"UTF-16 little-endian", utf16(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><d><t>ca\u00f1a \U0001F600</t></d>", false),
       "ca\u00f1a \U0001F600 ", false},
      {"UTF-16 big-endian", utf16(u"<d><t>ca\u00f1a</t></d>", true), "ca\u00f1a ", false},
      {"UTF-16 without a mark", utf16(u"<?xml version=\"1.0\"?><d><t>ca\u00f1a</t></d>", false, false), "ca\u00f1a ",
       false},
      {"UTF-16 with an unpaired surrogate", utf16(u"<d><t>a\xD800" u"b</t></d>", false), "a\uFFFDb ", false},
      {"UTF-8 with a mark", "\xEF\xBB\xBF<d><t>ca\xC3\xB1" "a</t></d>", "ca\u00f1a ", false},
      {"UTF-8 declared in lower case", "<?xml version='1.0' encoding='utf-8'?><d><t>ca\xC3\xB1" "a</t></d>",
       "ca\u00f1a ", false},
      {"ISO-8859-1", "<?xml version=\"1.0\" encoding = 'ISO-8859-1' standalone=\"yes\"?><d><t>ca\xF1" "a</t></d>",
       "ca\u00f1a ", false},
      {"windows-1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><d><t>\x80</t></d>", "\u20ac ", false},
      {"UTF-7", utf7 + "<d>+ADw-t+AD4-ca+APE-a+ADw-/t+AD4-</d>", "ca\u00f1a ", false},
      // A mark decides before the declaration, which the parser then does not read.
      {"a UTF-8 mark on a part declared UTF-7", "\xEF\xBB\xBF" + utf7 + "<d><t>+ADw-</t></d>", "+ADw- ", false},
      {"bytes that contradict their declaration", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><d><t>x</t></d>", "",
       true},
      {"UTF-32", utf32(u"<?xml version=\"1.0\"?><d><t>x</t></d>"), "", true},
      {"an encoding no converter knows", "<?xml version=\"1.0\" encoding=\"x-desconocida\"?><d><t>x</t></d>", "", true},
      {"a converter's options in the name", "<?xml version=\"1.0\" encoding=\"UTF-16,version=1\"?><d><t>x</t></d>", "",
       true},
      {"an empty name", "<?xml version=\"1.0\" encoding=\"\"?><d><t>x</t></d>", "", true},
      // The crowded-tag rule holds in every encoding.
      {"257 attributes in UTF-16", utf16(widen("<r><t>antes</t>" + tag("t", 257, 0) + "fuera</t></r>"), false),
       "antes ", true},
      {"257 attributes in UTF-16 without a mark",
       utf16(widen("<?xml version=\"1.0\"?><r><t>antes</t>" + tag("t", 257, 0) + "fuera</t></r>"), true, false),
       "antes ", true},
      {"257 attributes in UTF-7, markup as base64", utf7 + "<r><t>antes</t>" + utf7_tag("t", 257) + "fuera</t></r>",
       "antes ", true},
      {"256 attributes in UTF-7", utf7 + "<r><t>antes</t>" + utf7_tag("t", 256) + "dentro</t></r>", "antes dentro ",
       false},
      {"257 attributes in windows-1252",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?><r><t>\x80</t>" + tag("t", 257, 0) + "fuera</t></r>",
       "\u20ac ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xml_text_runs(c.xml), c.text) << c.what;
    XmlReader reader(c.xml);
    while (reader.next()) {
    }
    EXPECT_EQ(reader.failed(), c.failed) << c.what;
  }
}

TEST(XmlReader, TheConvertedCopyOfAPartIsBounded) {
  // The reader holds the UTF-8 copy of a part in another encoding beside the part, and a converter
  // may write four bytes for each byte it reads (SCSU, once a window of the supplementary planes is
  // set, writes one character of four bytes for each byte above 127): the copy stops at its bound,
  // and the reading ends there in a parse error, after the events before it.
  const std::string cp1252 = "<?xml version=\"1.0\" encoding=\"windows-1252\"?><r><t>antes</t><t>";
  // SCSU's SDX (0x0B, which writes nothing) and its window: window 0 at offset 1, from U+10080 on;
  // 0xC2 is then U+100C2.
  const std::string scsu = "<?xml version=\"1.0\" encoding=\"SCSU\"?><r><t>antes</t><t>\x0B";
  const std::string window = std::string("\x00\x01", 2);
  const std::string euros(10, '\x80'), supplementary(10, '\xC2');
  std::string ten_euros, ten_supplementary;
  for (int i = 0; i < 10; ++i) {
    ten_euros += "\u20ac";
    ten_supplementary += "\U000100C2";
  }
  const struct {
    const char* what;
    std::string xml;
    std::size_t bound;
    std::string text;
    bool failed;
  } cases[] = {
      {"windows-1252 that fits", cp1252 + euros + "</t></r>", cp1252.size() + 30 + 8, "antes" + ten_euros, false},
      {"windows-1252 past the bound, three bytes for each", cp1252 + euros + euros + "</t></r>", cp1252.size() + 32,
       "antes" + ten_euros, true},
      {"SCSU that fits", scsu + window + supplementary + "</t></r>", scsu.size() - 1 + 40 + 8,
       "antes" + ten_supplementary, false},
      {"SCSU past the bound, four bytes for each", scsu + window + supplementary + supplementary + "</t></r>",
       scsu.size() - 1 + 43, "antes" + ten_supplementary, true},
      // A part read as it stands is not copied, whatever its length.
      {"UTF-8", "<r><t>antes</t><t>" + std::string(100, 'x') + "</t></r>", 10, "antes" + std::string(100, 'x'),
       false},
  };
  for (const auto& c : cases) {
    XmlReader reader(c.xml, c.bound);
    std::string text;
    while (reader.next()) {
      if (reader.event() == XmlReader::Event::Text) text += reader.text();
    }
    EXPECT_EQ(text, c.text) << c.what;
    EXPECT_EQ(reader.failed(), c.failed) << c.what;
  }
}

TEST(XmlReader, ReportsParseErrors) {
  XmlReader reader("<a><b></a>");
  while (reader.next()) {
  }
  EXPECT_TRUE(reader.failed());
}

}  // namespace
}  // namespace yelto::extract
