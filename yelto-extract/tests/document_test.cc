/*
 * Checks the plain string rules behind a document's fields: the kind chosen from a path, the
 * title, extension and folder cut out of it, and the white space of a body. Each rule has a table
 * of inputs and expected results that one loop runs through, so a new case is a new row. The kind
 * and the extension are worked out separately and differ on purpose for some names, so a row in
 * one table says nothing about the other.
 */
#include "yelto-extract/src/lib/document.h"

#include <gtest/gtest.h>

namespace yelto::extract {
namespace {

// Here a backslash separates folders as "/" does, so "dir.pdf\file" has no extension. A kind's own
// name is no extension either: "a.PLAINTEXT" does not give PlainText.
TEST(FileKind, ByExtensionAfterAsciiLowerCasing) {
  const struct {
    const char* path;
    FileKind kind;
  } cases[] = {
      {"a.txt", FileKind::Txt},         {"a.csv", FileKind::Csv},
      {"a.docx", FileKind::Docx},       {"a.pptx", FileKind::Pptx},
      {"a.xlsx", FileKind::Xlsx},       {"a.xlsm", FileKind::Xlsx},
      {"a.xls", FileKind::Xls},         {"a.pdf", FileKind::Pdf},
      {"a.md", FileKind::Markdown},     {"a.markdown", FileKind::Markdown},
      {"a.htm", FileKind::Html},        {"a.html", FileKind::Html},
      {"a.png", FileKind::Image},       {"a.jpg", FileKind::Image},
      {"a.jpeg", FileKind::Image},      {"a.gif", FileKind::Image},
      {"a.bmp", FileKind::Image},       {"a.webp", FileKind::Image},
      {"a.svg", FileKind::Image},       {"a.ico", FileKind::Image},
      {"a.tif", FileKind::Image},       {"a.tiff", FileKind::Image},
      {"a.avif", FileKind::Image},      {"REPORT.PDF", FileKind::Pdf},
      {"x.XlSm", FileKind::Xlsx},       {"C:\\docs\\Informe.DOCX", FileKind::Docx},
      {"/home/u/notas.Md", FileKind::Markdown},
      {"report.final.PDF", FileKind::Pdf},
      {"a.exe", FileKind::Unsupported}, {"a.tar.gz", FileKind::Unsupported},
      {"noext", FileKind::Unsupported},
      // Only a leading dot: no extension.
      {".txt", FileKind::Unsupported},  {"dir/.txt", FileKind::Unsupported},
      // A trailing dot: an empty extension.
      {"file.", FileKind::Unsupported}, {"..", FileKind::Unsupported},
      // The extension of the last component only.
      {"dir.pdf/file", FileKind::Unsupported}, {"dir.pdf\\file", FileKind::Unsupported},
      // Non-ASCII letters are not lower-cased, and never match.
      {"a.PDḞ", FileKind::Unsupported}, {"a.pdé", FileKind::Unsupported},
      {"a.\xff\xfe", FileKind::Unsupported}, {"a.PLAINTEXT", FileKind::Unsupported},
      {"a.txtx", FileKind::Unsupported},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_kind_name(file_kind_from_path(c.path)), file_kind_name(c.kind)) << c.path;
  }
}

// Pins the numbers themselves: a kind inserted before one of these, or a change of order, shifts
// them and fails here.
TEST(FileKind, StoredValues) {
  EXPECT_EQ(static_cast<int>(FileKind::Txt), 0);
  EXPECT_EQ(static_cast<int>(FileKind::Html), 8);
  EXPECT_EQ(static_cast<int>(FileKind::PlainText), 10);
  EXPECT_EQ(static_cast<int>(FileKind::Unsupported), 11);
}

// The extension starts after the last dot of the title, wherever that dot stands: "/d/a.b\c" has
// the title "a.b\c" and so the extension "b\c", and ".bashrc" gives "bashrc", though a name with
// only a leading dot has no kind above.
TEST(DocumentFields, TitleExtensionAndFolderFromPath) {
  const struct {
    const char* path;
    const char* title;
    // No value means that the title has no dot; an empty string means that it ends in one.
    std::optional<std::string> ext;
    std::optional<std::string> folder;
  } cases[] = {
      {"/home/ana/report.final.PDF", "report.final.PDF", "pdf", "/home/ana"},
      {"/home/ana/Informe.Docx", "Informe.Docx", "docx", "/home/ana"},
      {"report.txt", "report.txt", "txt", std::nullopt},
      // The separator is the first character: no folder.
      {"/a.txt", "a.txt", "txt", std::nullopt},
      // Only "/" separates folders; a backslash is a character of the name.
      {"/tmp/<script>alert(1)<\\script> notes.txt", "<script>alert(1)<\\script> notes.txt", "txt", "/tmp"},
      {"C:\\docs\\report.final.PDF", "C:\\docs\\report.final.PDF", "pdf", std::nullopt},
      {"\\a.txt", "\\a.txt", "txt", std::nullopt},
      {"dir/sub\\mixed.CSV", "sub\\mixed.CSV", "csv", "dir"},
      {"/d/a.b\\c", "a.b\\c", "b\\c", "/d"},
      {"/d/back\\", "back\\", std::nullopt, "/d"},
      {"dir/noext", "noext", std::nullopt, "dir"},
      {"dir/.bashrc", ".bashrc", "bashrc", "dir"},
      {"dir/file.", "file.", "", "dir"},
      // Full Unicode lower-casing of the extension.
      {"/x/Año.ÑÁ", "Año.ÑÁ", "ñá", "/x"},
      {"/x/y.ΣΑ", "y.ΣΑ", "σα", "/x"},
      {"dir/", "", std::nullopt, "dir"},
  };
  for (const auto& c : cases) {
    // The extension is taken from the title just computed, not from the path, so a wrong title can
    // fail both checks.
    const std::string_view title = title_from_path(c.path);
    EXPECT_EQ(title, c.title) << c.path;
    EXPECT_EQ(ext_from_title(title), c.ext) << c.path;
    EXPECT_EQ(folder_from_path(c.path), c.folder) << c.path;
  }
}

// Runs of white space become one space and both ends are trimmed, so a text of white space alone
// comes out empty. The literal with \x0b and \x0c is split because "e" and "f" are hexadecimal
// digits and would be read as part of the escapes.
TEST(NormalizeWhitespace, SingleSpacesOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"   \t\n ", ""},
      {"  hola   mundo  ", "hola mundo"},
      {"a\tb\nc\r\nd\x0b" "e\x0c" "f", "a b c d e f"},
      // No-break space, ideographic space, line separator, narrow no-break, next line.
      {"a\u00a0b\u3000c\u2028d\u202fe\u0085f\u2009g", "a b c d e f g"},
      // A zero-width space is not white space.
      {"a\u200bb", "a\u200bb"},
      {"línea uno\n\nlínea dos", "línea uno línea dos"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_whitespace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace yelto::extract
