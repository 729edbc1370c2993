#include "yelto-extract/src/lib/office.h"

#include <gtest/gtest.h>

#include "yelto-extract/tests/test_support.h"

namespace yelto::extract {
namespace {

using testing::read_fixture;

TEST(PptxSlideParts, KeepsSlideEntriesInArchiveOrder) {
  const std::vector<std::string> names = {
      "[Content_Types].xml",
      "ppt/slides/slide2.xml",
      "ppt/slides/slide10.xml",
      "ppt/slides/_rels/slide2.xml.rels",
      "ppt/slides/slide1.xml",
      "ppt/slideLayouts/slideLayout1.xml",
      "PPT/slides/slide3.xml",    // case-sensitive
      "ppt/slides/slide4.XML",
      "ppt/slides/slide",         // 16 bytes, no ".xml"
      "ppt/slides/slide.xml",     // 20 bytes: kept
      "ppt/slides/slideshow.xml", // any name with the prefix and the suffix
      "ppt/slides/slide5.xmlx",
  };
  const std::vector<std::string> expected = {
      "ppt/slides/slide2.xml", "ppt/slides/slide10.xml", "ppt/slides/slide1.xml",
      "ppt/slides/slide.xml",  "ppt/slides/slideshow.xml"};
  EXPECT_EQ(pptx_slide_parts(names), expected);
}

TEST(Pptx, SlidesInArchiveOrderEachFollowedByASpace) {
  auto text = pptx_text(read_fixture("slide_order.pptx"), kDefaultZipInflateLimit);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, (ReaderText{"segunda  décima  primera  ", std::nullopt}));
}

TEST(Docx, TextRunsOfARealWordFile) {
  auto text = docx_text(read_fixture("report.docx"), kDefaultZipInflateLimit);
  ASSERT_TRUE(text.ok()) << text.error();
  for (const char* part : {"Informe trimestral", "El pingüino comió", "celda uno", "celda cuatro",
                           "Fin del documento."}) {
    EXPECT_NE(text->text.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(text->partial, std::nullopt);
}

TEST(Docx, ArchiveErrorsCarryTheReadersText) {
  // A presentation has no "word/document.xml".
  auto missing = docx_text(read_fixture("slide_order.pptx"), kDefaultZipInflateLimit);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "falta la entrada en el archivo ZIP");
  auto not_zip = docx_text("this is not an archive", kDefaultZipInflateLimit);
  ASSERT_FALSE(not_zip.ok());
  EXPECT_EQ(not_zip.error(), "no es un archivo ZIP");
  const std::string docx = read_fixture("report.docx");
  auto truncated = docx_text(std::string_view(docx).substr(0, docx.size() / 2), kDefaultZipInflateLimit);
  EXPECT_FALSE(truncated.ok());
}

TEST(Docx, InflationStopsAtTheLimit) {
  // 300 MiB of text packed into a few hundred bytes.
  auto bomb = docx_text(read_fixture("bomb.docx"), kDefaultZipInflateLimit);
  ASSERT_FALSE(bomb.ok());
  EXPECT_EQ(bomb.error(), "el archivo ZIP se descomprime en más de 268435456 bytes");
  // The budget covers the whole archive: a small limit stops a small file too.
  auto small = docx_text(read_fixture("report.docx"), 1000);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error(), "el archivo ZIP se descomprime en más de 1000 bytes");
}

TEST(Docx, EntityExpansionNeverHappens) {
  // Refused at its DOCTYPE: nothing is read, and the rest is told as not read.
  auto text = docx_text(read_fixture("billion_laughs.docx"), kDefaultZipInflateLimit);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, (ReaderText{"", "word/document.xml: XML ilegible a partir de un punto"}));
}

TEST(Xlsx, SheetsInWorkbookOrderCellsRowByRow) {
  auto text = xlsx_text(read_fixture("book.xlsx"), kDefaultZipInflateLimit);
  ASSERT_TRUE(text.ok()) << text.error();
  // The two dates are shown through their number formats (yyyy-mm-dd, yyyy-mm-dd h:mm:ss).
  EXPECT_EQ(*text, (ReaderText{"Producto Precio camión 1.5 tractor 42 2024-03-01 2024-03-01 13:45:00 true 3.25 "
                               "nota final ",
                               std::nullopt}));
  auto book = XlsxWorkbook::open(read_fixture("book.xlsx"), kDefaultZipInflateLimit);
  ASSERT_TRUE(book.ok());
  ASSERT_EQ(book->sheets().size(), 2u);
  EXPECT_EQ(book->sheets()[0].name, "Ventas");
  EXPECT_EQ(book->sheets()[1].name, "Notas");
}

