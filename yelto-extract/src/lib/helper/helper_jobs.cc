#include "yelto-extract/src/lib/helper/helper_jobs.h"

#include <freexl.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <memory>

#include "yelto-extract/src/lib/helper_protocol.h"
#include "yelto-extract/src/lib/office.h"
#include "yelto-extract/src/lib/zip_archive.h"

namespace yelto::extract::helper {

namespace {

void drop_message(const std::string&, void*) {}

// Appends `piece` unless the text would pass the limit; false once it is full.
bool append_limited(std::string& text, std::string_view piece, std::uint64_t limit) {
  if (text.size() + piece.size() > limit) {
    text.append(piece.substr(0, static_cast<std::size_t>(limit - text.size())));
    return false;
  }
  text.append(piece);
  return true;
}

std::string freexl_error_text(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND: return "no se pudo leer el libro";
    case FREEXL_INSUFFICIENT_MEMORY: return "memoria insuficiente para el libro";
    case FREEXL_INVALID_CFBF_HEADER: return "no es un libro de cálculo (cabecera no válida)";
    case FREEXL_CFBF_READ_ERROR:
    case FREEXL_CFBF_SEEK_ERROR: return "libro truncado o dañado";
    case FREEXL_CFBF_INVALID_SIGNATURE: return "no es un libro de cálculo (firma no válida)";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND: return "el archivo no contiene un libro";
    case FREEXL_UNSUPPORTED_CHARSET: return "juego de caracteres no soportado";
    case FREEXL_CRAFTED_FILE: return "libro dañado";
    default: return "libro dañado (error " + std::to_string(code) + ")";
  }
}

std::string double_text(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

}  // namespace

void init_jobs() { poppler::set_debug_error_function(drop_message, nullptr); }

namespace {

// A path that names the open file `fd` (libraries that open files by name read it from there).
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

JobResult document_text(poppler::document* loaded, std::uint64_t text_limit) {
  std::unique_ptr<poppler::document> doc(loaded);
  if (!doc) return {false, "documento PDF dañado o no válido"};
  if (doc->is_locked()) return {false, "documento PDF protegido con contraseña"};
  JobResult result{true, {}};
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const std::vector<char> utf8 = page->text().to_utf8();
    if (i > 0 && !append_limited(result.text, "\n", text_limit)) break;
    if (!append_limited(result.text, std::string_view(utf8.data(), utf8.size()), text_limit)) break;
  }
  return result;
}

}  // namespace

JobResult pdf_text(std::string_view bytes, std::uint64_t text_limit) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return {false, "el documento supera 2 GiB"};
  }
  return document_text(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())),
      text_limit);
}

JobResult pdf_text_file(int fd, std::uint64_t text_limit) {
  return document_text(poppler::document::load_from_file(descriptor_path(fd)), text_limit);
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

JobResult xls_text_file(int fd, std::uint64_t text_limit) {
  const void* handle = nullptr;
  const int rc = freexl_open(descriptor_path(fd).c_str(), &handle);
  if (rc != FREEXL_OK) {
    if (handle != nullptr) freexl_close(handle);
    return {false, freexl_error_text(rc)};
  }
  unsigned int sheets = 0;
  freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &sheets);
  JobResult result{true, {}};
  bool full = false;
  for (unsigned int s = 0; s < sheets && !full; ++s) {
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
          case FREEXL_CELL_DOUBLE: value = double_text(cell.value.double_value); break;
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
        if (result.text.size() + sheet.size() + value.size() > text_limit) {
          full = true;
          break;
        }
        sheet += value;
      }
    }
    if (readable) result.text += sheet;
  }
  freexl_close(handle);
  return result;
}

JobResult office_text(std::uint8_t job, std::string_view bytes, int fd, std::uint64_t zip_limit) {
  auto archive = fd >= 0 ? ZipArchive::open_file(fd, zip_limit) : ZipArchive::open(bytes, zip_limit);
  if (!archive.ok()) return {false, std::move(archive).error()};
  morvane::common::Result<std::string, std::string> text = std::string();
  switch (static_cast<helper_protocol::Job>(job)) {
    case helper_protocol::Job::Docx: text = docx_text(*archive); break;
    case helper_protocol::Job::Pptx: text = pptx_text(*archive); break;
    case helper_protocol::Job::Xlsx: text = xlsx_text(std::move(archive).value(), zip_limit); break;
    default: return {false, "trabajo desconocido"};
  }
  if (!text.ok()) return {false, std::move(text).error()};
  return {true, std::move(text).value()};
}

}  // namespace yelto::extract::helper
