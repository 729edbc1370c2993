// Saving one attachment of an indexed Outlook mail into the private temporary folder, for the
// commands that open it or hand its path to the page.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "morvane-common/result.h"
#include "yelto-app/src/main/platform/process.h"

namespace yelto::outlook {

// How long a command waits for PowerShell before it ends the script and answers kNoResponse:
// starting the mail client through its automation interface can take half a minute on a cold
// machine, and listing or saving never takes more than a few seconds once it runs.
inline constexpr std::chrono::milliseconds kCommandTimeout = std::chrono::seconds(120);

struct BridgeIo {
  platform::ProcessLauncher* processes = nullptr;
  std::string temp_dir;  // the private temporary folder ("" when there is none)
  std::chrono::milliseconds timeout = kCommandTimeout;
};

// `id` is an attachment document key "outlook:{entry id}#att:{n}" (n among the mail's named
// attachments, from 0; "+" may lead). Runs the attachment script on the mail's attachment n+1 and
// answers the saved file's path, which must be a new file directly inside the temporary folder
// under a safe name. Failures: "no es un adjunto de Outlook" (not an Outlook key, or an entry id
// that is not hexadecimal), "id sin #att:", "indice invalido", the script's write failure, the
// start failure's system text, kNoResponse (no answer within the timeout), "no se pudo guardar el
// adjunto" (nothing printed), "ruta no permitida: {path}" (a path outside the temporary folder).
morvane::common::Result<std::string, std::string> save_outlook_attachment(const BridgeIo& io, std::string_view id);

// The attachment number of an attachment key's index text: one leading "+" allowed, then decimal
// digits only, at most 2^64 - 1; the client's 1-based number n+1 in decimal.
std::optional<std::string> attachment_item_number(std::string_view index_text);

}  // namespace yelto::outlook