TEST(Xlsx, SharedStringsOrderAndCellTypes) {
  // Rows and cells out of order are put in range order; a cell without a position follows the one
  // before it; the phonetic guide is not text; an empty shared string is an empty value.
  auto text = xlsx_text(read_fixture("shared_strings.xlsx"), kDefaultZipInflateLimit);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, (ReaderText{"primera true #DIV/0! 1000  hola rico texto ", std::nullopt}));
}

TEST(Xlsx, TextPastTheLimitIsCutAfterTheLastWholeCell) {
  // One shared string referenced by 40 cells: 40 x 100 bytes of text from 3 KB of parts.
  const std::string word(99, 'x');
  std::string cells;
  for (int i = 0; i < 40; ++i) cells += "<c t=\"s\"><v>0</v></c>";
  const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
  const std::string archive = testing::zip_of({
      {"xl/workbook.xml", "<workbook " + ns + " xmlns:r=\"r\"><sheets><sheet name=\"a\" r:id=\"s1\"/>"
                          "</sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"s1\" Type=\"x/worksheet\" Target=\"sheet1.xml\"/>"
       "<Relationship Id=\"t\" Type=\"x/sharedStrings\" Target=\"strings.xml\"/></Relationships>"},
      {"xl/strings.xml", "<sst " + ns + "><si><t>" + word + "</t></si></sst>"},
      {"xl/sheet1.xml", "<worksheet " + ns + "><sheetData><row>" + cells + "</row></sheetData></worksheet>"},
  });
  ASSERT_LT(archive.size(), 4000u);
  auto text = xlsx_text(archive, 1999);
  ASSERT_TRUE(text.ok()) << text.error();
  std::string expected;
  for (int i = 0; i < 19; ++i) expected += word + " ";
  EXPECT_EQ(*text, (ReaderText{expected, "el texto pasa de 1999 bytes: solo se guardó su principio"}));
}

TEST(Xlsx, EachNumberFormatCodeIsLookedAtOnce) {
  // Thousands of cell styles that all name one long custom code, of a date: the code decides what
  // each of them shows, but is looked at once.
  const std::string archive = testing::one_format_code_for_many_cell_styles(30000, 4000);
  XlsxCost cost;
  auto text = xlsx_text(archive, kDefaultZipInflateLimit, &cost);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, (ReaderText{"2024-03-01 2024-03-01 ", std::nullopt}));
  EXPECT_EQ(cost.format_bytes, 30004u);
}

TEST(Xlsx, SheetsLeftOutCostNoneOfTheSharedStringsTheyShow) {
  // One sheet part listed 50 times: a row of 20 cells that each show one shared string of 48,000
  // bytes, then a cell naming a shared string there is not. Each listing gathers the row and then
  // cannot be read; were the string copied for each cell, 5 KB of archive would copy 48 MB. The
  // text made is bounded by what the listings read of the archive instead.
  const std::string archive = testing::sheets_over_one_unreadable_part(50, 20, 48000);
  auto zip = ZipArchive::open(archive, kDefaultZipInflateLimit);
  ASSERT_TRUE(zip.ok()) << zip.error();
  auto part = zip->read_text("xl/sheet1.xml");
  ASSERT_TRUE(part.ok()) << part.error();
  XlsxCost cost;
  auto text = xlsx_text(archive, kDefaultZipInflateLimit, &cost);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text->text, "");
  EXPECT_EQ(text->partial, "xl/sheet1.xml: índice de texto compartido no válido: 7 (y 49 más)");
  EXPECT_LE(cost.text_bytes, 2 * 50 * part->size());
}

