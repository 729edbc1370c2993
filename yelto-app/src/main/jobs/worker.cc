#include "yelto-app/src/main/jobs/worker.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <variant>

#include "morvane-common/fatal.h"
#include "morvane-common/log.h"
#include "morvane-common/overloaded.h"
#include "yelto-app/src/main/jobs/folder_job.h"
#include "yelto-app/src/main/jobs/watch.h"

namespace yelto::jobs {

namespace mc = morvane::common;

namespace {

constexpr const char* kLog = "yelto_app::jobs::worker";

// A single-file change goes through a writer of its own, under the engine lock: `queue` fills it
// (false abandons it), then commit, reload and `store` with the commit's stamp. Answers the writer
// when the commit succeeded, for let_merges_finish.
template <class Queue, class Store>
std::optional<state::DocWriter> commit_one_change(JobContext& ctx, std::uint64_t budget, Queue&& queue, Store&& store) {
  std::optional<state::DocWriter> kept;
  ctx.with_engine([&](state::Engine& e) {
    auto writer = e.index().writer(budget);
    if (!writer.ok() || !queue(*writer)) return;
    auto committed = writer->commit();
    if (!committed.ok()) return;
    kept.emplace(std::move(writer).value());
    if (e.reload_reader().ok()) store(e, *committed);
  });
  return kept;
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

// Re-indexes one file when its signature differs from the stored one. The file is extracted
// before the engine lock is taken (extraction can take seconds; commands keep answering), then
// indexed through a writer of its own, committed, and its row stored with that commit's stamp. A
// file that cannot be extracted gets its signature stored all the same (its previous document,
// if any, stays), as in the folder job.
void upsert_file(JobContext& ctx, const std::string& path) {
  QuietStdio quiet;
  auto [kinds, exclusions] = app::config_scan_filters(ctx.app());
  const std::vector<extract::SourceFile> found = extract::scan_roots({path}, kinds, exclusions);
  std::optional<state::DocWriter> writer;
  if (!found.empty()) {
    const extract::SourceFile& file = found.front();
    const std::string signature = state::file_signature(file.modified_ms, file.size);
    std::optional<std::string> stored;
    ctx.with_engine([&](state::Engine& e) {
      auto got = e.get_mtime(file.id);
      if (got.ok()) stored = std::move(got).value();
    });
    if (stored != signature) {
      const std::optional<extract::IndexDocument> doc = ctx.extractor().extract_file(file);
      std::optional<state::DocWriter> committed_writer = commit_one_change(
          ctx, state::kBulkWriterBudget,
          [&](state::DocWriter& w) { return !doc || w.upsert(state::DocumentFields::of(*doc)).ok(); },
          [&](state::Engine& e, const state::CommittedStamp& committed) {
            const state::MtimeRow row{file.id, signature};
            (void)e.put_mtimes(committed, std::span(&row, 1));
          });
      if (committed_writer) writer.emplace(std::move(*committed_writer));
    }
  }
  ctx.emit_docs_changed();
  let_merges_finish(writer);
}

void remove_file(JobContext& ctx, const std::string& key) {
  std::optional<state::DocWriter> writer = commit_one_change(
      ctx, state::kSmallWriterBudget,
      [&](state::DocWriter& w) {
        w.delete_key(key);
        return true;
      },
      [&](state::Engine& e, const state::CommittedStamp& committed) {
        (void)e.remove_mtimes(committed, std::span(&key, 1));
      });
  ctx.emit_docs_changed();
  let_merges_finish(writer);
}

// The folder's documents are the keys below it and the key equal to it (a file added as a
// folder). A failure leaves them until the folder is removed again or the index is rebuilt; it is
// logged.
void remove_folder(JobContext& ctx, const std::string& folder) {
  const std::optional<std::string> below = state::folder_key_prefix(folder);
  if (below) {
    ctx.with_engine([&](state::Engine& e) {
      if (auto removed = e.remove_under_prefix(*below); !removed.ok()) {
        KEL_LOG_WARN(kLog, "the documents of the removed folder {} stay in the index: {}", folder,
                     removed.error().display());
        return;
      }
      auto own = e.get_mtime(folder);
      if (!own.ok() || !*own) return;
      auto committed = e.delete_document(folder);
      if (!committed.ok()) {
        KEL_LOG_WARN(kLog, "the removed folder's own document {} stays in the index: {}", folder,
                     committed.error().display());
        return;
      }
      if (auto rows = e.remove_mtimes(*committed, std::span(&folder, 1)); !rows.ok())
        KEL_LOG_WARN(kLog, "the removed folder's own signature {} stays: {}", folder, rows.error().display());
    });
  }
  ctx.emit_docs_changed();
}

void reindex(JobContext& ctx, const JobBodies& bodies) {
  index_folders(ctx, app::config_enabled_folders(ctx.app()));
  for (const std::string& pst : app::config_pst_paths(ctx.app()))
    if (bodies.index_pst_file) bodies.index_pst_file(ctx, pst);
}

// The PST file's own row names no document; it goes once the file's documents and rows went, with
// the stamp of a commit made for it (deleting its key, which no document has).
void remove_pst(JobContext& ctx, const std::string& pst_path) {
  ctx.with_engine([&](state::Engine& e) {
    if (!e.remove_under_prefix(state::pst_documents_prefix(pst_path)).ok()) return;
    const std::string row = state::pst_file_row_key(pst_path);
    auto committed = e.delete_document(row);
    if (committed.ok()) (void)e.remove_mtimes(*committed, std::span(&row, 1));
  });
  ctx.emit_docs_changed();
}

// Rebuild's first step: every document and row goes, and with the Outlook documents the Outlook
// cursor, so the next synchronisation reads all mail again instead of only what came since.
void forget_everything(state::Engine& e) {
  if (!e.clear().ok()) return;
  auto config = e.load_config();
  if (!config.ok() || config->mail.outlook_cursor_ms == 0) return;
  config->mail.outlook_cursor_ms = 0;
  (void)e.save_config(*config);
}

}  // namespace

void run_job(JobContext& ctx, const JobBodies& bodies, const app::Job& job) {
  std::visit(mc::Overloaded{
                 [&](const app::Job::IndexFolder& j) { index_folders(ctx, {j.folder}); },
                 [&](const app::Job::UpsertFile& j) { upsert_file(ctx, j.path); },
                 [&](const app::Job::RemoveFile& j) { remove_file(ctx, j.path); },
                 [&](const app::Job::RemoveFolder& j) { remove_folder(ctx, j.folder); },
                 [&](const app::Job::Reindex&) { reindex(ctx, bodies); },
                 [&](const app::Job::Rebuild&) {
                   ctx.with_engine([](state::Engine& e) { forget_everything(e); });
                   reindex(ctx, bodies);
                 },
                 [&](const app::Job::IndexPst& j) {
                   if (bodies.index_pst_file) bodies.index_pst_file(ctx, j.path);
                 },
                 [&](const app::Job::RemovePst& j) { remove_pst(ctx, j.path); },
                 [&](const app::Job::SyncOutlook& j) {
                   if (bodies.sync_outlook) bodies.sync_outlook(ctx, j.full);
                 },
             },
             job.v);
}

namespace {

// Whether the worker is inside a job, for the wait at quit.
struct WorkerActivity {
  std::mutex mu;
  std::condition_variable changed;
  bool busy = false;

