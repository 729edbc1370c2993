// The commands that connect the page to the desktop mail client: its settings and the queueing of
// a synchronisation, the folder list for the picker, and opening a mail or an attachment. The four
// that start PowerShell run off the thread that serves the window (their table entries say so),
// and each waits for the script at most the bridge's timeout.
#pragma once

#include "yelto-app/src/main/commands/command_table.h"
#include "yelto-app/src/main/commands/context.h"

namespace yelto::commands {

app::CommandOutput outlook_status(CommandContext& ctx, CommandArgs& args);
app::CommandOutput set_outlook_enabled(CommandContext& ctx, CommandArgs& args);
app::CommandOutput outlook_folders(CommandContext& ctx, CommandArgs& args);
app::CommandOutput set_outlook_folders(CommandContext& ctx, CommandArgs& args);
app::CommandOutput sync_outlook_now(CommandContext& ctx, CommandArgs& args);
app::CommandOutput open_outlook_mail(CommandContext& ctx, CommandArgs& args);
app::CommandOutput open_outlook_attachment(CommandContext& ctx, CommandArgs& args);
app::CommandOutput outlook_attachment_path(CommandContext& ctx, CommandArgs& args);

}  // namespace yelto::commands
