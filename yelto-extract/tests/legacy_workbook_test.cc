#include "yelto-extract/src/lib/legacy_workbook.h"

#include <gtest/gtest.h>

#include "yelto-extract/src/lib/compound_file.h"
#include "yelto-extract/tests/legacy_workbook_builder.h"
#include "yelto-extract/tests/test_support.h"

namespace yelto::extract {
namespace {

using namespace testing;  // the workbook builders

constexpr std::uint64_t kLimit = 1 << 20;

// Cell formats: 0 general, 1 a built-in date (14), 2 a custom date and time (164), 3 a built-in
// time (20).
std::vector<std::string> formats() {
  const auto xf = [](std::uint16_t format) { return record(0x00E0, le16(0) + le16(format) + std::string(16, '\0')); };
  return {record(0x041E, le16(164) + biff_string(u"dd/mm/yyyy hh:mm")), xf(0), xf(14), xf(164), xf(20)};
}

std::string formula(std::uint16_t r, std::uint16_t c, std::string value, std::uint16_t xf = 0) {
  return record(0x0006, cell_head(r, c, xf) + value + le16(0) + le32(0) + le16(0));
}
std::string special_result(std::uint8_t kind, std::uint8_t value = 0) {
  return std::string{static_cast<char>(kind), 0, static_cast<char>(value), 0, 0, 0, '\xFF', '\xFF'};
}

TEST(LegacyWorkbook, ReadsTheOfficeSuitesWorkbookThatTheLibraryRefuses) {
  // Saved from a web page of links: an empty shared string for every link cell without text.
  const std::string bytes = read_fixture("hyperlinks.xls");
  auto file = CompoundFile::open(bytes);
  ASSERT_TRUE(file.ok()) << file.error();
  auto text = legacy_workbook_text(*file, kLimit);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text->text.substr(0, 56), "Unloadable kernel module 1  Unloadable kernel module 2  ");
  EXPECT_NE(text->text.find("Unloadable kernel module 30  PNP0A03 \u2014 puente PCI \u201cra\u00edz\u201d del n\u00facleo  12.75 2024 "),
            std::string::npos)
      << text->text;
}

TEST(LegacyWorkbook, EveryKindOfCell) {
  const struct {
    const char* what;
    std::vector<std::string> records;
    std::string expected;
  } cases[] = {
      {"shared string", {label_sst(0, 0, 0)}, "compartido "},
      {"empty shared string", {label_sst(0, 0, 1), label_sst(0, 1, 2)}, " \u6771\u4eac \u00abx\u00bb "},
      {"string of one byte a character", {label(0, 0, u"A\u00f1o")}, "A\u00f1o "},
      {"string of two bytes a character", {label(0, 0, u"\u6771\u4eac")}, "\u6771\u4eac "},
      {"rich string", {record(0x00D6, cell_head(0, 0, 0) + biff_string(u"rico") + le16(0))}, "rico "},
      {"number", {number(0, 0, 12.75)}, "12.75 "},
      {"whole number", {number(0, 0, 2024)}, "2024 "},
      {"date", {number(0, 0, 45352, 1)}, "2024-03-01 "},
      {"date and time of a custom format", {number(0, 0, 45352.5729166667, 2)}, "2024-03-01 13:45:00 "},
      {"time", {number(0, 0, 0.5729166667, 3)}, "13:45:00 "},
      {"compressed whole number", {record(0x027E, cell_head(0, 0, 0) + le32((2024 << 2) | 2))}, "2024 "},
      {"compressed negative number", {record(0x027E, cell_head(0, 0, 0) + le32(0xFFFFFFE6))}, "-7 "},
      {"compressed hundredths", {record(0x027E, cell_head(0, 0, 0) + le32((1275 << 2) | 3))}, "12.75 "},
      {"compressed double", {record(0x027E, cell_head(0, 0, 0) + le32(0x3FE00000))}, "0.5 "},
      {"compressed date", {record(0x027E, cell_head(0, 0, 1) + le32((45352 << 2) | 2))}, "2024-03-01 "},
      {"row of compressed numbers",
       {record(0x00BD, le16(0) + le16(1) + le16(0) + le32((7 << 2) | 2) + le16(1) + le32((45352 << 2) | 2) + le16(2))},
       "7 2024-03-01 "},
      {"booleans and errors",
       {record(0x0205, cell_head(0, 0, 0) + std::string("\x01\x00", 2)), record(0x0205, cell_head(0, 1, 0) + std::string("\x00\x00", 2)),
        record(0x0205, cell_head(0, 2, 0) + std::string("\x07\x01", 2)), record(0x0205, cell_head(0, 3, 0) + "\x2A\x01")},
       "true false #DIV/0! #N/A "},
      {"formula results",
       {formula(0, 0, f64(3.5)), formula(0, 1, special_result(0)), record(0x04BC, "shared formula"),
        record(0x0207, biff_string(u"resultado")), formula(0, 2, special_result(1, 1)), formula(0, 3, special_result(2, 0x0F)),
        formula(0, 4, special_result(3)), formula(0, 5, f64(45352), 1)},
       "3.5 resultado true #VALUE! 2024-03-01 "},
      {"a string record of no formula", {record(0x0207, biff_string(u"suelto")), number(0, 0, 1)}, "1 "},
      {"a formula whose string never came", {formula(0, 0, special_result(0)), number(0, 1, 2), record(0x0207, biff_string(u"tarde"))},
       "2 "},
      {"cells out of order, one position twice",
       {number(2, 0, 3), number(0, 1, 2), number(0, 0, 1), label(2, 0, u"tres")}, "1 2 tres "},
      {"a chart inside the sheet", {number(0, 0, 1), bof(0x0020), label(0, 1, u"del gr\u00e1fico"), eof(), number(0, 2, 3)}, "1 3 "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> globals = formats();
    globals.push_back(sst({u"compartido", u"", u"\u6771\u4eac \u00abx\u00bb"}));
    auto text = biff8_text(biff_workbook(globals, {{c.records}}), kLimit);
    ASSERT_TRUE(text.ok()) << c.what << ": " << text.error();
    EXPECT_EQ(text->text, c.expected) << c.what;
  }
}

TEST(LegacyWorkbook, DatesOfThe1904SystemAndSheetsInWorkbookOrder) {
  std::vector<std::string> globals = formats();
  globals.push_back(record(0x0022, le16(1)));
  const std::string stream = biff_workbook(globals, {{{number(0, 0, 43890, 1)}},
                                                     {{label(0, 0, u"gr\u00e1fico")}, 2},  // a chart sheet: no cells read
                                                     {{label(5, 5, u"tercera")}}});
  auto text = biff8_text(stream, kLimit);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text->text, "2024-03-01 tercera ");
}

TEST(LegacyWorkbook, SharedStringsThatRunOnInContinueRecords) {
  // String 0 "Unloadable": 6 characters in the SST record, the rest two bytes a character after the
  // CONTINUE's flags byte. String 1 begins a record (no flags byte before its count): rich, its
  // runs cut between two records. String 2 is empty; string 3 has phonetic data; string 4's
  // characters all lie in the next record, which says they take two bytes each.
  const std::string sst_body = le32(5) + le32(5) + le16(10) + std::string(1, '\0') + "Unload";
  std::string wide_able;
  for (const char c : std::string("able")) wide_able += le16(static_cast<std::uint16_t>(c));
  const std::string cont1 = std::string(1, '\x01') + wide_able;
  const std::string cont2 = le16(6) + std::string(1, '\x08') + le16(1) + "kernel" + le16(0);
  const std::string cont3 = le16(0) + le16(0) + std::string(1, '\0') + le16(7) + std::string(1, '\x04') + le32(3) +
                            "PNP0A03" + "xyz" + le16(2) + std::string(1, '\0');
  const std::string cont4 = std::string(1, '\x01') + le16(0x6771) + le16(0x4EAC);
  const std::vector<std::string> globals = {record(0x00FC, sst_body), record(0x003C, cont1), record(0x003C, cont2),
                                            record(0x003C, cont3), record(0x003C, cont4)};
  const std::string stream = biff_workbook(
      globals, {{{label_sst(0, 0, 0), label_sst(0, 1, 1), label_sst(0, 2, 2), label_sst(0, 3, 3), label_sst(0, 4, 4)}}});
  auto text = biff8_text(stream, kLimit);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text->text, "Unloadable kernel  PNP0A03 \u6771\u4eac ");
  // A string the cut-short table does not hold makes its sheet unreadable, not a wrong text.
  auto beyond = biff8_text(biff_workbook({record(0x00FC, sst_body)}, {{{label_sst(0, 0, 0)}}}), kLimit);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error(), "no se pudo leer ninguna hoja del libro");
}

