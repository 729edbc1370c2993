/*
 * Turns the ids of mails and attachments into path, node and index by peeling pieces off the right
 * end, and answers the first piece that fails with the caller's own text. Nothing here opens a
 * file or checks that the path exists.
 */
#include "yelto-app/src/main/commands/pst_ids.h"

#include <utility>

#include "yelto-state/state.h"

namespace yelto::commands {

namespace mc = morvane::common;

std::optional<std::uint64_t> parse_id_number(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap; `max` must be at least 9 or the
    // subtraction would. With max 4294967295 and value 429496729, a digit 5 passes, while 6 lowers
    // the quotient to 429496728 and is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

constexpr std::string_view kPstPrefix = "pst:";

// "{path}#{node}" -> path and node.
mc::Result<MailId, std::string> split_owner(std::string_view owner, const IdTexts& texts) {
  const std::size_t hash = owner.rfind('#');
  if (hash == std::string_view::npos) return mc::err(std::string(texts.no_node));
  auto node = parse_id_number(owner.substr(hash + 1), UINT32_MAX);
  if (!node) return mc::err(std::string(texts.bad_node));
  // The bound given above makes the narrowing lossless. An empty path ("#5") is let through.
  return MailId{std::string(owner.substr(0, hash)), static_cast<std::uint32_t>(*node)};
}

}  // namespace

mc::Result<MailId, std::string> parse_mail_id(std::string_view id, const IdTexts& texts) {
  if (id.substr(0, kPstPrefix.size()) != kPstPrefix) return mc::err(std::string(texts.wrong_prefix));
  return split_owner(id.substr(kPstPrefix.size()), texts);
}

mc::Result<AttachmentId, std::string> parse_attachment_id(std::string_view id, const IdTexts& texts) {
  if (id.substr(0, kPstPrefix.size()) != kPstPrefix) return mc::err(std::string(texts.wrong_prefix));
  // The index part must come off first, because split_owner cuts at the last "#":
  // "/a.pst#12#att:3" leaves "/a.pst#12" for it.
  const auto parts = state::split_attachment_id(id.substr(kPstPrefix.size()));
  if (!parts) return mc::err(std::string(texts.no_att));
  auto owner = KEL_TRY(split_owner(parts->first, texts));
  auto index = parse_id_number(parts->second, UINT64_MAX);
  if (!index) return mc::err(std::string(texts.bad_index));
  return AttachmentId{std::move(owner.path), owner.node, *index};
}

}  // namespace yelto::commands
