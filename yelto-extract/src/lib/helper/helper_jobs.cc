#include "yelto-extract/src/lib/helper/helper_jobs.h"

#include <freexl.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <optional>

#include "morvane-common/fmt.h"
#include "yelto-extract/src/lib/compound_file.h"
#include "yelto-extract/src/lib/helper_protocol.h"
#include "yelto-extract/src/lib/legacy_workbook.h"
#include "yelto-extract/src/lib/office.h"
#include "yelto-extract/src/lib/partial_text.h"
#include "yelto-extract/src/lib/zip_archive.h"

namespace yelto::extract::helper {

namespace {

void drop_message(const std::string&, void*) {}

// Reads `n` bytes at `offset` of the open file `fd`.
bool read_at(int fd, std::uint64_t offset, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    offset += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Appends `piece` unless the text would pass the limit; false once it is full.
bool append_limited(std::string& text, std::string_view piece, std::uint64_t limit) {
  if (text.size() + piece.size() > limit) {
    text.append(piece.substr(0, static_cast<std::size_t>(limit - text.size())));
    return false;
  }
  text.append(piece);
  return true;
}

}  // namespace

void init_jobs() { poppler::set_debug_error_function(drop_message, nullptr); }

namespace {

// A path that names the open file `fd` (libraries that open files by name read it from there).
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Reads up to `n` bytes at `offset` of a document; how many it read (0 at a failure).
using ReadAt = std::function<std::size_t(std::uint64_t offset, char* out, std::size_t n)>;

// Whether a PDF of `size` bytes is cut short: a sound file ends with "%%EOF" (after its trailer,
// and after each update appended to it); a save or a download cut short lacks it, or has objects
// after the last one (an update that never got its end). Padding or junk after the end holds no
// object. Looked at from the end, so a sound file costs a chunk; a read that fails tells nothing.
bool pdf_cut_short(std::uint64_t size, const ReadAt& read_at) {
  constexpr std::string_view kEnd = "%%EOF";
  constexpr std::string_view kObject = "obj";
  constexpr std::size_t kChunk = 64 * 1024;
  std::string window;
  bool object_after = false;
  std::uint64_t pos = size;
  while (pos > 0) {
    const std::uint64_t start = pos > kChunk ? pos - kChunk : 0;
    std::string chunk(static_cast<std::size_t>(pos - start), '\0');
    if (read_at(start, chunk.data(), chunk.size()) != chunk.size()) return false;
    // The chunk and the first bytes of the one after it, so that no mark is missed across the seam.
    window = chunk + window.substr(0, kEnd.size() - 1);
    const std::size_t end = window.rfind(kEnd);
    if (end != std::string::npos) return object_after || window.find(kObject, end + kEnd.size()) != std::string::npos;
    object_after = object_after || window.find(kObject) != std::string::npos;
    pos = start;
  }
  return true;
}

JobResult document_text(poppler::document* loaded, std::uint64_t text_limit, bool cut_short) {
  std::unique_ptr<poppler::document> doc(loaded);
  if (!doc) return {false, "documento PDF dañado o no válido", std::nullopt};
  if (doc->is_locked()) return {false, "documento PDF protegido con contraseña", std::nullopt};
  JobResult result{true, {}, std::nullopt};
  PartialNote stops;
  if (cut_short) stops.add("el PDF está cortado: le falta el final");
  const int pages = doc->pages();
  // A page the library cannot make is counted, not named: the library leaves a page of the tree it
  // cannot read out of its list, so its number there is not the page's own.
  int unread = 0;
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) {
      ++unread;
      continue;
    }
    const std::vector<char> utf8 = page->text().to_utf8();
    if ((i > 0 && !append_limited(result.text, "\n", text_limit)) ||
        !append_limited(result.text, std::string_view(utf8.data(), utf8.size()), text_limit)) {
      stops.add(text_limit_reason(text_limit));
      break;
    }
  }
  if (unread > 0) {
    stops.add(unread == 1 ? morvane::common::format("no se pudo leer 1 de sus {} páginas", pages)
                          : morvane::common::format("no se pudieron leer {} de sus {} páginas", unread, pages));
  }
  result.partial = stops.why();
  return result;
}

}  // namespace

JobResult pdf_text(std::string_view bytes, std::uint64_t text_limit) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return {false, "el documento supera 2 GiB", std::nullopt};
  }
  const bool cut = pdf_cut_short(bytes.size(), [&](std::uint64_t offset, char* out, std::size_t n) {
    return bytes.substr(static_cast<std::size_t>(offset)).copy(out, n);
  });
  return document_text(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())),
      text_limit, cut);
}

JobResult pdf_text_file(int fd, std::uint64_t text_limit) {
  struct stat st;
  const bool cut = ::fstat(fd, &st) == 0 && st.st_size >= 0 &&
                   pdf_cut_short(static_cast<std::uint64_t>(st.st_size), [fd](std::uint64_t offset, char* out, std::size_t n) {
                     return read_at(fd, offset, out, n) ? n : 0;
                   });
  return document_text(poppler::document::load_from_file(descriptor_path(fd)), text_limit, cut);
}