TEST(LegacyWorkbook, AnUnreadableSheetIsLeftOutAndAWorkbookWithNothingReadIsAnError) {
  const std::string good = biff_workbook({}, {{{label(0, 0, u"primera")}}, {{label(0, 0, u"segunda")}}});
  const std::string one = biff_workbook({}, {{{label(0, 0, u"sola")}}});
  // The second sheet cut in the middle of its cell: its record passes the stream's end.
  auto cut = biff8_text(good.substr(0, good.size() - 8), kLimit);
  ASSERT_TRUE(cut.ok()) << cut.error();
  EXPECT_EQ(cut->text, "primera ");
  // Told as read in part, with the sheet left out and why.
  ASSERT_TRUE(cut->partial.has_value());
  EXPECT_TRUE(cut->partial->starts_with("hoja 2: registro truncado en el byte ")) << *cut->partial;
  // The first sheet's place in the list pointing at no sheet.
  std::string moved = good;
  const std::size_t place = moved.find(record(0x0085, "").substr(0, 2)) + 4;
  moved[place] = static_cast<char>(moved[place] + 1);
  auto skipped = biff8_text(moved, kLimit);
  ASSERT_TRUE(skipped.ok()) << skipped.error();
  EXPECT_EQ(skipped->text, "segunda ");
  ASSERT_TRUE(skipped->partial.has_value());
  EXPECT_TRUE(skipped->partial->starts_with("hoja 1: ")) << *skipped->partial;

  const struct {
    const char* what;
    std::string stream;
    std::string error;
  } refused[] = {
      {"empty stream", "", "no es un libro de Excel (no empieza por su registro inicial)"},
      {"no beginning", number(0, 0, 1), "no es un libro de Excel (no empieza por su registro inicial)"},
      {"Excel 5.0/95", bof(0x0005, 0x0500) + eof(), "libro de Excel 5.0/95: formato no soportado"},
      {"older", bof(0x0005, 0x0400) + eof(), "libro de Excel en un formato no soportado (0400)"},
      {"a sheet first", bof(0x0010) + eof(), "el libro no empieza por sus datos globales"},
      {"encrypted", biff_workbook({record(0x002F, std::string(54, '\x01'))}, {{{label(0, 0, u"x")}}}),
       "libro protegido con contraseña"},
      {"no sheet", biff_workbook({}, {}), "el libro no tiene hojas"},
      {"every sheet unreadable", one.substr(0, one.size() - 8), "no se pudo leer ninguna hoja del libro"},
      {"a globals record past the end", bof(0x0005) + le16(0x00E0) + le16(20) + "xx", "registro truncado en el byte 20"},
  };
  for (const auto& c : refused) {
    auto text = biff8_text(c.stream, kLimit);
    ASSERT_FALSE(text.ok()) << c.what << ": " << text->text;
    EXPECT_EQ(text.error(), c.error) << c.what;
  }
  // A workbook of chart sheets only has no cell to read: no text, and no error.
  auto charts = biff8_text(biff_workbook({}, {{{}, 2}}), kLimit);
  ASSERT_TRUE(charts.ok()) << charts.error();
  EXPECT_EQ(*charts, (ReaderText{"", std::nullopt}));
}

