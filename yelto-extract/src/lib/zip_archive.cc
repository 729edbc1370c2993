/*
 * Turns a buffer or an open descriptor into a libzip handle and inflates single entries from it
 * into strings. Both ways of opening end in a ZipArchive that owns the handle and starts with
 * nothing charged. Reading by name first finds an index, then goes through read(), the one place
 * that inflates and adds to the running count. Failures come back as text from error_text(),
 * copied before the error object behind it is released.
 */
#include "yelto-extract/src/lib/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>

#include <algorithm>
#include <utility>

#include "morvane-common/fmt.h"
#include "morvane-common/json.h"
#include "morvane-common/utf8.h"

namespace yelto::extract {

using morvane::common::err;
using morvane::common::Result;

namespace {

zip_t* as_zip(void* p) { return static_cast<zip_t*>(p); }

// The text of a ZIP reader's error. What a damaged, cut or foreign archive gives is said in the
// program's language (it is told beside a file found by its name alone); other errors (a read
// that failed, with the system's reason) keep libzip's own text.
std::string error_text(zip_error_t* error) {
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_NOZIP: return "no es un archivo ZIP";
    case ZIP_ER_INCONS: return "archivo ZIP incoherente";
    case ZIP_ER_EOF: return "el archivo ZIP se acaba antes de tiempo";
    case ZIP_ER_NOENT: return "falta la entrada en el archivo ZIP";
    case ZIP_ER_CRC: return "error de CRC en el archivo ZIP";
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA: return "datos comprimidos dañados en el archivo ZIP";
    case ZIP_ER_COMPNOTSUPP: return "método de compresión no admitido en el archivo ZIP";
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD: return "el archivo ZIP está cifrado";
    case ZIP_ER_MULTIDISK: return "archivo ZIP de varios volúmenes";
    default: return zip_error_strerror(error);
  }
}

// For failures known only by their code. With a system kind of code such as ZIP_ER_OPEN, libzip
// also takes the current errno into the text.
std::string error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = error_text(&e);
  zip_error_fini(&e);
  return text;
}

}  // namespace

Result<ZipArchive, std::string> ZipArchive::open(std::string_view bytes, std::uint64_t inflate_limit) {
  // An empty buffer would open as an empty archive; no file of ours is one.
  if (bytes.empty()) return err(error_text(ZIP_ER_NOZIP));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = error_text(&error);
    zip_error_fini(&error);
    return err(std::move(text));
  }
  zip_t* z = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (z == nullptr) {
    // The archive takes over the source only when the open succeeds; after a failure it is still
    // ours to free.
    zip_source_free(source);
    std::string text = error_text(&error);
    zip_error_fini(&error);
    return err(std::move(text));
  }
  zip_error_fini(&error);
  ZipArchive archive;
  archive.zip_ = z;
  archive.limit_ = inflate_limit;
  return archive;
}

Result<ZipArchive, std::string> ZipArchive::open_file(int fd, std::uint64_t inflate_limit) {
  // The source closes the stream it is given, so it gets a duplicate and the caller's descriptor
  // stays open. The two share one file offset, so reading entries moves the caller's position too.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return err(error_text(ZIP_ER_OPEN));
  std::FILE* file = ::fdopen(own, "rb");
  if (file == nullptr) {
    ::close(own);
    return err(error_text(ZIP_ER_OPEN));
  }
  zip_error_t error;
  zip_error_init(&error);
  // Reads from where the archive starts to the end of the file; the source closes `file`.
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
  if (source == nullptr) {
    std::fclose(file);
    std::string text = error_text(&error);
    zip_error_fini(&error);
    return err(std::move(text));
  }
  zip_t* z = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (z == nullptr) {
    // Freeing the source also closes `file`; an fclose here would close it twice.
    zip_source_free(source);
    std::string text = error_text(&error);
    zip_error_fini(&error);
    return err(std::move(text));
  }
  zip_error_fini(&error);
  // An empty file is no archive (libzip would open it as an empty one), as for bytes.
  if (zip_get_num_entries(z, 0) == 0) {
    struct stat st;
    // Only a file of zero bytes is refused: one that holds just the end-of-archive record has no
    // entries either, but is a valid archive.
    if (::fstat(fd, &st) == 0 && st.st_size == 0) {
      zip_discard(z);
      return err(error_text(ZIP_ER_NOZIP));
    }
  }
  ZipArchive archive;
  archive.zip_ = z;
  archive.limit_ = inflate_limit;
  return archive;
}

