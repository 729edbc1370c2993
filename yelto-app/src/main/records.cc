/*
 * Turns result records into JSON through a streaming writer and reads two argument records back.
 * Each write_json emits one value at the writer's current place, so a record that holds others
 * writes a key or opens an array and then calls the overload for the inner type. The writers
 * return nothing: a failure stays in the writer, whose status to_json checks at the end. The
 * readers pair a table of field names with a switch on the field's index, so the two must be
 * changed together.
 */
#include "yelto-app/src/main/records.h"

#include "morvane-common/fmt.h"
#include "morvane-common/json.h"

namespace yelto::app {

using json::Field;
using json::JsonResult;
using json::JsonStatus;
using json::Presence;
using json::RecordShape;
using json::Source;
using json::Writer;
using morvane::common::Unit;

namespace {

// An entry's position here is its case number in read_filters ("sizeMin" is 6) and its place in
// the positional array form, so a field inserted in the middle shifts all those after it. When
// "hasAtt" is absent, has_att keeps its default, false.
constexpr Field kFiltersFields[] = {
    {"name"},       {"from"},    {"to"},      {"folder"}, {"ext"},
    {"dateFromMs"}, {"sizeMin"}, {"sizeMax"}, {"hasAtt", Presence::Optional},
};
constexpr RecordShape kFiltersRecord{"Filters", kFiltersFields};
constexpr Field kSortSpecFields[] = {{"field"}, {"dir"}};
constexpr RecordShape kSortSpecRecord{"SortSpec", kSortSpecFields};

// Supplies the value for a key the caller has just written, so it must write something even when
// empty: null keeps the object well formed. The signedness of T picks the writer call at compile
// time: modified_ms goes through i64, size through u64.
template <class T>
void optional_value(Writer& w, const std::optional<T>& v) {
  if (!v) {
    w.null();
  } else if constexpr (std::is_signed_v<T>) {
    w.i64(*v);
  } else {
    w.u64(*v);
  }
}

}  // namespace

void write_json(Writer& w, const SearchHit& v) {
  w.begin_object();
  w.key("id").string(v.id);
  w.key("title").string(v.title);
  w.key("score").f32(v.score);
  w.key("ext").optional_string(v.ext);
  w.key("source").string(v.source);
  w.key("modifiedMs");
  optional_value(w, v.modified_ms);
  w.key("size");
  optional_value(w, v.size);
  w.key("uri").string(v.uri);
  w.key("snippet").string(v.snippet);
  w.key("from").optional_string(v.from);
  w.key("to").optional_string(v.to);
  w.key("folder").optional_string(v.folder);
  if (v.unread) w.key("unread").string(*v.unread);
  if (v.partial) w.key("partial").string(*v.partial);
  w.end_object();
}

void write_json(Writer& w, const SearchPage& v) {
  w.begin_object();
  // The total is the record's own number and is not derived from the hits, so the two may differ.
  w.key("total").u64(v.total);
  w.key("hits").begin_array();
  for (const SearchHit& h : v.hits) write_json(w, h);
  w.end_array();
  w.end_object();
}

void write_json(Writer& w, const IndexCounts& v) {
  w.begin_object();
  w.key("files").u64(v.files);
  w.key("mail").u64(v.mail);
  w.key("attachments").u64(v.attachments);
  w.end_object();
}

void write_json(Writer& w, const IndexReport& v) {
  w.begin_object();
  w.key("indexed").u64(v.indexed);
  w.key("skipped").u64(v.skipped);
  w.key("total").u64(v.total);
  w.end_object();
}

void write_json(Writer& w, const OutlookStatus& v) {
  w.begin_object();
  w.key("enabled").boolean(v.enabled);
  w.key("lastSyncMs").i64(v.last_sync_ms);
  w.end_object();
}

void write_json(Writer& w, const Preview& v) {
  w.begin_object();
  w.key("title").string(v.title);
  w.key("uri").string(v.uri);
  w.key("html").string(v.html);
  w.key("matchCount").u64(v.match_count);
  if (v.cut_at != 0) w.key("cutAt").u64(v.cut_at);
  w.end_object();
}

void write_json(Writer& w, const UnreadPart& v) {
  // The starting text serves Unreadable and also a value outside the enumerators. With no default
  // case, a compiler that warns about unhandled enumerators can point here when a reason is added.
  const char* why = "unreadable";
  switch (v.why) {
    case UnreadWhy::Unreadable: break;
    case UnreadWhy::NoAnswer: why = "noAnswer"; break;
    case UnreadWhy::LeadsElsewhere: why = "elsewhere"; break;
    case UnreadWhy::TextNotRead: why = "text"; break;
    case UnreadWhy::TextInPart: why = "textPart"; break;
    case UnreadWhy::DiskFull: why = "diskFull"; break;
  }
  w.begin_object();
  w.key("path").string(v.path);
  w.key("why").string(why);
  w.end_object();
}

namespace {

// Must be called inside an open object, since it writes a key and its array. FolderUnread calls it
// even for an empty list, giving "unread": [], while FolderInfo leaves the key out then.
void unread_list(Writer& w, const std::vector<UnreadPart>& unread) {
  w.key("unread").begin_array();
  for (const UnreadPart& part : unread) write_json(w, part);
  w.end_array();
}

}  // namespace

void write_json(Writer& w, const FolderUnread& v) {
  w.begin_object();
  w.key("path").string(v.path);
  // Derived from the list at writing time, so the flag and the list cannot disagree: a single
  // part, even one file read in part, makes it false.
  w.key("complete").boolean(v.unread.empty());
  unread_list(w, v.unread);
  w.end_object();
}

void write_json(Writer& w, const PstState& v) {
  w.begin_object()
      .key("path").string(v.path)
      .key("mails").u64(v.mails)
      .key("unreadMails").u64(v.unread_mails)
      .key("unreadFolders").u64(v.unread_folders)
      .key("unreadAttachments").u64(v.unread_attachments)
      .key("complete").boolean(v.complete);
  if (v.missing) w.key("missing").boolean(true);
  if (v.changed) w.key("changed").boolean(true);
  if (v.kept != 0) w.key("kept").u64(v.kept);
  if (!v.same_as.empty()) w.key("sameAs").string(v.same_as);
  w.end_object();
}

void write_json(Writer& w, const FolderInfo& v) {
  w.begin_object();
  w.key("path").string(v.path);
  w.key("count").u64(v.count);
  w.key("enabled").boolean(v.enabled);
  if (v.unfollowed) w.key("unfollowed").boolean(true);
  if (v.unreadable) w.key("unreadable").boolean(true);
  // Both counts go straight into the folder's own object, not into a nested one.
  if (v.mail) w.key("mails").u64(v.mail->mails).key("attachments").u64(v.mail->attachments);
  if (v.unread_files != 0) w.key("unreadFiles").u64(v.unread_files);
  if (v.partial_files != 0) w.key("partialFiles").u64(v.partial_files);
  if (!v.unread.empty()) unread_list(w, v.unread);
  // The key comes first and the PstState writer then supplies the whole object as its value.
  // Nothing may be written between the two.
  if (v.pst_state) {
    w.key("state");
    write_json(w, *v.pst_state);
  }
  if (!v.same_as.empty()) w.key("sameAs").string(v.same_as);
  w.end_object();
}

void write_json(Writer& w, const MailAttachment& v) {
  w.begin_object();
  w.key("idx").u64(v.idx);
  w.key("name").string(v.name);
  w.end_object();
}

// The key order comes from the object, not from the order of the inserts: a folder "Inbox" with
// count -1 is written as {"count":-1,"path":"Inbox"}.
json::Value out_folder_value(const OutFolder& v) {
  json::Object o;
  o.insert_or_assign("path", json::Value(v.path));
  o.insert_or_assign("count", json::Value::from_i64(v.count));
  return json::Value(std::move(o));
}

void write_json(Writer& w, const OutFolder& v) { w.value(out_folder_value(v)); }

JsonResult<Filters> read_filters(Source& src) {
  Filters v;
  // read_record calls the lambda with the index of the field it has matched. A KEL_TRY inside
  // leaves only the lambda; its error then passes through read_record, and KEL_TRY_STATUS returns
  // it from read_filters, so a partly filled record is not handed out.
  KEL_TRY_STATUS(json::read_record(src, kFiltersRecord, [&](std::size_t i, Source& in) -> JsonStatus {
    switch (i) {
      case 0: v.name = KEL_TRY(json::read_string(in)); break;
      case 1: v.from = KEL_TRY(json::read_string(in)); break;
      case 2: v.to = KEL_TRY(json::read_string(in)); break;
      case 3: v.folder = KEL_TRY(json::read_string(in)); break;
      case 4: v.ext = KEL_TRY(json::read_string(in)); break;
      case 5: v.date_from_ms = KEL_TRY(json::read_i64(in)); break;
      case 6: v.size_min = KEL_TRY(json::read_u64(in)); break;
      case 7: v.size_max = KEL_TRY(json::read_u64(in)); break;
      case 8: v.has_att = KEL_TRY(json::read_bool(in)); break;
    }
    return Unit{};
  }));
  return v;
}

JsonResult<SortSpec> read_sort_spec(Source& src) {
  SortSpec v;
  // Works as read_filters does, with case numbers that follow kSortSpecFields. Both fields take
  // any string; which names and directions mean something is not decided here.
  KEL_TRY_STATUS(json::read_record(src, kSortSpecRecord, [&](std::size_t i, Source& in) -> JsonStatus {
    switch (i) {
      case 0: v.field = KEL_TRY(json::read_string(in)); break;
      case 1: v.dir = KEL_TRY(json::read_string(in)); break;
    }
    return Unit{};
  }));
  return v;
}

// read_arg uses this both for an absent key and for a reader's failure. For an absent key the
// reason itself names the command and the key, so the full text holds each of them twice.
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return morvane::common::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

}  // namespace yelto::app
