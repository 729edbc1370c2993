// Folders, file types and exclusions: the settings they change, the watch and job messages they
// send, and the per-folder document counts. Every path comparison is exact (byte for byte).
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "yelto-app/src/main/commands/bodies.h"

namespace yelto::commands {

namespace {


bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// A folder being added or switched on under another spelling of a listed one is that listed folder:
// it is added, watched and indexed under the listed text, and never gets a second row (whose
// documents, keyed by their paths' text, would be found twice). Settings that cannot be read leave
// `path` as given; the settings step that follows then fails and says so.
std::string as_listed(app::AppState& state, const std::string& path) {
  auto engine = state.engine.lock();
  if (engine.poisoned()) return path;
  auto config = engine->load_config();
  if (!config.ok()) return path;
  return platform::listed_entry(config->indexing.paths, path).value_or(path);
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

// A switched-off or forgotten folder's documents and signatures leave the index through the worker
// (Job::RemoveFolder), never on the window's thread: deleting them takes an index writer, a commit
// and a pass over the signatures, which the window would wait for. The folder boundary holds: the
// key equal to the folder (a file added as a folder) and the keys that begin with the folder
// followed by a separator, never those of a sibling whose path merely begins with the same
// characters (/docs and /docs2); an empty path names nothing.
//
// The removal is queued and the settings are changed in one hold of the engine lock. Queued
// behind the jobs already waiting, it runs after a job of the folder that is running or queued
// (and takes what they added); and since the worker writes a file's document only while the
// settings, read under that lock, list its folder switched on, no job that runs after the removal
// can see the folder still listed and bring a document back (a change the watcher reports before
// the unwatch takes effect, say). When the removal cannot be queued the command fails with the
// folder as it was; a settings change that could not be stored is the second answer. The worker
// tells the page ("docs:changed") once the documents are gone.
struct RemovalOutcome {
  std::optional<std::string> not_queued;
  std::optional<std::string> unsaved;
};

template <class F>
RemovalOutcome remove_from_index(app::AppState& state, const std::string& path, F&& change) {
  // Lock order: the engine, then the job sender (app_state.h).
  auto engine = state.engine.lock();
  if (!path.empty()) {
    if (auto failed = job_send(state, app::Job{app::Job::RemoveFolder{path}})) return {std::move(failed), {}};
  }
  // What its last pass could not read is no longer told of (a pass that ends now finds the
  // settings changed under this same hold, and keeps nothing of it either).
  state.unread_folders.lock()->erase(path);
  if (engine.poisoned()) return {{}, std::string(kStateLocked)};
  auto config = engine->load_config();
  if (!config.ok()) return {{}, config.error().display()};
  change(*config);
  if (auto saved = engine->save_config(*config); !saved.ok()) return {{}, saved.error().display()};
  return {};
}

// A path that does not name a readable folder is refused before anything is stored, watched or
// queued: a mistyped path would otherwise be listed like any folder ("· 0 indexados") and said to
// be indexing. The page knows the answers by their start and says them in the user's language.
// A look-up that overlaps another of the same folder (the list of the folders and an addition, two
// presses of "Añadir") takes its answer: a slow folder is not an unreadable one.
platform::FolderState folder_state(const CommandContext& ctx, const std::string& path) {
  if (ctx.services.folder_state) {
    return platform::folder_state_once(path, ctx.services.folder_state, ctx.services.folder_stalls);
  }
  return platform::folder_state_once(path, [](std::string_view p) { return platform::folder_state(p); },
                                     ctx.services.folder_stalls);
}

std::optional<std::string> folder_refusal(const CommandContext& ctx, const std::string& path) {
  switch (folder_state(ctx, path)) {
    case platform::FolderState::Folder: return std::nullopt;
    case platform::FolderState::NotAbsolute: return "ruta no absoluta: " + path;
    case platform::FolderState::Missing: return "no existe la carpeta: " + path;
    case platform::FolderState::NotFolder: return "no es una carpeta: " + path;
    case platform::FolderState::Unreadable: return "no se puede leer la carpeta: " + path;
  }
  return "no se puede leer la carpeta: " + path;
}

}  // namespace

// Adds the folder (once, whatever its spelling) and switches it on, watches it and queues its
// folder job. Each step is taken whatever the one before did; the answer is the job send's
// failure, else the settings step's (the folder is indexed now, but the next start would not know
// it). A path that is not a readable folder changes nothing.
CommandOutput start_index(CommandContext& ctx, CommandArgs& args) {
  std::string path = as_listed(*ctx.state, args.text(0));
  if (auto refused = folder_refusal(ctx, path)) return answer_error(*refused);
  const auto unsaved = settings_step(*ctx.state, [&](state::Config& config) {
    // Listed meanwhile under another spelling (added twice at once while it was looked up): that
    // entry is the folder's.
    if (auto listed = platform::listed_entry(config.indexing.paths, path)) {
      path = std::move(*listed);
    } else {
      config.indexing.paths.push_back(path);
    }
    std::erase(config.indexing.disabled_paths, path);
  });
  watch_send(*ctx.state, app::WatchCommand{app::WatchCommand::Kind::Watch, path});
  if (auto failed = job_send(*ctx.state, app::Job{app::Job::IndexFolder{path}})) return answer_error(*failed);
  if (unsaved) return answer_error(*unsaved);
  return answer_null();
}

// Every configured folder in order, disabled ones included, with the number of stored file
// signatures that are its own. The count uses the folder boundary: the key equal to the folder and
// the keys that begin with the folder followed by a separator, so a sibling whose path merely
// begins with the same characters (/docs and /docs2) is not counted. The rows are read once for
// all folders; when they cannot be read every count is 0. An empty path counts nothing. A folder
// below which some folder could not be watched (the system's limit) is marked unfollowed; one that
// is no longer a readable folder (gone, unmounted, its rights changed) stays listed, marked
// unreadable. A switched-on folder carries what its last pass could not read. Each folder is looked
// up, so this runs off the window's thread, and only once the engine is let go: a folder on a mount
// that stopped answering would hold it for good, and with it the searches, the worker and the
// window's own commands.
CommandOutput folder_infos(CommandContext& ctx, CommandArgs&) {
  const std::set<std::string> unfollowed = *ctx.state->unfollowed_folders.lock();
  const std::map<std::string, std::vector<app::UnreadPart>> not_read = *ctx.state->unread_folders.lock();
  state::Config config;
  std::vector<std::uint64_t> counts;
  std::vector<app::Engine::TextNotesCount> unread;
  {
    auto engine = ctx.state->engine.lock();
    if (engine.poisoned()) return answer_error(kStateLocked);
    auto loaded = engine->load_config();
    if (!loaded.ok()) return answer_error(loaded.error().display());
    config = std::move(loaded).value();
    // A count that could not be made is told as such: a row of "0 indexed" would read as a folder
    // whose files are gone from the index.
    auto counted = engine->count_keys_under_folders(config.indexing.paths);
    if (!counted.ok()) return answer_error(counted.error().display());
    counts = std::move(counted).value();
    auto counted_unread = engine->count_unread_under_folders(config.indexing.paths);
    if (!counted_unread.ok()) return answer_error(counted_unread.error().display());
    unread = std::move(counted_unread).value();
  }
  const std::vector<std::string>& paths = config.indexing.paths;
  std::vector<app::FolderInfo> infos;
  infos.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const bool enabled = !contains(config.indexing.disabled_paths, paths[i]);
    // The notifier knows a folder by its path without trailing separators.
    std::string_view watched = paths[i];
    while (watched.size() > 1 && watched.back() == '/') watched.remove_suffix(1);
    app::FolderInfo info{paths[i], counts[i], enabled, enabled && unfollowed.contains(std::string(watched)),
                         folder_state(ctx, paths[i]) != platform::FolderState::Folder};
    if (const auto found = not_read.find(paths[i]); enabled && found != not_read.end()) info.unread = found->second;
    info.unread_files = unread[i].unread;
    info.partial_files = unread[i].partial;
    infos.push_back(std::move(info));
  }
  return answer_json(infos);
}

// Switching on: out of the disabled list, watched, and its folder job queued (a path that is not
// configured is not added; one that names a listed folder under another spelling switches that
// folder on). Switching off: the worker's removal queued (its failure is the answer, nothing
// changed), into the disabled list once, and unwatched. Settings failures as start_index's.
CommandOutput set_folder_enabled(CommandContext& ctx, CommandArgs& args) {
  const bool enabled = args.boolean(1);
  app::AppState& state = *ctx.state;
  const std::string path = enabled ? as_listed(state, args.text(0)) : args.text(0);
  if (!enabled) {
    RemovalOutcome removed = remove_from_index(state, path, [&](state::Config& config) {
      if (!contains(config.indexing.disabled_paths, path)) config.indexing.disabled_paths.push_back(path);
    });
    if (removed.not_queued) return answer_error(*removed.not_queued);
    watch_send(state, app::WatchCommand{app::WatchCommand::Kind::Unwatch, path});
    if (removed.unsaved) return answer_error(*removed.unsaved);
    if (auto problem = unfinished_removal(state)) return answer_error(*problem);
    return answer_null();
  }
  const auto unsaved =
      settings_step(state, [&](state::Config& config) { std::erase(config.indexing.disabled_paths, path); });
  watch_send(state, app::WatchCommand{app::WatchCommand::Kind::Watch, path});
  if (auto failed = job_send(state, app::Job{app::Job::IndexFolder{path}})) return answer_error(*failed);
  if (unsaved) return answer_error(*unsaved);
  return answer_null();
}

// Forgets the folder: the worker's removal queued (its failure is the answer, and the folder stays
// listed), out of both lists, and unwatched. Settings failures as start_index's.
CommandOutput remove_folder(CommandContext& ctx, CommandArgs& args) {
  const std::string path = args.text(0);
  app::AppState& state = *ctx.state;
  RemovalOutcome removed = remove_from_index(state, path, [&](state::Config& config) {
    std::erase(config.indexing.paths, path);
    std::erase(config.indexing.disabled_paths, path);
  });
  if (removed.not_queued) return answer_error(*removed.not_queued);
  watch_send(state, app::WatchCommand{app::WatchCommand::Kind::Unwatch, path});
  if (removed.unsaved) return answer_error(*removed.unsaved);
  if (auto problem = unfinished_removal(state)) return answer_error(*problem);
  return answer_null();
}

// Indexes the paths once: no signatures, settings, watches or events. `total` is the document count
// after the reload. Only what the page may read is indexed (the one admission rule): the first path
// refused is the answer, and nothing is indexed then. The paths are looked up, scanned and read
// with the engine lock let go, and it is taken again only to write: a share that stopped answering
// holds this command alone, not the window's next command, the worker or the quit (which closes
// the engine; the write then fails as a closed index's does). A path whose place was forgotten
// meanwhile is refused then, and nothing is written.
CommandOutput index_paths(CommandContext& ctx, CommandArgs& args) {
  const std::vector<std::string> paths = args.text_list(0);
  std::shared_ptr<app::PathsReader> reader;
  {
    auto engine = ctx.state->engine.lock();
    if (engine.poisoned()) return answer_error(kStateLocked);
    reader = engine->paths_reader();
  }
  std::vector<app::PathToIndex> admitted_paths;
  for (const std::string& path : paths) {
    auto admitted = admitted_path(ctx, path, platform::Reach::Read);
    if (!admitted.ok()) return answer_error(admitted.error());
    admitted_paths.emplace_back(path, std::move(admitted).value());
  }
  const std::unique_ptr<app::PathsRead> read = reader->read(admitted_paths);
  auto engine = ctx.state->engine.lock();
  if (engine.poisoned()) return answer_error(kStateLocked);
  // A folder removed while the paths were read may have lost its documents already (the worker
  // removes them): what was read below it is not written back. The roots follow the settings
  // stored last, which change under this lock; the text alone is compared, nothing is looked up.
  const platform::AdmissionRoots roots = app::admission_roots(ctx.app, ctx.services.temp_dir, {});
  for (const std::string& path : paths) {
    if (platform::root_holding(path, roots).empty())
      return answer_error(platform::AccessError{platform::AccessDenial::OutsideRoots, path}.display());
  }
  auto done = engine->write_paths(*read);
  if (!done.ok()) return answer_error(done.error().display());
  return answer_json(app::IndexReport{done->indexed, done->skipped, engine->num_docs()});
}

CommandOutput set_file_types(CommandContext& ctx, CommandArgs& args) {
  return replace_indexing_list(ctx, &state::Indexing::file_types, args.text_list(0));
}

CommandOutput set_excluded(CommandContext& ctx, CommandArgs& args) {
  return replace_indexing_list(ctx, &state::Indexing::excluded, args.text_list(0));
}

}  // namespace yelto::commands