TEST(LegacyWorkbook, ASheetWithoutItsEndCostsNoSheetAfterIt) {
  // A sheet whose EOF is damaged, or that holds a chart whose EOF is, runs on into the sheets after
  // it: it cannot be read, but the sheets after it, larger than the globals, are read whole
  // instead of finding what the sheets may walk of the stream spent by its walk through them.
  std::vector<std::string> second;
  std::string expected;
  for (std::uint16_t r = 0; r < 200; ++r) {
    second.push_back(label(r, 0, u"celda"));
    expected += "celda ";
  }
  expected += "tres ";
  const struct {
    const char* what;
    std::vector<std::string> first;
    std::string damaged;  // a record of the first sheet, whose type is changed to one of no meaning
  } cases[] = {
      {"its EOF damaged", {label(0, 0, u"uno")}, label(0, 0, u"uno") + eof()},
      {"its chart's EOF damaged", {label(0, 0, u"uno"), bof(0x0020), label(0, 1, u"del gr\u00e1fico"), eof()},
       label(0, 1, u"del gr\u00e1fico") + eof()},
  };
  for (const auto& c : cases) {
    std::string stream = biff_workbook({}, {{c.first}, {second}, {{label(0, 0, u"tres")}}});
    const std::size_t at = stream.find(c.damaged);
    ASSERT_NE(at, std::string::npos) << c.what;
    stream[at + c.damaged.size() - eof().size()] = 0x7F;
    auto text = biff8_text(stream, kLimit);
    ASSERT_TRUE(text.ok()) << c.what << ": " << text.error();
    EXPECT_EQ(text->text, expected) << c.what;
  }
}

