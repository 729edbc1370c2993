// Document ids of PST mail and attachments as the page sends them: "pst:{path}#{node}" and
// "pst:{path}#{node}#att:{index}", split at their last separators (so a path may hold "#"), with
// the failure texts each command words its own way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvane-common/result.h"

namespace yelto::commands {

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

}  // namespace yelto::commands
