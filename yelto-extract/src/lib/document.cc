/*
 * Derives what the index needs from a file's path (its kind, title, extension and folder) and
 * reduces body text to words with single spaces between them. The kind goes through path_extension
 * and then a fixed table, while ext_from_title works on a title already cut from the path and
 * follows looser rules. The functions share no state, so they can be called in any order. The
 * views cut from a path or title point into the caller's text, which must outlive them.
 */
#include "yelto-extract/src/lib/document.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "morvane-common/json.h"
#include "morvane-common/utf8.h"
#include "yelto-state/state.h"

namespace yelto::extract {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The zero-width space U+200B lies just past the last range and so counts as text, as do the ASCII
// controls 0x1C to 0x1F.
bool is_unicode_space(UChar32 c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view file_kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::Txt: return "Txt";
    case FileKind::Csv: return "Csv";
    case FileKind::Docx: return "Docx";
    case FileKind::Pptx: return "Pptx";
    case FileKind::Xlsx: return "Xlsx";
    case FileKind::Xls: return "Xls";
    case FileKind::Pdf: return "Pdf";
    case FileKind::Markdown: return "Markdown";
    case FileKind::Html: return "Html";
    case FileKind::Image: return "Image";
    case FileKind::PlainText: return "PlainText";
    case FileKind::Unsupported: return "Unsupported";
  }
  // Reached only by a value outside the enumerators, such as a stored number cast to FileKind. The
  // switch has no default, so a compiler can warn when a new kind lacks its case.
  return "Unsupported";
}

bool is_text_kind(FileKind kind) {
  return kind == FileKind::Txt || kind == FileKind::Csv || kind == FileKind::Markdown ||
         kind == FileKind::Html || kind == FileKind::PlainText;
}

std::optional<std::string_view> path_extension(std::string_view path) {
  const std::size_t sep = state::last_path_separator(path);
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  // Without this test the last dot of "..", at index 1, would pass the check below and yield an
  // empty extension.
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // ".profile" has none, "a.tar.gz" gives "gz", and "notes." gives an empty extension rather than
  // none, so callers must handle both.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

FileKind file_kind_from_path(std::string_view path) {
  const auto ext = path_extension(path);
  // The longest extension in the table, "markdown", has 8 bytes; a new entry longer than that
  // needs this bound raised.
  if (!ext || ext->empty() || ext->size() > 8) return FileKind::Unsupported;
  if (!morvane::common::utf8::is_valid(*ext)) return FileKind::Unsupported;
  std::string e(*ext);
  for (char& c : e) c = ascii_lower(c);
  struct Entry {
    std::string_view ext;
    FileKind kind;
  };
  static constexpr Entry kTable[] = {
      {"txt", FileKind::Txt},       {"csv", FileKind::Csv},       {"docx", FileKind::Docx},
      {"pptx", FileKind::Pptx},     {"xlsx", FileKind::Xlsx},     {"xlsm", FileKind::Xlsx},
      {"xls", FileKind::Xls},       {"pdf", FileKind::Pdf},       {"md", FileKind::Markdown},
      {"markdown", FileKind::Markdown}, {"htm", FileKind::Html},  {"html", FileKind::Html},
      {"png", FileKind::Image},     {"jpg", FileKind::Image},     {"jpeg", FileKind::Image},
      {"gif", FileKind::Image},     {"bmp", FileKind::Image},     {"webp", FileKind::Image},
      {"svg", FileKind::Image},     {"ico", FileKind::Image},     {"tif", FileKind::Image},
      {"tiff", FileKind::Image},    {"avif", FileKind::Image},
  };
  for (const Entry& entry : kTable) {
    if (entry.ext == e) return entry.kind;
  }
  return FileKind::Unsupported;
}

std::string_view title_from_path(std::string_view path) {
  const std::size_t sep = state::last_path_separator(path);
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

// Unlike path_extension, a leading dot counts here: ".profile" gives "profile".
std::optional<std::string> ext_from_title(std::string_view title) {
  const std::size_t dot = title.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ext = title.substr(dot + 1);
  bool ascii = true;
  for (char c : ext) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    out.assign(ext);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(ext.data(), static_cast<std::int32_t>(ext.size())));
  // The root locale keeps the result the same on every machine; under Turkish rules "I" would
  // become a dotless i.
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

std::optional<std::string> folder_from_path(std::string_view path) {
  const std::size_t sep = state::last_path_separator(path);
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  return std::string(path.substr(0, sep));
}

std::string normalize_whitespace(std::string_view text) {
  std::string out;
  // Enough for the whole result, since each run of white space takes at least one byte and leaves
  // at most one space.
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int64_t n = static_cast<std::int64_t>(text.size());
  bool pending_space = false;  // white space seen since the last piece
  std::int64_t i = 0;
  while (i < n) {
    const std::int64_t start = i;
    UChar32 c;
    if (s[i] < 0x80) {
      c = s[i++];
    } else {
      U8_NEXT(s, i, n, c);
    }
    // U8_NEXT gives a negative value for ill-formed bytes, which are copied unchanged as part of a
    // word.
    if (c >= 0 && is_unicode_space(c)) {
      pending_space = true;
      continue;
    }
    // The space is written only once another character follows, so leading and trailing white
    // space vanish: "  a \t b " becomes "a b".
    if (pending_space && !out.empty()) out.push_back(' ');
    pending_space = false;
    out.append(text.data() + start, static_cast<std::size_t>(i - start));
  }
  return out;
}

}  // namespace yelto::extract
