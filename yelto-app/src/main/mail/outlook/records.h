// The records the Outlook bridge scripts print, one compact JSON object per line: a mail of the
// synchronisation script (OutMail with its OutAtt list) and a folder of the folder-list script
// (OutFolder).
//
// Reading rules (the same for the three records): an object whose keys are matched exactly
// (letter case included), keys not listed skipped whatever their value, a key given twice an error
// naming it, a missing required key an error naming it; or an array of the values in the table's
// order (missing trailing values take their defaults, surplus values are an error). Texts accept
// only JSON strings, integers only JSON integers within the signed 64-bit range. A line is one
// record followed by nothing but spaces, tabs, carriage returns and line feeds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvane-common/json.h"
#include "morvane-common/result.h"
#include "yelto-state/state.h"

namespace yelto::outlook {

// One attachment of a mail: its file name and where the script saved a copy ("" when none).
struct OutAtt {
  std::string name;
  std::string path;
  bool operator==(const OutAtt&) const = default;
};

// Received times from this one on (4500-01-01 UTC) are the mail client's "no date" (it gives
// 4501-01-01 to unsent drafts): the script prints them as 0 and the program reads them as none.
inline constexpr std::int64_t kNoReceivedTimeFromMs = state::kMailNoDateFromMs;

// One mail, keys in this order: id (the entry id; required), folder (the folder path), subject,
// sender (display name), senderEmail, to (the display list of recipients), body (plain text),
// receivedMs (Unix milliseconds, 0 when unknown), attachments (those with a file name, in order).
struct OutMail {
  std::string id;
  std::string folder;
  std::string subject;
  std::string sender;
  std::string sender_email;
  std::string to;
  std::string body;
  std::int64_t received_ms = 0;
  std::vector<OutAtt> attachments;
  bool operator==(const OutMail&) const = default;
};

// One folder of the folder list: its path (required) and count (0 when absent; the script always
// prints -1).
struct OutFolder {
  std::string path;
  std::int64_t count = 0;
  bool operator==(const OutFolder&) const = default;
};

// The synchronisation script's other lines, each an object of exactly one member:
//   {"seen": id}            a mail already indexed (its id was in the known list) and received
//                           before the lower bound: still in the mailbox, not printed again;
//   {"walked": n}           how many items the script has walked so far (it prints this while it
//                           walks, so that a long walk without mail is not taken for a hang);
//   {"unreadFolder": path}  a folder (or a store, by its name) whose mail it could not all read.
struct OutSyncNote {
  enum class Kind { Seen, Walked, UnreadFolder };
  Kind kind = Kind::Walked;
  std::string text;        // the id, or the folder path
  std::int64_t count = 0;  // walked
  bool operator==(const OutSyncNote&) const = default;
};
using OutSyncLine = std::variant<OutMail, OutSyncNote>;

morvane::common::json::JsonResult<OutAtt> read_out_att(morvane::common::json::Source& src);
morvane::common::json::JsonResult<OutMail> read_out_mail(morvane::common::json::Source& src);
morvane::common::json::JsonResult<OutFolder> read_out_folder(morvane::common::json::Source& src);

// One whole line of the synchronisation script's output (already trimmed by the caller). The error
// is the JSON reader's message with its position.
morvane::common::Result<OutMail, std::string> parse_out_mail_line(std::string_view line);
// One whole line of the synchronisation script's output: a mail, or one of its notes. The error is
// the mail reader's when the line is neither.
morvane::common::Result<OutSyncLine, std::string> parse_out_sync_line(std::string_view line);
// One whole line of the folder-list script's output.
morvane::common::Result<OutFolder, std::string> parse_out_folder_line(std::string_view line);

// The folder as the folder picker receives it: {"count":…,"path":…} (keys in alphabetical order).
void write_out_folder(morvane::common::json::Writer& w, const OutFolder& folder);

}  // namespace yelto::outlook
