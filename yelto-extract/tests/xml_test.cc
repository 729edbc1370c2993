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

TEST(XmlReader, ReportsParseErrors) {
  XmlReader reader("<a><b></a>");
  while (reader.next()) {
  }
  EXPECT_TRUE(reader.failed());
}

}  // namespace
}  // namespace yelto::extract
