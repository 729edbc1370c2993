// The PST mail commands' helpers: document ids of PST mail and attachments as the page sends them,
// the file names of mail views and attachment copies, the mail view page, and writing those files
// into the private temporary folder.
//
// Names made from mail data are outside input. After the nine characters every such name has
// replaced by "_", the rules of every attachment name saved into a folder of ours apply
// (outlook::safe_attachment_name: control characters dropped, trailing dots and blanks trimmed, a
// device name gets a "_" in front), and a name of blanks, dots or control characters alone gets
// the default name, so a name is always one plain entry inside the temporary folder. Nothing is
// ever written through an existing entry. Attachment copies are created without replacing: a name
// that is taken by a file with the same content is reused, any other taken name gets a number
// ("informe (2).pdf"). A mail view replaces the view of the same name (mails of one subject share
// it), by renaming a freshly written file over the name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane-common/io_error.h"
#include "morvane-common/result.h"
#include "yelto-app/src/main/mail/pst/pst_records.h"
#include "yelto-app/src/main/records.h"

namespace yelto::commands {

// "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;"; quotes stay.
std::string html_escape(std::string_view text);

// The first 80 characters of the subject with each of " * / : < > ? \ | replaced by "_".
std::string mail_view_file_name(std::string_view subject);
// The same replacement over the whole name.
std::string attachment_file_name(std::string_view name);
// The entry name a sanitised name is written under (see above); `fallback` for a name of blanks,
// dots or control characters alone.
std::string temp_file_name(std::string_view sanitised, std::string_view fallback);

// The mail view: one line of HTML.
std::string mail_view_html(const mail::pst::PstMail& mail);

// A node or index text: optional "+", then digits, at most `max`.
std::optional<std::uint64_t> parse_id_number(std::string_view text, std::uint64_t max);

// The parts of a mail id, or the failure's text.
struct MailId {
  std::string path;
  std::uint32_t node = 0;
};
struct AttachmentId {
  std::string path;
  std::uint32_t node = 0;
  std::uint64_t index = 0;
};
// Texts of each command (their wording differs in accents).
struct IdTexts {
  std::string_view wrong_prefix, no_att, no_node, bad_node, bad_index, not_found;
};
inline constexpr IdTexts kMailTexts{"no es un correo", "", "id sin nodo", "nodo invalido", "", "no se pudo leer el correo"};
inline constexpr IdTexts kOpenAttachmentTexts{"no es un adjunto", "id sin #att:", "id sin nodo",
                                              "nodo inválido", "índice inválido", "no se pudo leer el adjunto"};
inline constexpr IdTexts kAttachmentPathTexts{"no es un adjunto", "id sin #att:", "id sin nodo",
                                              "nodo invalido", "indice invalido", "no se pudo leer el adjunto"};
morvane::common::Result<MailId, std::string> parse_mail_id(std::string_view id, const IdTexts& texts);
morvane::common::Result<AttachmentId, std::string> parse_attachment_id(std::string_view id, const IdTexts& texts);

// Writes `bytes` into the folder `dir` (created with its parents when missing) under `name`, as
// the header says; the full path of the file.
morvane::common::Result<std::string, morvane::common::IoErrorPtr> write_temp_copy(const std::string& dir,
                                                                                 const std::string& name,
                                                                                 std::string_view bytes);
// Writes `bytes` into the folder `dir` (created with its parents when missing) under `name`,
// replacing whatever entry holds that name; the full path of the file.
morvane::common::Result<std::string, morvane::common::IoErrorPtr> replace_temp_file(const std::string& dir,
                                                                                   const std::string& name,
                                                                                   std::string_view bytes);

}  // namespace yelto::commands
