/*
 * Carries out the page's Outlook commands along two paths. Settings and synchronisation go through
 * the engine lock and the worker's job queue, so their answers do not wait for a synchronisation
 * to run. Folder listing and opening a mail write a script into the temporary folder and start
 * PowerShell on it, while attachments are saved by a shared helper first and then opened or named
 * to the page.
 */
#include "yelto-app/src/main/commands/outlook_commands.h"

#include "morvane-common/fmt.h"
#include "morvane-common/json.h"
#include "yelto-app/src/main/commands/bodies.h"
#include "yelto-app/src/main/mail/outlook/attachment.h"
#include "yelto-app/src/main/mail/outlook/powershell.h"
#include "yelto-app/src/main/mail/outlook/records.h"
#include "yelto-app/src/main/mail/outlook/scripts.h"

namespace yelto::commands {

namespace json = morvane::common::json;
namespace mc = morvane::common;

namespace {

// The folder list never grows past this many folders, whatever the script prints.
constexpr std::size_t kMaxFolders = 200'000;

// Without a configured timeout the default of BridgeIo stands. The launcher may be null here, so
// code that starts a process from it has to check first.
outlook::BridgeIo bridge_io(const CommandServices& services) {
  outlook::BridgeIo io;
  io.processes = services.processes;
  io.temp_dir = services.temp_dir;
  if (services.outlook_timeout) io.timeout = *services.outlook_timeout;
  return io;
}

// Every synchronisation the page asks for is counted until the worker has run it (the timer adds
// none meanwhile).
std::optional<std::string> queue_sync(app::AppState& state, bool full) {
  // Counted before the send, because the worker may finish the job before job_send returns.
  state.outlook_syncs.add();
  auto failed = job_send(state, app::Job{app::Job::SyncOutlook{full}});
  // A job that was not queued will not be run by the worker, so its count is taken back here;
  // otherwise the timer would keep holding off.
  if (failed) state.outlook_syncs.done();
  return failed;
}

CommandOutput status_answer(bool enabled, std::int64_t last_sync_ms) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("enabled").boolean(enabled);
  w.key("lastSyncMs").i64(last_sync_ms);
  w.end_object();
  return app::CommandOutput::json(std::move(out));
}

}  // namespace

// Settings that cannot be read are told as a failure, not as Outlook switched off: the page would
// offer to switch on a synchronisation that may be running, and switching on starts it over.
CommandOutput outlook_status(CommandContext& ctx, CommandArgs&) {
  auto engine = ctx.state->engine.lock();
  if (engine.poisoned()) return answer_error(kStateLocked);
  auto config = engine->load_config();
  if (!config.ok()) return answer_error(config.error().display());
  return status_answer(config->mail.outlook_enabled, config->mail.outlook_cursor_ms);
}

// The setting is stored before the job is queued, and a failed save queues nothing. If only the
// queueing fails, the error is answered but Outlook stays switched on in the settings.
CommandOutput set_outlook_enabled(CommandContext& ctx, CommandArgs& args) {
  const bool enabled = args.boolean(0);
  {
    auto engine = ctx.state->engine.lock();
    if (engine.poisoned()) return answer_error(kStateLocked);
    auto config = engine->load_config();
    if (!config.ok()) return answer_error(config.error().display());
    config->mail.outlook_enabled = enabled;
    // Switching on always starts from zero, matching the full synchronisation queued below, even
    // if Outlook was already on. Switching off keeps the cursor.
    if (enabled) config->mail.outlook_cursor_ms = 0;
    auto saved = engine->save_config(*config);
    if (!saved.ok()) return answer_error(saved.error().display());
  }
  if (enabled) {
    if (auto failed = queue_sync(*ctx.state, true)) return answer_error(*failed);
  }
  return answer_null();
}

// Replaces the whole list as received, and queues no synchronisation.
CommandOutput set_outlook_folders(CommandContext& ctx, CommandArgs& args) {
  std::vector<std::string> paths = args.text_list(0);
  auto engine = ctx.state->engine.lock();
  if (engine.poisoned()) return answer_error(kStateLocked);
  auto config = engine->load_config();
  if (!config.ok()) return answer_error(config.error().display());
  config->mail.outlook_folders = std::move(paths);
  auto saved = engine->save_config(*config);
  if (!saved.ok()) return answer_error(saved.error().display());
  return answer_null();
}

// Success means the job was queued, not that the mails have arrived.
CommandOutput sync_outlook_now(CommandContext& ctx, CommandArgs& args) {
  const bool full = args.boolean(0);
  if (auto failed = queue_sync(*ctx.state, full)) return answer_error(*failed);
  return answer_null();
}

