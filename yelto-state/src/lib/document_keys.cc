/*
 * Builds the text keys and row values under which documents are stored, and takes them apart
 * again. The builders join their parts without checking them; the parsers do the checking and
 * answer none for text of another form. Attachment parsing splits off the position first and, for
 * PST keys, hands the rest to the mail parser. Row values pass from the two file row builders
 * through split_row_value to read_text_note, with tabs carrying the structure. Nothing here keeps
 * state, and the parsed views point into the caller's text, which must outlive them.
 */
#include "yelto-state/src/lib/document_keys.h"

#include "morvane-common/fmt.h"

namespace yelto::state {

using morvane::common::format;

namespace {

constexpr std::string_view kPstPrefix = "pst:";
constexpr std::string_view kOutlookPrefix = "outlook:";
constexpr std::string_view kAttachmentMark = "#att:";
constexpr std::string_view kSameFileMark = "same:";

// Plain decimal as the formatters write it: digits only, no leading zero, no overflow.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // 20 digits is the length of 2^64 - 1, so longer text cannot fit.
  if (text.empty() || text.size() > 20) return std::nullopt;
  // "0" passes but "07" does not; otherwise two different keys would parse to the same number.
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With v at
    // 1844674407370955161, a digit 5 gives exactly 2^64 - 1 and passes, while a 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

std::string file_signature(std::optional<std::int64_t> modified_ms, std::optional<std::uint64_t> size) {
  const std::int64_t ms = modified_ms && *modified_ms >= 0 ? *modified_ms : 0;
  return format("{}:{}", ms, size.value_or(0));
}

namespace {

// The tab that marks a note of a file read in part.
constexpr char kPartialMark = '\t';

std::string_view without_marks(std::string_view why) {
  while (!why.empty() && why.front() == kPartialMark) why.remove_prefix(1);
  return why;
}

}  // namespace

std::string unread_file_row_value(std::string_view signature, std::string_view why) {
  return format("{}\t{}", signature, without_marks(why));
}

// The first tab ends the signature and the second is the mark. "5:9\t\tcut" splits into "5:9" and
// "\tcut", which read_text_note tells as partial with the reason "cut".
std::string partial_file_row_value(std::string_view signature, std::string_view why) {
  return format("{}\t{}{}", signature, kPartialMark, without_marks(why));
}

TextNote read_text_note(std::string_view note) {
  if (!note.empty() && note.front() == kPartialMark) return TextNote{true, without_marks(note)};
  return TextNote{false, note};
}

RowValue split_row_value(std::string_view value) {
  // The first tab is the separator, so later ones, the partial mark included, stay in the note.
  // "5:9" has no note, while "5:9\t" has an empty one.
  const std::size_t tab = value.find('\t');
  if (tab == std::string_view::npos) return {value, std::nullopt};
  return {value.substr(0, tab), value.substr(tab + 1)};
}

std::string pst_mail_key(std::string_view pst_path, std::uint64_t node_id) {
  return format("pst:{}#{}", pst_path, node_id);
}

std::string pst_attachment_key(std::string_view pst_path, std::uint64_t node_id, std::uint64_t position) {
  return format("pst:{}#{}#att:{}", pst_path, node_id, position);
}

std::string pst_documents_prefix(std::string_view pst_path) { return format("pst:{}#", pst_path); }

std::string pst_file_row_key(std::string_view pst_path) { return format("pstfile::{}", pst_path); }

std::string pst_same_file_row_value(std::string_view first) { return format("{}{}", kSameFileMark, first); }

std::optional<std::string_view> parse_pst_same_file_row_value(std::string_view value) {
  if (!value.starts_with(kSameFileMark) || value.size() == kSameFileMark.size()) return std::nullopt;
  return value.substr(kSameFileMark.size());
}

std::string outlook_mail_key(std::string_view entry_id) { return format("outlook:{}", entry_id); }

std::string outlook_attachment_key(std::string_view entry_id, std::uint64_t position) {
  return format("outlook:{}#att:{}", entry_id, position);
}

std::optional<std::pair<std::string_view, std::string_view>> split_attachment_id(std::string_view text) {
  // Searching from the end leaves an earlier "#att:" in a path or entry id to the first part. The
  // second part is unchecked text; the key parsers run it through parse_decimal.
  const std::size_t at = text.rfind(kAttachmentMark);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + kAttachmentMark.size())};
}

std::optional<PstMailKey> parse_pst_mail_key(std::string_view key) {
  if (!key.starts_with(kPstPrefix)) return std::nullopt;
  const std::string_view rest = key.substr(kPstPrefix.size());
  // "pst:/m/a#1.pst#42" gives the path "/m/a#1.pst" and node 42. An attachment key fails below,
  // because "att:3" after its last '#' is not a number.
  const std::size_t hash = rest.rfind('#');
  if (hash == std::string_view::npos) return std::nullopt;
  const auto node = parse_decimal(rest.substr(hash + 1));
  if (!node) return std::nullopt;
  return PstMailKey{rest.substr(0, hash), *node};
}

std::optional<PstAttachmentKey> parse_pst_attachment_key(std::string_view key) {
  const auto parts = split_attachment_id(key);
  if (!parts) return std::nullopt;
  const auto mail = parse_pst_mail_key(parts->first);
  const auto position = parse_decimal(parts->second);
  if (!mail || !position) return std::nullopt;
  return PstAttachmentKey{*mail, *position};
}

std::optional<std::string_view> parse_outlook_mail_key(std::string_view key) {
  if (!key.starts_with(kOutlookPrefix)) return std::nullopt;
  const std::string_view id = key.substr(kOutlookPrefix.size());
  if (id.find(kAttachmentMark) != std::string_view::npos) return std::nullopt;
  return id;
}

std::optional<OutlookAttachmentKey> parse_outlook_attachment_key(std::string_view key) {
  if (!key.starts_with(kOutlookPrefix)) return std::nullopt;
  const auto parts = split_attachment_id(key.substr(kOutlookPrefix.size()));
  if (!parts) return std::nullopt;
  const auto position = parse_decimal(parts->second);
  if (!position) return std::nullopt;
  return OutlookAttachmentKey{parts->first, *position};
}

bool is_path_separator(char c) { return c == '/'; }

std::size_t last_path_separator(std::string_view path) {
  // The index runs one ahead, so the unsigned counter stops at 0 without wrapping and an empty
  // path skips the loop.
  for (std::size_t i = path.size(); i > 0; --i) {
    if (is_path_separator(path[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

bool is_key_under_folder(std::string_view key, std::string_view folder) {
  if (folder.empty() || !key.starts_with(folder)) return false;
  if (key.size() == folder.size()) return true;
  // The key is longer than the folder here, so reading the character after it stays in range. A
  // folder that ends in "/" already carries its boundary.
  return is_path_separator(folder.back()) || is_path_separator(key[folder.size()]);
}

std::optional<std::string> folder_key_prefix(std::string_view folder) {
  if (folder.empty()) return std::nullopt;
  std::string prefix(folder);
  if (!is_path_separator(prefix.back())) prefix.push_back('/');
  return prefix;
}

bool is_pst_document_key(std::string_view key, std::string_view pst_path) {
  if (const auto attachment = parse_pst_attachment_key(key)) return attachment->mail.pst_path == pst_path;
  if (const auto mail = parse_pst_mail_key(key)) return mail->pst_path == pst_path;
  return false;
}

}  // namespace yelto::state
