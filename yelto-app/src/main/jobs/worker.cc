#include "yelto-app/src/main/jobs/worker.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "morvane-common/stalled_places.h"
#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"
#include "morvane-common/link_rule.h"
#include "morvane-common/log.h"
#include "morvane-common/overloaded.h"
#include "yelto-app/src/main/jobs/folder_job.h"
#include "yelto-app/src/main/jobs/watch.h"
#include "yelto-app/src/main/platform/file_access.h"

namespace yelto::jobs {

namespace mc = morvane::common;

namespace {

constexpr const char* kLog = "yelto_app::jobs::worker";

// Under the engine lock: the folders holding `keys`, which a commit refused for want of space left
// out, are told so within that hold (note_left_out), as the settings of the moment list them.
void tell_left_out(JobContext& ctx, const state::Engine& e, std::span<const std::string> keys) {
  auto config = e.load_config();
  if (!config.ok()) {
    KEL_LOG_WARN(kLog, "the folders of {} files a full disk left out are not told: the settings cannot be read: {}",
                 keys.size(), config.error().display());
    return;
  }
  tell_folder_states(ctx, note_left_out(ctx, config->indexing, keys));
}

// A removal goes through a writer of its own, under the engine lock: `queue` fills it with the
// deletions, then commit, `store` with the commit's stamp right after it, whatever follows (a row
// must never outlive its document: the file, put back unchanged, would be skipped as indexed), and
// the reader's reload. Answers the writer when the commit succeeded, for let_merges_finish.
// What fails is logged with what it leaves behind; `path` names the change. A commit refused for
// want of space tells the folders holding `keys` that the disk left them out (note_left_out).
template <class Queue, class Store>
std::optional<state::DocWriter> commit_one_change(JobContext& ctx, const std::string& path, std::uint64_t budget,
                                                  std::span<const std::string> keys, Queue&& queue, Store&& store) {
  std::optional<state::DocWriter> kept;
  const bool locked = ctx.with_engine([&](state::Engine& e) {
    auto writer = e.index().writer(budget);
    if (!writer.ok()) {
      KEL_LOG_INFO(kLog, "the change of {} waits for the next folder job (no index writer): {}", path,
                   writer.error().display());
      if (state::is_storage_full(writer.error())) tell_left_out(ctx, e, keys);
      return;
    }
    if (!queue(e, *writer)) return;
    auto committed = writer->commit();
    ctx.note_commit(committed.ok());
    if (!committed.ok()) {
      KEL_LOG_WARN(kLog, "the change of {} was not committed, the next folder job retries it: {}", path,
                   committed.error().display());
      if (state::is_storage_full(committed.error())) tell_left_out(ctx, e, keys);
      return;
    }
    kept.emplace(std::move(writer).value());
    store(e, *committed);
    if (auto reloaded = e.reload_reader(); !reloaded.ok()) {
      KEL_LOG_WARN(kLog, "the change of {} is committed but searches see it only after the next commit: {}", path,
                   reloaded.error().display());
    }
  });
  if (!locked) KEL_LOG_WARN(kLog, "the engine is locked for good: the change of {} is not indexed", path);
  return kept;
}

// One group of changed files, extracted (`got`, for `group`), indexed through a writer of its own as
// the folder job indexes its batches: the engine lock is held only to open the writer with the
// settings of the moment, and then to reload the reader and store the rows with the commit's stamp
// (an update's row once the reader shows its document: a stored row would say the change is seen
// while searches do not see it), telling the folders whose files not read it now read, in that
// same hold. The documents are indexed and committed without it, so commands (the window's count
// of documents, a search) do not wait for a group of files to be written.
// Files are written only while a listed folder that is switched on holds them, as the settings say
// when the writer opens: a folder removed or switched off since they were found gets neither their
// documents nor their signatures back (its removal, queued behind, takes what a group wrote before).
// A file whose content cannot be read is indexed by its name alone, and keeps why beside its
// signature: its old text leaves, and it is not tried again until it changes. One that cannot be
// read now (not opened, no helper started, a read of it that failed or never ended) gets no
// signature: its document stays, and its next change or pass tries it again. Answers the writer when the commit succeeded, for
// let_merges_finish. What fails is logged with what it leaves behind.
std::optional<state::DocWriter> index_group(JobContext& ctx, const std::string& named,
                                            std::span<const extract::SourceFile> group,
                                            const extract::ExtractedBatch& got) {
  std::optional<state::DocWriter> writer;
  std::optional<state::Indexing> listed;
  const bool locked = ctx.with_engine([&](state::Engine& e) {
    auto config = e.load_config();
    if (!config.ok()) {
      KEL_LOG_INFO(kLog, "{} are not indexed: the settings cannot be read: {}", named, config.error().display());
      return;
    }
    auto opened = e.index().writer(state::kBulkWriterBudget);
    if (!opened.ok()) {
      KEL_LOG_INFO(kLog, "the change of {} waits for the next folder job (no index writer): {}", named,
                   opened.error().display());
      if (state::is_storage_full(opened.error())) {
        std::vector<std::string> keys;
        for (const extract::SourceFile& f : group) keys.push_back(f.id);
        tell_folder_states(ctx, note_left_out(ctx, config->indexing, keys));
      }
      return;
    }
    listed.emplace(std::move(config->indexing));
    writer.emplace(std::move(opened).value());
  });
  if (!locked) KEL_LOG_WARN(kLog, "the engine is locked for good: the change of {} is not indexed", named);
  if (!writer) return std::nullopt;

  std::unordered_set<std::string> not_written;
  std::unordered_set<std::string> written;
  TextNotes notes;  // files indexed by their name alone, or read in part: why
  for (const extract::SourceFile& f : group) {
    if (!state::in_enabled_folder(*listed, f.id)) {
      KEL_LOG_INFO(kLog, "{} is not indexed: no listed folder that is switched on holds it any more", f.id);
      not_written.insert(f.id);
    }
  }
  for (const extract::IndexDocument& doc : got.documents) {
    if (not_written.contains(doc.id)) continue;
    if (auto upserted = writer->upsert(state::DocumentFields::of(doc)); !upserted.ok()) {
      KEL_LOG_WARN(kLog, "indexing {} failed, it is tried again on its next change or run: {}", doc.id,
                   upserted.error().display());
      continue;
    }
    notes.keep(doc);
    written.insert(doc.id);
  }
  for (const extract::SourceFile& f : group) {
    if (!written.contains(f.id) && !not_written.contains(f.id))
      KEL_LOG_INFO(kLog, "{} cannot be read now: its document stays, a later change or pass reads it", f.id);
  }
  std::vector<state::MtimeRow> rows;
  std::vector<std::string> written_keys;
  for (const extract::SourceFile& f : group) {
    if (!written.contains(f.id)) continue;
    written_keys.push_back(f.id);
    rows.emplace_back(f.id, notes.row_value(f.id, state::file_signature(f.modified_ms, f.size)));
  }
  if (rows.empty()) return std::nullopt;  // nothing to write: the writer goes with what it held
  auto committed = writer->commit();
  ctx.note_commit(committed.ok());
  if (!committed.ok()) {
    KEL_LOG_WARN(kLog, "the change of {} was not committed, the next folder job retries it: {}", named,
                 committed.error().display());
    if (state::is_storage_full(committed.error())) {
      std::vector<std::string> keys;
      for (const state::MtimeRow& row : rows) keys.push_back(row.first);
      const bool told = ctx.with_engine([&](state::Engine& e) { tell_left_out(ctx, e, keys); });
      if (!told) KEL_LOG_WARN(kLog, "the engine is locked for good: the folders of {} are not told of the full disk", named);
    }
    return std::nullopt;
  }
  const bool stored = ctx.with_engine([&](state::Engine& e) {
    if (auto reloaded = e.reload_reader(); !reloaded.ok()) {
      KEL_LOG_WARN(kLog, "the change of {} is committed but not yet searchable, its rows are not updated: {}", named,
                   reloaded.error().display());
      return;
    }
    if (auto put = e.put_mtimes(*committed, rows); !put.ok()) {
      KEL_LOG_WARN(kLog, "the signatures of {} were not stored, they are extracted again on their next change or "
                         "run: {}", named, put.error().display());
    } else {
      tell_folder_states(ctx, forget_files_not_read(ctx, written_keys, notes.kinds()));
    }
  });
  if (!stored) KEL_LOG_WARN(kLog, "the engine is locked for good: the signatures of {} are not stored", named);
  return writer;
}

// A commit starts the merges its new segment completes (the engine merges a level once it holds
// eight segments), and a writer dropped at once throws them away: every save of a watched file
// would then leave one more segment behind and start an ever larger merge in vain. So a
// single-file job keeps its writer until those merges are done, with the engine lock released:
// commands keep answering, and only another writer has to wait, as during a folder job.
void let_merges_finish(std::optional<state::DocWriter>& writer) {
  if (writer) writer->wait_merging_threads();
  writer.reset();
}

// Re-indexes the files at `paths` whose signature differs from the stored one (a single-file job,
// or several queued one behind another: a documentation build, an export, a folder copied in). Each
// file is taken once, as the disk shows it now (a file reported made and then written comes twice),
// and only when the walk of an enabled folder would list it (scan_file: no link on the way, the kind
// list and the exclusions of the settings). The files are extracted before the engine lock is taken
// (extraction can take seconds; commands keep answering), a group of up to kFolderBatch at a time on
// the pool, then each group is indexed through a writer of its own, committed, and its rows stored
// with that commit's stamp: one commit per group instead of one per file, which made a thousand
// saved pages take minutes to be found (index_group: neither the indexing nor the commit holds the
// engine lock). A file whose content cannot be read replaces its document by one found by its name
// alone, as in the folder job; one that cannot be read now keeps its document (index_group).
void upsert_files(JobContext& ctx, std::span<const std::string> paths) {
  QuietStdio quiet;
  auto [kinds, exclusions] = app::config_scan_filters(ctx.app());
  // A file is reached from the enabled folder that holds it: a link below the folder, in any part of
  // the way, makes it no file of the folder (link_rule.h), and a folder that leads elsewhere than
  // when it was listed holds nothing. Only the folders whose text holds one of the paths are looked
  // up (one that hangs holds up the changes below it alone).
  std::vector<std::string> holding = app::config_enabled_folders(ctx.app()).value_or(std::vector<std::string>{});
  std::erase_if(holding, [&](const std::string& folder) {
    return std::none_of(paths.begin(), paths.end(),
                        [&](const std::string& path) { return morvane::common::links::part_below(folder, path); });
  });
  const std::vector<std::string> readable = app::folders_as_listed(ctx.app(), holding, ctx.stall_bound());
  std::vector<extract::SourceFile> changed;
  std::unordered_set<std::string> seen;
  for (const std::string& path : paths) {
    if (!seen.insert(path).second) continue;
    std::vector<extract::SourceFile> found =
        extract::scan_file(readable, path, kinds, exclusions, {ctx.stall_bound().limit, {}});
    if (found.empty()) continue;
    std::optional<std::string> stored;
    ctx.with_engine([&](state::Engine& e) {
      auto got = e.get_mtime(found.front().id);
      if (got.ok()) stored = std::move(got).value();
    });
    if (stored != state::file_signature(found.front().modified_ms, found.front().size))
      changed.push_back(std::move(found.front()));
  }
  const std::string named = paths.size() == 1 ? paths.front() : mc::format("{} changed files", changed.size());
  std::optional<state::DocWriter> writer;
  std::span<const extract::SourceFile> rest(changed);
  // At quit no further file is started: the files left keep their old rows, and the next start's
  // pass finds them changed.
  const auto quitting = [&ctx] { return ctx.app().state().stopping.load(); };
  while (!rest.empty() && !quitting()) {
    const extract::ExtractedBatch got =
        ctx.extractor().extract_batch(rest.first(std::min(rest.size(), kFolderBatch)), ctx.pool(), quitting);
    if (got.files_done == 0) break;  // the program quits
    const std::span<const extract::SourceFile> group = rest.first(got.files_done);
    rest = rest.subspan(got.files_done);
    // One writer at a time: the last group's goes (its merges done) before the next one opens.
    let_merges_finish(writer);
    std::optional<state::DocWriter> committed_writer = index_group(ctx, named, group, got);
    if (committed_writer) writer.emplace(std::move(*committed_writer));
  }
  ctx.emit_docs_changed();
  let_merges_finish(writer);
}

// What removed paths take with them, as the disk shows it when the job runs.
struct Removal {
  std::vector<std::string> keys;  // gone: their documents and rows go
  std::vector<std::string> back;  // indexed paths that are files again (an editor's save): upserted
};

// The keys a removed `path` takes with it: its own, when it has a row or a document (a file
// indexed), and those below it (a folder renamed, moved out of the watched tree or deleted is
// reported by its old name only). A key goes only when its absence is seen: the file system says
// it is not there (or a link, or something other than a file, stands in its place). A file that
// exists again (the folder put back, a save that replaced it) keeps its document, and so does one
// that cannot be looked at now (its folder unreadable for a moment, a share that answers with an
// error). Each path costs one lookup of its key, a lookup of its document and one bounded range
// read of the keys below it: a path that holds no row and is no folder of one (a temporary file, a
// kind not indexed) finds nothing and costs no more, whatever the table holds.
Removal keys_removed_with(JobContext& ctx, std::span<const std::string> paths) {
  std::vector<std::string> own;
  std::vector<std::string> below;
  for (const std::string& path : paths) {
    // Under the lock one path at a time: a long burst does not hold commands up.
    ctx.with_engine([&](state::Engine& e) {
      auto found = e.get_mtime(path);
      if (found.ok() && found->has_value()) {
        own.push_back(path);
      } else if (auto indexed = e.index().has_document(path); indexed.ok() && *indexed) {
        // A document indexed without a row (the command that indexes paths by hand stores none).
        own.push_back(path);
      }
      const std::optional<std::string> prefix = state::folder_key_prefix(path);
      if (!prefix) return;
      auto rows = e.mtimes_with_prefix(*prefix);
      if (!rows.ok()) {
        KEL_LOG_WARN(kLog, "the documents below {} are not looked for, the next folder job removes them: {}", path,
                     rows.error().display());
        return;
      }
      for (auto& [key, value] : *rows) below.push_back(std::move(key));
      // Documents below it that lost their rows (a stop between a commit and its rows) go with it
      // too: no row will ever name them again.
      auto documents = e.index().live_keys_with_prefix(*prefix);
      if (!documents.ok()) {
        KEL_LOG_WARN(kLog, "the documents without rows below {} are not looked for, the next folder job removes them: {}",
                     path, documents.error().display());
        return;
      }
      below.insert(below.end(), documents->begin(), documents->end());
    });
  }
  // Outside the engine lock: one look at the file system per key, reaching it from the enabled
  // folder that holds it (a file seen through a link that took a folder's place is gone).
  Removal removal;
  if (own.empty() && below.empty()) return removal;
  // Without the settings no key can be reached from its folder, which says nothing of the disk.
  std::optional<std::vector<std::string>> listed = app::config_enabled_folders(ctx.app());
  if (!listed) {
    KEL_LOG_WARN(kLog, "the settings cannot be read: {} removed paths keep their documents until a later change or "
                 "pass", paths.size());
    return removal;
  }
  // As for the upserts: a folder that leads elsewhere than when it was listed (a listed link pointed
  // at another folder) holds nothing, so what was indexed below it is gone; what lies below one
  // that did not answer cannot be looked at now. Only the folders that hold a removed path, or lie
  // below one, are looked up.
  std::erase_if(*listed, [&](const std::string& folder) {
    return std::none_of(paths.begin(), paths.end(), [&](const std::string& path) {
      return morvane::common::links::part_below(folder, path) || morvane::common::links::part_below(path, folder);
    });
  });
  std::vector<app::UnreadPart> refused;
  const std::vector<std::string> roots = app::folders_as_listed(ctx.app(), *listed, ctx.stall_bound(), &refused);
  using morvane::common::links::EntryType;
  const auto still_there = [&](const std::string& key, bool named) {
    const bool unanswered = std::any_of(refused.begin(), refused.end(), [&](const app::UnreadPart& part) {
      return part.why == app::UnreadWhy::NoAnswer && morvane::common::links::part_below(part.path, key);
    });
    // The look is a call on the key's place, as every look at a listed place: one that does not
    // answer cannot tell.
    // The listed folder that holds the key waits for its place, and is passed again once it answers.
    const auto holder = std::find_if(roots.begin(), roots.end(), [&](const std::string& root) {
      return morvane::common::links::part_below(root, key).has_value();
    });
    const std::string waiter = holder == roots.end() ? std::string() : *holder;
    const EntryType type =
        unanswered ? EntryType::Unreadable
                   : mc::place_call({key, waiter, {ctx.stall_bound().limit, {}}}, [roots, key](mc::Progress&) {
                       return morvane::common::links::entry_type_in_roots(roots, key);
                     }).value.value_or(EntryType::Unreadable);
    if (type == EntryType::Unreadable) {
      KEL_LOG_INFO(kLog, "{} cannot be looked at now: its document stays, a later change or pass settles it", key);
      return true;
    }
    if (type != EntryType::File) return false;
    if (named) removal.back.push_back(key);
    return true;
  };
  std::sort(own.begin(), own.end());
  own.erase(std::unique(own.begin(), own.end()), own.end());
  std::sort(below.begin(), below.end());
  below.erase(std::unique(below.begin(), below.end()), below.end());
  std::erase_if(below, [&](const std::string& key) { return std::binary_search(own.begin(), own.end(), key); });
  for (std::string& key : own) {
    if (!still_there(key, true)) removal.keys.push_back(std::move(key));
  }
  for (std::string& key : below) {
    if (!still_there(key, false)) removal.keys.push_back(std::move(key));
  }
  std::sort(removal.keys.begin(), removal.keys.end());
  removal.keys.erase(std::unique(removal.keys.begin(), removal.keys.end()), removal.keys.end());
  return removal;
}

// Removals that come in a burst (a build clean, a branch switch, a folder deleted file by file) are
// one job: the keys of every path, then one writer and one commit for all of them, and their rows
// in one transaction after it. Paths without rows open no writer and make no commit.
void remove_files(JobContext& ctx, std::span<const std::string> paths) {
  const Removal removal = keys_removed_with(ctx, paths);
  const std::vector<std::string>& keys = removal.keys;
  std::optional<state::DocWriter> writer = [&]() -> std::optional<state::DocWriter> {
    if (keys.empty()) return std::nullopt;
    const std::string& named = paths.size() == 1 ? paths.front() : keys.front();
    return commit_one_change(
        ctx, named, state::kSmallWriterBudget, keys,
        [&](state::Engine&, state::DocWriter& w) {
          for (const std::string& key : keys) w.delete_key(key);
          return true;
        },
        [&](state::Engine& e, const state::CommittedStamp& committed) {
          if (auto gone = e.remove_mtimes(committed, keys); !gone.ok()) {
            KEL_LOG_WARN(kLog, "the rows of {} removed documents stay, the next folder job removes them: {}",
                         keys.size(), gone.error().display());
          } else {
            tell_folder_states(ctx, forget_files_not_read(ctx, keys));
          }
        });
  }();
  ctx.emit_docs_changed();
  let_merges_finish(writer);
  // A path reported gone that is a file again was replaced (an editor writes a new file and renames
  // it over the old one): its document follows the new file, whose own notification may never come.
  if (!removal.back.empty()) upsert_files(ctx, removal.back);
}

// A removal that did not complete: its documents stay until the worker's next job removes what no
// listed folder or PST file holds any more (remove_unlisted) and does `redo` again (the removals
// that failed: they also take the documents that lost their rows, which no row leads the sweep to).
// The page is told at once, by an idle "index:state" that carries the failure (no job runs while a
// removal does), and the next removal command answers it too.
void removal_failed(JobContext& ctx, const std::string& what, const state::AppError& error,
                    std::vector<app::Job> redo) {
  KEL_LOG_WARN(kLog, "the documents of {} stay in the index for now, they are removed before the next job: {}", what,
               error.display());
  app::AppState& state = ctx.app().state();
  *state.removal_problem.lock() =
      mc::format("No se pudieron quitar del índice los documentos de {}: {}", what, error.display());
  {
    auto unfinished = state.unfinished_removals.lock();
    for (app::Job& removal : redo) {
      if (std::find(unfinished->begin(), unfinished->end(), removal) == unfinished->end())
        unfinished->push_back(std::move(removal));
    }
  }
  state.unlisted_documents.store(true);
  ctx.emit_state(false, false);
}

// The folder's documents are the keys below it and the key equal to it (a file added as a
// folder), rows and documents without rows alike, but for those that a listed folder still switched
// on holds (one inside the other, or the folder listed again since), as the settings say under the
// same hold of the lock.
state::AppStatus remove_folder_documents(state::Engine& e, const std::string& folder) {
  const std::optional<std::string> below = state::folder_key_prefix(folder);
  if (!below) return mc::ok_unit;
  const state::Config config = KEL_TRY(e.load_config());
  std::unordered_set<std::string> keys = KEL_TRY(e.index().live_keys_with_prefix(*below));
  for (auto& [key, value] : KEL_TRY(e.mtimes_with_prefix(*below))) keys.insert(std::move(key));
  if (auto own = KEL_TRY(e.get_mtime(folder)); own) keys.insert(folder);
  if (KEL_TRY(e.index().has_document(folder))) keys.insert(folder);
  std::vector<std::string> gone;
  for (const std::string& key : keys) {
    if (state::is_key_under_folder(key, folder) && !state::in_enabled_folder(config.indexing, key)) gone.push_back(key);
  }
  if (gone.empty()) return mc::ok_unit;
  std::sort(gone.begin(), gone.end());
  return e.delete_documents_and_rows(gone);
}

// The folder and PST jobs run under their names, which their progress and state events carry.
void run_folder_job(JobContext& ctx, const std::vector<std::string>& roots) {
  const JobContext::Naming named = ctx.name_job(JobName::of_folders(roots));
  index_folders(ctx, roots);
}

// The folder as the settings list it: the notifier names a folder it has read again without the
// separators it may be listed with ("/d/docs/"), and the page finds the folder's row, where the
// pass's progress shows, by the listed text. One no longer listed keeps its name.
std::string as_listed(const JobContext& ctx, const std::string& folder) {
  const std::optional<state::Indexing> listed = read_indexing(ctx);
  if (!listed) return folder;
  return platform::listed_entry(listed->paths, folder).value_or(folder);
}

void run_pst_job(JobContext& ctx, const JobBodies& bodies, const std::string& pst) {
  if (!bodies.index_pst_file) return;
  const JobContext::Naming named = ctx.name_job(JobName::of_pst(pst));
  bodies.index_pst_file(ctx, pst);
}

void reindex(JobContext& ctx, const JobBodies& bodies) {
  run_folder_job(ctx, app::config_enabled_folders(ctx.app()).value_or(std::vector<std::string>{}));
  for (const std::string& pst : app::config_pst_paths(ctx.app())) run_pst_job(ctx, bodies, pst);
}

// The documents of one PST file's mail and their rows (those without a row too), and no other
// file's, through one commit and the rows right after it (delete_documents_and_rows).
state::AppStatus remove_pst_documents(state::Engine& e, const std::string& pst_path) {
  const std::string prefix = state::pst_documents_prefix(pst_path);
  const std::vector<state::MtimeRow> rows = KEL_TRY(e.mtimes_with_prefix(prefix));
  std::unordered_set<std::string> live = KEL_TRY(e.index().live_keys_with_prefix(prefix));
  for (const auto& [key, value] : rows) live.insert(key);
  std::vector<std::string> keys;
  for (const std::string& key : live) {
    if (state::is_pst_document_key(key, pst_path)) keys.push_back(key);
  }
  if (keys.empty()) return mc::ok_unit;
  std::sort(keys.begin(), keys.end());
  return e.delete_documents_and_rows(keys);
}

// The PST file's own row goes first: it names no document, and while it stays, the file added
// again unchanged is skipped as indexed. Then the documents of its mail, and their rows right after
// that commit. Stopped anywhere (a kill, a failure), what is left is at worst mail rows without a
// PST row, so adding the file again indexes it.
// A PST file listed again since its removal was queued keeps its documents.
state::AppStatus remove_pst_entry(state::Engine& e, const std::string& pst_path) {
  const state::Config config = KEL_TRY(e.load_config());
  const std::vector<std::string>& listed = config.indexing.pst_paths;
  if (std::find(listed.begin(), listed.end(), pst_path) != listed.end()) return mc::ok_unit;
  const std::string row = state::pst_file_row_key(pst_path);
  KEL_TRY_STATUS(e.forget_mtimes(std::span(&row, 1)));
  return remove_pst_documents(e, pst_path);
}

// What a removal job (RemoveFolder, RemovePst) takes from the index, in one hold of the engine lock.
state::AppStatus remove_documents_of(state::Engine& e, const app::Job& removal) {
  if (const auto* folder = std::get_if<app::Job::RemoveFolder>(&removal.v)) return remove_folder_documents(e, folder->folder);
  if (const auto* pst = std::get_if<app::Job::RemovePst>(&removal.v)) return remove_pst_entry(e, pst->path);
  return mc::ok_unit;
}

void run_removal(JobContext& ctx, const std::string& what, app::Job removal) {
  std::optional<state::AppError> failed;
  ctx.with_engine([&](state::Engine& e) {
    if (auto removed = remove_documents_of(e, removal); !removed.ok()) failed = std::move(removed).error();
  });
  if (failed) removal_failed(ctx, what, *failed, {std::move(removal)});
  ctx.emit_docs_changed();
}

// The PST file a key of its mail, attachments or own row names; none for any other key.
std::optional<std::string_view> pst_of_key(std::string_view key) {
  if (const auto attachment = state::parse_pst_attachment_key(key)) return attachment->mail.pst_path;
  if (const auto mail = state::parse_pst_mail_key(key)) return mail->pst_path;
  constexpr std::string_view kPstFileRow = "pstfile::";
  if (key.starts_with(kPstFileRow)) return key.substr(kPstFileRow.size());
  return std::nullopt;
}

// Removes every row and every document that neither a listed folder switched on nor a listed PST
// file holds: what a removal left behind (stopped by a quit that dropped it from the queue, a kill,
// a commit that failed). The settings are the record of what is to be in the index, so nothing
// else needs to be kept. The index's own keys are looked at beside the rows: a document that lost
// its row (a stop between the index's commit and the rows' store) is what a removal takes too, and
// no folder pass reaches a folder no longer listed; `indexed` holds them (indexed_keys). Outlook mail
// is its synchronisation's.
state::AppStatus remove_unlisted_documents(state::Engine& e, const std::unordered_set<std::string>& indexed) {
  const state::Config config = KEL_TRY(e.load_config());
  const std::vector<std::string>& psts = config.indexing.pst_paths;
  std::unordered_set<std::string> documents;
  std::vector<std::string> pst_rows;
  auto take = [&](const std::string& key, bool row) {
    // Every "outlook:" key, even one whose entry id (the mail program's text) reads like no key of
    // ours: the synchronisation reads only newer mail, so one removed here would never come back.
    constexpr std::string_view kOutlookMail = "outlook:";
    if (key.starts_with(kOutlookMail)) return;
    if (const std::optional<std::string_view> pst = pst_of_key(key)) {
      if (std::find(psts.begin(), psts.end(), *pst) != psts.end()) return;
      if (key.starts_with("pstfile::")) {
        if (row) pst_rows.push_back(key);
      } else {
        documents.insert(key);
      }
      return;
    }
    if (!state::in_enabled_folder(config.indexing, key)) documents.insert(key);
  };
  for (const auto& [key, value] : KEL_TRY(e.mtimes_map())) take(key, true);
  for (const std::string& key : indexed) take(key, false);
  if (!pst_rows.empty()) KEL_TRY_STATUS(e.forget_mtimes(pst_rows));
  if (documents.empty()) return mc::ok_unit;
  std::vector<std::string> sorted(documents.begin(), documents.end());
  std::sort(sorted.begin(), sorted.end());
  KEL_LOG_INFO(kLog, "{} documents of folders or PST files no longer listed are removed", sorted.size());
  return e.delete_documents_and_rows(sorted);
}

// The keys of the index's files (keyed by their path) and PST mail ("pst:"), walked on a snapshot
// with the engine lock let go: the walk takes about a millisecond per thousand documents, at every
// start, and a search waits for the lock meanwhile. Keys committed after the snapshot are not seen
// (the next sweep sees them); keys removed since are removed again, which changes nothing.
state::AppResult<std::unordered_set<std::string>> indexed_keys(const state::IndexSnapshot& snapshot) {
  std::unordered_set<std::string> keys;
  for (const char* prefix : {"/", "pst:"}) keys.merge(KEL_TRY(snapshot.live_keys_with_prefix(prefix)));
  return keys;
}

// Before a job, when removals may be unfinished (set at start and by a failed removal).
void settle_removals(JobContext& ctx) {
  app::AppState& state = ctx.app().state();
  if (!state.unlisted_documents.exchange(false)) return;
  std::vector<app::Job> unfinished = std::exchange(*state.unfinished_removals.lock(), {});
  std::optional<state::IndexSnapshot> seen;
  std::optional<state::AppError> failed;
  bool locked = ctx.with_engine([&](state::Engine& e) { seen.emplace(e.index().snapshot()); });
  std::unordered_set<std::string> indexed;
  if (locked) {
    auto keys = indexed_keys(*seen);
    seen.reset();
    if (keys.ok()) {
      indexed = std::move(keys).value();
    } else {
      failed = std::move(keys).error();
    }
  }
  if (locked && !failed) {
    locked = ctx.with_engine([&](state::Engine& e) {
      for (const app::Job& removal : unfinished) {
        if (auto removed = remove_documents_of(e, removal); !removed.ok()) {
          failed = std::move(removed).error();
          return;
        }
      }
      if (auto removed = remove_unlisted_documents(e, indexed); !removed.ok()) failed = std::move(removed).error();
    });
  }
  if (!locked) {
    *state.unfinished_removals.lock() = std::move(unfinished);
    return;
  }
  if (failed) {
    removal_failed(ctx, "las carpetas y archivos PST quitados", *failed, std::move(unfinished));
    return;
  }
  // The page stops telling of the failure once what it left is gone.
  if (!std::exchange(*state.removal_problem.lock(), std::string()).empty()) ctx.emit_state(false, false);
  ctx.emit_docs_changed();
}

// Rebuild's first step: every document and row goes, and with the Outlook documents the Outlook
// cursor, so the next synchronisation reads all mail again instead of only what came since. The
// cursor goes first: stopped in between (a kill, a failed save), the index keeps its mail and the
// next synchronisation only reads it all again; the other way round the mail would be gone with
// the old cursor kept, and no incremental synchronisation would bring it back. A cursor that
// cannot be reset leaves the index as it is.
void forget_everything(state::Engine& e) {
  auto config = e.load_config();
  if (!config.ok()) {
    KEL_LOG_WARN(kLog, "the rebuild leaves the index as it is: the settings could not be read: {}",
                 config.error().display());
    return;
  }
  if (config->mail.outlook_cursor_ms != 0) {
    config->mail.outlook_cursor_ms = 0;
    if (auto saved = e.save_config(*config); !saved.ok()) {
      KEL_LOG_WARN(kLog, "the rebuild leaves the index as it is: the Outlook cursor could not be reset: {}",
                   saved.error().display());
      return;
    }
  }
  if (auto cleared = e.clear(); !cleared.ok()) {
    KEL_LOG_WARN(kLog, "the rebuild could not empty the index, the pass that follows only brings it up to date: {}",
                 cleared.error().display());
  }
}

}  // namespace

void run_job(JobContext& ctx, const JobBodies& bodies, const app::Job& job) {
  std::visit(mc::Overloaded{
                 [&](const app::Job::IndexFolder& j) { run_folder_job(ctx, {as_listed(ctx, j.folder)}); },
                 [&](const app::Job::UpsertFile& j) { upsert_files(ctx, std::span(&j.path, 1)); },
                 [&](const app::Job::RemoveFile& j) { remove_files(ctx, std::span(&j.path, 1)); },
                 [&](const app::Job::RemoveFolder& j) { run_removal(ctx, j.folder, job); },
                 [&](const app::Job::Reindex&) { reindex(ctx, bodies); },
                 [&](const app::Job::Rebuild&) {
                   ctx.with_engine([](state::Engine& e) { forget_everything(e); });
                   reindex(ctx, bodies);
                 },
                 [&](const app::Job::IndexPst& j) { run_pst_job(ctx, bodies, j.path); },
                 [&](const app::Job::RemovePst& j) {
                   run_removal(ctx, j.path, job);
                   // Looked for here, not by the command: the files are looked at, which a share
                   // that stopped answering can hold, and the command runs on the window's thread.
                   if (!bodies.pst_listed_again) return;
                   for (const std::string& other : bodies.pst_listed_again(ctx, j.path)) {
                     if (ctx.app().state().stopping.load()) return;
                     run_pst_job(ctx, bodies, other);
                   }
                 },
                 [&](const app::Job::SyncOutlook& j) {
                   // Counted out however the body ends: a fatal error inside it (the worker goes
                   // on with the next job) must not leave the timer believing one still runs.
                   struct CountOut {
                     app::SyncTally& tally;
                     ~CountOut() { tally.done(); }
                   } count_out{ctx.app().state().outlook_syncs};
                   if (bodies.sync_outlook) bodies.sync_outlook(ctx, j.full);
                 },
             },
             job.v);
}

namespace {

// Whether the worker is inside a job, for the wait at quit. The quit and the start of a job meet
// under `mu`: either the quit sees the job begun and waits for it, or the worker sees the quit and
// starts nothing more.
struct WorkerActivity {
  std::mutex mu;
  std::condition_variable changed;
  bool busy = false;

