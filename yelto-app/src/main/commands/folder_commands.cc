// Folders, file types and exclusions: the settings they change, the watch and job messages they
// send, and the per-folder document counts. Every path comparison is exact (byte for byte).
#include <algorithm>

#include "yelto-app/src/main/commands/bodies.h"

namespace yelto::commands {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// set_file_types and set_excluded: replace one list of the indexing settings as received (order,
// duplicates, letter case and empty entries kept). The next folder job reads it at its start.
CommandOutput replace_indexing_list(CommandContext& ctx, std::vector<std::string> state::Indexing::*member,
                                    std::vector<std::string> list) {
  auto engine = ctx.state->engine.lock();
  if (engine.poisoned()) return answer_error(kStateLocked);
  auto config = engine->load_config();
  if (!config.ok()) return answer_error(config.error().display());
  config->indexing.*member = std::move(list);
  auto saved = engine->save_config(*config);
  if (!saved.ok()) return answer_error(saved.error().display());
  return answer_null();
}

}  // namespace

// Adds the folder (once) and switches it on, watches it and queues its folder job. Only the job
// send can fail the command; the settings step and the watch are skipped silently on failure.
CommandOutput start_index(CommandContext& ctx, CommandArgs& args) {
  const std::string path = args.text(0);
  tolerant_settings_step(*ctx.state, [&](state::Config& config) {
    if (!contains(config.indexing.paths, path)) config.indexing.paths.push_back(path);
    std::erase(config.indexing.disabled_paths, path);
  });
  watch_send(*ctx.state, app::WatchCommand{app::WatchCommand::Kind::Watch, path});
  if (auto failed = job_send(*ctx.state, app::Job{app::Job::IndexFolder{path}})) return answer_error(*failed);
  return answer_null();
}

// Every configured folder in order, disabled ones included, with the number of stored file
// signatures below it. The count uses the folder boundary: the keys that begin with the folder
// followed by a separator, so a sibling whose path merely begins with the same characters (/docs
// and /docs2) is not counted. A count that cannot be read is 0.
CommandOutput folder_infos(CommandContext& ctx, CommandArgs&) {
  auto engine = ctx.state->engine.lock();
  if (engine.poisoned()) return answer_error(kStateLocked);
  auto config = engine->load_config();
  if (!config.ok()) return answer_error(config.error().display());
  std::vector<app::FolderInfo> infos;
  infos.reserve(config->indexing.paths.size());
  for (const std::string& path : config->indexing.paths) {
    std::uint64_t count = 0;
    if (auto prefix = state::folder_key_prefix(path)) {
      auto counted = engine->count_keys_with_prefix(*prefix);
      if (counted.ok()) count = *counted;
    }
    infos.push_back(app::FolderInfo{path, count, !contains(config->indexing.disabled_paths, path)});
  }
  return answer_json(infos);
}

CommandOutput set_file_types(CommandContext& ctx, CommandArgs& args) {
  return replace_indexing_list(ctx, &state::Indexing::file_types, args.text_list(0));
}

CommandOutput set_excluded(CommandContext& ctx, CommandArgs& args) {
  return replace_indexing_list(ctx, &state::Indexing::excluded, args.text_list(0));
}

}  // namespace yelto::commands
