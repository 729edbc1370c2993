// The records of extraction: the file kind chosen from a name, the file to extract (SourceFile) and
// the document that comes out of it (IndexDocument), and the rules that derive a document's title,
// extension and folder from its path and normalise its body text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yelto::extract {

// The kind of a file, by the ASCII-lower-cased extension of its name. The values are stored.
enum class FileKind : std::uint8_t {
  Txt = 0,        // txt
  Csv = 1,        // csv
  Docx = 2,       // docx
  Pptx = 3,       // pptx
  Xlsx = 4,       // xlsx, xlsm
  Xls = 5,        // xls
  Pdf = 6,        // pdf
  Markdown = 7,   // md, markdown
  Html = 8,       // htm, html
  Image = 9,      // png jpg jpeg gif bmp webp svg ico tif tiff avif: indexed by name only
  PlainText = 10, // plain text that no extension yields (mail bodies and the like)
  Unsupported = 11,
};

std::string_view file_kind_name(FileKind kind);

// Kinds whose bytes are decoded as text (and so fall under the plain-text read limit).
bool is_text_kind(FileKind kind);

// Document source: 0 file, 1 mail, 2 attachment.
enum class SourceKind : std::uint8_t { File = 0, Mail = 1, Attachment = 2 };

// One file to extract.
struct SourceFile {
  std::optional<std::uint64_t> size;       // bytes
  std::optional<std::int64_t> modified_ms; // Unix milliseconds; absent before 1970 or unknown
  std::string id;                          // document key
  std::string path;                        // the file read (UTF-8)
  SourceKind source = SourceKind::File;
  FileKind kind = FileKind::Unsupported;
  // The root folder (or file) `path` lies at or below, as the scan was given it: the file is reached
  // from it with no link below it (morvane-common/link_rule.h). Empty for a file that lies below no
  // root of the user's: it is opened by its path, a link as its last part refused.
  std::string root;

  bool operator==(const SourceFile&) const = default;
};

// One document to index.
struct IndexDocument {
  std::optional<std::int64_t> modified_ms;
  std::optional<std::uint64_t> size;
  std::string id;
  std::string title;
  std::string body;
  std::string uri;
  std::optional<std::string> ext;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> folder;
  bool has_att = false;
  SourceKind source = SourceKind::File;
  // Why the file's text could not be read, for a document indexed by its name alone; none when its
  // text was read. Not a field of the index: the signature rows keep it (yelto-state's "unread").
  std::optional<std::string> unread;
  // Why the rest of the file's text could not be read, for a document whose text was read in part
  // (its body holds the words before that point: partial_text.h); none when it was read whole.
  // Kept as `unread` is.
  std::optional<std::string> partial;

  bool operator==(const IndexDocument&) const = default;
};

// The extension of the last component of `path` (after its last "/"): the text after its last ".".
// None for a component without ".", one whose only "." is its first character, and "..".
std::optional<std::string_view> path_extension(std::string_view path);

// The kind by extension: missing or non-UTF-8 extensions are Unsupported; otherwise the extension
// is lower-cased in ASCII (A-Z only) and looked up exactly.
FileKind file_kind_from_path(std::string_view path);

// The text of `path` after its last "/" (the whole path when it has none). "\" is part of a name
// (state::is_path_separator).
std::string_view title_from_path(std::string_view path);
// The title's text after its last ".", lower-cased with full Unicode lower-casing; none without ".".
std::optional<std::string> ext_from_title(std::string_view title);
// The text of `path` before its last "/"; none when it has none or that "/" is its first character.
std::optional<std::string> folder_from_path(std::string_view path);

// Splits at Unicode white space, drops empty pieces and joins the rest with single spaces.
std::string normalize_whitespace(std::string_view text);

}  // namespace yelto::extract