  // False once the program is quitting: the job is not run.
  bool begin(app::AppState& s) {
    std::lock_guard<std::mutex> l(mu);
    if (s.stopping.load()) return false;
    busy = true;
    return true;
  }
  void end() {
    {
      std::lock_guard<std::mutex> l(mu);
      busy = false;
    }
    changed.notify_all();
  }
  // Asks the running job to stop, and the worker to start no other, then waits (at most `bound`)
  // for the worker to be out of its job; whether it is.
  bool stop(app::AppState& s, std::chrono::milliseconds bound) {
    {
      std::lock_guard<std::mutex> l(mu);
      s.stopping.store(true);
    }
    s.cancel->store(true);
    s.paused->store(false);
    std::unique_lock<std::mutex> l(mu);
    return changed.wait_for(l, bound, [&] { return !busy; });
  }
};

// Where the listed entries without a record lead is looked up on a thread of its own: an entry on a
// share that stopped answering (switched off, perhaps, for that reason) would hold the worker and
// every job behind it; it holds that thread alone.
void record_leads_aside(const app::AppHandlePtr& app) {
  auto started = mc::try_spawn("yelto-leads", [app] { app::record_unrecorded_leads(*app); });
  if (started.ok()) {
    started->detach();
  } else {
    KEL_LOG_WARN(kLog, "where the listed entries lead is not recorded in this run: no thread could be started");
  }
}

// Removals already queued behind a first one run with it (remove_files), at most this many at once;
// and so do upserts (upsert_files), whose files are extracted, a group at a time, before they run.
constexpr std::size_t kMaxRemovalBurst = 4096;
constexpr std::size_t kMaxUpsertBurst = 1024;
// And so do PST jobs (run_pst_burst).
constexpr std::size_t kMaxPstBurst = 1024;

// The paths of the jobs of kind `Burst` queued right behind a first one (`first`), at most `most` in
// all. The first job of another kind met is taken off the queue into `taken`: it runs next, so the
// order holds.
template <class Burst>
std::vector<std::string> gather_burst(std::string first, mc::Receiver<app::Job>& jobs, std::optional<app::Job>& taken,
                                      std::size_t most) {
  std::vector<std::string> paths{std::move(first)};
  while (paths.size() < most) {
    auto next = jobs.try_recv();
    if (!next.ok()) break;
    if (auto* more = std::get_if<Burst>(&next->v)) {
      paths.push_back(std::move(more->path));
    } else {
      taken = std::move(next).value();
      break;
    }
  }
  return paths;
}

// The PST jobs queued one behind another (a file being written tells of each write, and of its
// deletion and return): each file's job runs once, in the order the files were first queued. Every
// job gathered was queued before that file's one job starts, which looks at the file as it is
// then, so none of them is left unseen; a file that changes again later is queued again. At quit
// no further file is started. Each file's job ends on its own, as a job queued alone would: a
// fatal error inside one does not take the others' away.
void run_pst_burst(JobContext& ctx, const JobBodies& bodies, const std::vector<std::string>& paths) {
  std::unordered_set<std::string> done;
  for (const std::string& path : paths) {
    if (ctx.app().state().stopping.load()) return;
    if (!done.insert(path).second) continue;
    try {
      run_pst_job(ctx, bodies, path);
    } catch (const mc::FatalError& e) {
      KEL_LOG_ERROR(kLog, "the PST job of {} ended by a fatal error: {}", path, e.what());
    }
  }
}

// When the folders that a full disk left out are passed again (worker.h): looked at between jobs.
class LeftOutRetry {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LeftOutRetry(std::chrono::milliseconds first) : first_(first), wait_(first) {}

