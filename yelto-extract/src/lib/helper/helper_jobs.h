// The library calls the helper process makes. Each returns the file's text or an error text; a
// library that crashes or hangs takes the helper process with it, which the program expects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yelto::extract::helper {

struct JobResult {
  bool ok = false;
  std::string text;  // the file's text, or the error's display text
  // For a text: why it ends short of the file's (the reader stopped part way), none when it was read
  // whole (partial_text.h).
  std::optional<std::string> partial;
};

// Once at start: library set-up (the PDF library's messages are dropped, not printed).
void init_jobs();

// The text of every page, pages separated by a line break, cut at `text_limit` bytes. From the
// file's bytes, or from the open file `fd` (read as the library asks, never whole). Read in part
// when a page cannot be read, when the document is cut short (it ends before its last part: no
// "%%EOF", or objects after the last one) or at the text limit.
JobResult pdf_text(std::string_view bytes, std::uint64_t text_limit);
JobResult pdf_text_file(int fd, std::uint64_t text_limit);

// The non-empty cells of every readable worksheet, row by row, each followed by one space; read in
// part when a worksheet cannot be read or at the text limit.
JobResult xls_text(std::string_view bytes, std::uint64_t text_limit);
JobResult xls_text_file(int fd, std::uint64_t text_limit);

// The text of a Word, PowerPoint or Excel file (`job`: 3, 4 or 5 of the protocol), inflating at
// most `zip_limit` bytes; from bytes, or from the open file `fd` when it is not -1. An error is the
// ZIP or workbook reader's text.
JobResult office_text(std::uint8_t job, std::string_view bytes, int fd, std::uint64_t zip_limit);

}  // namespace yelto::extract::helper
