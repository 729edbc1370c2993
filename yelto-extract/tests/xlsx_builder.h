// Office archives built for the tests and the benchmarks: a ZIP of named parts, and xlsx workbooks
// and a Word document shaped to make a reader that looks at one long thing once for each element
// naming it spend time growing with the elements times its length.
#pragma once

#include <zip.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace yelto::extract::testing {

// A ZIP archive (entries stored, or deflated when `deflate`, in the given order) of (name, content)
// pairs.
inline std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries, bool deflate = false) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(buffer);
  zip_t* z = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : entries) {
    zip_source_t* s = zip_source_buffer(z, content.data(), content.size(), 0);
    const zip_int64_t index = zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 9);
  }
  zip_close(z);
  std::string out;
  zip_source_open(buffer);
  char buf[65536];
  zip_int64_t n;
  while ((n = zip_source_read(buffer, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

inline const std::string kSpreadsheetNs = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";

// The parts of an xlsx workbook whose sheet part xl/sheet1.xml is listed `listings` times, each
// listing a sheet of its own to the reader, with the shared strings `shared` and the styles part
// `styles` (none when empty).
inline std::vector<std::pair<std::string, std::string>> xlsx_parts(const std::string& sheet, std::size_t listings,
                                                                   const std::vector<std::string>& shared,
                                                                   const std::string& styles = {}) {
  std::string sheets;
  for (std::size_t i = 0; i < listings; ++i) sheets += "<sheet name=\"h" + std::to_string(i) + "\" r:id=\"s1\"/>";
  std::string strings = "<sst " + kSpreadsheetNs + ">";
  for (const std::string& s : shared) strings += "<si><t>" + s + "</t></si>";
  strings += "</sst>";
  std::vector<std::pair<std::string, std::string>> parts{
      {"xl/workbook.xml", "<workbook " + kSpreadsheetNs + " xmlns:r=\"r\"><sheets>" + sheets + "</sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"s1\" Type=\"x/worksheet\" Target=\"sheet1.xml\"/>"
       "<Relationship Id=\"t\" Type=\"x/sharedStrings\" Target=\"strings.xml\"/>"
       "<Relationship Id=\"y\" Type=\"x/styles\" Target=\"styles.xml\"/></Relationships>"},
      {"xl/strings.xml", strings},
      {"xl/sheet1.xml", "<worksheet " + kSpreadsheetNs + "><sheetData>" + sheet + "</sheetData></worksheet>"},
  };
  if (!styles.empty()) parts.emplace_back("xl/styles.xml", styles);
  return parts;
}

// An xlsx workbook (parts deflated) of one custom number format (id 164) of `code_chars` zeros and
// "yyyy", `styles` cell styles that all name it, and one sheet of two date cells: one of the last
// style, one of the first. Of 400,000 styles and a code of 60,000 characters, the archive holds
// some 20 KB.
inline std::string one_format_code_for_many_cell_styles(std::size_t code_chars, std::size_t styles) {
  std::string xml = "<styleSheet " + kSpreadsheetNs + "><numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"" +
                    std::string(code_chars, '0') + "yyyy\"/></numFmts><cellXfs count=\"" + std::to_string(styles) +
                    "\">";
  for (std::size_t i = 0; i < styles; ++i) xml += "<xf numFmtId=\"164\"/>";
  xml += "</cellXfs></styleSheet>";
  const std::string cells = "<row r=\"1\"><c r=\"A1\" s=\"" + std::to_string(styles - 1) +
                            "\"><v>45352</v></c><c r=\"B1\" s=\"0\"><v>45352</v></c></row>";
  return zip_of(xlsx_parts(cells, 1, {}, xml), true);
}

// An xlsx workbook (parts deflated) whose one sheet part is listed `listings` times, a row of
// `cells` cells that each show one shared string of `chars` letters, then a cell that names a
// shared string there is not: each listing gathers the row, then cannot be read.
inline std::string sheets_over_one_unreadable_part(std::size_t listings, std::size_t cells, std::size_t chars) {
  std::string row = "<row r=\"1\">";
  for (std::size_t i = 0; i < cells; ++i) row += "<c t=\"s\"><v>0</v></c>";
  row += "</row><row r=\"2\"><c t=\"s\"><v>7</v></c></row>";
  return zip_of(xlsx_parts(row, listings, {std::string(chars, 'x')}), true);
}

// A Word document (its part deflated) whose root declares `namespaces` prefixes before the one its
// `runs` text runs use, declared first: a parser that looks each prefixed name up among the
// declarations in scope, the latest first, looks through all of them for each. Of 40,000
// declarations and 2,000,000 runs, the archive holds some 250 KB.
inline std::string namespaces_before_many_runs(std::size_t namespaces, std::size_t runs) {
  std::string xml = "<w:document xmlns:w=\"urn:w\"";
  for (std::size_t i = 0; i < namespaces; ++i) {
    xml += " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
  }
  xml += "><w:body>";
  for (std::size_t i = 0; i < runs; ++i) xml += "<w:t>a</w:t>";
  xml += "</w:body></w:document>";
  return zip_of({{"word/document.xml", xml}}, true);
}

// A Word document (its part deflated) whose run "antes" is followed, inside `open` open elements,
// by one empty element of `attributes` attributes and then the run "nunca": a parser that checks
// each attribute of a tag against those before it spends time growing with the square of their
// number. `utf7` declares the part UTF-7 and writes each attribute's ="" as UTF-7's base64
// (+AD0AIgAi-), in which a reader of UTF-8 sees letters, not markup. Of 300 open elements and
// 200,000 attributes, the archive holds some 450 KB of a 2 MB part (UTF-7: 500 KB of 3.5 MB).
inline std::string crowded_tag_below_open_elements(std::size_t open, std::size_t attributes, bool utf7 = false) {
  std::string xml = utf7 ? "<?xml version=\"1.0\" encoding=\"UTF-7\"?>" : "";
  xml += "<w:document xmlns:w=\"urn:w\"><w:body><w:p><w:r><w:t>antes</w:t></w:r></w:p>";
  for (std::size_t i = 0; i < open; ++i) xml += "<w:p>";
  xml += "<w:r";
  for (std::size_t i = 0; i < attributes; ++i) xml += " a" + std::to_string(i) + (utf7 ? "+AD0AIgAi-" : "=\"\"");
  xml += "/>";
  for (std::size_t i = 0; i < open; ++i) xml += "</w:p>";
  xml += "<w:p><w:r><w:t>nunca</w:t></w:r></w:p></w:body></w:document>";
  return zip_of({{"word/document.xml", xml}}, true);
}

// A Word document (its part deflated) whose run "antes" is followed by `open` elements, each
// inside the one before, and the run "nunca" inside the last: a parser keeps memory for every
// element open. Of 10,000,000 elements, the archive holds some 30 KB of a 30 MB part.
inline std::string open_elements(std::size_t open) {
  std::string xml = "<w:document xmlns:w=\"urn:w\"><w:body><w:p><w:r><w:t>antes</w:t></w:r></w:p>";
  xml.reserve(xml.size() + 3 * open + 64);
  for (std::size_t i = 0; i < open; ++i) xml += "<a>";
  xml += "<w:t>nunca</w:t>";
  return zip_of({{"word/document.xml", xml}}, true);
}

}  // namespace yelto::extract::testing