// Runs the listing script and waits for it, so the engine lock is held only while the selection is
// read; a slow Outlook would otherwise block every other user of the engine.
CommandOutput outlook_folders(CommandContext& ctx, CommandArgs&) {
  std::vector<std::string> selected;
  {
    // Unlike in outlook_status, settings that cannot be read are no failure here: the folders are
    // still listed, with nothing selected.
    auto engine = ctx.state->engine.lock();
    if (!engine.poisoned()) {
      auto config = engine->load_config();
      if (config.ok()) selected = std::move(config->mail.outlook_folders);
    }
  }
  const outlook::BridgeIo io = bridge_io(ctx.services);
  auto script = outlook::write_temp_script(io.temp_dir, outlook::kListScriptName, outlook::list_script());
  if (!script.ok()) return answer_error(script.error());
  if (io.processes == nullptr) return answer_error(outlook::powershell_start_failure(outlook::kNoLauncher));
  auto run = outlook::PowerShellRun::start(*io.processes, outlook::powershell_argv(*script));
  if (!run.ok()) return answer_error(outlook::powershell_start_failure(run.error()->display()));
  (*run)->set_deadline(io.timeout);
  auto out = (*run)->take_stdout();
  if (!out) return answer_error("sin stdout");

  std::vector<outlook::OutFolder> folders;
  outlook::LineReader lines(*out);
  // Output is read to its end even once the list is full: further folders are parsed and dropped,
  // so the script is not left blocked on a full pipe before the wait below.
  while (auto raw = lines.next()) {
    auto text = outlook::record_candidate(*raw);
    if (!text) continue;
    auto folder = outlook::parse_out_folder_line(*text);
    if (folder.ok() && folders.size() < kMaxFolders) folders.push_back(std::move(folder).value());
  }
  const platform::ExitStatus status = (*run)->wait();
  const std::string err = (*run)->error_text();
  // A failure is told only when no folder arrived. Three folders followed by a timeout answer
  // those three, and a successful run that printed none answers an empty list.
  if (folders.empty()) {
    if ((*run)->timed_out()) return answer_error(outlook::kNoResponse);
    if (!status.success()) {
      const std::string_view trimmed = state::trim_unicode_whitespace(err);
      // The script's own error text is preferred; a blank one gives the general no-response
      // message.
      return answer_error(trimmed.empty() ? outlook::kNoResponse : trimmed);
    }
  }
  std::string answer;
  json::Writer w(answer);
  w.begin_object();
  w.key("folders").begin_array();
  for (const outlook::OutFolder& f : folders) outlook::write_out_folder(w, f);
  w.end_array();
  w.key("selected").begin_array();
  for (const std::string& s : selected) w.string(s);
  w.end_array();
  w.end_object();
  // Checked once after all writes, so a text that has no JSON form fails the whole answer instead
  // of sending a broken one.
  if (!w.status().ok()) return answer_error(state::AppError::serialization(w.status().error()).display());
  return app::CommandOutput::json(std::move(answer));
}

CommandOutput open_outlook_mail(CommandContext& ctx, CommandArgs& args) {
  const std::string id = args.text(0);
  constexpr std::string_view kPrefix = "outlook:";
  if (!std::string_view(id).starts_with(kPrefix)) return answer_error("no es un correo de Outlook");
  // The rest of the id after the prefix must pass this check before it reaches a command line;
  // "outlook:00AB" hands over "00AB".
  const auto entry_id = outlook::checked_entry_id(std::string_view(id).substr(kPrefix.size()));
  if (!entry_id) return answer_error("no es un correo de Outlook");
  auto script = outlook::write_temp_script(ctx.services.temp_dir, outlook::kOpenScriptName, outlook::open_script());
  if (!script.ok()) return answer_error(script.error());
  if (ctx.services.processes == nullptr) return answer_error(outlook::powershell_start_failure(outlook::kNoLauncher));
  // The entry id travels as an argument of its own, not as part of the script's text. The process
  // is detached, so only a failure to start is answered, not one inside the script.
  auto started = ctx.services.processes->start_detached(outlook::powershell_argv(*script, {"-EntryId", *entry_id}));
  if (!started.ok()) return answer_error(outlook::powershell_start_failure(io_error_text(started.error())));
  return answer_null();
}

CommandOutput open_outlook_attachment(CommandContext& ctx, CommandArgs& args) {
  const std::string id = args.text(0);
  auto path = outlook::save_outlook_attachment(bridge_io(ctx.services), id);
  if (!path.ok()) return answer_error(path.error());
  // Opening through the shared helper also marks the saved file to be kept at quit, since the
  // other program may still be using it.
  auto opened = open_with_default_app(ctx.services, *path);
  if (!opened.ok()) return answer_error(opened.error());
  return answer_null();
}

// Saves the attachment the same way but only answers its path; nothing is opened, and the file is
// not marked here to outlive the quit.
CommandOutput outlook_attachment_path(CommandContext& ctx, CommandArgs& args) {
  const std::string id = args.text(0);
  auto path = outlook::save_outlook_attachment(bridge_io(ctx.services), id);
  if (!path.ok()) return answer_error(path.error());
  return answer_text(*path);
}

}  // namespace yelto::commands
