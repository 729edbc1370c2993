#include "yelto-app/src/main/jobs/folder_job.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "morvane-common/stalled_places.h"
#include "morvane-common/json.h"
#include "morvane-common/link_rule.h"
#include "morvane-common/log.h"
#include "yelto-app/src/main/jobs/collectors.h"
#include "yelto-app/src/main/platform/file_access.h"

namespace yelto::jobs {

namespace json = morvane::common::json;

namespace {

constexpr const char* kLog = "yelto_app::jobs::folder_job";

using Clock = std::chrono::steady_clock;

// Commits the writer; on success reloads the reader, stores `pending` and removes the rows of
// `gone` under the commit's stamp (skipped when the engine lock is poisoned: those signatures are
// then lost, and the files are extracted again next time). Both lists are emptied once the commit
// succeeded. Answers the stamp, or why the commit failed.
state::AppResult<state::CommittedStamp> commit_and_store(JobContext& ctx, state::DocWriter& writer,
                                                         std::vector<state::MtimeRow>& pending,
                                                         std::vector<std::string>& gone) {
  auto committed = writer.commit();
  ctx.note_commit(committed.ok());
  if (!committed.ok()) {
    KEL_LOG_WARN(kLog, "the folder job's commit failed, the job ends and its files are retried next time: {}",
                 committed.error().display());
    return committed;
  }
  const bool locked = ctx.with_engine([&](state::Engine& e) {
    if (auto reloaded = e.reload_reader(); !reloaded.ok()) {
      KEL_LOG_WARN(kLog, "the index's reader was not reloaded after a commit, the new documents are found after the next one: {}",
                   reloaded.error().display());
    }
    if (auto stored = e.put_mtimes(*committed, pending); !stored.ok()) {
      KEL_LOG_WARN(kLog, "the signatures of {} indexed files were not stored, they are extracted again next time: {}",
                   pending.size(), stored.error().display());
    }
    if (auto removed = e.remove_mtimes(*committed, gone); !removed.ok()) {
      KEL_LOG_WARN(kLog, "the rows of {} removed files stay, the next full pass indexes them again if they come back: {}",
                   gone.size(), removed.error().display());
    }
  });
  if (!locked) {
    KEL_LOG_WARN(kLog, "the engine is locked for good: the signatures of {} indexed files were not stored", pending.size());
  }
  pending.clear();
  gone.clear();
  return committed;
}

void emit_timing(const JobContext& ctx, std::uint64_t files, std::uint64_t scan_ms, std::uint64_t total_ms) {
  std::string p;
  json::Writer(p)
      .begin_object()
      .key("phase").string(kFolderTimingPhase)
      .key("files").u64(files)
      .key("scanMs").u64(scan_ms)
      .key("totalMs").u64(total_ms)
      .key("extractMs").u64(total_ms > scan_ms ? total_ms - scan_ms : 0)
      .end_object();
  ctx.emit("index:timing", p);
}

// The listed, switched-on folders (not among `roots`) that lie inside one of `roots` behind a link:
// a linked folder inside an indexed one, both named. The walk of the outer root never follows the
// link, so its files are seen by the linked folder's own passes only, and not finding them here is
// no sign that they went. A folder reached from the root without a link is walked with it (what it
// misses there is gone), and one that is missing is gone for both.
// A look that a share holds (bounded by `bound`) keeps the folder's files too: what cannot be seen
// is not gone.
std::vector<std::string> listed_folders_behind_links(const state::Indexing& indexing,
                                                     const std::vector<std::string>& roots,
                                                     const morvane::common::CallBound& bound) {
  using morvane::common::links::EntryType;
  std::vector<std::string> behind;
  for (const std::string& folder : indexing.paths) {
    if (std::find(roots.begin(), roots.end(), folder) != roots.end()) continue;
    const auto& off = indexing.disabled_paths;
    if (std::find(off.begin(), off.end(), folder) != off.end()) continue;
    for (const std::string& root : roots) {
      if (folder == root || !state::is_key_under_folder(folder, root)) continue;
      const std::optional<EntryType> type =
          morvane::common::place_call({folder, root, bound}, [root, folder](morvane::common::Progress&) {
            return morvane::common::links::entry_type_at_root(root, folder);
          }).value;
      if (type.value_or(EntryType::Link) == EntryType::Link) {
        behind.push_back(folder);
        break;
      }
    }
  }
  return behind;
}

bool lists(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Adds `part` to `f` unless it is there.
void add_part(app::FolderUnread& f, app::UnreadPart part) {
  if (std::find(f.unread.begin(), f.unread.end(), part) == f.unread.end()) f.unread.push_back(std::move(part));
}

// The part of `root` that a place that does not answer holds (morvane-common/stalled_places.h): a
// share mounted below the folder is that folder below it; one that holds the folder itself (the
// folder is on it) is the folder. Told as not answering: read again by itself once it answers.
app::UnreadPart not_answering(const std::string& root, const std::string& place) {
  const std::optional<std::string_view> below = morvane::common::links::part_below(root, place);
  return app::UnreadPart{below && !below->empty() ? extract::utf8_lossy(place) : root, app::UnreadWhy::NoAnswer};
}

// What the pass could not read, by root: the root itself when it was not walked (`refused`: it
// leads elsewhere than when it was listed, or did not answer), each folder at or below it that the
// scan could not read whole (`scan_unread`, raw paths), and the place of each folder that did not
// answer the scan (`scan_unanswered`), once each, in the order met. Every root of the pass is named,
// those read whole with nothing.
std::vector<app::FolderUnread> unread_by_root(const std::vector<std::string>& roots,
                                              const std::vector<app::UnreadPart>& refused,
                                              const std::vector<std::string>& scan_unread,
                                              const std::vector<std::string>& scan_unanswered) {
  std::vector<app::FolderUnread> out;
  for (const std::string& root : roots) {
    if (std::any_of(out.begin(), out.end(), [&](const app::FolderUnread& f) { return f.path == root; })) continue;
    app::FolderUnread found{root, {}};
    for (const app::UnreadPart& part : refused) {
      if (part.path == root) found.unread.push_back(part);
    }
    for (const std::string& folder : scan_unanswered) {
      if (state::is_key_under_folder(folder, root)) add_part(found, not_answering(root, morvane::common::place_of(folder)));
    }
    for (const std::string& folder : scan_unread) {
      if (state::is_key_under_folder(folder, root))
        add_part(found, app::UnreadPart{extract::utf8_lossy(folder), app::UnreadWhy::Unreadable});
    }
    out.push_back(std::move(found));
  }
  return out;
}

// `found` with the places each root still waits for as the pass ends (its files could not be read
// for a place that stopped answering during the pass): told as not answering until the place answers
// and the pass that then follows reads them.
std::vector<app::FolderUnread> with_places_waited(std::vector<app::FolderUnread> found) {
  for (app::FolderUnread& f : found) {
    for (const std::string& place : morvane::common::places_waited_for(f.path)) add_part(f, not_answering(f.path, place));
  }
  return found;
}

// Adds to `f` the files below its root found by their name alone, their text not read (empty or
// damaged), and those whose text was read in part: the store keeps them from pass to pass, so each
// pass tells them until a pass or a change reads them whole.
void add_files_not_read(const state::Engine& e, app::FolderUnread& f) {
  const std::string root = extract::utf8_lossy(f.path);
  auto rows = e.unread_with_prefix(root);
  if (!rows.ok()) {
    KEL_LOG_WARN(kLog, "the files below {} whose text could not be read are not told: {}", f.path,
                 rows.error().display());
    return;
  }
  for (auto& [key, note] : *rows) {
    if (!state::is_key_under_folder(key, root)) continue;
    const bool partial = state::read_text_note(note).partial;
    f.unread.push_back(app::UnreadPart{key, partial ? app::UnreadWhy::TextInPart : app::UnreadWhy::TextNotRead});
  }
}

// Sends `f` as "folder:state".
void tell_folder_state(const JobContext& ctx, const app::FolderUnread& f) {
  auto payload = app::to_json(f);
  if (payload.ok()) {
    ctx.emit(kFolderStateEvent, *payload);
  } else {
    KEL_LOG_WARN(kLog, "what the pass could not read below {} has no JSON form and is not told: {}", f.path,
                 payload.error().to_string());
  }
}

// Tells what the pass could not read, as it ends (after its idle state and timing), however it
// ends once its scan is done. The state keeps it for each root still listed and switched on, under
// the entry that lists it (a root named under another spelling, as the watcher names a folder that
// came back, is that entry's), checked and written in one hold of the engine lock, in which the
// commands that switch a folder off or forget it drop its entry, so a pass ending meanwhile cannot
// bring it back; and "folder:state" tells the page: for each such root with something unread, and
// for each root the state told of until now that is read whole or no longer listed (the page stops
// telling of it). A pass that reads everything of folders never told of sends nothing more. The
// events go within that hold too: the page gets events and answers in the order they were sent,
// so it hears of a folder before the answer of a command that forgets it, never after it (when it
// would tell of a folder no longer listed).
//
// Only a pass that `ended` (it indexed all it found) reads a folder whole. One cut short (a
// cancel, a quit, a writer it could not have, a commit that failed) may have left anything it
// found unindexed: it clears nothing, and what it could not read is told beside what was told
// before, which stays. So does a full disk told before, even when a commit of the pass succeeded:
// the pass may have stopped before what that disk left out (a cancel right at its start commits
// nothing of it), which a pass that ends indexes.
void tell_unread(const JobContext& ctx, const std::vector<app::FolderUnread>& found_in_pass, bool ended) {
  const std::vector<app::FolderUnread> found = with_places_waited(found_in_pass);
  // None when what is listed is not known (the settings cannot be read): then the roots with
  // something unread are told, and the state is left as it was.
  std::optional<std::vector<app::FolderUnread>> told;
  if (ctx.app().has_state()) {
    ctx.with_engine([&](state::Engine& e) {
      auto config = e.load_config();
      if (!config.ok()) {
        KEL_LOG_WARN(kLog, "what the pass could not read is not kept: the settings cannot be read: {}",
                     config.error().display());
        return;
      }
      const state::Indexing& listed = config->indexing;
      std::vector<app::FolderUnread> with_files = found;
      for (app::FolderUnread& f : with_files) add_files_not_read(e, f);
      told.emplace();
      {
        auto unread = ctx.app().state().unread_folders.lock();
        for (app::FolderUnread f : with_files) {
          const std::optional<std::string> entry = platform::listed_entry(listed.paths, f.path);
          if (entry && *entry != f.path) {
            for (app::UnreadPart& part : f.unread) {
              if (part.path == f.path) part.path = *entry;
            }
            f.path = *entry;
          }
          const bool kept = entry && !lists(listed.disabled_paths, *entry);
          if (kept && !ended) {
            // The files whose text was not read are the store's, as they are now; the rest stays.
            const auto before = unread->find(f.path);
            if (before == unread->end() && f.unread.empty()) continue;
            if (before != unread->end()) {
              for (const app::UnreadPart& part : before->second) {
                const bool full = part.why == app::UnreadWhy::DiskFull;
                // A full disk is told beside what else the folder holds unread, not in its place.
                const auto same = [&](const app::UnreadPart& p) {
                  return p.path == part.path && (p.why == app::UnreadWhy::DiskFull) == full;
                };
                if (!app::names_a_file(part.why) && std::none_of(f.unread.begin(), f.unread.end(), same))
                  f.unread.push_back(part);
              }
              if (std::is_permutation(f.unread.begin(), f.unread.end(), before->second.begin(), before->second.end()))
                continue;  // nothing new to tell
            }
          }
          if (kept && !f.unread.empty()) {
            (*unread)[f.path] = f.unread;
            told->push_back(std::move(f));
          } else if (unread->erase(f.path) != 0) {
            told->push_back(app::FolderUnread{f.path, {}});
          }
        }
      }
      for (const app::FolderUnread& f : *told) tell_folder_state(ctx, f);
    });
  }
  if (told) return;
  for (const app::FolderUnread& f : found) {
    if (!f.unread.empty()) tell_folder_state(ctx, f);
  }
}

// `found` with each root that holds one of `left_out` (keys a full disk left out of the index) told
// so, beside what the pass could not read of it.
std::vector<app::FolderUnread> with_left_out(std::vector<app::FolderUnread> found,
                                             const std::vector<std::string>& left_out) {
  for (app::FolderUnread& f : found) {
    const std::string root = extract::utf8_lossy(f.path);
    if (std::any_of(left_out.begin(), left_out.end(),
                    [&](const std::string& key) { return state::is_key_under_folder(key, root); }))
      f.unread.push_back(app::UnreadPart{f.path, app::UnreadWhy::DiskFull});
  }
  return found;
}

}  // namespace

void TextNotes::keep(const extract::IndexDocument& doc) {
  if (doc.unread) {
    kinds_[doc.id] = app::UnreadWhy::TextNotRead;
    reasons_[doc.id] = *doc.unread;
  } else if (doc.partial) {
    kinds_[doc.id] = app::UnreadWhy::TextInPart;
    reasons_[doc.id] = *doc.partial;
  }
}

std::string TextNotes::row_value(const std::string& key, std::string signature) const {
  const auto kind = kinds_.find(key);
  if (kind == kinds_.end()) return signature;
  const std::string& why = reasons_.at(key);
  return kind->second == app::UnreadWhy::TextInPart ? state::partial_file_row_value(signature, why)
                                                     : state::unread_file_row_value(signature, why);
}

std::vector<app::FolderUnread> forget_files_not_read(JobContext& ctx, std::span<const std::string> keys,
                                                     const std::unordered_map<std::string, app::UnreadWhy>& still) {
  std::vector<app::FolderUnread> changed;
  if (keys.empty() || !ctx.app().has_state()) return changed;
  const std::unordered_set<std::string_view> gone(keys.begin(), keys.end());
  auto unread = ctx.app().state().unread_folders.lock();
  for (auto it = unread->begin(); it != unread->end();) {
    std::vector<app::UnreadPart>& parts = it->second;
    const std::size_t before = parts.size();
    std::erase_if(parts, [&](const app::UnreadPart& part) {
      if (!app::names_a_file(part.why) || !gone.contains(part.path)) return false;
      const auto now = still.find(part.path);
      return now == still.end() || now->second != part.why;
    });
    if (parts.size() == before) {
      ++it;
      continue;
    }
    changed.push_back(app::FolderUnread{it->first, parts});
    it = parts.empty() ? unread->erase(it) : std::next(it);
  }
  return changed;
}

std::vector<app::FolderUnread> note_left_out(JobContext& ctx, const state::Indexing& listed,
                                             std::span<const std::string> keys) {
  std::vector<app::FolderUnread> changed;
  if (keys.empty() || !ctx.app().has_state()) return changed;
  auto unread = ctx.app().state().unread_folders.lock();
  for (const std::string& folder : listed.paths) {
    if (lists(listed.disabled_paths, folder)) continue;
    const std::string text = extract::utf8_lossy(folder);
    if (std::none_of(keys.begin(), keys.end(),
                     [&](const std::string& key) { return state::is_key_under_folder(key, text); }))
      continue;
    std::vector<app::UnreadPart>& parts = (*unread)[folder];
    const app::UnreadPart full{folder, app::UnreadWhy::DiskFull};
    if (std::find(parts.begin(), parts.end(), full) != parts.end()) continue;
    parts.push_back(full);
    changed.push_back(app::FolderUnread{folder, parts});
  }
  return changed;
}

std::vector<std::string> folders_left_out(const JobContext& ctx) {
  std::vector<std::string> marked;
  if (!ctx.app().has_state()) return marked;
  for (const auto& [folder, parts] : *ctx.app().state().unread_folders.lock()) {
    if (std::any_of(parts.begin(), parts.end(),
                    [](const app::UnreadPart& p) { return p.why == app::UnreadWhy::DiskFull; }))
      marked.push_back(folder);
  }
  if (marked.empty()) return marked;
  // Only what is listed and switched on now: a pass over a folder the user forgot would index it.
  const std::optional<state::Indexing> listed = read_indexing(ctx);
  if (!listed) return {};
  std::erase_if(marked, [&](const std::string& folder) {
    return !lists(listed->paths, folder) || lists(listed->disabled_paths, folder);
  });
  return marked;
}

void tell_folder_states(const JobContext& ctx, const std::vector<app::FolderUnread>& notices) {
  for (const app::FolderUnread& f : notices) tell_folder_state(ctx, f);
}

void index_folders(JobContext& ctx, const std::vector<std::string>& roots) {
  ctx.clear_cancel();
  QuietStdio quiet;

  const Clock::time_point start = Clock::now();
  auto [kinds, exclusions] = app::config_scan_filters(ctx.app());
  // A listed folder that leads elsewhere than when it was listed (swapped for a link), or that does
  // not answer (a share that stopped answering), is not walked: nothing of where it leads now is
  // indexed, and what it held is not seen, not seen gone.
  std::vector<app::UnreadPart> refused;
  const std::vector<std::string> walked = app::folders_as_listed(ctx.app(), roots, ctx.stall_bound(), &refused);
  // The walk is bounded too: a folder that stops answering while it is listed is given up, and
  // what lies below it is not seen, not seen gone.
  std::vector<std::string> unread;
  std::vector<std::string> unanswered;
  std::vector<extract::SourceFile> scanned =
      extract::scan_roots(walked, kinds, exclusions, &unread, {{ctx.stall_bound().limit, {}}, &unanswered});
  const std::uint64_t scan_ms = whole_millis(Clock::now() - start);
  const std::vector<app::FolderUnread> found = unread_by_root(roots, refused, unread, unanswered);
  for (const app::UnreadPart& part : refused) unread.push_back(part.path);
  unread.insert(unread.end(), unanswered.begin(), unanswered.end());

  // A poisoned lock: every scanned file counts as changed, nothing as gone (the writer cannot be
  // opened either, so the job ends below). Signatures that cannot be read end the job here: taking
  // every file as changed would extract the whole folder again on every run while no signature
  // can be stored. Beside the rows, the keys under the roots that have a document. A row whose
  // document is gone (a removal stopped between its commit and its rows) must not keep its file out
  // of the index, and a document whose row is missing (a stop between the commit that added it and
  // its row) must go with its file: no row will ever name it.
  state::MtimesMap old;
  std::optional<state::AppError> unreadable;
  std::optional<std::unordered_set<std::string>> live;
  ctx.with_engine([&](state::Engine& e) {
    auto map = e.mtimes_map();
    if (!map.ok()) {
      unreadable = std::move(map).error();
      return;
    }
    old = std::move(map).value();
    live.emplace();
    for (const std::string& root : roots) {
      // Keys are the paths' text (bytes that are not UTF-8 replaced), so the root's text leads them.
      auto keys = e.index().live_keys_with_prefix(extract::utf8_lossy(root));
      if (!keys.ok()) {
        KEL_LOG_WARN(kLog, "the documents under {} could not be listed, stored signatures are trusted alone: {}", root,
                     keys.error().display());
        live.reset();
        return;
      }
      live->merge(*keys);
    }
  });
  if (unreadable) {
    KEL_LOG_ERROR(kLog, "the folder job stops: the stored signatures cannot be read: {}", unreadable->display());
    ctx.emit_state(true, false);
    ctx.emit_idle();
    tell_unread(ctx, found, false);
    return;
  }

  std::vector<extract::SourceFile> changed = collect_changed_files(scanned, old, live ? &*live : nullptr);
  const std::uint64_t total = changed.size();
  std::unordered_set<std::string> scanned_keys;
  scanned_keys.reserve(scanned.size());
  for (const extract::SourceFile& f : scanned) scanned_keys.insert(f.id);
  std::vector<std::string> removed = collect_removed_keys(old, roots, scanned_keys, live ? &*live : nullptr);
  // What lies under a folder that could not be read (wholly or in part) was not seen, not seen
  // gone: its rows and documents stay, and a later change or pass that can read it settles them.
  for (const std::string& folder : unread) {
    const std::string text = extract::utf8_lossy(folder);
    const std::size_t before = removed.size();
    std::erase_if(removed, [&](const std::string& key) { return state::is_key_under_folder(key, text); });
    KEL_LOG_WARN(kLog, "the folder {} could not be read whole: what was indexed below it stays ({} keys not listed "
                 "are kept) until it can be read", folder, before - removed.size());
  }
  if (!removed.empty()) {
    if (const std::optional<state::Indexing> listed = read_indexing(ctx)) {
      const std::vector<std::string> behind = listed_folders_behind_links(*listed, roots, {ctx.stall_bound().limit, {}});
      std::erase_if(removed, [&](const std::string& key) {
        return std::any_of(behind.begin(), behind.end(),
                           [&](const std::string& folder) { return state::is_key_under_folder(key, folder); });
      });
    }
  }
  live.reset();
  old = {};
  scanned = {};
  scanned_keys = {};

  ctx.emit_state(true, false);
  ctx.emit_progress(0, total);
  if (changed.empty() && removed.empty()) {
    ctx.emit_idle();
    tell_unread(ctx, found, true);
    return;
  }

  std::optional<state::DocWriter> writer;
  std::optional<state::AppError> open_failed;
  const bool locked = ctx.with_engine([&](state::Engine& e) {
    auto w = e.open_writer();
    if (w.ok()) {
      writer.emplace(std::move(w).value());
    } else {
      open_failed = std::move(w).error();
    }
  });
  if (!locked || !writer) {
    if (open_failed) KEL_LOG_INFO(kLog, "the folder job could not open the index writer: {}", open_failed->display());
    ctx.emit_idle();
    if (open_failed && state::is_storage_full(*open_failed)) {
      std::vector<std::string> left_out = std::move(removed);
      for (const extract::SourceFile& f : changed) left_out.push_back(f.id);
      tell_unread(ctx, with_left_out(found, left_out), false);
    } else {
      tell_unread(ctx, found, false);
    }
    return;
  }

  // The deletions go with the first commit, periodic or final, and the rows of their keys right
  // after it, whether or not the run then finishes (commit_and_store empties `removed`).
  for (const std::string& key : removed) writer->delete_key(key);

  std::vector<state::MtimeRow> pending;
  std::uint64_t done = 0;
  std::uint64_t remaining = total;
  bool commit_failed = false;
  // What a commit refused for want of space left out: the changed files from `stored_upto` on and
  // the removed keys not yet committed; the roots holding them are told so.
  std::optional<std::vector<std::string>> left_out;
  std::size_t stored_upto = 0;
  const auto committed = [&]() {
    auto result = commit_and_store(ctx, *writer, pending, removed);
    if (result.ok()) {
      stored_upto = static_cast<std::size_t>(done);
      return true;
    }
    if (state::is_storage_full(result.error())) {
      left_out.emplace(removed);
      for (std::size_t i = stored_upto; i < changed.size(); ++i) left_out->push_back(changed[i].id);
    }
    return false;
  };
  std::span<const extract::SourceFile> rest(changed);
  const auto cancelled = [&ctx] { return ctx.cancel_requested(); };
  while (remaining > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kFolderBatch));
    if (ctx.cancel_requested()) break;
    if (ctx.wait_while_paused()) break;

