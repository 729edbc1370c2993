#include "yelto-app/src/main/mail/outlook/sync_job.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "morvane-common/fmt.h"
#include "morvane-common/json.h"
#include "morvane-common/log.h"
#include "yelto-app/src/main/mail/outlook/scripts.h"
#include "yelto-app/src/main/mail/outlook/sync.h"
#include "yelto-app/src/main/platform/env.h"
#include "yelto-app/src/main/platform/paths.h"
#include "yelto-state/state.h"

namespace yelto::outlook {

namespace json = morvane::common::json;

namespace {

constexpr const char* kLog = "yelto_app::outlook::sync_job";
constexpr char kOutlookPrefix[] = "outlook:";

using Rows = std::vector<std::pair<std::string, std::string>>;

// The job's writer as the synchronisation's sink: rows are stored with the stamp of the commit that
// holds their documents, after the reader was reloaded.
class WriterSink final : public MailSink {
 public:
  WriterSink(jobs::JobContext& ctx, state::DocWriter& writer) : ctx_(ctx), writer_(writer) {}

  bool upsert(const extract::IndexDocument& doc) override {
    return writer_.upsert(state::DocumentFields::of(doc)).ok();
  }

  bool commit(Rows& rows) override {
    auto committed = writer_.commit();
    if (!committed.ok()) {
      KEL_LOG_WARN(kLog, "an Outlook synchronisation commit failed: {}", committed.error().display());
      rows.clear();
      return false;
    }
    bool stored = false;
    ctx_.with_engine([&](state::Engine& e) {
      (void)e.reload_reader();
      stored = e.put_mtimes(*committed, rows).ok();
    });
    rows.clear();
    return stored;
  }

 private:
  jobs::JobContext& ctx_;
  state::DocWriter& writer_;
};

// Sets the cursor in the stored settings. One that is not saved leaves the old cursor: the next run
// reads again from there.
void save_cursor(const jobs::JobContext& ctx, std::int64_t cursor) {
  ctx.with_engine([&](state::Engine& e) {
    auto config = e.load_config();
    if (!config.ok()) {
      KEL_LOG_WARN(kLog, "the Outlook cursor was not saved: {}", config.error().display());
      return;
    }
    config->mail.outlook_cursor_ms = cursor;
    if (auto saved = e.save_config(*config); !saved.ok())
      KEL_LOG_WARN(kLog, "the Outlook cursor was not saved: {}", saved.error().display());
  });
}

// The ids of the indexed mail, one per line (an id that holds a line break cannot be listed; its
// mail is then read again whole).
std::string known_ids_text(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& key : keys) {
    auto id = state::parse_outlook_mail_key(key);
    if (!id || id->empty() || id->find_first_of("\r\n") != std::string_view::npos) continue;
    out.append(*id).push_back('\n');
  }
  return out;
}

// How often the script reports its walk: well inside the silence after which it is ended.
std::chrono::seconds progress_interval(std::chrono::milliseconds idle_limit) {
  return std::max(std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(idle_limit / 5));
}

// Removes the documents and rows of `stale` through the job's writer: the documents with one
// commit, then their rows with its stamp. A failed commit removes nothing (the next run that
// covers the mailbox tries again).
void sweep(jobs::JobContext& ctx, state::DocWriter& writer, const std::vector<std::string>& stale) {
  if (stale.empty()) return;
  for (const std::string& key : stale) writer.delete_key(key);
  auto committed = writer.commit();
  if (!committed.ok()) {
    KEL_LOG_WARN(kLog, "the {} Outlook documents no longer in the mailbox stay until the next synchronisation: {}",
                 stale.size(), committed.error().display());
    return;
  }
  ctx.with_engine([&](state::Engine& e) {
    if (auto reloaded = e.reload_reader(); !reloaded.ok())
      KEL_LOG_WARN(kLog, "the reader was not reloaded after the sweep: {}", reloaded.error().display());
    if (auto removed = e.remove_mtimes(*committed, stale); !removed.ok())
      KEL_LOG_WARN(kLog, "the rows of {} removed Outlook documents stay: {}", stale.size(), removed.error().display());
  });
}

void emit_outlook_state(const jobs::JobContext& ctx, const std::function<void(json::Writer&)>& members) {
  std::string p;
  json::Writer w(p);
  w.begin_object();
  members(w);
  w.end_object();
  ctx.emit("outlook:state", p);
}

}  // namespace

void sync_outlook(jobs::JobContext& ctx, bool full) {
  static platform::PosixProcessLauncher launcher;
  const platform::ProcessEnvironment env;
  OutlookJobIo io;
  io.processes = &launcher;
  auto temp = platform::private_temp_dir(env);
  if (temp.ok()) io.temp_dir = std::move(temp).value();
  run_outlook_sync(ctx, full, io);
}

