// Document keys and the "mtimes" values that go with them (state_format.md lists the forms).
//
// Every document of the index has one key, stored in its `id` field, and the state store keeps
// one "mtimes" row per key: a file's path text with its file signature, "pst:{}#{}" and
// "pst:{}#{}#att:{}" for the mails and attachments of a PST file and "outlook:{}" and
// "outlook:{}#att:{}" for Outlook mail, with the value "1", and "pstfile::{}" holding a PST file's
// own signature (no document). Keys compare as exact text: no case folding, no normalisation.
//
// Keys come back from the page (a hit's id), so the parsers take any text and answer none for
// anything that is not exactly a key of their form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace yelto::state {

// The "mtimes" value of a mail or attachment row.
inline constexpr char kMailRowValue[] = "1";

// "{}:{}": modification milliseconds since 1970 (signed decimal) and size in bytes. A missing
// part is 0; a time before 1970 counts as missing. Two signatures are compared as text.
std::string file_signature(std::optional<std::int64_t> modified_ms, std::optional<std::uint64_t> size);

// The row of a file indexed by its name alone because its text could not be read, as it is handed
// to the store: "{signature}\t{why}". The store keeps the signature in "mtimes" and why in
// "unread" (state_format.md), so a pass still compares the signature alone. Tabs that begin `why`
// are left out: a note of "unread" that begins with one is a file read in part.
std::string unread_file_row_value(std::string_view signature, std::string_view why);
// The row of a file whose text was read in part (its document holds the words before the point
// where its reader stopped): "{signature}\t\t{why}", why the rest could not be read. The store
// keeps "\t{why}" in "unread", which a program that does not know the mark tells as not read.
std::string partial_file_row_value(std::string_view signature, std::string_view why);

// What a note of "unread" says of its file: its text not read at all (found by its name alone), or
// read in part; and why. Notes written before files were told read in part are all of the first.
struct TextNote {
  bool partial = false;
  std::string_view why;
  bool operator==(const TextNote&) const = default;
};
TextNote read_text_note(std::string_view note);
// A row value as handed to the store: its signature and, for a file whose text was not read, why.
struct RowValue {
  std::string_view signature;
  std::optional<std::string_view> unread;
};
RowValue split_row_value(std::string_view value);

// "pst:{path}#{node id}".
std::string pst_mail_key(std::string_view pst_path, std::uint64_t node_id);
// "pst:{path}#{node id}#att:{position}": position among the mail's attachments with a name.
std::string pst_attachment_key(std::string_view pst_path, std::uint64_t node_id, std::uint64_t position);
// "pst:{path}#": the prefix of every document of one PST file. It ends in "#", so the documents
// of another PST file whose path merely begins with this path's text are not under it.
std::string pst_documents_prefix(std::string_view pst_path);
// "pstfile::{path}": the row of a PST file's own signature.
std::string pst_file_row_key(std::string_view pst_path);
// The "pstfile::" value of a PST path that names the file listed before it under `first` (a hard
// link, a link to it or to a folder above it): "same:{first}". The path holds no mail of its own;
// the value is never a signature (those begin with a digit, a minus sign or are empty), so a job
// never takes it for the file's.
std::string pst_same_file_row_value(std::string_view first);
// The path of such a value; none for a signature or an empty path.
std::optional<std::string_view> parse_pst_same_file_row_value(std::string_view value);
// "outlook:{entry id}".
std::string outlook_mail_key(std::string_view entry_id);
// "outlook:{entry id}#att:{position}": position among the attachments with a non-blank name.
std::string outlook_attachment_key(std::string_view entry_id, std::uint64_t position);

// The text before and after the last "#att:"; none when it does not occur.
std::optional<std::pair<std::string_view, std::string_view>> split_attachment_id(std::string_view text);

struct PstMailKey {
  std::string_view pst_path;  // may itself contain '#'
  std::uint64_t node_id;
  bool operator==(const PstMailKey&) const = default;
};
struct PstAttachmentKey {
  PstMailKey mail;
  std::uint64_t position;
  bool operator==(const PstAttachmentKey&) const = default;
};
struct OutlookAttachmentKey {
  std::string_view entry_id;
  std::uint64_t position;
  bool operator==(const OutlookAttachmentKey&) const = default;
};

// The parts of a key of each form: the node id is the text after the last '#' of a mail key, an
// attachment key splits at its last "#att:". Numbers are plain decimal (no sign, no leading zero,
// at most 2^64 - 1); views point into `key`. Whatever parses formats back to the same key.
std::optional<PstMailKey> parse_pst_mail_key(std::string_view key);
std::optional<PstAttachmentKey> parse_pst_attachment_key(std::string_view key);
// Whether `key` names a mail or an attachment of the PST file `pst_path` itself. Paths may hold
// "#", so pst_documents_prefix(pst_path) also begins the keys of a file whose name goes on after a
// "#" ("/m/a.pst#b.pst" beside "/m/a.pst"): the key's own path is compared.
bool is_pst_document_key(std::string_view key, std::string_view pst_path);
// The entry id of "outlook:{}" (not an attachment key).
std::optional<std::string_view> parse_outlook_mail_key(std::string_view key);
std::optional<OutlookAttachmentKey> parse_outlook_attachment_key(std::string_view key);

// Path separators: only "/" separates folders here; "\" is an ordinary character of a file name
// ("a\b.txt" is one file). Titles, folders and extensions taken from paths and the boundaries of
// folders all follow this one rule.
bool is_path_separator(char c);
// The position of the last separator of `path`; npos when it has none.
std::size_t last_path_separator(std::string_view path);

// Folder boundaries. A folder's documents are the keys equal to the folder's text or beginning
// with it followed by a path separator: the folder /home/a holds /home/a/x.pdf but not
// /home/ab/x.pdf. Key-prefix operations (Engine::remove_under_prefix, count_keys_with_prefix)
// take plain byte prefixes; folder callers pass folder_key_prefix.
// True when `key` is `folder` or lies below it. An empty folder names nothing.
bool is_key_under_folder(std::string_view key, std::string_view folder);
// The plain key prefix of everything below `folder`: the folder followed by a separator (unless it
// already ends with one). None for an empty folder.
std::optional<std::string> folder_key_prefix(std::string_view folder);

}  // namespace yelto::state
