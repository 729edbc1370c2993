#include "yelto-app/src/main/mail/outlook/records.h"

#include "morvane-common/fmt.h"

namespace yelto::outlook {

namespace json = morvane::common::json;
namespace mc = morvane::common;

namespace {

using P = json::Presence;

constexpr json::Field kAttFields[] = {{"name", P::Optional}, {"path", P::Optional}};
constexpr json::RecordShape kAttShape{"OutAtt", kAttFields};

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

template <class T, class F>
mc::Result<T, std::string> read_line(std::string_view line, F&& read) {
  auto r = json::read_text(line, read);
  if (!r.ok()) return mc::err(r.error().to_string());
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
        m.attachments.clear();
        KEL_TRY_STATUS(json::read_array(in, [&](json::Source& el) -> json::JsonStatus {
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
