#include "yelto-app/src/main/mail/outlook/sync_job.h"

#include <optional>
#include <utility>
#include <vector>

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

// Sets the cursor in the stored settings; answers whether it was saved.
bool save_cursor(const jobs::JobContext& ctx, std::int64_t cursor) {
  bool saved = false;
  ctx.with_engine([&](state::Engine& e) {
    auto config = e.load_config();
    if (!config.ok()) return;
    config->mail.outlook_cursor_ms = cursor;
    saved = e.save_config(*config).ok();
  });
  return saved;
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
  std::int64_t since = 0;
  if (!full) {
    ctx.with_engine([&](state::Engine& e) {
      auto config = e.load_config();
      if (config.ok()) since = config->mail.outlook_cursor_ms;
    });
  }
  const std::int64_t cursor = run_cursor(io.now ? io.now() : std::chrono::system_clock::now());

  std::string attachment_dir;
  if (!io.temp_dir.empty()) {
    attachment_dir = io.temp_dir + "/" + kAttachmentFolderName;
    (void)platform::create_dir_all(attachment_dir);
  }

  std::vector<std::string> folders;
  ctx.with_engine([&](state::Engine& e) {
    auto config = e.load_config();
    if (config.ok()) folders = config->mail.outlook_folders;
  });
  std::string folders_file;
  auto written = write_temp_script(io.temp_dir, kFoldersFileName, folders_file_text(folders));
  if (written.ok() && !folders.empty()) folders_file = std::move(written).value();

  if (full) {
    // From here the index no longer holds what the old cursor stood for.
    (void)save_cursor(ctx, 0);
    ctx.with_engine([&](state::Engine& e) { (void)e.remove_under_prefix(kOutlookPrefix); });
  }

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
  sync_io.on_checkpoint = [&](std::uint64_t mails) {
    ctx.emit_progress(mails, 0);
    emit_outlook_state(ctx, [&](json::Writer& w) {
      w.key("ok").boolean(true).key("mails").u64(mails).key("partial").boolean(true);
    });
    ctx.emit_docs_changed();
  };
  const SyncResult result =
      sync_outlook_mail(sync_io, SyncInput{since, attachment_dir, folders_file}, sink, mail_counter, pending);

  const bool committed = sink.commit(pending);
  if (result.complete && committed) (void)save_cursor(ctx, cursor);

  // Merges the commits started finish while the writer lives; the index's lock is free before the
  // page hears of the end.
  writer->wait_merging_threads();
  writer.reset();

  ctx.emit_idle();
  ctx.emit_docs_changed();
  if (result.read.ok()) {
    const std::uint64_t synced = *result.read;
    emit_outlook_state(ctx, [&](json::Writer& w) {
      w.key("ok").boolean(true).key("synced").u64(synced).key("mails").u64(mail_counter);
    });
  } else {
    const std::string& error = result.read.error();
    emit_outlook_state(ctx, [&](json::Writer& w) { w.key("ok").boolean(false).key("error").string(error); });
  }
}

}  // namespace yelto::outlook
