// Files a reader stops part way through, read from disk as the folder job reads them (the Office,
// workbook and PDF readers in the real helper process): the text before that point is kept and
// found, the words after it are not, and the document says it was read in part, and why. A file read
// whole says nothing of the kind; one of which not a word could be read is found by its name alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "yelto-extract/src/lib/extractor.h"
#include "yelto-extract/tests/legacy_workbook_builder.h"
#include "yelto-extract/tests/pdf_builder.h"
#include "yelto-extract/tests/test_support.h"

namespace yelto::extract {
namespace {

using testing::zip_of;

// A folder of its own for one test's files, removed with it.
class Folder {
 public:
  Folder() {
    char tmpl[] = "/tmp/yelto-partial-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~Folder() { std::filesystem::remove_all(path_); }
  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

 private:
  std::string path_;
};

constexpr std::uint64_t kInflate = 64 << 10;
constexpr std::uint64_t kTextLimit = 4 << 10;

ExtractOptions helper_options() {
  ExtractOptions options;
  options.helpers.path = KEL_EXTRACT_HELPER;
  options.helpers.count = 2;
  options.limits.zip_inflate = kInflate;
  options.limits.document_text = kTextLimit;
  return options;
}

// A Word document whose body holds `body` (paragraphs' markup).
std::string word(const std::string& body, const std::string& root_attributes = "") {
  return zip_of({{"word/document.xml",
                  "<w:document xmlns:w=\"urn:w\"" + root_attributes + "><w:body>" + body + "</w:body></w:document>"}});
}
std::string paragraph(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }

// A start tag of `n` attributes a0="", a1="", ...
std::string attributes(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += " a" + std::to_string(i) + "=\"\"";
  return out;
}
// `n` namespace declarations of prefixes p0, p1, ...
std::string namespaces(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
  return out;
}

// A presentation of the slides' markup, slide1.xml first.
std::string presentation(const std::vector<std::string>& slides, bool deflate = false) {
  std::vector<std::pair<std::string, std::string>> parts;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    parts.emplace_back("ppt/slides/slide" + std::to_string(i + 1) + ".xml",
                       "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\">" + slides[i] + "</p:sld>");
  }
  return zip_of(parts, deflate);
}
std::string run(const std::string& text) { return "<a:t>" + text + "</a:t>"; }

// A workbook of the sheets' cell markup (sheet1.xml first) and the shared strings part as given.
std::string workbook(const std::vector<std::string>& sheets, const std::string& strings, bool deflate = false) {
  const std::string ns = testing::kSpreadsheetNs;
  std::string listed, rels;
  std::vector<std::pair<std::string, std::string>> parts;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    listed += "<sheet name=\"Hoja" + n + "\" r:id=\"s" + n + "\"/>";
    rels += "<Relationship Id=\"s" + n + "\" Type=\"x/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    parts.emplace_back("xl/worksheets/sheet" + n + ".xml",
                       "<worksheet " + ns + "><sheetData>" + sheets[i] + "</sheetData></worksheet>");
  }
  parts.emplace_back("xl/workbook.xml", "<workbook " + ns + " xmlns:r=\"r\"><sheets>" + listed + "</sheets></workbook>");
  parts.emplace_back("xl/_rels/workbook.xml.rels",
                     "<Relationships>" + rels +
                         "<Relationship Id=\"t\" Type=\"x/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>");
  parts.emplace_back("xl/sharedStrings.xml", strings);
  return zip_of(parts, deflate);
}
std::string text_cell(const std::string& text) { return "<c t=\"inlineStr\"><is><t>" + text + "</t></is></c>"; }
std::string shared_cell(int index) { return "<c t=\"s\"><v>" + std::to_string(index) + "</v></c>"; }
std::string strings(const std::string& items) { return "<sst " + testing::kSpreadsheetNs + ">" + items + "</sst>"; }

std::string repeated(const std::string& word, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += word + " ";
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  std::vector<std::string> found;   // words the body holds
  std::vector<std::string> lost;    // words it does not: those after the point the reader stopped at
  std::optional<std::string> partial;
};

