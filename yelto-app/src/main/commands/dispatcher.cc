#include "yelto-app/src/main/commands/dispatcher.h"

#include "morvane-common/fmt.h"
#include "morvane-common/json.h"
#include "morvane-common/link_rule.h"
#include "morvane-common/log.h"
#include "morvane-common/thread.h"
#include "yelto-app/src/main/platform/guard.h"
#include "yelto-app/src/main/platform/paths.h"

namespace yelto::commands {

namespace json = morvane::common::json;
namespace mc = morvane::common;

namespace {
constexpr const char* kLog = "yelto_app::commands";
}  // namespace

Dispatcher::Dispatcher(CommandServices services)
    : services_(std::move(services)), calls_(std::make_unique<CallOrder[]>(command_table().size())) {}

CommandContext Dispatcher::context(app::AppHandle& app, app::AppState* state, const CommandEntry& entry) {
  CommandContext ctx{app, state, services_, entry.name};
  if (entry.newest_only) {
    CallOrder& calls = calls_[static_cast<std::size_t>(&entry - command_table().data())];
    ctx.calls = &calls;
    ctx.call = calls.arrive();
  }
  return ctx;
}

std::optional<app::CommandOutput> Dispatcher::invoke(app::AppHandle& app, std::string_view command,
                                                     const app::CommandInput& input) {
  const CommandEntry* entry = find_command(command);
  if (entry == nullptr || entry->body == nullptr) return std::nullopt;
  app::AppState* state = nullptr;
  if (entry->state == StateLookup::BeforeArgs) state = &app.state();
  auto args = read_command_args(*entry, input);
  if (!args.ok()) return app::CommandOutput::error(std::move(args).error());
  if (entry->state == StateLookup::AfterArgs) state = &app.state();
  CommandContext ctx = context(app, state, *entry);
  return entry->body(ctx, *args);
}

void Dispatcher::invoke_async(app::AppHandle& app, std::string_view command, app::CommandInput input,
                              AnswerFn answer) {
  const CommandEntry* entry = find_command(command);
  if (entry == nullptr || entry->body == nullptr || !entry->off_main_thread) {
    answer(invoke(app, command, input));
    return;
  }
  app::AppState* state = nullptr;
  if (entry->state == StateLookup::BeforeArgs) state = &app.state();
  auto args = read_command_args(*entry, input);
  if (!args.ok()) {
    answer(app::CommandOutput::error(std::move(args).error()));
    return;
  }
  if (entry->state == StateLookup::AfterArgs) state = &app.state();
  // The body owns its arguments and the answer; `app`, `state` and the services outlive it.
  // A body that fails fatally ends the program as it would on the main thread, rather than ending
  // only its own thread and leaving the page waiting for an answer.
  auto task = [this, ctx = context(app, state, *entry), entry, args = std::move(args).value(), answer]() mutable {
    platform::run_guarded([&] { answer(entry->body(ctx, args)); });
  };
  std::string name = mc::format("yelto-cmd-{}", entry->name);
  if (services_.start_thread) {
    if (services_.start_thread(std::move(name), std::move(task))) return;
  } else {
    auto started = mc::try_spawn(std::move(name), std::move(task));
    if (started.ok()) {
      started->detach();
      return;
    }
  }
  // No thread to spare: the command is refused rather than run here, on the window's thread, where
  // a wait of its (a folder that hangs, another program) would freeze the window.
  KEL_LOG_WARN(kLog, "no thread could be started for the command {}", entry->name);
  answer(app::CommandOutput::error(mc::format("no hay hilo libre para la orden {}", entry->name)));
}

// --- Shared helpers of the bodies -----------------------------------------------------------------

std::string io_error_text(const mc::IoErrorPtr& error) { return error->display(); }

app::CommandOutput answer_text(std::string_view utf8) {
  std::string out;
  json::Writer w(out);
  w.string(utf8);
  if (!w.status().ok()) return answer_error(state::AppError::serialization(w.status().error()).display());
  return app::CommandOutput::json(std::move(out));
}

app::CommandOutput answer_unsigned(std::uint64_t n) { return app::CommandOutput::json(std::to_string(n)); }

void watch_send(app::AppState& state, app::WatchCommand command) {
  const char* what = command.kind == app::WatchCommand::Kind::Watch ? "watched" : "unwatched";
  auto tx = state.watch_tx.lock();
  if (tx.poisoned()) {
    KEL_LOG_WARN(kLog, "the watch commands' lock is poisoned: {} is not {} until the next start", command.folder,
                 what);
    return;
  }
  const std::string folder = command.folder;
  if (auto sent = tx->send(std::move(command)); !sent.ok())
    KEL_LOG_WARN(kLog, "the watch control has ended: {} is not {} until the next start", folder, what);
}

std::optional<std::string> job_send(app::AppState& state, app::Job job) {
  auto tx = state.job_tx.lock();
  if (tx.poisoned()) return std::string(kQueueLocked);
  auto sent = tx->send(std::move(job));
  if (!sent.ok()) return send_error_text(std::move(sent).error());
  return std::nullopt;
}

std::optional<std::string> unfinished_removal(app::AppState& state) {
  std::string problem = *state.removal_problem.lock();
  if (problem.empty()) return std::nullopt;
  return problem;
}

mc::Result<std::string, std::string> admitted_path(const CommandContext& ctx, std::string_view path,
                                                   platform::Reach reach) {
  std::string data = ctx.services.env != nullptr ? platform::data_dir(*ctx.services.env) : std::string();
  const platform::AdmissionRoots roots = app::admission_roots(ctx.app, ctx.services.temp_dir, std::move(data));
  auto admitted = platform::admit_path(path, roots, reach);
  if (!admitted.ok()) return mc::err(admitted.error().display());
  if (ctx.services.admitted) ctx.services.admitted(*admitted);
  return std::move(admitted).value();
}

mc::Status<std::string> still_unlinked(std::string_view path, const std::string& admitted) {
  switch (morvane::common::links::entry_type_at_root("/", admitted)) {
    case morvane::common::links::EntryType::File:
    case morvane::common::links::EntryType::Folder: return mc::ok_unit;
    case morvane::common::links::EntryType::Missing: return mc::err("no existe: " + std::string(path));
    case morvane::common::links::EntryType::Link:
    case morvane::common::links::EntryType::Other: break;
  }
  return mc::err("ruta no permitida: " + std::string(path));
}

// --- The program's handler ------------------------------------------------------------------------

namespace {

// Owns the desktop services for as long as the program runs.
class DesktopCommands final : public app::CommandHandler {
 public:
  DesktopCommands(const platform::Environment& env, std::shared_ptr<platform::TempFolder> temp)
      : temp_(std::move(temp)), opener_(processes_, bus_), dispatcher_(services(env)) {}

