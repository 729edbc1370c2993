#include "yelto-extract/src/lib/extractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "morvane-common/stalled_places.h"
#include "morvane-common/fmt.h"
#include "morvane-common/link_rule.h"
#include "morvane-common/log.h"
#include "morvane-common/utf8.h"
#include "yelto-extract/src/lib/text.h"

namespace yelto::extract {

using morvane::common::err;
using morvane::common::format;
using morvane::common::Result;
using state::AppError;

namespace {

constexpr const char* kLog = "yelto_extract::extractor";

// Reads the first `limit` bytes of an open text file (all of it when shorter); none on failure.
// Each block read is progress.
std::optional<std::string> read_text_file(int fd, const struct stat& st, std::uint64_t limit,
                                          morvane::common::Progress& progress) {
  std::string data;
  const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // The length only hints the buffer's size: a file may grow or shrink while it is read.
  data.reserve(static_cast<std::size_t>(std::min(size, limit)));
  char buf[1 << 16];
  while (data.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - data.size()));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    progress.made(data.size());
  }
  return data;
}

// Opens the file of `file` under the link rule: from its root, with no link below the root; a file
// below no root from its own folder, itself no link.
morvane::common::posix::OsResult<morvane::common::posix::Fd> open_source_file(const SourceFile& file,
                                                                              struct stat& st) {
  if (!file.root.empty()) return morvane::common::links::open_file_at_root(file.root, file.path, st);
  const std::size_t slash = file.path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.path.substr(0, slash);
  const std::string path = slash == std::string::npos ? "./" + file.path : file.path;
  return morvane::common::links::open_file_at_root(folder, path, st);
}

// A look at a file on a place (stalled_places.h), bounded by the file's time `most`: the file's
// listed folder waits for the place when it does not answer, and is read again once it answers.
morvane::common::PlaceCall place_call_of(const SourceFile& file, std::chrono::milliseconds most) {
  return {file.path, file.root.empty() ? file.path : file.root, {most, {}}};
}

// What reading the start of a text file gave: its bytes, none when it could not be opened or a
// read failed, or `stalled` when its place did not answer (now, or before it was asked).
struct TextRead {
  std::optional<std::string> bytes;
  bool stalled = false;
};

// Opens and reads the file of `file` as one place call (stalled_places.h). On a share that stopped
// answering a read blocks in the kernel until the share comes back, and so does an open of a file
// whose read is held (the kernel lets go of the file's cached pages on every open, and waits for
// those a read holds): the call is given up once its place's patience passes without an answer
// (never longer than the file's time, file_time_limit for the bytes the scan saw it hold, up to
// `limit`), so that the thread that asked (one of the extraction pool's, with the one worker
// behind it) goes on; every block read is an answer, so a slow share that still answers is read
// to the end. While the place does not answer, the file is not tried at all.
TextRead read_text_bounded(const SourceFile& file, std::uint64_t limit, const ExtractLimits& limits) {
  const std::uint64_t seen = std::min<std::uint64_t>(file.size.value_or(0), limit);
  auto got = morvane::common::place_call(
      place_call_of(file, file_time_limit(limits, seen)),
      [file, limit](morvane::common::Progress& progress) -> std::optional<std::string> {
        struct stat st;
        auto fd = open_source_file(file, st);
        if (!fd.ok()) return std::nullopt;
        // The open is no answer yet: a share that opens files but holds their reads is known by the
        // first read, before the next file is opened beside it.
        return read_text_file(fd->get(), st, limit, progress);
      });
  if (got.end != morvane::common::PlaceEnd::Answered) return TextRead{std::nullopt, true};
  return TextRead{std::move(*got.value), false};
}

// A file a helper reads, open, with its metadata.
struct OpenedFile {
  morvane::common::posix::Fd fd;
  struct stat st;
};

