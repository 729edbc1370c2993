#include "yelto-app/src/main/jobs/folder_job.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

#include "morvane-common/json.h"
#include "morvane-common/log.h"
#include "yelto-app/src/main/jobs/collectors.h"

namespace yelto::jobs {

namespace json = morvane::common::json;

namespace {

constexpr const char* kLog = "yelto_app::jobs::folder_job";

using Clock = std::chrono::steady_clock;

// Commits the writer; on success reloads the reader and stores `pending` under the commit's stamp
// (both skipped when the engine lock is poisoned: those signatures are then lost, and the files
// are extracted again next time). Answers the stamp, or none when the commit failed.
std::optional<state::CommittedStamp> commit_and_store(JobContext& ctx, state::DocWriter& writer,
                                                      std::vector<state::MtimeRow>& pending) {
  auto committed = writer.commit();
  if (!committed.ok()) {
    KEL_LOG_WARN(kLog, "the folder job's commit failed, the job ends and its files are retried next time: {}",
                 committed.error().display());
    return std::nullopt;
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
  });
  if (!locked) {
    KEL_LOG_WARN(kLog, "the engine is locked for good: the signatures of {} indexed files were not stored", pending.size());
  }
  pending.clear();
  return *committed;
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

}  // namespace

void index_folders(JobContext& ctx, const std::vector<std::string>& roots) {
  ctx.clear_cancel();
  QuietStdio quiet;

  const Clock::time_point start = Clock::now();
  auto [kinds, exclusions] = app::config_scan_filters(ctx.app());
  std::vector<extract::SourceFile> scanned = extract::scan_roots(roots, kinds, exclusions);
  const std::uint64_t scan_ms = whole_millis(Clock::now() - start);

  // A poisoned lock or an unreadable table: every scanned file counts as changed, nothing as gone.
  state::MtimesMap old;
  ctx.with_engine([&](state::Engine& e) {
    auto map = e.mtimes_map();
    if (map.ok()) old = std::move(map).value();
  });

  std::vector<extract::SourceFile> changed = collect_changed_files(scanned, old);
  const std::uint64_t total = changed.size();
  std::unordered_set<std::string> scanned_keys;
  scanned_keys.reserve(scanned.size());
  for (const extract::SourceFile& f : scanned) scanned_keys.insert(f.id);
  const std::vector<std::string> removed = collect_removed_keys(old, roots, scanned_keys);
  old = {};
  scanned = {};
  scanned_keys = {};

  ctx.emit_state(true, false);
  ctx.emit_progress(0, total);
  if (changed.empty() && removed.empty()) {
    ctx.emit_idle();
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
    return;
  }

  for (const std::string& key : removed) writer->delete_key(key);

  std::vector<state::MtimeRow> pending;
  std::uint64_t done = 0;
  std::uint64_t remaining = total;
  bool commit_failed = false;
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
      for (extract::IndexDocument& doc : got.documents) {
        auto written = writer->upsert(state::DocumentFields::of(doc));
        if (!written.ok()) {
          KEL_LOG_WARN(kLog, "indexing {} failed, it is tried again next time: {}", doc.id, written.error().display());
          not_written.insert(std::move(doc.id));
        }
      }
      // Every processed file gets its signature, extracted or not (a file that cannot be extracted
      // is not tried again until it changes), except one whose document the index refused: it has
      // lost its old document to the upsert's deletion, so it must be tried again.
      for (const extract::SourceFile& f : batch) {
        if (!not_written.contains(f.id)) pending.emplace_back(f.id, state::file_signature(f.modified_ms, f.size));
      }
    }
    if (files_done == 0) break;  // only a cancel starts no file

    const std::uint64_t before = done;
    done += files_done;
    ctx.emit_progress(done, total);
    rest = rest.subspan(files_done);
    remaining -= files_done;
    if (done / kFolderCommitEvery != before / kFolderCommitEvery) {
      if (!commit_and_store(ctx, *writer, pending)) {
        commit_failed = true;
        break;
      }
      ctx.emit_docs_changed();
    }
  }

  if (!commit_failed) {
    // The deletions of removed files take effect here at the latest, also after a cancel; their rows
    // go only when every batch ran (a cancelled run leaves them for the next one).
    if (auto committed = commit_and_store(ctx, *writer, pending)) {
      if (remaining == 0 && !removed.empty()) {
        ctx.with_engine([&](state::Engine& e) {
          if (auto gone = e.remove_mtimes(*committed, removed); !gone.ok()) {
            KEL_LOG_WARN(kLog, "the rows of {} removed files stay, the next run removes them again: {}", removed.size(),
                         gone.error().display());
          }
        });
      }
    } else {
      commit_failed = true;
    }
  }
  // Merges the commits started finish while the writer lives (dropped, it would throw them away).
  // A failed commit may leave the writer unusable: drop it (its uncommitted work with it) before
  // the events, so the index's lock is free for whatever runs next.
  writer->wait_merging_threads();
  writer.reset();
  const std::uint64_t total_ms = whole_millis(Clock::now() - start);

  ctx.emit_idle();
  emit_timing(ctx, total, scan_ms, total_ms);
}

}  // namespace yelto::jobs