  std::optional<app::CommandOutput> invoke(app::AppHandle& app, std::string_view command,
                                           const app::CommandInput& input) override {
    return dispatcher_.invoke(app, command, input);
  }
  // The shell calls this one: the commands that wait on another program or may take long run off its
  // thread.
  void invoke_async(app::AppHandle& app, std::string_view command, app::CommandInput input,
                    AnswerFn answer) override {
    dispatcher_.invoke_async(app, command, std::move(input), std::move(answer));
  }

 private:
  CommandServices services(const platform::Environment& env) {
    CommandServices s;
    s.env = &env;
    s.opener = &opener_;
    s.processes = &processes_;
    if (temp_ != nullptr) {
      s.temp_dir = temp_->path();
      s.temp_folder = temp_.get();
    }
    return s;
  }

  std::shared_ptr<platform::TempFolder> temp_;
  platform::PosixProcessLauncher processes_;
  platform::SessionFileManagerBus bus_;
  platform::SystemOpener opener_;
  Dispatcher dispatcher_;
};

}  // namespace

std::shared_ptr<app::CommandHandler> make_desktop_commands(const platform::Environment& env,
                                                          std::shared_ptr<platform::TempFolder> temp) {
  return std::make_shared<DesktopCommands>(env, std::move(temp));
}

}  // namespace yelto::commands