TEST(ReadInPart, EveryReaderThatStopsPartWayKeepsTheTextBeforeAndSaysWhy) {
  using testing::label;
  const std::string xml_stop = "XML ilegible a partir de un punto";
  const std::string pdf = testing::pdf_of_pages({"primera pagina", "segunda pagina", "tercera pagina"});
  // Legacy workbook: its second sheet cut in the middle of its cell, whose record (20 bytes, before
  // the sheet's EOF of 4) begins 24 bytes before the stream's end (the library refuses it whole; the
  // program's own reader reads the first sheet).
  const std::string two_sheets =
      testing::biff_workbook({}, {{{label(0, 0, u"primera")}}, {{label(0, 0, u"segunda")}}});
  // A sound legacy workbook, and a PDF, whose text passes the document text limit before their last
  // words.
  std::vector<std::string> long_rows;
  for (std::uint16_t r = 0; r < 100; ++r) long_rows.push_back(label(r, 0, u"fila de texto bastante larga para llenar"));
  long_rows.push_back(label(100, 0, u"final"));
  const std::string long_sheet = testing::biff_workbook({}, {{long_rows}});
  std::vector<std::string> long_pages(70, repeated("uno", 20));
  long_pages.push_back("final");
  const Case cases[] = {
      // Word: the three ways its XML stops being readable half way.
      {"parrafo.docx", word(paragraph("antes") + "<w:p><<<<" + paragraph("despues")), {"antes"}, {"despues"},
       "word/document.xml: " + xml_stop},
      {"atributos.docx", word(paragraph("antes") + "<w:p" + attributes(257) + ">" + paragraph("despues") + "</w:p>"),
       {"antes"}, {"despues"}, "word/document.xml: " + xml_stop},
      {"espacios.docx",
       word(paragraph("antes") + "<w:p" + namespaces(200) + "><w:r" + namespaces(57) + "><w:t>despues</w:t></w:r></w:p>"),
       {"antes"}, {"despues"}, "word/document.xml: " + xml_stop},
      {"entero.docx", word(paragraph("antes") + paragraph("despues")), {"antes", "despues"}, {}, std::nullopt},
      // Its text past the document text limit keeps its first words.
      {"largo.docx", word(paragraph(repeated("uno", 2000)) + paragraph("final")), {"uno"}, {"final"},
       "el texto pasa de 4 KiB: solo se guardó su principio"},
      // PowerPoint: a slide whose XML stops, and one that cannot be read (past the inflate budget).
      {"diapositiva.pptx", presentation({run("uno"), run("dos") + "<<<" + run("perdida"), run("tres")}),
       {"uno", "dos", "tres"}, {"perdida"}, "ppt/slides/slide2.xml: " + xml_stop},
      {"grande.pptx", presentation({run("uno"), run(std::string(kInflate, 'x')), run("tres")}, true), {"uno", "tres"},
       {"xxxx"}, "ppt/slides/slide2.xml: el archivo ZIP se descomprime en más de 65536 bytes"},
      // Excel: a sheet whose XML stops, shared strings that stop, a sheet past the inflate budget, and
      // a sheet one of whose cells is none (left out whole).
      {"hoja.xlsx", workbook({"<row>" + text_cell("alfa") + "</row><row><<" + text_cell("perdida"), "<row>" + text_cell("gamma") + "</row>"},
                             strings("")),
       {"alfa", "gamma"}, {"perdida"}, "xl/worksheets/sheet1.xml: " + xml_stop},
      {"compartidos.xlsx",
       workbook({"<row>" + shared_cell(0) + shared_cell(1) + shared_cell(2) + "<c><v>42</v></c></row>"},
                "<sst " + testing::kSpreadsheetNs + "><si><t>uno</t></si><si><t>dos</t></si><si><<<t>tres</t></si></sst>"),
       {"uno", "dos", "42"}, {"tres"}, "xl/sharedStrings.xml: " + xml_stop},
      {"presupuesto.xlsx", workbook({"<row>" + text_cell("alfa") + "</row>", "<row>" + text_cell(std::string(kInflate, 'x')) + "</row>"},
                                    strings(""), true),
       {"alfa"}, {"xxxx"}, "xl/worksheets/sheet2.xml: el archivo ZIP se descomprime en más de 65536 bytes"},
      {"cadenas.xlsx",
       workbook({"<row>" + text_cell("alfa") + shared_cell(0) + "</row>"},
                strings("<si><t>" + std::string(kInflate, 'x') + "</t></si>"), true),
       {"alfa"}, {"xxxx"}, "xl/sharedStrings.xml: el archivo ZIP se descomprime en más de 65536 bytes"},
      // Shared strings that are empty, or stop after the last string a cell shows, lack no cell's text.
      {"sin_cadenas.xlsx", workbook({"<row>" + text_cell("alfa") + "<c><v>42</v></c></row>"}, ""), {"alfa", "42"}, {},
       std::nullopt},
      {"declaracion.xlsx",
       workbook({"<row>" + text_cell("alfa") + "</row>"}, "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"),
       {"alfa"}, {}, std::nullopt},
      {"sobrantes.xlsx",
       workbook({"<row>" + shared_cell(0) + text_cell("alfa") + "</row>"},
                "<sst " + testing::kSpreadsheetNs + "><si><t>uno</t></si><si><<<t>dos</t></si></sst>"),
       {"uno", "alfa"}, {}, std::nullopt},
      {"celda.xlsx", workbook({"<row>" + text_cell("alfa") + "</row>", "<row><c r=\"A0\"><v>1</v></c></row>"}, strings("")),
       {"alfa"}, {}, "xl/worksheets/sheet2.xml: celda no válida: A0"},
      // Legacy workbook: a sheet left out.
      {"antiguo.xls", testing::compound_file("Workbook", two_sheets.substr(0, two_sheets.size() - 8)), {"primera"},
       {"segunda"}, "hoja 2: registro truncado en el byte " + std::to_string(two_sheets.size() - 24)},
      {"largo.xls", testing::compound_file("Workbook", long_sheet), {"fila"}, {"final"},
       "el texto pasa de 4 KiB: solo se guardó su principio"},
      // PDF: a page the library cannot make, a document cut short, and one past the text limit.
      {"pagina.pdf", testing::pdf_of_pages({"primera pagina", "segunda pagina", "tercera pagina"}, {4, 99, 8}),
       {"primera", "tercera"}, {}, "no se pudo leer 1 de sus 3 páginas"},
      {"cortado.pdf", testing::pdf_with_update_cut_short(pdf, "cuarta pagina"), {"primera", "tercera"}, {"cuarta"},
       "el PDF está cortado: le falta el final"},
      {"sano.pdf", pdf, {"primera", "segunda", "tercera"}, {}, std::nullopt},
      {"largo.pdf", testing::pdf_of_pages(long_pages), {"uno"}, {"final"},
       "el texto pasa de 4 KiB: solo se guardó su principio"},
      // HTML: a script, or a tag, never closed.
      {"guion.html", "<p>antes</p><script>var x = 1;</p><p>despues</p>", {"antes"}, {"despues"},
       "<script> sin cerrar: no se leyó lo que sigue"},
      {"etiqueta.html", "<p>antes</p><div class=\"a\" despues", {"antes"}, {"despues"},
       "etiqueta sin cerrar: no se leyó lo que sigue"},
      {"cerrada.html", "<p>antes</p><script>var x;</script><p>despues</p>", {"antes", "despues"}, {}, std::nullopt},
      // A "<" that starts no tag, in a page whose last paragraph is left open as HTML allows.
      {"menor.html", "<p>antes<p>si x < 3 entonces despues", {"antes", "entonces", "despues"}, {}, std::nullopt},
      // Text: past the document text limit.
      {"largo.txt", repeated("palabra", 600) + "final", {"palabra"}, {"final"},
       "el texto pasa de 4 KiB: solo se guardó su principio"},
      {"corto.txt", "palabra final", {"palabra", "final"}, {}, std::nullopt},
  };
  Folder dir;
  Extractor extractor(helper_options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write(c.name, c.bytes);
    SourceFile file;
    file.id = file.path = path;
    file.kind = file_kind_from_path(path);
    const std::optional<IndexDocument> doc = extractor.extract_file(file);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->unread, std::nullopt) << *doc->unread;
    EXPECT_EQ(doc->partial, c.partial);
    for (const std::string& w : c.found) EXPECT_NE(doc->body.find(w), std::string::npos) << w << " in " << doc->body.substr(0, 200);
    for (const std::string& w : c.lost) EXPECT_EQ(doc->body.find(w), std::string::npos) << w;
  }
}