TEST(LegacyWorkbook, TextPastTheLimitIsCutAfterTheLastWholeCell) {
  const std::string stream =
      biff_workbook({}, {{{label(0, 0, u"uno"), label(0, 1, u"dos"), label(0, 2, u"tres")}}, {{label(0, 0, u"cuatro")}}});
  for (const auto& [limit, expected] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, ""}, {3, ""}, {4, "uno "}, {11, "uno dos "}, {13, "uno dos tres "}, {19, "uno dos tres "}, {20, "uno dos tres cuatro "}}) {
    auto text = biff8_text(stream, limit);
    ASSERT_TRUE(text.ok()) << limit << ": " << text.error();
    EXPECT_EQ(text->text, expected) << limit;
    // A text cut at the limit is read in part; one that holds every cell is read whole.
    if (limit < 20) {
      EXPECT_EQ(text->partial, text_limit_reason(limit)) << limit;
    } else {
      EXPECT_EQ(text->partial, std::nullopt) << limit;
    }
  }
}

// Reading costs what legacy_workbook.h promises: no more records than 1.2 for each byte of the
// stream, plus 2.
void expect_records_within_the_stream(const Biff8Cost& cost, std::size_t stream, const char* what) {
  EXPECT_LE(cost.records, stream * 12 / 10 + 2) << what << ": " << cost.records << " records for " << stream << " bytes";
}

TEST(LegacyWorkbook, SheetsThatShareOneRunOfContinueRecordsWalkItOnceAltogether) {
  // Sheets listed inside one another reach one text cell that cannot be read, followed by a long
  // run of empty CONTINUE records, when what the sheets may still walk is just short of the run:
  // each sheet walks the run as far as it may and gives it up. A run given up must be paid for as
  // one read is, or every sheet walks it again.
  const struct {
    const char* what;
    std::size_t sheets, continues;
  } cases[] = {
      {"a few sheets before a long run", 512, 1 << 18},
      {"many sheets before a shorter run, as in the file that held the helper", 4096, 1 << 16},
  };
  for (const auto& c : cases) {
    const std::string stream = sheets_before_one_run(c.sheets, c.continues);
    Biff8Cost cost;
    auto text = biff8_text(stream, kLimit, &cost);
    ASSERT_TRUE(text.ok()) << c.what << ": " << text.error();
    EXPECT_EQ(text->text, "") << c.what;  // the two sheets listed first are empty; the others unreadable
    expect_records_within_the_stream(cost, stream.size(), c.what);
  }
  // The same through its container, as the extraction helper reads it.
  const std::string stream = sheets_before_one_run(4096, 1 << 16);
  const std::string bytes = compound_file("Workbook", stream);
  auto file = CompoundFile::open(bytes);
  ASSERT_TRUE(file.ok()) << file.error();
  Biff8Cost cost;
  auto text = legacy_workbook_text(*file, kLimit, &cost);
  ASSERT_TRUE(text.ok()) << text.error();
  expect_records_within_the_stream(cost, stream.size(), "in its container");
}

