// The command bodies, one function per command, grouped by file: stats_commands.cc,
// settings_commands.cc, folder_commands.cc, indexing_commands.cc, file_commands.cc. The table
// (command_table.cc) binds them to their names and arguments.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "morvane-common/result.h"
#include "yelto-app/src/main/commands/command_table.h"
#include "yelto-app/src/main/commands/context.h"

namespace yelto::commands {

using CommandOutput = app::CommandOutput;

// Search, preview and statistics.
inline constexpr std::uint64_t kSearchPageSize = 200;
CommandOutput search(CommandContext& ctx, CommandArgs& args);
CommandOutput get_preview(CommandContext& ctx, CommandArgs& args);
CommandOutput num_docs(CommandContext& ctx, CommandArgs& args);
CommandOutput index_counts(CommandContext& ctx, CommandArgs& args);
CommandOutput index_path(CommandContext& ctx, CommandArgs& args);

// Settings and hotkey.
CommandOutput get_config(CommandContext& ctx, CommandArgs& args);
CommandOutput set_config(CommandContext& ctx, CommandArgs& args);
CommandOutput set_hotkey(CommandContext& ctx, CommandArgs& args);
CommandOutput hotkey_status(CommandContext& ctx, CommandArgs& args);

// Folders, file types and exclusions.
CommandOutput start_index(CommandContext& ctx, CommandArgs& args);
CommandOutput folder_infos(CommandContext& ctx, CommandArgs& args);
CommandOutput set_folder_enabled(CommandContext& ctx, CommandArgs& args);
CommandOutput remove_folder(CommandContext& ctx, CommandArgs& args);
CommandOutput index_paths(CommandContext& ctx, CommandArgs& args);
CommandOutput set_file_types(CommandContext& ctx, CommandArgs& args);
CommandOutput set_excluded(CommandContext& ctx, CommandArgs& args);

// Indexing control.
CommandOutput reindex(CommandContext& ctx, CommandArgs& args);
CommandOutput rebuild(CommandContext& ctx, CommandArgs& args);
CommandOutput pause_index(CommandContext& ctx, CommandArgs& args);
CommandOutput cancel_index(CommandContext& ctx, CommandArgs& args);
CommandOutput index_status(CommandContext& ctx, CommandArgs& args);

// Opening and reading local files.
CommandOutput open_in_source(CommandContext& ctx, CommandArgs& args);
CommandOutput open_containing_folder(CommandContext& ctx, CommandArgs& args);
CommandOutput read_file_bytes(CommandContext& ctx, CommandArgs& args);
CommandOutput read_text_raw(CommandContext& ctx, CommandArgs& args);

// PST mail (pst_commands.cc).
CommandOutput add_pst(CommandContext& ctx, CommandArgs& args);
CommandOutput remove_pst(CommandContext& ctx, CommandArgs& args);
CommandOutput pst_infos(CommandContext& ctx, CommandArgs& args);
CommandOutput mail_attachments(CommandContext& ctx, CommandArgs& args);
CommandOutput open_mail(CommandContext& ctx, CommandArgs& args);
CommandOutput open_attachment(CommandContext& ctx, CommandArgs& args);
CommandOutput attachment_temp_path(CommandContext& ctx, CommandArgs& args);
// One FolderInfo per PST path: the stored rows under "pst:{path}#", and apart the mails' and the
// attachments' among them; enabled always true; what `states` holds of it (AppState::pst_states)
// as its "state"; and, for a path holding nothing that names the file of a path listed with it
// (its "pstfile::" row), that path as its "sameAs". Rows that cannot be read fail the whole list.
morvane::common::Result<std::vector<app::FolderInfo>, state::AppError> collect_pst_infos(
    app::Engine& engine, const std::vector<std::string>& paths, const std::map<std::string, app::PstState>& states = {});

// Opens a path with the program the desktop associates with it, without waiting for it; the mail
// commands open their temporary copies through it too.
morvane::common::Status<std::string> open_with_default_app(const CommandServices& services, const std::string& path);

}  // namespace yelto::commands