JobResult xls_text(std::string_view bytes, std::uint64_t text_limit) {
  // The library reads from a path: the bytes go into an anonymous in-memory file.
  const int fd = ::memfd_create("workbook", MFD_CLOEXEC);
  if (fd < 0) return {false, "no se pudo preparar el libro"};
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      return {false, "no se pudo preparar el libro"};
    }
    done += static_cast<std::size_t>(n);
  }
  JobResult result = xls_text_file(fd, text_limit);
  ::close(fd);
  return result;
}

namespace {

// What the workbook library read of a workbook: the text of the sheets it could read.
struct LibraryRead {
  std::string text;
  unsigned int sheets = 0;  // worksheets the workbook has, as the library counts them
  unsigned int read = 0;    // of which it read
  bool full = false;        // the text reached its limit
};

// The library's reading of the workbook in `fd`; none when it gives no usable workbook: an error,
// no handle at all (it answers success without one for some workbooks it refuses, those with an
// empty shared string among them), or no worksheet.
std::optional<LibraryRead> library_text(int fd, std::uint64_t text_limit) {
  const void* handle = nullptr;
  const int rc = freexl_open(descriptor_path(fd).c_str(), &handle);
  if (rc != FREEXL_OK || handle == nullptr) {
    if (handle != nullptr) freexl_close(handle);
    return std::nullopt;
  }
  LibraryRead got;
  if (freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &got.sheets) != FREEXL_OK || got.sheets == 0) {
    freexl_close(handle);
    return std::nullopt;
  }
  bool& full = got.full;
  for (unsigned int s = 0; s < got.sheets && !full; ++s) {
    unsigned int rows = 0;
    unsigned short cols = 0;
    if (freexl_select_active_worksheet(handle, static_cast<unsigned short>(s)) != FREEXL_OK ||
        freexl_worksheet_dimensions(handle, &rows, &cols) != FREEXL_OK) {
      continue;  // an unreadable sheet is left out
    }
    std::string sheet;
    bool readable = true;
    for (unsigned int r = 0; r < rows && readable && !full; ++r) {
      for (unsigned short c = 0; c < cols; ++c) {
        FreeXL_CellValue cell;
        if (freexl_get_cell_value(handle, r, c, &cell) != FREEXL_OK) {
          readable = false;
          break;
        }
        std::string value;
        switch (cell.type) {
          case FREEXL_CELL_INT: value = std::to_string(cell.value.int_value); break;
          case FREEXL_CELL_DOUBLE: value = number_text(cell.value.double_value); break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME:
            if (cell.value.text_value == nullptr) continue;
            value = cell.value.text_value;
            break;
          default:
            continue;  // empty cell
        }
        value.push_back(' ');
        if (got.text.size() + sheet.size() + value.size() > text_limit) {
          full = true;
          break;
        }
        sheet += value;
      }
    }
    if (readable) {
      got.text += sheet;
      ++got.read;
    }
  }
  freexl_close(handle);
  return got;
}

// The workbook's text by this program's own reader of its records, from the file as it is asked for.
morvane::common::Result<ReaderText, std::string> records_text(int fd, std::uint64_t text_limit) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return morvane::common::err(std::string("no se pudo leer el libro"));
  const CompoundFile file = KEL_TRY(CompoundFile::open(static_cast<std::uint64_t>(st.st_size),
                                                       [fd](std::uint64_t offset, char* out, std::size_t n) {
                                                         return read_at(fd, offset, out, n);
                                                       }));
  return legacy_workbook_text(file, text_limit);
}

}  // namespace

JobResult xls_text_file(int fd, std::uint64_t text_limit) {
  // The library reads most workbooks; what it refuses, or reads only in part, is read from its
  // records here. A sheet neither can read is left out, but a workbook of which nothing could be
  // read is an error, never an empty text.
  const std::optional<LibraryRead> library = library_text(fd, text_limit);
  if (library && library->full) return {true, library->text, text_limit_reason(text_limit)};
  if (library && library->read == library->sheets) return {true, library->text};
  auto records = records_text(fd, text_limit);
  if (records.ok()) return {true, std::move(records->text), std::move(records->partial)};
  if (library && library->read > 0) {
    return {true, library->text,
            morvane::common::format("{} de {} hojas no se pudieron leer", library->sheets - library->read,
                                    library->sheets)};
  }
  return {false, std::move(records).error()};
}

JobResult office_text(std::uint8_t job, std::string_view bytes, int fd, std::uint64_t zip_limit) {
  auto archive = fd >= 0 ? ZipArchive::open_file(fd, zip_limit) : ZipArchive::open(bytes, zip_limit);
  if (!archive.ok()) return {false, std::move(archive).error()};
  morvane::common::Result<ReaderText, std::string> read = ReaderText();
  switch (static_cast<helper_protocol::Job>(job)) {
    case helper_protocol::Job::Docx: read = docx_text(*archive); break;
    case helper_protocol::Job::Pptx: read = pptx_text(*archive); break;
    case helper_protocol::Job::Xlsx: read = xlsx_text(std::move(archive).value(), zip_limit); break;
    default: return {false, "trabajo desconocido"};
  }
  if (!read.ok()) return {false, std::move(read).error()};
  return {true, std::move(read->text), std::move(read->partial)};
}

}  // namespace yelto::extract::helper
