// Text of Office Open XML files (Word, PowerPoint, Excel workbooks), read from the ZIP archive in
// memory. Errors are display texts: the ZIP reader's, the workbook reader's, or our own limits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "morvane-common/result.h"
#include "yelto-extract/src/lib/partial_text.h"
#include "yelto-extract/src/lib/zip_archive.h"

namespace yelto::extract {

// The text runs of "word/document.xml"; read in part when its XML stops being readable part way
// (the runs before that point are kept).
morvane::common::Result<ReaderText, std::string> docx_text(ZipArchive& archive);
morvane::common::Result<ReaderText, std::string> docx_text(std::string_view bytes, std::uint64_t inflate_limit);

// The names of slide entries, in the given (archive) order: at least 16 bytes, beginning with
// "ppt/slides/slide" and ending with ".xml", byte for byte.
std::vector<std::string> pptx_slide_parts(const std::vector<std::string>& entry_names);

// The text runs of every slide in archive order, each slide followed by one space. A slide whose XML
// stops being readable part way keeps its runs before that point, and one that cannot be read at
// all (damaged in the archive, past the inflate budget) is left out: the presentation is then read
// in part. One none of whose slides can be read is the first slide's error.
morvane::common::Result<ReaderText, std::string> pptx_text(ZipArchive& archive);
morvane::common::Result<ReaderText, std::string> pptx_text(std::string_view bytes, std::uint64_t inflate_limit);

// What the number format of a cell style shows: a date, a time, both, or a plain number.
enum class NumberShown : std::uint8_t { Number, Date, Time, DateTime };

// What a number format shows, from its id (the built-in formats, the same in xlsx and xls
// workbooks) or, for ids from 164 on, its format code.
NumberShown shown_by_format(std::uint32_t id, std::string_view code);

// What each cell style shows, by its number format id (`format_ids`, one a style) and the custom
// codes by id. Each code is looked at once, however many styles name it (styles by the hundred
// thousand may all name one long code); the bytes looked at are added to `looked_at`.
std::vector<NumberShown> shown_by_styles(const std::vector<std::uint32_t>& format_ids,
                                         const std::unordered_map<std::uint32_t, std::string>& codes,
                                         std::uint64_t& looked_at);

// The text of a number cell shown by a format of `shown`: the date, time or both of its serial
// (serial_date_text), or the number itself (number_text) when it is no date or out of range.
std::string number_cell_text(double value, NumberShown shown, bool date1904);

// The cells of one sheet, gathered in the order a workbook stores them and written out in the
// order of the sheet's range: row by row, left to right.
class SheetCells {
 public:
  // What the written text may hold: every kept cell's text and its space.
  explicit SheetCells(std::uint64_t limit) : limit_(limit) {}
  // Keeps a copy of the text of the cell at `row`, `col`; false (and the cell is not kept) once
  // the text would pass the limit.
  bool add(std::uint32_t row, std::uint32_t col, std::string_view text);
  // add() of a text that outlives the cells, a shared string, which is not copied but written by
  // text(): cells by the thousand may show one long shared string, and a sheet that turns out
  // unreadable after gathering them, as many sheets listed over one another may, would otherwise
  // copy it once for each of them.
  bool add_shared(std::uint32_t row, std::uint32_t col, std::string_view text);
  // The kept cells in the range's order, each text followed by one space; of two cells at one
  // position the later one, as the range would hold.
  std::string text() &&;