TEST(LegacyWorkbook, SheetsLeftOutCostNoneOfTheSharedStringsTheyShow) {
  // Sheets listed inside one another reach a row of cells that each show one long shared string,
  // just under the text limit together, then a cell naming a shared string there is not: each
  // sheet gathers the row before it turns out unreadable, a 34 KB stream gathering 1 MB a sheet
  // were the string copied for each cell. None of them is read, and the text made is bounded by
  // the stream, not by the sheets times the limit.
  const std::string stream = sheets_gathering_one_row(64, 20);
  Biff8Cost cost;
  auto text = biff8_text(stream, kLimit, &cost);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "no se pudo leer ninguna hoja del libro");
  EXPECT_LE(cost.text_bytes, 5 * stream.size());
  expect_records_within_the_stream(cost, stream.size(), "cells of one shared string");

  // What sheets left out gathered is taken from no sheet read after them: after two sheets that
  // each show a string of 48,000 bytes in 20 cells before they turn out unreadable (more than the
  // limit together), a sheet that shows it in 30 cells and one of "fin" are read whole, and the
  // text is the limit to the byte.
  const std::u16string wide(16000, u'\u6771');  // 48,000 bytes of UTF-8
  std::vector<std::string> left_out, sound;
  for (std::uint16_t col = 0; col < 30; ++col) {
    if (col < 20) left_out.push_back(label_sst(0, col, 0));
    sound.push_back(label_sst(0, col, 0));
  }
  left_out.push_back(label_sst(1, 0, 7));
  const std::uint64_t limit = 30 * 48001 + 4;
  const std::string sheets = biff_workbook({sst({wide})}, {{left_out}, {left_out}, {sound}, {{label(0, 0, u"fin")}}});
  Biff8Cost read_cost;
  auto read = biff8_text(sheets, limit, &read_cost);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->text.size(), limit);
  std::string cell;
  for (std::size_t i = 0; i < wide.size(); ++i) cell += "\u6771";
  EXPECT_TRUE(read->text.starts_with(cell + " "));
  EXPECT_EQ(read->text.substr(30 * 48001), "fin ");
  EXPECT_EQ(read->partial, "hoja 1: índice de texto compartido no válido: 7 (y 1 más)");
  EXPECT_LE(read_cost.text_bytes, 5 * sheets.size() + limit);
}

TEST(LegacyWorkbook, EachNumberFormatCodeIsLookedAtOnce) {
  // Thousands of cell formats that all name one long custom code, of a date: the code decides
  // what each of them shows, but is looked at once, in UTF-8, where a character of Latin-1 above
  // 127 takes twice the byte the stream gives it (a code of such characters alone, as the legacy
  // workbook reader's fuzz seed latin1-format-code.biff holds, looks at more bytes than the stream).
  const struct {
    const char* what;
    char16_t filler;
    std::size_t utf8_bytes;
  } cases[] = {{"digits", u'0', 1}, {"Latin-1 letters", u'\u00f1', 2}, {"wide characters", u'\u6771', 3}};
  for (const auto& c : cases) {
    const std::string stream = one_format_code_for_many_cell_formats(30000, 4000, c.filler);
    Biff8Cost cost;
    auto text = biff8_text(stream, kLimit, &cost);
    ASSERT_TRUE(text.ok()) << c.what << ": " << text.error();
    EXPECT_EQ(text->text, "2024-03-01 2024-03-01 ") << c.what;
    EXPECT_EQ(cost.format_bytes, 30000 * c.utf8_bytes + 4) << c.what;
    EXPECT_LE(cost.format_bytes, 2 * stream.size()) << c.what;
    expect_records_within_the_stream(cost, stream.size(), c.what);
  }
  // Of a stream that holds little besides one code of Latin-1 letters.
  const std::string stream = latin1_format_code(2000);
  Biff8Cost cost;
  auto text = biff8_text(stream, kLimit, &cost);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text->text, "3 ");
  EXPECT_GT(cost.format_bytes, stream.size());
  EXPECT_LE(cost.format_bytes, 2 * stream.size());
}

TEST(CompoundFile, StreamsInSectorsOfTheirOwnAndInTheMiniStream) {
  for (const std::size_t size : {0u, 1u, 100u, 4095u, 4096u, 20000u, 200000u}) {
    std::string stream(size, '\0');
    for (std::size_t i = 0; i < size; ++i) stream[i] = static_cast<char>(i * 7 + i / 256);
    const std::string bytes = compound_file("Workbook", stream);
    auto file = CompoundFile::open(bytes);
    ASSERT_TRUE(file.ok()) << size << ": " << file.error();
    auto read = file->read_stream("WORKBOOK");  // names compare without regard to case
    ASSERT_TRUE(read.ok()) << size << ": " << read.error();
    EXPECT_EQ(*read, stream) << size;
    auto missing = file->read_stream("Book");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "el archivo no contiene el flujo Book");
  }
}