// A file read in part of which not one word could be read is found by its name alone and says why,
// as a file no reader can read does.
TEST(ReadInPart, AFileOfWhichNoWordWasReadIsFoundByItsNameAlone) {
  Folder dir;
  Extractor extractor(helper_options());
  const struct {
    const char* name;
    std::string bytes;
    std::string why;
  } cases[] = {
      {"roto.docx", word("<w:p><<<<" + paragraph("despues")), "word/document.xml: XML ilegible a partir de un punto"},
      {"vacio.html", "<script>todo es guion", "<script> sin cerrar: no se leyó lo que sigue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceFile file;
    file.id = file.path = dir.write(c.name, c.bytes);
    file.kind = file_kind_from_path(file.path);
    const std::optional<IndexDocument> doc = extractor.extract_file(file);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->body, "");
    EXPECT_EQ(doc->unread, c.why);
    EXPECT_EQ(doc->partial, std::nullopt);
  }
}

// The helper's answer of a text read in part is outside input too: a reason longer than its limit,
// or than the answer, is no answer.
TEST(ReadInPart, TheHelpersAnswerOfATextReadInPartIsChecked) {
  namespace hp = helper_protocol;
  const std::string payload = hp::partial_payload("por qué", "el texto");
  const auto split = hp::split_partial_payload(payload, kMaxPartialReason);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->why, "por qué");
  EXPECT_EQ(split->text, "el texto");
  EXPECT_FALSE(hp::split_partial_payload(payload.substr(0, 7), kMaxPartialReason).has_value());
  EXPECT_FALSE(hp::split_partial_payload(payload.substr(0, 12), kMaxPartialReason).has_value());
  EXPECT_FALSE(hp::split_partial_payload(hp::partial_payload(std::string(kMaxPartialReason + 1, 'x'), ""),
                                         kMaxPartialReason)
                   .has_value());
  EXPECT_EQ(hp::split_partial_payload(hp::partial_payload("", ""), kMaxPartialReason)->text, "");
}

}  // namespace
}  // namespace yelto::extract
