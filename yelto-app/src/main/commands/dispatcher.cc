#include "yelto-app/src/main/commands/dispatcher.h"

#include <utility>

#include "morvane-common/fmt.h"
#include "morvane-common/json.h"
#include "morvane-common/link_rule.h"
#include "morvane-common/log.h"
#include "yelto-app/src/main/commands/pst_ids.h"
#include "yelto-app/src/main/platform/guard.h"
#include "yelto-app/src/main/platform/paths.h"

namespace yelto::commands {

namespace json = morvane::common::json;
namespace mc = morvane::common;

namespace {
constexpr const char* kLog = "yelto_app::commands";

// The threads of the commands that run off the window's thread. A command that reaches a file of a
// listed place (a path, a PST mail's id) waits in the places' pool, in the lane of the listed place
// its text lies below (the PST file for its mail): a place that stops answering (a network share)
// holds at most two threads, its further calls wait in its own lane's queue, and the other places'
// calls go on (a folder being added has a lane of its own: see lane()). Searches and the other
// commands read the index or wait on another program, never a listed file (the list of the folders
// looks the folders up, a lane per call: see lane()): they wait in a pool of their own, a lane per
// command, so that no place that hangs ever holds a search up, and a search that newer typing
// replaced while it waited is dropped at once.
// Previews go one at a time: while a job holds the engine, the newest waits and each one it replaced
// goes. Each pool bounds its threads (RequestPool::kMostThreads) and its queue.
constexpr std::size_t kThreads = 4;
constexpr std::size_t kThreadsPerLane = 2;
constexpr const char* kThreadName = "yelto-cmd";

using AnswerFn = app::CommandHandler::AnswerFn;

// A call on its way to a pool's thread. It answers exactly once: with what its body answered, or,
// when it never runs (no room in the queue, replaced by a newer call while it waited, still queued
// when the pool went), with why.
class PendingCall {
 public:
  PendingCall(CommandContext ctx, const CommandEntry& entry, CommandArgs args, AnswerFn answer)
      : ctx_(ctx), entry_(entry), args_(std::move(args)), answer_(std::move(answer)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() { give_up(); }

  bool replaced() const { return ctx_.replaced(); }

  // A body that fails fatally ends the program as it would on the window's thread, rather than
  // ending only its own thread and leaving the page waiting for an answer.
  void run() {
    platform::run_guarded([&] {
      app::CommandOutput out = entry_.body(ctx_, args_);
      std::exchange(answer_, nullptr)(std::move(out));
    });
  }

  void give_up() {
    if (!answer_) return;
    std::string why = replaced() ? std::string(kReplaced) : mc::format("no hay hilo libre para la orden {}", entry_.name);
    std::exchange(answer_, nullptr)(app::CommandOutput::error(std::move(why)));
  }

 private:
  CommandContext ctx_;
  const CommandEntry& entry_;
  CommandArgs args_;
  AnswerFn answer_;
};

}  // namespace

Dispatcher::Dispatcher(CommandServices services)
    : services_(std::move(services)),
      calls_(std::make_unique<CallOrder[]>(command_table().size())),
      places_(kThreads, kThreadsPerLane, kThreadName),
      previews_(1, 1, kThreadName),
      others_(kThreads, kThreadsPerLane, kThreadName) {}

Dispatcher::Lane Dispatcher::lane(app::AppHandle& app, const CommandEntry& entry, const CommandArgs& args) {
  if (entry.name == "get_preview") return {&previews_, std::string(entry.name)};
  // folder_infos looks up every listed folder. A folder whose lookup hangs holds the calls that ask
  // for it until the lookup is given up (its limit); once it is, later calls are told at once that
  // it cannot be read. Each call is a lane of its own: two folders that hang (two listed folders of
  // one share) would otherwise hold both threads of a shared lane, and every later list of the
  // folders would wait behind them.
  if (entry.name == "folder_infos") return {&others_, mc::format("folder_infos {}", ++folder_lists_)};
  // start_index reads no file below the folder: it looks the folder itself up, once at a time for
  // any path (a later call waits for the lookup under way, within its limit, and takes its answer).
  // A lane per folder of its own, then: adding a listed folder again whose reads hang would
  // otherwise wait behind them for good.
  if (entry.name == "start_index")
    return {&places_, mc::format("start_index {}", std::get<std::string>(args.values().at(0)))};
  // The file a call reaches, by its text alone: nothing is looked up on the caller's thread.
  std::optional<std::string> path;
  if (!entry.args.empty() && entry.args[0].kind == ArgKind::Text) {
    const std::string& first = std::get<std::string>(args.values()[0]);
    if (entry.args[0].key == "path") {
      path = first;
    } else if (entry.args[0].key == "id") {
      if (auto att = parse_attachment_id(first, kMailTexts); att.ok()) {
        path = std::move(att->path);
      } else if (auto mail = parse_mail_id(first, kMailTexts); mail.ok()) {
        path = std::move(mail->path);
      }
    }
  }
  if (!path) return {&others_, std::string(entry.name)};
  // A path below no listed place (it is refused, or it is a folder about to be listed) is a lane
  // of its own.
  std::string root;
  if (app.has_state()) root = platform::root_holding(*path, app::admission_roots(app, services_.temp_dir, {}));
  return {&places_, root.empty() ? std::move(*path) : std::move(root)};
}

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
  // `app`, `state` and the services outlive the call.
  CommandArgs values = std::move(args).value();
  Lane where = lane(app, *entry, values);
  auto call = std::make_shared<PendingCall>(context(app, state, *entry), *entry, std::move(values), std::move(answer));
  std::function<bool()> dropped;
  if (entry->newest_only) dropped = [call] { return call->replaced(); };
  if (where.pool->submit(std::move(where.name), [call] { call->run(); }, std::move(dropped))) return;
  // No room in its lane's queue, or no thread to run it: the command is refused at once rather than
  // run here, on the window's thread, where a wait of its (a folder that hangs, another program)
  // would freeze the window.
  KEL_LOG_WARN(kLog, "no thread is free for the command {}", entry->name);
  call->give_up();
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
    // A folder on the way that cannot be read for the moment vouches for nothing.
    case morvane::common::links::EntryType::Unreadable: return mc::err("no se puede leer: " + std::string(path));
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