// The null left in `other` keeps its destructor from discarding the handle taken here. The bytes
// already charged move along, so a move does not renew the budget.
ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : zip_(std::exchange(other.zip_, nullptr)),
      limit_(other.limit_),
      inflated_(other.inflated_),
      folded_(std::move(other.folded_)),
      folded_built_(other.folded_built_) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    if (zip_ != nullptr) zip_discard(as_zip(zip_));
    zip_ = std::exchange(other.zip_, nullptr);
    limit_ = other.limit_;
    inflated_ = other.inflated_;
    folded_ = std::move(other.folded_);
    folded_built_ = other.folded_built_;
  }
  return *this;
}

ZipArchive::~ZipArchive() {
  if (zip_ != nullptr) zip_discard(as_zip(zip_));
}

std::vector<std::string> ZipArchive::entry_names() const {
  std::vector<std::string> names;
  const zip_int64_t n = zip_get_num_entries(as_zip(zip_), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(as_zip(zip_), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    // A missing name becomes an empty string instead of being skipped, because read_part_text()
    // takes positions in this list as entry indices.
    names.emplace_back(name == nullptr ? "" : name);
  }
  return names;
}

Result<std::uint64_t, std::string> ZipArchive::locate(const std::string& name) const {
  const zip_int64_t index = zip_name_locate(as_zip(zip_), name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return err(error_text(ZIP_ER_NOENT));
  return static_cast<std::uint64_t>(index);
}

// Inflates in blocks of up to 64 KiB and charges each before keeping it. With 100,000 bytes left,
// a first block of 65,536 leaves 34,464, and a second full block is refused. What was charged
// stays charged when the read fails later.
Result<std::string, std::string> ZipArchive::read(std::uint64_t index) {
  zip_file_t* file = zip_fopen_index(as_zip(zip_), index, 0);
  if (file == nullptr) return err(error_text(zip_get_error(as_zip(zip_))));
  std::string out;
  zip_stat_t st;
  // The recorded size is only a hint for the first allocation, never more than the budget left.
  if (zip_stat_index(as_zip(zip_), index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.size, limit_ - inflated_)));
  }
  char buf[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(file, buf, sizeof buf);
    if (n < 0) {
      std::string text = error_text(zip_file_get_error(file));
      zip_fclose(file);
      return err(std::move(text));
    }
    if (n == 0) break;
    // inflated_ never passes limit_, so the subtraction cannot wrap. An entry that ends exactly at
    // the limit is accepted.
    if (static_cast<std::uint64_t>(n) > limit_ - inflated_) {
      zip_fclose(file);
      return err(morvane::common::format(
          "el archivo ZIP se descomprime en más de {} bytes", limit_));
    }
    inflated_ += static_cast<std::uint64_t>(n);
    out.append(buf, static_cast<std::size_t>(n));
  }
  zip_fclose(file);
  return out;
}

Result<std::string, std::string> ZipArchive::read_text(const std::string& name) {
  const std::uint64_t index = KEL_TRY(locate(name));
  std::string text = KEL_TRY(read(index));
  if (!morvane::common::utf8::is_valid(text)) {
    return err(morvane::common::format("la entrada {} no es texto UTF-8 válido", name));
  }
  return text;
}

Result<std::string, std::string> ZipArchive::read_part_text(const std::string& name) {
  if (locate(name).ok()) return read_text(name);
  // Only the bytes A to Z change, whatever the locale, so multi-byte UTF-8 characters stay whole:
  // "Word/Document.XML" becomes "word/document.xml".
  auto fold = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  if (!folded_built_) {
    const std::vector<std::string> names = entry_names();
    // emplace leaves an existing key alone: with A.xml at index 0 and a.xml at 3, the key a.xml
    // keeps 0.
    for (std::uint64_t i = 0; i < names.size(); ++i) folded_.emplace(fold(names[i]), i);
    folded_built_ = true;
  }
  const auto it = folded_.find(fold(name));
  if (it == folded_.end()) return err(error_text(ZIP_ER_NOENT));
  // Read by index, since the stored name differs from `name` and read_text() would not find it;
  // the UTF-8 check is therefore made again here.
  std::string text = KEL_TRY(read(it->second));
  if (!morvane::common::utf8::is_valid(text)) {
    return err(morvane::common::format("la entrada {} no es texto UTF-8 válido", name));
  }
  return text;
}

}  // namespace yelto::extract
