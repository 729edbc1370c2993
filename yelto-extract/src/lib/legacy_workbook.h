// The text of legacy Excel workbooks (.xls of Excel 97 to 2003, the BIFF8 format) read from their
// records: the workbook reader of the helper process leaves some sound workbooks unread (those that
// hold an empty text in their shared strings, as the office suite writes for every hyperlinked
// cell without text), and this reader reads them.
//
// The "Workbook" stream of the compound file is a run of records: 2-byte type, 2-byte length, then
// the body (integers little-endian). What is read:
//   BOF (0809): starts a substream: version 0600 for BIFF8, type 0005 the workbook globals, 0010 a
//     worksheet. Substreams may nest (a chart inside a worksheet); each ends at its EOF (000A).
//   globals: BOUNDSHEET (0085: the offset of the sheet's BOF in the stream, its visibility, its
//     type, 0 for a worksheet), SST (00FC: the shared strings, continued by CONTINUE records 003C),
//     FORMAT (041E: number format id and code), XF (00E0: the number format id at byte 2 of every
//     cell format), DATEMODE (0022: 1 for the 1904 date system), FILEPASS (002F: encrypted).
//   worksheet cells (row, column, format at bytes 0, 2, 4): LABELSST (00FD: a shared string),
//     LABEL (0204) and RSTRING (00D6): a string; NUMBER (0203): a double; RK (027E) and MULRK
//     (00BD): compressed numbers; BOOLERR (0205); FORMULA (0006) with its cached result, a string
//     result in the STRING record (0207) that follows it.
//   strings: 2-byte character count, a flags byte (bit 0: two bytes per character, else one byte of
//     Latin-1; in shared strings bit 3: rich-text runs, bit 2: phonetic data, whose sizes follow),
//     the characters, then the runs and the phonetic data. Where a string's characters go on in a
//     CONTINUE record, that record begins with a new flags byte for the rest of them.
// Worked example: "00 FD 0A 00 | 01 00 00 00 16 00 02 00 00 00" is a LABELSST of row 1, column 0,
// format 22, showing shared string 2.
//
// Everything read is outside input: each record is checked against the stream and each field
// against its record; nothing is sized by a count the file gives; the text kept is held to a limit.
// Nor does the work grow faster than the stream: sheets may be listed inside one another or share
// their records, so every walk of the sheets, a walk given up half-way included, is taken from
// one budget of the stream's length; each number format's code is looked at once, however many
// cell formats use it; and the text a sheet gathers is bounded by what it walks, but for its cells
// of shared strings, which it keeps without a copy until its text is written: a sheet that turns
// out unreadable after gathering them costs none of their text. A sheet that comes to the BOF of
// another listed sheet has lost its EOF: it ends there unread, rather than walk the sheets after it
// out of that budget.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "morvane-common/result.h"
#include "yelto-extract/src/lib/compound_file.h"
#include "yelto-extract/src/lib/partial_text.h"

namespace yelto::extract {

// What reading one workbook stream cost, counted as it is read. However its records point into
// one another, each figure is bounded by the stream's length n or the text limit: `records` by
// 1.2 n + 2, `format_bytes` by 2 n (codes are looked at in UTF-8, and a character of one byte
// above 127 takes two there), and `text_bytes` by 5 n plus the limit. For the records: a record
// takes 4 bytes at least; the globals are walked once, and the run of their shared strings once
// more; the sheets together walk n bytes at most, paid for from one budget, and besides look at
// one record they do not walk at the start of each sheet, at its end, and after the run of each
// text record they walk; and each sheet is listed in 10 bytes at least. For the text: what the
// sheets walk makes at most 25 bytes of cell text for every 6 (a compressed number in a row of
// them), and a shared string costs nothing until the text of a sheet kept is written, which holds
// the limit all together.
struct Biff8Cost {
  std::uint64_t records = 0;       // records looked at, by every walk of the stream together
  std::uint64_t format_bytes = 0;  // bytes of number format codes looked at
  std::uint64_t text_bytes = 0;    // cell text made or copied, and the text of the sheets kept
};

// The text of the cells of every worksheet of the BIFF8 workbook `stream`, sheet by sheet in
// workbook order, each sheet's cells row by row and left to right, each cell's text followed by
// one space. A sheet that cannot be read is left out; a workbook none of whose worksheets could
// be read, or that has no sheet at all, is an error. The text keeps at most `text_limit` bytes,
// cut after the last whole cell that fits. A workbook a sheet of which was left out, or whose text
// was cut, is read in part ("hoja 2: celda de texto dañada", its position among the worksheets).
// Errors are display texts. What the reading cost is added to `cost`.
morvane::common::Result<ReaderText, std::string> biff8_text(std::string_view stream, std::uint64_t text_limit,
                                                            Biff8Cost* cost = nullptr);

// biff8_text of the "Workbook" stream of `file`.
morvane::common::Result<ReaderText, std::string> legacy_workbook_text(const CompoundFile& file,
                                                                      std::uint64_t text_limit,
                                                                      Biff8Cost* cost = nullptr);

}  // namespace yelto::extract