  void set(bool b) {
    {
      std::lock_guard<std::mutex> l(mu);
      busy = b;
    }
    changed.notify_all();
  }
};

void worker_loop(app::AppHandlePtr app, mc::Receiver<app::Job> jobs, Flag paused, Flag cancel,
                 const JobBodies& bodies, std::function<void(std::chrono::milliseconds)> sleep,
                 extract::ExtractOptions extraction, WorkerActivity* activity) {
  JobContext ctx(std::move(app), std::move(paused), std::move(cancel), std::move(sleep), std::move(extraction));
  for (;;) {
    auto job = jobs.recv();
    if (!job.ok()) break;
    if (activity != nullptr) activity->set(true);
    // A job that fails in any way still returns to the loop; a broken invariant inside one job
    // (it poisons the engine lock if it held it) must not end the worker for every later job.
    try {
      run_job(ctx, bodies, *job);
    } catch (const mc::FatalError& e) {
      KEL_LOG_ERROR(kLog, "a background job ended by a fatal error: {}", e.what());
    }
    if (activity != nullptr) activity->set(false);
  }
}

}  // namespace

void run_worker(app::AppHandlePtr app, mc::Receiver<app::Job> jobs, Flag paused, Flag cancel, const JobBodies& bodies,
                std::function<void(std::chrono::milliseconds)> sleep, extract::ExtractOptions extraction) {
  worker_loop(std::move(app), std::move(jobs), std::move(paused), std::move(cancel), bodies, std::move(sleep),
              std::move(extraction), nullptr);
}

app::Background background(JobBodies bodies, extract::ExtractOptions extraction) {
  app::Background b = app::default_background();
  auto activity = std::make_shared<WorkerActivity>();
  auto shared_bodies = std::make_shared<const JobBodies>(std::move(bodies));
  b.run_worker = [activity, shared_bodies, extraction](app::AppHandlePtr app, mc::Receiver<app::Job> rx,
                                                      Flag paused, Flag cancel) {
    worker_loop(std::move(app), std::move(rx), std::move(paused), std::move(cancel), *shared_bodies, {}, extraction,
                activity.get());
  };
  b.on_watch_event = [](mc::Sender<app::Job>& tx, platform::WatchNotification n) { on_watch_event(tx, std::move(n)); };
  b.run_watch_control = [](mc::Receiver<app::WatchCommand> rx, app::NotifierResult notifier) {
    run_watch_control(std::move(rx), std::move(notifier));
  };
  // At quit: the running job stops at its next check (the folder job between batches, the PST job
  // between mails); the wait is bounded, since the inline jobs and the Outlook job read no flag.
  b.stop_jobs = [activity](app::AppState& s) {
    s.cancel->store(true);
    s.paused->store(false);
    std::unique_lock<std::mutex> l(activity->mu);
    activity->changed.wait_for(l, std::chrono::seconds(10), [&] { return !activity->busy; });
  };
  return b;
}

}  // namespace yelto::jobs
