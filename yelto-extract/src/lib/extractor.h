// Extraction of one file's text into its IndexDocument, and of many files in parallel.
//
// Files are outside input. Text kinds are read up to a limit (a larger file is indexed by its name
// with an empty body). PDF, legacy workbooks and the Office files (docx, pptx, xlsx) are read in
// helper processes (helper_pool.h) with a time and a memory limit, so a library that crashes,
// hangs or blows up on one file (or XML that makes the parser work without end) only makes that
// file Skipped; the helpers read a file on disk from its open descriptor, so this process never
// holds the bytes of a large PDF or Office file. ZIP-based kinds inflate at most a fixed budget
// per file; XML never loads a DTD or expands an entity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane-common/result.h"
#include "yelto-extract/src/lib/document.h"
#include "yelto-extract/src/lib/helper_pool.h"
#include "yelto-extract/src/lib/thread_pool.h"
#include "yelto-extract/src/lib/zip_archive.h"
#include "yelto-state/state.h"

namespace yelto::extract {

struct ExtractOptions {
  // Bytes of a text kind (txt, csv, md, html, plain text) that are decoded at most; above it the
  // body is empty.
  std::uint64_t text_read_limit = 64ull << 20;
  // Inflated bytes of one docx, pptx or xlsx, all entries together.
  std::uint64_t zip_inflate_limit = kDefaultZipInflateLimit;
  HelperOptions helpers;
};

// Skipped reasons.
inline constexpr std::string_view kUnsupportedReason = "tipo de fichero no soportado";
inline constexpr std::string_view kPdfPanicReason = "el PDF provocó un pánico al extraer; omitido";

class Extractor {
 public:
  explicit Extractor(ExtractOptions options = {});

  // The document of `file` from its whole content `bytes` (empty for images, which are never
  // read). Errors: Skipped for an unsupported kind, for unreadable PDF files and for files a
  // helper crashed or hung on; Other with the reader's text for damaged Office and xls files.
  // Safe to call from many threads at once.
  morvane::common::Result<IndexDocument, state::AppError> extract_document(const SourceFile& file,
                                                                           std::string_view bytes);

  // Reads the file at `file.path` and extracts it; none when it cannot be read or extracted.
  // Text kinds are read here; PDF and Office files are read by a helper from the open file.
  std::optional<IndexDocument> extract_file(const SourceFile& file);

  // extract_file over `files` on the pool: the documents in input order, failures left out.
  std::vector<IndexDocument> extract_files(const std::vector<SourceFile>& files, ThreadPool& pool);

  const ExtractOptions& options() const { return options_; }
  HelperPool& helpers() { return helpers_; }

 private:
  morvane::common::Result<std::string, state::AppError> extract_text(const SourceFile& file,
                                                                      std::string_view bytes);
  // The text of a helper kind from `bytes`, or from the open file `fd` when it is not -1.
  morvane::common::Result<std::string, state::AppError> helper_text(FileKind kind,
                                                                     std::string_view bytes, int fd);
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
