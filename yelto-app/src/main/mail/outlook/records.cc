/*
 * Turns one line of bridge-script output into a typed record or an error text. Each reader hands
 * json::read_record a table of keys and a callback; the callback gets a key's position in that
 * table and fills the matching field, so a table and its switch must keep the same order. The
 * parse functions go through read_line, which runs a reader over the line and turns its error into
 * a string. write_out_folder goes the other way and prints a folder as JSON.
 */
#include "yelto-app/src/main/mail/outlook/records.h"

#include "morvane-common/fmt.h"

namespace yelto::outlook {

namespace json = morvane::common::json;
namespace mc = morvane::common;

namespace {

using P = json::Presence;

constexpr json::Field kAttFields[] = {{"name", P::Optional}, {"path", P::Optional}};
constexpr json::RecordShape kAttShape{"OutAtt", kAttFields};

// The position here is the case number in read_out_mail, so senderEmail, the fifth, arrives as 4.
// Only id is required: {"id":"A1"} is a whole mail with its other fields at their defaults.
constexpr json::Field kMailFields[] = {{"id"},
                                       {"folder", P::Optional},
                                       {"subject", P::Optional},
                                       {"sender", P::Optional},
                                       {"senderEmail", P::Optional},
                                       {"to", P::Optional},
                                       {"body", P::Optional},
                                       {"receivedMs", P::Optional},
                                       {"attachments", P::Optional}};
constexpr json::RecordShape kMailShape{"OutMail", kMailFields};

constexpr json::Field kFolderFields[] = {{"path"}, {"count", P::Optional}};
constexpr json::RecordShape kFolderShape{"OutFolder", kFolderFields};

// Each key is optional to the table, which cannot express "one of these"; read_out_sync_note
// counts the members for that.
constexpr json::Field kNoteFields[] = {{"seen", P::Optional}, {"walked", P::Optional}, {"unreadFolder", P::Optional}};
constexpr json::RecordShape kNoteShape{"OutSyncNote", kNoteFields};

// A note is an object with exactly one of its members.
json::JsonResult<OutSyncNote> read_out_sync_note(json::Source& src) {
  OutSyncNote n;
  int members = 0;
  KEL_TRY_STATUS(json::read_record(src, kNoteShape, [&](std::size_t i, json::Source& in) -> json::JsonStatus {
    ++members;
    switch (i) {
      case 0:
        n.kind = OutSyncNote::Kind::Seen;
        n.text = KEL_TRY(json::read_string(in));
        break;
      case 1:
        n.kind = OutSyncNote::Kind::Walked;
        n.count = KEL_TRY(json::read_i64(in));
        break;
      case 2:
        n.kind = OutSyncNote::Kind::UnreadFolder;
        n.text = KEL_TRY(json::read_string(in));
        break;
    }
    return mc::Unit{};
  }));
  // {} gives 0 and {"seen":"A1","walked":3} gives 2, and both are refused. Without the count, {}
  // would pass as a Walked note of 0, which is what a default OutSyncNote holds.
  if (members != 1) return mc::err(json::Error{"OutSyncNote: not exactly one member"});
  return n;
}

template <class T, class F>
mc::Result<T, std::string> read_line(std::string_view line, F&& read) {
  auto r = json::read_text(line, read);
  if (!r.ok()) return mc::err(r.error().to_string());
  // Moves the record out of the local result, so a long mail body is not copied.
  return std::move(r).value();
}

}  // namespace

json::JsonResult<OutAtt> read_out_att(json::Source& src) {
  OutAtt a;
  KEL_TRY_STATUS(json::read_record(src, kAttShape, [&](std::size_t i, json::Source& in) -> json::JsonStatus {
    switch (i) {
      case 0: a.name = KEL_TRY(json::read_string(in)); break;
      case 1: a.path = KEL_TRY(json::read_string(in)); break;
    }
    return mc::Unit{};
  }));
  return a;
}

json::JsonResult<OutMail> read_out_mail(json::Source& src) {
  OutMail m;
  KEL_TRY_STATUS(json::read_record(src, kMailShape, [&](std::size_t i, json::Source& in) -> json::JsonStatus {
    switch (i) {
      case 0: m.id = KEL_TRY(json::read_string(in)); break;
      case 1: m.folder = KEL_TRY(json::read_string(in)); break;
      case 2: m.subject = KEL_TRY(json::read_string(in)); break;
      case 3: m.sender = KEL_TRY(json::read_string(in)); break;
      case 4: m.sender_email = KEL_TRY(json::read_string(in)); break;
      case 5: m.to = KEL_TRY(json::read_string(in)); break;
      case 6: m.body = KEL_TRY(json::read_string(in)); break;
      case 7: m.received_ms = KEL_TRY(json::read_i64(in)); break;
      case 8:
        // Elements are appended in the array's order, which must be kept: sync_outlook_mail makes
        // each attachment's key from its index in this list.
        m.attachments.clear();
        KEL_TRY_STATUS(json::read_array(in, [&](json::Source& el) -> json::JsonStatus {
          // A failure in one element ends the array and then the record, so one malformed
          // attachment makes the whole mail line an error.
          m.attachments.push_back(KEL_TRY(read_out_att(el)));
          return mc::Unit{};
        }));
        break;
    }
    return mc::Unit{};
  }));
  return m;
}

json::JsonResult<OutFolder> read_out_folder(json::Source& src) {
  OutFolder f;
  KEL_TRY_STATUS(json::read_record(src, kFolderShape, [&](std::size_t i, json::Source& in) -> json::JsonStatus {
    switch (i) {
      case 0: f.path = KEL_TRY(json::read_string(in)); break;
      case 1: f.count = KEL_TRY(json::read_i64(in)); break;
    }
    return mc::Unit{};
  }));
  return f;
}

mc::Result<OutMail, std::string> parse_out_mail_line(std::string_view line) {
  return read_line<OutMail>(line, read_out_mail);
}

mc::Result<OutSyncLine, std::string> parse_out_sync_line(std::string_view line) {
  // The mail is tried first. {"seen":"A1"} has no id, so it fails here and is read a second time
  // as a note; a line that reads as a mail is not tried as a note.
  auto mail = parse_out_mail_line(line);
  if (mail.ok()) return OutSyncLine(std::move(mail).value());
  auto note = read_line<OutSyncNote>(line, read_out_sync_note);
  if (note.ok()) return OutSyncLine(std::move(note).value());
  return mc::err(std::move(mail).error());
}

mc::Result<OutFolder, std::string> parse_out_folder_line(std::string_view line) {
  return read_line<OutFolder>(line, read_out_folder);
}

void write_out_folder(json::Writer& w, const OutFolder& folder) {
  w.begin_object();
  w.key("count").i64(folder.count);
  w.key("path").string(folder.path);
  w.end_object();
}

}  // namespace yelto::outlook