 private:
  struct Cell {
    std::uint32_t row, col;
    const char* shared;         // the text, when it is a shared string; else it is in `texts_`
    std::uint64_t begin, size;  // of the text in `texts_`, or of the shared text
  };
  bool keep(std::uint32_t row, std::uint32_t col, const char* shared, std::uint64_t begin, std::uint64_t size);
  std::uint64_t limit_;
  std::uint64_t held_ = 0;  // of the limit, by the cells kept
  std::vector<Cell> cells_;
  std::string texts_;
  bool ordered_ = true;
};

// What reading one xlsx workbook cost, counted as it is read. Each figure is bounded by what the
// archive inflates and the text limit: the codes looked at lie in the styles part, each looked at
// once; a cell's text is copied from its own bytes of the sheet's part, or is a shared string,
// which is not copied until the text of a sheet read is written.
struct XlsxCost {
  std::uint64_t format_bytes = 0;  // bytes of number format codes looked at
  std::uint64_t text_bytes = 0;    // cell text made or copied, and the text of the sheets read
};

// An xlsx/xlsm workbook: sheets in workbook order, each read into the text of its cells.
class XlsxWorkbook {
 public:
  using Shown = NumberShown;

  struct Sheet {
    std::string name;
    std::string part;  // the sheet's entry in the archive; empty when no relationship names it
  };

  // `bytes` must outlive the workbook. The workbook's text is held to `inflate_limit` too.
  static morvane::common::Result<XlsxWorkbook, std::string> open(std::string_view bytes,
                                                                 std::uint64_t inflate_limit);
  static morvane::common::Result<XlsxWorkbook, std::string> open(ZipArchive archive,
                                                                 std::uint64_t inflate_limit);

  const std::vector<Sheet>& sheets() const { return sheets_; }
  // The non-empty cells of sheet `i`, row by row and left to right, each value's text followed
  // by one space; an error text when the sheet's part cannot be read, or holds a cell that is not
  // one. A sheet whose XML stops being readable part way, or whose text reaches the limit, keeps the
  // cells before that point and is read in part.
  morvane::common::Result<ReaderText, std::string> sheet_text(std::size_t i);
  // Why the shared strings stop short (their part damaged part way, or unreadable): a cell of a
  // string they lack is then left out. None when they were read whole.
  const std::optional<std::string>& shared_strings_cut() const { return shared_cut_; }
  // Whether a sheet read so far had a cell of a string the shared strings lack: only then is text
  // missing (strings past the last one a cell shows, or an empty part, cost no word).
  bool shared_strings_lacked() const { return shared_lacked_; }
  // What the workbook cost so far, its opening included.
  const XlsxCost& cost() const { return cost_; }

 private:
  explicit XlsxWorkbook(ZipArchive archive, std::uint64_t text_limit);
  std::unique_ptr<ZipArchive> archive_;
  std::uint64_t text_limit_;
  std::vector<Sheet> sheets_;
  // Shared strings, one buffer: string i is text_[ends_[i-1] .. ends_[i]).
  std::string shared_text_;
  std::vector<std::uint64_t> shared_ends_;
  std::string_view shared_string(std::size_t i) const;
  std::optional<std::string> shared_cut_;
  bool shared_lacked_ = false;
  std::vector<Shown> styles_;
  bool date1904_ = false;
  XlsxCost cost_;
  friend class XlsxParser;
};

// The text of every readable sheet of the workbook; a sheet that cannot be read is left out. The
// text is also held to `inflate_limit` bytes (shared strings referenced many times could multiply
// it): what passes it is cut after the last whole cell that fits. A workbook a sheet of which was
// left out or read in part, whose shared strings stop short, or whose text was cut, is read in part
// (the first such reason, and how many more). What the reading cost is added to `cost`.
morvane::common::Result<ReaderText, std::string> xlsx_text(ZipArchive archive, std::uint64_t inflate_limit,
                                                           XlsxCost* cost = nullptr);
morvane::common::Result<ReaderText, std::string> xlsx_text(std::string_view bytes, std::uint64_t inflate_limit,
                                                           XlsxCost* cost = nullptr);

// The text form of a number cell: the shortest decimal that reads back as the same double.
std::string number_text(double value);

// The text of a date cell's serial number ("2024-03-01", "13:45:00", "2024-03-01 13:45:00"); none
// when the serial lies outside years 1900 (1904) to 9999.
std::optional<std::string> serial_date_text(double serial, bool date1904, bool date, bool time);

}  // namespace yelto::extract
