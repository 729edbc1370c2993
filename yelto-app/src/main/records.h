// The JSON forms of what commands return to the page and of the records they receive.
//
// Results are written as compact JSON text (to_json), keys in declared order, absent optional values as null,
// f32 in its shortest form (a non-finite score as null). Arguments arrive already parsed as a
// json::Value; their readers take an object (keys visited in byte order, unknown keys skipped) or a
// positional array, and fail with one text and no position. The settings tree uses the readers and
// the writer of yelto-state (config_json.h), so get_config returns exactly the stored text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "morvane-common/fmt.h"
#include "morvane-common/json.h"
#include "morvane-common/result.h"
#include "yelto-state/state.h"

namespace yelto::app {

namespace json = morvane::common::json;

struct SearchHit {
  std::string id;
  std::string title;
  float score = 0;
  std::optional<std::string> ext;
  std::string source;
  std::optional<std::int64_t> modified_ms;
  std::optional<std::uint64_t> size;
  std::string uri;
  std::string snippet;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> folder;
  // Why the file's text could not be read, for a file found by its name alone. Written as
  // "unread" only when set.
  std::optional<std::string> unread;
  // Why the rest of the file's text could not be read, for a file whose text was read in part (the
  // words after that point are not found). Written as "partial" only when set.
  std::optional<std::string> partial;
  bool operator==(const SearchHit&) const = default;
};

struct SearchPage {
  std::uint64_t total = 0;
  std::vector<SearchHit> hits;
  bool operator==(const SearchPage&) const = default;
};

struct IndexCounts {
  std::uint64_t files = 0;
  std::uint64_t mail = 0;
  std::uint64_t attachments = 0;
};

struct IndexReport {
  std::uint64_t indexed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t total = 0;
};

struct OutlookStatus {
  bool enabled = false;
  std::int64_t last_sync_ms = 0;
};

struct Preview {
  std::string title;
  std::string uri;
  std::string html;
  std::uint32_t match_count = 0;
  // The characters of the text shown when the text is longer and was cut there, else 0. Written as
  // "cutAt": N only when set.
  std::uint32_t cut_at = 0;
};

// Why a pass over a listed folder could not read it, or a folder below it, whole. What it held stays
// indexed as it was (what was not seen is not gone) until a pass reads it.
enum class UnreadWhy {
  Unreadable,      // "unreadable": there, but it could not be listed (its rights, an I/O error), wholly or in part
  NoAnswer,        // "noAnswer": it did not answer in time (a share that stopped answering)
  LeadsElsewhere,  // "elsewhere": it leads elsewhere than when it was listed (swapped for a link); listing it
                   // again reads where it leads now
  TextNotRead,     // "text": a file below it found by its name alone, its text not read (empty or damaged);
                   // told from pass to pass until a pass or a change reads it
  TextInPart,      // "textPart": a file below it whose text was read in part (its reader stopped part way, or
                   // the text limit): the words after that point are not found; told as "text" is
  DiskFull,        // "diskFull": the folder itself: what a pass or a change found in it was left out of the
                   // index, whose disk was full; the worker reads the folder again once there is room
};

// One part of a listed folder that its last pass could not read: the folder itself, or a folder
// below it. Written as {"path", "why"} with the texts above.
struct UnreadPart {
  std::string path;
  UnreadWhy why = UnreadWhy::Unreadable;
  bool operator==(const UnreadPart&) const = default;
};

// Whether a part of that reason names a file whose text was not read whole (the store keeps those:
// the passes tell them as the store holds them, not as they told them before).
inline bool names_a_file(UnreadWhy why) { return why == UnreadWhy::TextNotRead || why == UnreadWhy::TextInPart; }

// What the last pass over a listed folder could not read ("folder:state", and index_status for a page
// that starts listening late): {"path", "complete" (nothing left unread), "unread": [UnreadPart]}.
struct FolderUnread {
  std::string path;
  std::vector<UnreadPart> unread;
};

// What the last job over a listed PST file said of it ("pst:state", and pst_infos for a page that
// starts listening late): {"path", "mails", "unreadMails", "unreadFolders", "unreadAttachments",
// "complete"}, then "missing", "changed", "kept" and "sameAs" only when they say something
// (pst_job.h).
struct PstState {
  std::string path;
  std::uint64_t mails = 0;
  std::uint64_t unread_mails = 0;
  std::uint64_t unread_folders = 0;
  std::uint64_t unread_attachments = 0;
  bool complete = false;
  bool missing = false;
  bool changed = false;
  std::uint64_t kept = 0;
  // The path listed before it that names the same file, under which the file's mail is indexed.
  std::string same_as;
  bool operator==(const PstState&) const = default;
};

// An indexed folder or PST file (a PST's `enabled` is always true).
struct FolderInfo {
  std::string path;
  std::uint64_t count = 0;
  bool enabled = false;
  // Some folder below it has no watch (the system's limit of watches): its changes are not all
  // followed. Written as "unfollowed": true only when set.
  bool unfollowed = false;
  // It is no longer a folder that can be read (gone, unmounted, its rights changed). Written as
  // "unreadable": true only when set.
  bool unreadable = false;
  // What its last pass could not read. Written as "unread": [UnreadPart] only when not empty.
  std::vector<UnreadPart> unread;
  // A PST file's mails and attachments apart (`count` holds both together). Written as "mails" and
  // "attachments" only when set.
  struct MailCounts {
    std::uint64_t mails = 0;
    std::uint64_t attachments = 0;
  };
  std::optional<MailCounts> mail;
  // A PST file that its last job in this run could not read whole, or found not at its path: what
  // that job said of it. Written as "state" only when set.
  std::optional<PstState> pst_state;
  // A PST path that names the file listed before it under this other path, which holds the file's
  // mail (this one holds none of its own). Written as "sameAs" only when not empty.
  std::string same_as;
  // Of the files `count` counts, those indexed by their name alone because their text could not be
  // read. Written as "unreadFiles" only when not 0.
  std::uint64_t unread_files = 0;
  // Of the files `count` counts, those whose text was read in part (indexed, but the words after the
  // point where their reader stopped are not found). Written as "partialFiles" only when not 0.
  std::uint64_t partial_files = 0;
};

struct MailAttachment {
  std::uint64_t idx = 0;
  std::string name;
};

// An Outlook folder; the listing reports count -1.
struct OutFolder {
  std::string path;
  std::int64_t count = 0;
};

struct Filters {
  std::string name;
  std::string from;
  std::string to;
  std::string folder;
  std::string ext;
  std::int64_t date_from_ms = 0;
  std::uint64_t size_min = 0;
  std::uint64_t size_max = 0;
  bool has_att = false;
  bool operator==(const Filters&) const = default;
};

struct SortSpec {
  std::string field;
  std::string dir;
  bool operator==(const SortSpec&) const = default;
};

// --- Result writers (cannot fail) ---------------------------------------------------------------

void write_json(json::Writer& w, const SearchHit& v);
void write_json(json::Writer& w, const SearchPage& v);
void write_json(json::Writer& w, const IndexCounts& v);
void write_json(json::Writer& w, const IndexReport& v);
void write_json(json::Writer& w, const OutlookStatus& v);
void write_json(json::Writer& w, const Preview& v);
void write_json(json::Writer& w, const UnreadPart& v);
void write_json(json::Writer& w, const FolderUnread& v);
void write_json(json::Writer& w, const PstState& v);
void write_json(json::Writer& w, const FolderInfo& v);
void write_json(json::Writer& w, const MailAttachment& v);
// Written through its value form (out_folder_value): "count" comes before "path".
void write_json(json::Writer& w, const OutFolder& v);
json::Value out_folder_value(const OutFolder& v);

// The compact text of one result: a record, a list of records, or an optional record (null).
// Every field has a JSON form, so this fails only for a text that is not valid UTF-8 (which the
// producers should never hand over); the failure is returned rather than a broken text.
using TextResult = morvane::common::Result<std::string, json::Error>;

template <class T>
TextResult to_json(const T& v) {
  std::string out;
  json::Writer w(out);
  write_json(w, v);
  KEL_TRY_STATUS(w.status());
  return out;
}
template <class T>
TextResult to_json(const std::vector<T>& list) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const T& v : list) write_json(w, v);
  w.end_array();
  KEL_TRY_STATUS(w.status());
  return out;
}
template <class T>
TextResult to_json(const std::optional<T>& v) {
  if (!v) return std::string("null");
  return to_json(*v);
}

// --- Argument readers ---------------------------------------------------------------------------

json::JsonResult<Filters> read_filters(json::Source& src);
json::JsonResult<SortSpec> read_sort_spec(json::Source& src);

// Reads the argument `key` of command `command` from the call's argument object with `reader`.
// Failure texts: "invalid args `{key}` for command `{command}`: {reader's text}", and, when the key
// is absent, the same with "command {command} missing required key {key}" as the reason.
template <class T>
using ArgResult = morvane::common::Result<T, std::string>;

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);

template <class F>
auto read_arg(const json::Value& args, std::string_view command, std::string_view key, F&& reader)
    -> ArgResult<typename std::invoke_result_t<F&, json::Source&>::value_type> {
  const json::Value* v = args.kind() == json::Kind::Object ? args.as_object().find(key) : nullptr;
  if (v == nullptr)
    return morvane::common::err(invalid_args_text(
        key, command, morvane::common::format("command {} missing required key {}", command, key)));
  json::ValueSource src(*v);
  auto r = reader(static_cast<json::Source&>(src));
  if (!r.ok()) return morvane::common::err(invalid_args_text(key, command, r.error().message));
  return std::move(r).value();
}

}  // namespace yelto::app