    // The batch may end before its n files: when the text it holds reaches the extraction's batch
    // limit (the rest comes next round), or at a cancel (files already started still finish).
    std::span<const extract::SourceFile> batch = rest.first(n);
    std::size_t files_done = 0;
    {
      extract::ExtractedBatch got = ctx.extractor().extract_batch(batch, ctx.pool(), cancelled);
      files_done = got.files_done;
      batch = batch.first(files_done);
      std::unordered_set<std::string> not_written;
      // Only files of folders still listed and switched on are written: a folder removed or
      // switched off while the job ran keeps nothing of this batch, and its files get no signature
      // (its removal, queued behind this job, takes what earlier batches wrote).
      const std::optional<state::Indexing> listed = read_indexing(ctx);
      for (const extract::SourceFile& f : batch) {
        if (!listed || !state::in_enabled_folder(*listed, f.id)) not_written.insert(f.id);
      }
      std::unordered_set<std::string> written;
      TextNotes notes;  // files indexed by their name alone, or read in part: why
      for (extract::IndexDocument& doc : got.documents) {
        if (not_written.contains(doc.id)) continue;
        auto upserted = writer->upsert(state::DocumentFields::of(doc));
        if (!upserted.ok()) {
          KEL_LOG_WARN(kLog, "indexing {} failed, it is tried again next time: {}", doc.id, upserted.error().display());
          continue;
        }
        notes.keep(doc);
        written.insert(std::move(doc.id));
      }
      // A file gets its signature once its document is written: with its text, or by its name
      // alone when its content could not be read (not tried again until it changes; one indexed so
      // keeps why beside its signature, as one read in part keeps why the rest is missing). One that could not be read now (not opened, no helper, a
      // read that failed or never ended: a share that stopped answering) keeps its document and its
      // old signature, so the next pass tries it again; and so does one
      // whose document the index refused (it has lost its old document to the upsert's deletion)
      // or that no listed folder holds any more.
      for (const extract::SourceFile& f : batch) {
        if (!written.contains(f.id)) continue;
        pending.emplace_back(f.id, notes.row_value(f.id, state::file_signature(f.modified_ms, f.size)));
      }
    }
    if (files_done == 0) break;  // only a cancel starts no file