void run_outlook_sync(jobs::JobContext& ctx, bool full, const OutlookJobIo& io) {
  jobs::QuietStdio quiet;

  // The lower bound of this run, and the cursor it may leave for the next.
  const auto now = io.now ? io.now() : std::chrono::system_clock::now();
  const std::int64_t cursor = run_cursor(now);
  std::int64_t since = 0;
  if (!full) {
    ctx.with_engine([&](state::Engine& e) {
      auto config = e.load_config();
      if (config.ok()) since = lower_bound(config->mail.outlook_cursor_ms, now);
    });
  }

  std::string attachment_dir;
  if (!io.temp_dir.empty()) {
    attachment_dir = io.temp_dir + "/" + kAttachmentFolderName;
    if (auto made = platform::create_dir_all(attachment_dir); !made.ok()) {
      KEL_LOG_INFO(kLog, "the attachment folder {} could not be made, attachments get no text: {}", attachment_dir,
                   made.error()->display());
    }
  }

  std::vector<std::string> folders;
  ctx.with_engine([&](state::Engine& e) {
    auto config = e.load_config();
    if (config.ok()) folders = chosen_folder_paths(config->mail.outlook_folders);
  });
  std::string folders_file;
  auto written = write_temp_script(io.temp_dir, kFoldersFileName, folders_file_text(folders));
  if (written.ok() && !folders.empty()) folders_file = std::move(written).value();

  // The Outlook keys the index holds as the run starts: the known list the script is given, and
  // what the run compares with what it saw. Nothing else writes them while the job runs. The rows
  // and the index's own keys both count: a stop between a checkpoint's commit and its rows leaves
  // documents without rows, and mail that left the mailbox must not stay found through them.
  std::optional<std::vector<std::string>> indexed;
  ctx.with_engine([&](state::Engine& e) {
    auto rows = e.mtimes_with_prefix(kOutlookPrefix);
    auto live = e.index().live_keys_with_prefix(kOutlookPrefix);
    if (!rows.ok() || !live.ok()) return;
    std::vector<std::string> keys = state::select_keys_with_prefix(*rows, kOutlookPrefix);
    for (const std::string& key : keys) live->erase(key);
    keys.insert(keys.end(), live->begin(), live->end());
    std::sort(keys.begin(), keys.end());
    indexed = std::move(keys);
  });
  std::string known_file;
  if (since > 0 && indexed) {
    auto known = write_temp_script(io.temp_dir, kKnownFileName, known_ids_text(*indexed));
    if (known.ok()) known_file = std::move(known).value();
  }

  // A full run that does not finish leaves the next run reading all mail again.
  if (full) save_cursor(ctx, 0);

  std::optional<state::DocWriter> writer;
  ctx.with_engine([&](state::Engine& e) {
    auto w = e.open_writer();
    if (w.ok()) {
      writer.emplace(std::move(w).value());
    } else {
      KEL_LOG_INFO(kLog, "the Outlook synchronisation could not open the index writer: {}", w.error().display());
    }
  });
  if (!writer) return;

  ctx.emit_state(true, false);

  WriterSink sink(ctx, *writer);
  std::uint64_t mail_counter = 0;
  Rows pending;
  SyncIo sync_io;
  sync_io.processes = io.processes;
  sync_io.temp_dir = io.temp_dir;
  sync_io.extractor = &ctx.extractor();
  sync_io.idle_limit = io.idle_limit;
  // The quit ends the script: the program closes the engine under a job still running, and a run
  // cut short must not sweep or move the cursor.
  sync_io.stop_requested = [app = ctx.app_ptr()] { return app->state().stopping.load(); };
  sync_io.on_checkpoint = [&](std::uint64_t mails) {
    ctx.emit_progress(mails, 0);
    emit_outlook_state(ctx, [&](json::Writer& w) {
      w.key("ok").boolean(true).key("mails").u64(mails).key("partial").boolean(true);
    });
    ctx.emit_docs_changed();
  };
  const SyncInput input{since,       attachment_dir, folders_file, known_file, progress_interval(io.idle_limit),
                        folders_file.empty() ? std::vector<std::string>() : folders};
  sync_io.on_mail = io.on_mail;
  const SyncResult result = sync_outlook_mail(sync_io, input, sink, mail_counter, pending);

  const bool committed = sink.commit(pending);
  // Mark and sweep: what the index held and a run over the whole mailbox neither wrote nor saw is
  // gone from the mailbox (deleted, or moved and now under its new id). Only such a run removes
  // anything, and only after everything it wrote is committed.
  if (committed && indexed && covers_mailbox(result, input)) {
    sweep(ctx, *writer, stale_outlook_keys(*indexed, result.seen));
  }
  if (result.complete && committed) save_cursor(ctx, cursor);

  // Merges the commits started finish while the writer lives; the index's lock is free before the
  // page hears of the end.
  writer->wait_merging_threads();
  writer.reset();

  ctx.emit_idle();
  ctx.emit_docs_changed();
  if (!result.read.ok()) {
    const std::string& error = result.read.error();
    emit_outlook_state(ctx, [&](json::Writer& w) { w.key("ok").boolean(false).key("error").string(error); });
  } else if (const auto incomplete = incomplete_run_text(result)) {
    emit_outlook_state(ctx, [&](json::Writer& w) { w.key("ok").boolean(false).key("error").string(*incomplete); });
  } else if (!committed) {
    const std::string error = morvane::common::format(
        "se sincronizaron {} correos, pero no todo se pudo guardar en el \xc3\xadndice; se leer\xc3\xa1n de nuevo en "
        "la pr\xc3\xb3xima sincronizaci\xc3\xb3n",
        *result.read);
    emit_outlook_state(ctx, [&](json::Writer& w) { w.key("ok").boolean(false).key("error").string(error); });
  } else {
    const std::uint64_t synced = *result.read;
    emit_outlook_state(ctx, [&](json::Writer& w) {
      w.key("ok").boolean(true).key("synced").u64(synced).key("mails").u64(mail_counter);
    });
  }
}

}  // namespace yelto::outlook