  // The folders to pass now: those left out, once a commit succeeded since the last look or the
  // wait ran out; none otherwise (the wait then starts, if it had not). None while indexing is
  // paused: the pass would wait paused and hold the worker, and with it the changes and removals,
  // which run while indexing is paused. A commit that succeeded meanwhile is kept for when
  // indexing goes on, and a wait that ran out starts again with the first wait.
  std::vector<std::string> due(JobContext& ctx) {
    const bool paused = ctx.pause_requested();
    const bool stored = !paused && ctx.take_commit_stored();
    std::vector<std::string> folders = folders_left_out(ctx);
    if (folders.empty()) {
      at_.reset();
      wait_ = first_;
      return folders;
    }
    const Clock::time_point now = Clock::now();
    if (paused) {
      if (!at_ || now >= *at_) at_ = now + first_;
      return {};
    }
    if (stored || (at_ && now >= *at_)) {
      // A pass that only the wait brought is refused again while the disk stays full: the next
      // waits longer. The wait starts again once the pass is done.
      if (!stored) wait_ = std::min(wait_ * 2, kLeftOutRetryMost);
      at_.reset();
      return folders;
    }
    if (!at_) at_ = now + wait_;
    return {};
  }

  // When the next pass is due without a commit: none while nothing is left out.
  std::optional<Clock::time_point> deadline() const { return at_; }