    const std::uint64_t before = done;
    done += files_done;
    ctx.emit_progress(done, total);
    rest = rest.subspan(files_done);
    remaining -= files_done;
    if (done / kFolderCommitEvery != before / kFolderCommitEvery) {
      if (!committed()) {
        commit_failed = true;
        break;
      }
      ctx.emit_docs_changed();
    }
  }

  // The deletions of removed files take effect here at the latest, also after a cancel, and their
  // rows go with them.
  if (!commit_failed && !committed()) commit_failed = true;
  // Merges the commits started finish while the writer lives (dropped, it would throw them away).
  // A failed commit may leave the writer unusable: drop it (its uncommitted work with it) before
  // the events, so the index's lock is free for whatever runs next.
  writer->wait_merging_threads();
  writer.reset();
  const std::uint64_t total_ms = whole_millis(Clock::now() - start);

  // A cancelled pass does not bring the worker's pass over what a full disk left out at once (its
  // commit says there is room, but that pass would undo the cancel): that one waits (worker.h).
  if (ctx.cancel_requested()) ctx.forget_commit_stored();

  ctx.emit_idle();
  emit_timing(ctx, total, scan_ms, total_ms);
  if (left_out) {
    tell_unread(ctx, with_left_out(found, *left_out), false);
  } else {
    tell_unread(ctx, found, remaining == 0 && !commit_failed);
  }
}

}  // namespace yelto::jobs
