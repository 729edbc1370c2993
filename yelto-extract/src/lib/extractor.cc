#include "yelto-extract/src/lib/extractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "morvane-common/fmt.h"
#include "yelto-extract/src/lib/text.h"

namespace yelto::extract {

using morvane::common::err;
using morvane::common::format;
using morvane::common::Result;
using state::AppError;

namespace {

// Opens a regular file for reading; -1 when it cannot be opened or is no regular file.
int open_regular(const std::string& path, struct stat& st) {
  // Non-blocking open: a FIFO or device under a document's name must not stall the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Reads a text file whole; none on failure. A file above `text_limit` bytes is not read at all and
// gives empty bytes.
std::optional<std::string> read_text_file(int fd, const struct stat& st, std::uint64_t text_limit) {
  std::string data;
  if (static_cast<std::uint64_t>(st.st_size) > text_limit) return data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // A text file that grew past the limit while being read is treated as one that was too large.
    if (data.size() > text_limit) {
      data.clear();
      data.shrink_to_fit();
      break;
    }
  }
  return data;
}

// The helper job of a kind the helper processes read; none for the others.
std::optional<helper_protocol::Job> helper_job(FileKind kind) {
  switch (kind) {
    case FileKind::Pdf: return helper_protocol::Job::Pdf;
    case FileKind::Xls: return helper_protocol::Job::Xls;
    case FileKind::Docx: return helper_protocol::Job::Docx;
    case FileKind::Pptx: return helper_protocol::Job::Pptx;
    case FileKind::Xlsx: return helper_protocol::Job::Xlsx;
    default: return std::nullopt;
  }
}

// How skip reasons name a file of a helper kind.
std::string_view kind_noun(FileKind kind) {
  switch (kind) {
    case FileKind::Pdf: return "el PDF";
    case FileKind::Docx: return "el documento";
    case FileKind::Pptx: return "la presentación";
    default: return "el libro de cálculo";
  }
}

}  // namespace

void install_pdf_panic_filter() {
  static std::once_flag once;
  std::call_once(once, [] { silence_helper_errors(); });
}

IndexDocument make_document(const SourceFile& file, std::string_view text) {
  IndexDocument doc;
  doc.modified_ms = file.modified_ms;
  doc.size = file.size;
  doc.id = file.id;
  const std::string_view title = title_from_path(file.path);
  doc.title = std::string(title);
  doc.body = normalize_whitespace(text);
  doc.uri = file.path;
  doc.ext = ext_from_title(title);
  doc.folder = folder_from_path(file.path);
  doc.has_att = false;
  doc.source = file.source;
  return doc;
}

namespace {

// The helpers inflate Office files under the extraction's own limit.
ExtractOptions with_zip_limit(ExtractOptions options) {
  options.helpers.zip_inflate_limit = options.zip_inflate_limit;
  return options;
}

}  // namespace

Extractor::Extractor(ExtractOptions options)
    : options_(with_zip_limit(std::move(options))), helpers_(options_.helpers) {
  options_.helpers = helpers_.options();
}

Result<std::string, AppError> Extractor::helper_text(FileKind kind, std::string_view bytes,
                                                     int fd) {
  const helper_protocol::Job job = *helper_job(kind);
  HelperOutcome outcome = fd >= 0 ? helpers_.run_file(job, fd) : helpers_.run(job, bytes);
  const bool pdf = kind == FileKind::Pdf;
  switch (outcome.kind) {
    case HelperOutcome::Kind::Text:
      return utf8_lossy(outcome.text);
    case HelperOutcome::Kind::Error:
      // The reader refused the file: the PDF reader's text as a skip reason, the ZIP and workbook
      // readers' texts as they stand.
      if (pdf) return err(AppError::skipped(format("PDF ilegible: {}", utf8_lossy(outcome.text))));
      return err(AppError::other(utf8_lossy(outcome.text)));
    case HelperOutcome::Kind::Crashed:
      if (pdf) return err(AppError::skipped(std::string(kPdfPanicReason)));
      return err(AppError::skipped(format("{} provocó un fallo al extraer; omitido", kind_noun(kind))));
    case HelperOutcome::Kind::TimedOut:
      return err(AppError::skipped(format("{} tardó más de {} s en extraerse; omitido",
                                          kind_noun(kind), outcome.time_limit.count() / 1000)));
    case HelperOutcome::Kind::Unavailable:
      return err(AppError::other(std::move(outcome.text)));
  }
  return err(AppError::other("resultado desconocido del proceso auxiliar"));
}

Result<std::string, AppError> Extractor::extract_text(const SourceFile& file,
                                                      std::string_view bytes) {
  switch (file.kind) {
    case FileKind::Txt:
    case FileKind::Csv:
    case FileKind::Markdown:
    case FileKind::PlainText:
      if (bytes.size() > options_.text_read_limit) return std::string();
      return decode_text(bytes);
    case FileKind::Html:
      if (bytes.size() > options_.text_read_limit) return std::string();
      return html_to_text(decode_text(bytes));
    case FileKind::Image:
      return std::string();
    case FileKind::Docx:
    case FileKind::Pptx:
    case FileKind::Xlsx:
    case FileKind::Pdf:
    case FileKind::Xls:
      return helper_text(file.kind, bytes, -1);
    case FileKind::Unsupported:
      break;
  }
  return err(AppError::skipped(std::string(kUnsupportedReason)));
}

Result<IndexDocument, AppError> Extractor::extract_document(const SourceFile& file,
                                                            std::string_view bytes) {
  std::string text = KEL_TRY(extract_text(file, bytes));
  return make_document(file, text);
}

std::optional<IndexDocument> Extractor::extract_file(const SourceFile& file) {
  if (file.kind == FileKind::Unsupported) return std::nullopt;  // refused without reading
  if (file.kind == FileKind::Image) return make_document(file, "");  // never read
  struct stat st;
  const int fd = open_regular(file.path, st);
  if (fd < 0) return std::nullopt;
  Result<std::string, AppError> text = std::string();
  if (helper_job(file.kind)) {
    // PDF and Office files are read by a helper process from the open file itself: however large
    // the file, its bytes never pass through this process.
    text = helper_text(file.kind, {}, fd);
  } else {
    auto bytes = read_text_file(fd, st, options_.text_read_limit);
    if (!bytes) {
      ::close(fd);
      return std::nullopt;
    }
    text = extract_text(file, *bytes);
  }
  ::close(fd);
  if (!text.ok()) return std::nullopt;
  return make_document(file, *text);
}

std::vector<IndexDocument> Extractor::extract_files(const std::vector<SourceFile>& files,
                                                    ThreadPool& pool) {
  return ordered_filter_map(pool, files, [this](const SourceFile& f) { return extract_file(f); });
}

}  // namespace yelto::extract
