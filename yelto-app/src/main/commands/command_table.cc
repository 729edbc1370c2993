/*
 * Ties each command name the page may call to its argument keys and kinds, the moment its state is
 * looked up and the body that runs it, and turns the page's JSON object into typed values. The
 * dispatcher finds the entry by name, has its arguments read, then calls the body, which fetches
 * them by position. The order of each argument list is therefore a contract with its body. The
 * table is constant, so threads may share its entries without a lock.
 */
#include "yelto-app/src/main/commands/command_table.h"

#include "morvane-common/fmt.h"
#include "morvane-common/json.h"
#include "yelto-app/src/main/commands/bodies.h"
#include "yelto-app/src/main/commands/outlook_commands.h"

namespace yelto::commands {

namespace json = morvane::common::json;
namespace mc = morvane::common;

namespace {

using K = ArgKind;
using S = StateLookup;

// A key's place here is the index passed to the CommandArgs accessors: "text" is 0, "sort" is 5
// and "offset" is 6. Moving a key without changing the body makes std::get throw on a different
// kind, or silently swaps two values of the same kind.
constexpr ArgEntry kSearch[] = {{"text", K::Text},       {"types", K::TextList}, {"scope", K::Text},
                               {"searchIn", K::Text},   {"filters", K::Filters}, {"sort", K::SortSpec},
                               {"offset", K::Unsigned}};
constexpr ArgEntry kIdQuery[] = {{"id", K::Text}, {"query", K::Text}};
constexpr ArgEntry kConfig[] = {{"config", K::Config}};
constexpr ArgEntry kHotkey[] = {{"hotkey", K::Text}};
// Dispatcher::lane looks at the first argument only: a Text one keyed "path" puts an off-thread
// call in the lane of the place holding that file. Renaming or moving the key would send the call
// to the general pool.
constexpr ArgEntry kPath[] = {{"path", K::Text}};
constexpr ArgEntry kPathEnabled[] = {{"path", K::Text}, {"enabled", K::Boolean}};
constexpr ArgEntry kTypes[] = {{"types", K::TextList}};
constexpr ArgEntry kExcluded[] = {{"excluded", K::TextList}};
// Being a list, this gives Dispatcher::lane no single path, so index_paths waits in the general
// pool under its own name.
constexpr ArgEntry kPaths[] = {{"paths", K::TextList}};
constexpr ArgEntry kPaused[] = {{"paused", K::Boolean}};
constexpr ArgEntry kId[] = {{"id", K::Text}};
constexpr ArgEntry kEnabled[] = {{"enabled", K::Boolean}};
constexpr ArgEntry kFull[] = {{"full", K::Boolean}};

// The two trailing flags are false when left out. Dispatcher::lane compares "get_preview",
// "folder_infos" and "start_index" by text, so renaming one here means renaming it there too. With
// S::None the body receives a null state. Of two entries sharing a name, only the first would be
// found.
constexpr CommandEntry kCommands[] = {
    // Search, preview and statistics.
    {"search", kSearch, S::BeforeArgs, &search, true, true},
    {"get_preview", kIdQuery, S::BeforeArgs, &get_preview, true, true},
    {"num_docs", {}, S::BeforeArgs, &num_docs},
    {"index_counts", {}, S::BeforeArgs, &index_counts},
    {"index_path", {}, S::None, &index_path},
    // Settings and hotkey (set_hotkey: the handle, then the state, then its argument).
    {"get_config", {}, S::BeforeArgs, &get_config},
    {"set_config", kConfig, S::BeforeArgs, &set_config},
    {"set_hotkey", kHotkey, S::BeforeArgs, &set_hotkey},
    {"hotkey_status", {}, S::BeforeArgs, &hotkey_status},
    // Folders, file types and exclusions (set_folder_enabled and remove_folder reach the state
    // through the handle once their arguments are read).
    // start_index and folder_infos look folders up, which a slow mount can hold.
    {"start_index", kPath, S::BeforeArgs, &start_index, true},
    {"folder_infos", {}, S::BeforeArgs, &folder_infos, true},
    {"set_folder_enabled", kPathEnabled, S::AfterArgs, &set_folder_enabled},
    {"remove_folder", kPath, S::AfterArgs, &remove_folder},
    {"set_file_types", kTypes, S::BeforeArgs, &set_file_types},
    {"set_excluded", kExcluded, S::BeforeArgs, &set_excluded},
    // index_paths looks the paths up and extracts and indexes them: seconds, or a slow mount's wait.
    {"index_paths", kPaths, S::BeforeArgs, &index_paths, true},
    // Indexing control.
    {"reindex", {}, S::BeforeArgs, &reindex},
    {"rebuild", {}, S::BeforeArgs, &rebuild},
    {"pause_index", kPaused, S::BeforeArgs, &pause_index},
    {"cancel_index", {}, S::BeforeArgs, &cancel_index},
    {"index_status", {}, S::BeforeArgs, &index_status},
    // Opening and reading local files.
    {"open_in_source", kPath, S::None, &open_in_source, true},
    {"open_containing_folder", kPath, S::None, &open_containing_folder, true},
    {"read_file_bytes", kPath, S::None, &read_file_bytes, true},
    {"read_text_raw", kPath, S::None, &read_text_raw, true},
    // PST mail.
    {"add_pst", kPath, S::BeforeArgs, &add_pst},
    {"remove_pst", kPath, S::BeforeArgs, &remove_pst},
    {"pst_infos", {}, S::BeforeArgs, &pst_infos},
    {"open_mail", kId, S::None, &open_mail, true},
    {"mail_attachments", kId, S::None, &mail_attachments, true},
    {"open_attachment", kId, S::None, &open_attachment, true},
    {"attachment_temp_path", kId, S::None, &attachment_temp_path, true},
    // Outlook.
    {"outlook_status", {}, S::BeforeArgs, &outlook_status},
    {"set_outlook_enabled", kEnabled, S::BeforeArgs, &set_outlook_enabled},
    {"outlook_folders", {}, S::BeforeArgs, &outlook_folders, true},
    {"set_outlook_folders", kPaths, S::BeforeArgs, &set_outlook_folders},
    {"sync_outlook_now", kFull, S::BeforeArgs, &sync_outlook_now},
    {"open_outlook_mail", kId, S::None, &open_outlook_mail, true},
    {"open_outlook_attachment", kId, S::None, &open_outlook_attachment, true},
    {"outlook_attachment_path", kId, S::None, &outlook_attachment_path, true},
};

// Each kind yields a different alternative of ArgValue, which the accessor later asks for by type.
// A new kind needs a case here, an alternative and an accessor.
json::JsonResult<ArgValue> read_kind(ArgKind kind, json::Source& src) {
  switch (kind) {
    case K::Text: return ArgValue(KEL_TRY(json::read_string(src)));
    case K::Boolean: return ArgValue(KEL_TRY(json::read_bool(src)));
    case K::Unsigned: return ArgValue(KEL_TRY(json::read_u64(src)));
    case K::TextList: return ArgValue(KEL_TRY(json::read_string_list(src)));
    case K::Filters: return ArgValue(KEL_TRY(app::read_filters(src)));
    case K::SortSpec: return ArgValue(KEL_TRY(app::read_sort_spec(src)));
    case K::Config: return ArgValue(KEL_TRY(state::read_config(src)));
  }
  // Page input cannot lead here, since the kind comes from the table.
  mc::fatal("unknown argument kind");
}

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry* find_command(std::string_view name) {
  // Iterates by reference because the address is returned, and the dispatcher subtracts the
  // table's start from it to number newest-only calls.
  for (const CommandEntry& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// On success there is one value per table entry: set_folder_enabled yields a string at 0 and a
// bool at 1.
app::ArgResult<CommandArgs> read_command_args(const CommandEntry& entry, const app::CommandInput& input) {
  std::vector<ArgValue> values;
  values.reserve(entry.args.size());
  for (const ArgEntry& arg : entry.args) {
    // Checked inside the loop, so a command without arguments, such as num_docs, accepts a bytes
    // payload, while others fail on their first key.
    const json::Value* body = std::get_if<json::Value>(&input);
    if (body == nullptr) {
      return mc::err(app::invalid_args_text(
          arg.key, entry.name,
          mc::format("command {} expected a value for key {} but the IPC call used a bytes payload", entry.name,
                     arg.key)));
    }
    auto value = app::read_arg(*body, entry.name, arg.key,
                               [&](json::Source& src) { return read_kind(arg.kind, src); });
    if (!value.ok()) return mc::err(std::move(value).error());
    values.push_back(std::move(value).value());
  }
  return CommandArgs(std::move(values));
}

}  // namespace yelto::commands