TEST(CompoundFile, DamagedFilesAreErrorsNeverHangsOrHugeAllocations) {
  // Byte offsets in compound_file's layout: FAT at 512 (entry n at 512 + 4n), directory at 1024
  // (the stream's entry at 1152: its start at 1268, its size at 1272).
  const std::string big = compound_file("Workbook", std::string(20000, 'x'));
  const std::string small = compound_file("Workbook", std::string(1000, 'y'));
  const auto patched = [](std::string bytes, std::size_t at, std::string value) {
    bytes.replace(at, value.size(), value);
    return bytes;
  };
  const struct {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"not a compound file", std::string(600, 'z'), "no es un archivo de Office antiguo (firma no válida)"},
      {"too short", big.substr(0, 100), "no es un archivo de Office antiguo (demasiado corto)"},
      {"sector size of no version", patched(big, 0x1E, le16(10)), "archivo de Office antiguo con una cabecera no válida"},
      {"more FAT sectors than the file has", patched(big, 0x2C, le32(1000)), "tabla de asignación no válida"},
      {"stream's chain loops", patched(big, 512 + 4 * 5, le32(3)), "cadena de sectores dañada"},
      {"directory's chain loops", patched(big, 512 + 4 * 1, le32(1)), "cadena de sectores dañada"},
      {"stream claims more than the file", patched(big, 1272, le32(0x7FFFFFFF)), "flujo más largo que el archivo"},
      {"stream starts beyond the table", patched(big, 1268, le32(5000)), "cadena de sectores dañada"},
      {"stream's chain leaves the file within the table", patched(big, 512 + 4 * 5, le32(100)),
       "archivo de Office antiguo truncado"},
      {"file cut short", big.substr(0, big.size() - 500), "archivo de Office antiguo truncado"},
      {"mini stream's chain loops", patched(small, 1536 + 4 * 4, le32(2)), "cadena de sectores dañada"},
      {"mini stream's chain leaves the mini stream", patched(small, 1536 + 4 * 4, le32(100)), "flujo fuera del mini flujo"},
      {"mini stream claims a huge cut-off", patched(patched(small, 0x38, le32(0xFFFFFFFF)), 1272, le32(0x7FFFFFF0)),
       "flujo más largo que el mini flujo"},
  };
  for (const auto& c : cases) {
    auto file = CompoundFile::open(c.bytes);
    std::string error;
    if (!file.ok()) {
      error = file.error();
    } else {
      auto read = file->read_stream("Workbook");
      ASSERT_FALSE(read.ok()) << c.what;
      error = read.error();
    }
    EXPECT_EQ(error, c.error) << c.what;
  }
  // A directory whose tree of entries loops: the stream is looked for once per entry.
  std::string looped = patched(small, 1152 + 68, le32(1));
  auto file = CompoundFile::open(looped);
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_FALSE(file->read_stream("Book").ok());
  EXPECT_TRUE(file->read_stream("Workbook").ok());
}

TEST(CompoundFile, AChainPastTheFileSizesNothingBeforeItsLinksAreChecked) {
  // About 17 MiB whose allocation table claims 4.35 million sectors: a chain through all of them
  // would be read into 2.1 GiB. The file's bytes are held before the peak is reset; reading it
  // may add no more than the file holds.
  const struct {
    const char* what;
    RunawayChain through;
    bool ok;
    std::string result;
  } cases[] = {
      {"directory's chain", RunawayChain::Directory, false, "archivo de Office antiguo truncado"},
      {"mini FAT's chain (only what the mini stream needs is read)", RunawayChain::MiniFat, true, "0123456789"},
  };
  for (const auto& c : cases) {
    const std::string bytes = runaway_chain_file(34000, c.through);
    reset_peak_memory();
    const std::uint64_t before = memory_figure("VmRSS:");
    bool ok = false;
    std::string result;
    if (auto file = CompoundFile::open(bytes); !file.ok()) {
      result = file.error();
    } else if (auto read = file->read_stream("Workbook"); !read.ok()) {
      result = read.error();
    } else {
      ok = true;
      result = *read;
    }
    const std::uint64_t peak = memory_figure("VmHWM:");
    EXPECT_EQ(ok, c.ok) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_LT(peak, before + bytes.size()) << c.what << ": peak " << peak << ", before " << before;
  }
}

}  // namespace
}  // namespace yelto::extract