// Opens the file of `file` for a helper as one place call (read_text_bounded), its patience bounded
// by the base of a file's time (the file is not read here). None when it could not be opened, or
// its place did not answer (`stalled`).
std::optional<OpenedFile> open_bounded(const SourceFile& file, const ExtractLimits& limits, bool& stalled) {
  auto got = morvane::common::place_call(place_call_of(file, file_time_limit(limits, 0)),
                                         [file](morvane::common::Progress&) -> std::shared_ptr<OpenedFile> {
                                           auto opened = std::make_shared<OpenedFile>();
                                           auto fd = open_source_file(file, opened->st);
                                           if (!fd.ok()) return nullptr;
                                           opened->fd = std::move(fd).value();
                                           return opened;
                                         });
  stalled = got.end != morvane::common::PlaceEnd::Answered;
  if (stalled || *got.value == nullptr) return std::nullopt;
  return std::move(**got.value);
}

// A helper's answer as text: moved when it is UTF-8 already (it is outside input all the same).
std::string answer_text(std::string&& answer) {
  if (morvane::common::utf8::is_valid(answer)) return std::move(answer);
  return utf8_lossy(answer);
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

// Why a file's text could not be read, as its document says it: a skip's reason (without the
// "omitido" of a file left out: this one is still found by its name), or the reader's own text.
std::string unread_reason(const AppError& error) {
  const auto* skipped = std::get_if<AppError::Skipped>(&error.payload());
  if (skipped == nullptr) return error.display();
  std::string_view reason = skipped->reason;
  if (reason.ends_with("; omitido")) reason.remove_suffix(std::string_view("; omitido").size());
  return std::string(reason);
}

// The document of a file found by its name alone: no text, and why it was not read.
IndexDocument unread_document(const SourceFile& file, std::string why) {
  IndexDocument doc = make_document(file, "");
  doc.unread = std::move(why);
  return doc;
}

// The document of what a reader read: its text held to the document text limit (a text cut there is
// read in part too: the words after the cut are never found), told read in part when it was. A file
// read in part of which not a word was read is found by its name alone, saying why.
IndexDocument read_document(const SourceFile& file, ReaderText read, std::uint64_t limit) {
  if (cut_text(read.text, limit) && !read.partial) read.partial = text_limit_reason(limit);
  IndexDocument doc = make_document(file, read.text);
  if (read.partial) {
    if (doc.body.empty()) {
      doc.unread = std::move(read.partial);
    } else {
      doc.partial = std::move(read.partial);
    }
  }
  return doc;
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

Extractor::Extractor(ExtractOptions options)
    : options_(std::move(options)), helpers_(options_.helpers, options_.limits) {
  options_.helpers = helpers_.options();
}

Result<ReaderText, AppError> Extractor::helper_text(FileKind kind, std::string_view bytes, int fd,
                                                    std::uint64_t stored, const morvane::common::PlaceCall* place,
                                                    bool* unavailable) {
  const helper_protocol::Job job = *helper_job(kind);
  HelperOutcome outcome = fd >= 0 ? helpers_.run_file(job, fd, stored, place) : helpers_.run(job, bytes);
  const bool pdf = kind == FileKind::Pdf;
  switch (outcome.kind) {
    case HelperOutcome::Kind::Text: {
      std::optional<std::string> partial;
      if (outcome.partial) partial = answer_text(std::move(*outcome.partial));
      return ReaderText{answer_text(std::move(outcome.text)), std::move(partial)};
    }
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
    case HelperOutcome::Kind::ReadFailed:
    case HelperOutcome::Kind::ReadTimedOut:
      // No helper, or a read of the file that failed or never ended (a disk or a share that stopped
      // answering): nothing is known of its content.
      if (unavailable != nullptr) *unavailable = true;
      return err(AppError::other(std::move(outcome.text)));
  }
  return err(AppError::other("resultado desconocido del proceso auxiliar"));
}

Result<ReaderText, AppError> Extractor::extract_text(const SourceFile& file,
                                                     std::string_view bytes) {
  // A text kind keeps the text of its first bytes, cut before a character that does not fit, so that
  // a long UTF-8 text is still read as UTF-8. extract_file reads one byte more than these, to know
  // that the file is longer: then it is read in part.
  const std::uint64_t limit = options_.limits.document_text;
  const std::string_view text_bytes = bytes.substr(0, text_cut(bytes, limit));
  std::optional<std::string> cut;
  if (text_bytes.size() < bytes.size()) cut = text_limit_reason(limit);
  switch (file.kind) {
    case FileKind::Txt:
    case FileKind::Csv:
    case FileKind::Markdown:
    case FileKind::PlainText:
      return ReaderText{decode_text(text_bytes), std::move(cut)};
    case FileKind::Html: {
      // Where the file was cut, a tag the cut left open is no tag the file leaves open.
      std::optional<std::string> stopped;
      std::string text = html_to_text(decode_text(text_bytes), cut ? nullptr : &stopped);
      return ReaderText{std::move(text), cut ? std::move(cut) : std::move(stopped)};
    }
    case FileKind::Image:
      return ReaderText{};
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
  ReaderText read = KEL_TRY(extract_text(file, bytes));
  return read_document(file, std::move(read), options_.limits.document_text);
}

std::optional<IndexDocument> Extractor::extract_file(const SourceFile& file) {
  if (file.kind == FileKind::Unsupported) return std::nullopt;  // refused without reading
  if (file.kind == FileKind::Image) return make_document(file, "");  // never read
  Result<ReaderText, AppError> text = ReaderText();
  bool unavailable = false;
  if (helper_job(file.kind)) {
    bool stalled = false;
    std::optional<OpenedFile> opened = open_bounded(file, options_.limits, stalled);
    if (!opened) {
      if (stalled) KEL_LOG_INFO(kLog, "{} cannot be read now: its place does not answer", file.path);
      return std::nullopt;
    }
    if (opened->st.st_size == 0) {
      // No PDF or Office file is empty: one just made by a file manager's "New document", or left
      // so by a save cut short or a sync placeholder. No helper is started for it.
      return unread_document(file, std::string(kEmptyFileReason));
    }
    // PDF and Office files are read by a helper process from the open file itself: however large
    // the file, its bytes never pass through this process.
    // The helper's read of the file takes its turn on the file's place, as a call of this process
    // would: one that stopped answering holds one read, not one per helper.
    const std::uint64_t stored = stored_bytes(opened->st);
    const morvane::common::PlaceCall turn = place_call_of(file, file_time_limit(options_.limits, stored));
    text = helper_text(file.kind, {}, opened->fd.get(), stored, &turn, &unavailable);
  } else {
    const std::uint64_t limit = options_.limits.document_text;
    TextRead read = read_text_bounded(file, std::max(limit, limit + 1), options_.limits);
    if (read.stalled) {
      KEL_LOG_INFO(kLog, "{} cannot be read now: its place does not answer", file.path);
      return std::nullopt;
    }
    if (!read.bytes) return std::nullopt;
    text = extract_text(file, *read.bytes);
  }
  if (!text.ok()) {
    // A file whose content no reader can read (empty, cut short, damaged, refused) is found by its
    // name and says why; a helper that could not be started, or a read of the file that failed,
    // says nothing of the file.
    if (unavailable) {
      KEL_LOG_INFO(kLog, "{} cannot be read now: {}", file.path, text.error().display());
      return std::nullopt;
    }
    return unread_document(file, unread_reason(text.error()));
  }
  return read_document(file, std::move(text).value(), options_.limits.document_text);
}

std::vector<IndexDocument> Extractor::extract_files(const std::vector<SourceFile>& files,
                                                    ThreadPool& pool) {
  return ordered_filter_map(pool, files, [this](const SourceFile& f) { return extract_file(f); });
}

ExtractedBatch Extractor::extract_batch(std::span<const SourceFile> files, ThreadPool& pool,
                                        const std::function<bool()>& stop) {
  std::vector<std::optional<IndexDocument>> slots(files.size());
  std::atomic<std::uint64_t> held{0};
  const std::uint64_t budget = options_.limits.batch_text;
  ExtractedBatch batch;
  batch.files_done = pool.for_each_index_until(
      files.size(),
      [&](std::size_t i) {
        slots[i] = extract_file(files[i]);
        if (slots[i]) held.fetch_add(slots[i]->body.size());
      },
      [&] { return held.load() >= budget || (stop && stop()); });
  batch.documents.reserve(batch.files_done);
  for (std::size_t i = 0; i < batch.files_done; ++i) {
    if (slots[i]) batch.documents.push_back(std::move(*slots[i]));
  }
  return batch;
}

}  // namespace yelto::extract