TEST(Xlsx, PartNamesMatchWithoutRegardToCase) {
  // Part names of an Office package compare without regard to ASCII case: a writer may store
  // xl/SharedStrings.xml and Sheet1.xml while the relationships say sharedStrings.xml and
  // sheet1.xml. An exact name, when there is one, is still taken first.
  const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
  const std::string archive = testing::zip_of({
      {"_rels/.rels", "<Relationships><Relationship Id=\"r\" Type=\"x/officeDocument\" "
                      "Target=\"xl/workbook.xml\"/></Relationships>"},
      {"XL/Workbook.xml", "<workbook " + ns + " xmlns:r=\"r\"><sheets><sheet name=\"a\" "
                          "r:id=\"s1\"/><sheet name=\"b\" r:id=\"s2\"/></sheets></workbook>"},
      {"xl/_rels/Workbook.xml.rels",
       "<Relationships><Relationship Id=\"s1\" Type=\"x/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
       "<Relationship Id=\"s2\" Type=\"x/worksheet\" Target=\"worksheets/sheet2.xml\"/>"
       "<Relationship Id=\"t\" Type=\"x/sharedStrings\" Target=\"sharedStrings.xml\"/>"
       "</Relationships>"},
      {"xl/SharedStrings.xml", "<sst " + ns + "><si><t>compartido</t></si></sst>"},
      {"xl/worksheets/Sheet1.xml", "<worksheet " + ns + "><sheetData><row><c t=\"s\"><v>0</v></c>"
                                   "</row></sheetData></worksheet>"},
      {"xl/worksheets/SHEET2.xml", "<worksheet " + ns + "><sheetData><row><c t=\"str\"><v>mayúsculas"
                                   "</v></c></row></sheetData></worksheet>"},
      {"xl/worksheets/sheet2.xml", "<worksheet " + ns + "><sheetData><row><c t=\"str\"><v>exacta"
                                   "</v></c></row></sheetData></worksheet>"},
  });
  auto text = xlsx_text(archive, kDefaultZipInflateLimit);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, (ReaderText{"compartido exacta ", std::nullopt}));
}

TEST(Xlsx, SerialDates) {
  const struct {
    double serial;
    bool date1904, date, time;
    std::optional<std::string> text;
  } cases[] = {
      {1, false, true, false, "1900-01-01"},
      {59, false, true, false, "1900-02-28"},
      {61, false, true, false, "1900-03-01"},
      {45352, false, true, false, "2024-03-01"},
      {45352.572916666664, false, true, true, "2024-03-01 13:45:00"},
      {0.5, false, false, true, "12:00:00"},
      {0.99999999, false, false, true, "00:00:00"},  // rounds to the next day's midnight
      {0, true, true, false, "1904-01-01"},
      {2958465, false, true, false, "9999-12-31"},
      {2958466, false, true, false, std::nullopt},
      {-1, false, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serial_date_text(c.serial, c.date1904, c.date, c.time), c.text) << c.serial;
  }
}

TEST(Xlsx, ASheetWhoseXmlIsCutKeepsItsCellsBeforeTheCutAndIsToldReadInPart) {
  // The first sheet's part cut in the middle: its cells before the cut are kept, the other sheet is
  // read whole, and the workbook says which part stopped.
  auto text = xlsx_text(read_fixture("book_damaged_sheet.xlsx"), kDefaultZipInflateLimit);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text->text, "Producto true 3.25 nota final ");
  EXPECT_EQ(text->partial, "xl/worksheets/sheet1.xml: XML ilegible a partir de un punto");
}

TEST(Xlsx, WorkbookThatCannotBeOpened) {
  EXPECT_FALSE(xlsx_text("PK\x03\x04 nonsense", kDefaultZipInflateLimit).ok());
  auto no_workbook = xlsx_text(read_fixture("report.docx"), kDefaultZipInflateLimit);
  ASSERT_FALSE(no_workbook.ok());
  EXPECT_EQ(no_workbook.error(), "word/document.xml no es un libro de cálculo");
}

TEST(NumberText, ShortestRoundTrip) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{1.5, "1.5"}, {42, "42"}, {0.1, "0.1"}, {-3.25, "-3.25"}, {1e21, "1e+21"}};
  for (const auto& c : cases) EXPECT_EQ(number_text(c.value), c.text);
}

}  // namespace
}  // namespace yelto::extract