 private:
  const std::chrono::milliseconds first_;
  std::chrono::milliseconds wait_;
  std::optional<Clock::time_point> at_;
};

void worker_loop(app::AppHandlePtr app, mc::Receiver<app::Job> jobs, Flag paused, Flag cancel,
                 const JobBodies& bodies, std::function<void(std::chrono::milliseconds)> sleep,
                 extract::ExtractOptions extraction, WorkerActivity* activity,
                 std::chrono::milliseconds left_out_retry) {
  JobContext ctx(std::move(app), std::move(paused), std::move(cancel), std::move(sleep), std::move(extraction));
  app::AppState& state = ctx.app().state();
  // What removals the last run left undone goes as the worker starts, before it waits for a job: a
  // start with nothing listed queues none.
  if (activity != nullptr ? activity->begin(state) : !state.stopping.load()) {
    try {
      settle_removals(ctx);
      record_leads_aside(ctx.app_ptr());
    } catch (const mc::FatalError& e) {
      KEL_LOG_ERROR(kLog, "the removal of what is no longer listed ended by a fatal error: {}", e.what());
    }
    if (activity != nullptr) activity->end();
  }
  // A job taken off the queue while gathering removals: it runs next, so the order holds.
  std::optional<app::Job> taken;
  LeftOutRetry retry(left_out_retry);
  for (;;) {
    app::Job job;
    if (taken) {
      job = std::move(*taken);
      taken.reset();
    } else {
      // Between jobs, the folders a full disk left out, when they are due.
      if (const std::vector<std::string> left_out = retry.due(ctx); !left_out.empty()) {
        if (activity != nullptr ? !activity->begin(state) : state.stopping.load()) break;
        try {
          for (const std::string& folder : left_out) {
            KEL_LOG_INFO(kLog, "{} is read again: a full disk left out part of what it holds", folder);
            run_folder_job(ctx, {folder});
            // A cancel or a pause stops the passes still to come too: they wait for the next try.
            if (state.stopping.load() || ctx.cancel_requested() || ctx.pause_requested()) break;
          }
        } catch (const mc::FatalError& e) {
          KEL_LOG_ERROR(kLog, "a pass over what a full disk left out ended by a fatal error: {}", e.what());
        }
        if (activity != nullptr) activity->end();
        continue;
      }
      const std::optional<LeftOutRetry::Clock::time_point> due = retry.deadline();
      auto received = due ? jobs.recv_timeout(*due - LeftOutRetry::Clock::now()) : jobs.recv();
      if (!received.ok()) {
        if (received.error() == mc::RecvError::Timeout) continue;
        break;
      }
      job = std::move(received).value();
    }
    // At quit the queued jobs are dropped: the engine is about to close under them.
    if (activity != nullptr ? !activity->begin(state) : state.stopping.load()) break;
    // A job that fails in any way still returns to the loop; a broken invariant inside one job
    // (it poisons the engine lock if it held it) must not end the worker for every later job.
    try {
      settle_removals(ctx);
      if (auto* removal = std::get_if<app::Job::RemoveFile>(&job.v)) {
        remove_files(ctx, gather_burst<app::Job::RemoveFile>(std::move(removal->path), jobs, taken, kMaxRemovalBurst));
      } else if (auto* upsert = std::get_if<app::Job::UpsertFile>(&job.v)) {
        upsert_files(ctx, gather_burst<app::Job::UpsertFile>(std::move(upsert->path), jobs, taken, kMaxUpsertBurst));
      } else if (auto* pst = std::get_if<app::Job::IndexPst>(&job.v)) {
        run_pst_burst(ctx, bodies, gather_burst<app::Job::IndexPst>(std::move(pst->path), jobs, taken, kMaxPstBurst));
      } else {
        run_job(ctx, bodies, job);
      }
    } catch (const mc::FatalError& e) {
      KEL_LOG_ERROR(kLog, "a background job ended by a fatal error: {}", e.what());
    }
    if (activity != nullptr) activity->end();
  }
}

}  // namespace

void run_worker(app::AppHandlePtr app, mc::Receiver<app::Job> jobs, Flag paused, Flag cancel, const JobBodies& bodies,
                std::function<void(std::chrono::milliseconds)> sleep, extract::ExtractOptions extraction,
                std::chrono::milliseconds left_out_retry) {
  worker_loop(std::move(app), std::move(jobs), std::move(paused), std::move(cancel), bodies, std::move(sleep),
              std::move(extraction), nullptr, left_out_retry);
}

app::Background background(JobBodies bodies, extract::ExtractOptions extraction, std::chrono::milliseconds quit_wait) {
  app::Background b = app::default_background();
  auto activity = std::make_shared<WorkerActivity>();
  auto shared_bodies = std::make_shared<const JobBodies>(std::move(bodies));
  b.run_worker = [activity, shared_bodies, extraction](app::AppHandlePtr app, mc::Receiver<app::Job> rx,
                                                      Flag paused, Flag cancel) {
    worker_loop(std::move(app), std::move(rx), std::move(paused), std::move(cancel), *shared_bodies, {}, extraction,
                activity.get(), kLeftOutRetryFirst);
  };
  // The change handler's looks at the disk run on a thread of their own, not on the notifier's.
  b.on_watch_event = [looks = std::make_shared<ChangeLooks>()](app::AppState& s, mc::Sender<app::Job>& tx,
                                                               platform::WatchNotification n) {
    on_watch_event(tx, std::move(n), &s, looks.get());
  };
  b.run_watch_control = [](mc::Receiver<app::WatchCommand> rx, app::NotifierResult notifier) {
    run_watch_control(std::move(rx), std::move(notifier));
  };
  // At quit: the running job stops at its next check (the folder job between batches, the PST job
  // between mails, upserts run together before their next file) and no queued job starts; the wait
  // is bounded, since the other inline jobs and the Outlook job read no flag, and a file already
  // handed to an extraction helper is read to its end (a share that stopped answering holds it up
  // to the file's time limit).
  b.stop_jobs = [activity, quit_wait](app::AppState& s) { return activity->stop(s, quit_wait); };
  return b;
}

}  // namespace yelto::jobs
