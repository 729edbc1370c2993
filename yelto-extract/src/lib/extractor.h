// Extraction of one file's text into its IndexDocument, and of many files in parallel.
//
// Files are outside input; what one file and one batch may cost is set in limits.h. Text kinds are
// read up to the document text limit (a larger file keeps the text of its first bytes). PDF, legacy
// workbooks and the Office files (docx, pptx, xlsx) are read in helper processes (helper_pool.h)
// with a time and a memory limit, so a library that crashes, hangs or blows up on one file (or XML
// that makes the parser work without end) only makes that file Skipped; the helpers read a file on
// disk from its open descriptor, so this process never holds the bytes of a large PDF or Office
// file, only the text it keeps. ZIP-based kinds inflate at most a fixed budget per file; XML never
// loads a DTD or expands an entity. Files are opened under the link rule of
// morvane-common/link_rule.h, from the root they were found below.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvane-common/result.h"
#include "yelto-extract/src/lib/document.h"
#include "yelto-extract/src/lib/helper_pool.h"
#include "yelto-extract/src/lib/limits.h"
#include "yelto-extract/src/lib/partial_text.h"
#include "yelto-extract/src/lib/thread_pool.h"
#include "yelto-extract/src/lib/zip_archive.h"
#include "yelto-state/state.h"

namespace yelto::extract {

struct ExtractOptions {
  ExtractLimits limits;
  HelperOptions helpers;
};

// What extract_batch did with the leading files of its list.
struct ExtractedBatch {
  // The documents of the files that came out, in input order.
  std::vector<IndexDocument> documents;
  // How many leading files were tried, extracted or not; the files after them were not started.
  std::size_t files_done = 0;
};

// Skipped reasons.
inline constexpr std::string_view kUnsupportedReason = "tipo de fichero no soportado";
inline constexpr std::string_view kPdfPanicReason = "el PDF provocó un pánico al extraer; omitido";
// Why an empty PDF or Office file is found by its name alone.
inline constexpr std::string_view kEmptyFileReason = "el fichero está vacío";

class Extractor {
 public:
  explicit Extractor(ExtractOptions options = {});

  // The document of `file` from its whole content `bytes` (empty for images, which are never
  // read). Errors: Skipped for an unsupported kind, for unreadable PDF files and for files a
  // helper crashed or hung on; Other with the reader's text for damaged Office and xls files.
  // A file its reader read in part, or whose text was cut at the document text limit, keeps the
  // text before that point and says why in `partial` (one of which not a word was read says it in
  // `unread`, its body empty). Safe to call from many threads at once.
  morvane::common::Result<IndexDocument, state::AppError> extract_document(const SourceFile& file,
                                                                           std::string_view bytes);

  // Reads the file at `file.path` and extracts it. Text kinds are read here; PDF and Office files
  // are read by a helper from the open file. A file whose content no reader can read (empty,
  // damaged, refused, one whose reader crashed or took too long in a helper) is still found by its name: its document
  // has no body and `unread` says why. One read in part keeps what was read, and `partial` says
  // why the rest is missing (as extract_document). None when the file cannot be read now (it cannot be opened
  // or read, here or by the helper, or a read of it did not end within the file's time, here or in
  // the helper; no helper could be started) or is of an unsupported kind: that says nothing of its
  // content. A text kind is opened and read on a thread of its own, given up at the file's time (a
  // share that stopped answering), and a helper kind opened on one, given up at the base of a
  // file's time: the caller is never held longer than that, nor by a file whose earlier read is
  // still stuck (its open would wait for that read).
  std::optional<IndexDocument> extract_file(const SourceFile& file);

  // extract_file over `files` on the pool: the documents in input order, failures left out.
  std::vector<IndexDocument> extract_files(const std::vector<SourceFile>& files, ThreadPool& pool);

  // extract_file over the leading files of `files` on the pool, in order, starting no further file
  // once the documents extracted so far hold limits().batch_text bytes of text or `stop` answers
  // true (asked before each file; it must be quick and safe from any thread). Files already
  // started are finished, so every file before `files_done` was tried and none after it.
  ExtractedBatch extract_batch(std::span<const SourceFile> files, ThreadPool& pool,
                               const std::function<bool()>& stop = {});

  const ExtractOptions& options() const { return options_; }
  const ExtractLimits& limits() const { return options_.limits; }
  HelperPool& helpers() { return helpers_; }

 private:
  morvane::common::Result<ReaderText, state::AppError> extract_text(const SourceFile& file,
                                                                     std::string_view bytes);
  // The text of a helper kind from `bytes`, or from the open file `fd` when it is not -1, which
  // stores `stored` bytes and is read as the call `place` on its place (helper_pool.h). `unavailable`,
  // when given, is set when no helper could be started, the place does not answer, or a read of the
  // file failed or did not end in time: the error then says nothing of the file.
  morvane::common::Result<ReaderText, state::AppError> helper_text(FileKind kind, std::string_view bytes, int fd,
                                                                    std::uint64_t stored = 0,
                                                                    const morvane::common::PlaceCall* place = nullptr,
                                                                    bool* unavailable = nullptr);
  ExtractOptions options_;
  HelperPool helpers_;
};

// Builds the document of `file` around an extracted text: normalised body, title, ext, folder.
IndexDocument make_document(const SourceFile& file, std::string_view text);

// Installed once at start-up, before anything is extracted: what the PDF and workbook libraries
// write to standard error in the helper processes is dropped (their failures already come back as
// Skipped files); the program's own reports are untouched. Later calls do nothing.
void install_pdf_panic_filter();

}  // namespace yelto::extract
