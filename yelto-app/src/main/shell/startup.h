// Start-up: the data folder, the engine, the channels and flags, AppState, the shell's
// configuration, the application context on an 8 MiB-stack thread, and the event loop.
//
// Fatal texts (exit code 101): "no se pudo abrir el motor de Yelto: <AppError debug form>",
// "unable to create thread with 8MiB stack: <system error>", "error al ejecutar Yelto: <shell
// error>"; a context builder that fails writes one line to standard error and exits with 101.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane-common/result.h"
#include "yelto-app/src/main/platform/env.h"
#include "yelto-app/src/main/platform/hotkey.h"
#include "yelto-app/src/main/platform/temp_folder.h"
#include "yelto-app/src/main/shell/app_state.h"
#include "yelto-app/src/main/shell/bridge.h"
#include "yelto-app/src/main/shell/context.h"
#include "yelto-app/src/main/shell/engine.h"
#include "yelto-app/src/main/shell/setup.h"

namespace yelto::app {

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// The desktop shell as start-up configures and runs it.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual void add_dialog_service() = 0;
  virtual void add_hotkey_service(
      std::function<void(AppHandle&, const platform::Accelerator&, platform::ShortcutState)> handler) = 0;
  virtual void manage(std::shared_ptr<AppState> state) = 0;
  virtual void set_command_handler(std::shared_ptr<CommandHandler> handler) = 0;
  virtual void set_setup(std::function<morvane::common::Status<std::string>(const AppHandlePtr&)> setup) = 0;
  virtual void set_close_handler(std::function<void(AppHandle&)> handler) = 0;
  // Builds the application, opens the main window, runs setup, runs the event loop; returns the
  // exit code asked for at quit, or the shell's failure. It returns once the loop has ended, with
  // the window, the tray icon and the hotkey gone: start-up then stops the jobs and closes the engine.
  virtual morvane::common::Result<int, std::string> run(AppContext context) = 0;
};

// How long a quit may go on once the window is gone before the process ends as it stands (as a kill
// would end it: what was committed stays). The running job gets 10 s to stop (jobs/worker.h), the
// engine's close and the emptying of the temporary folder follow; the rest is room for a busy machine.
inline constexpr std::chrono::milliseconds kQuitBound{15'000};

struct StartupDeps {
  // Makes this process the one copy of the program on its data folder, before anything of the data
  // folder is touched: nothing when it is (or when copies cannot be told apart), otherwise the exit
  // code to end with, the running copy having been shown (or the user told it runs). Null: no check.
  std::function<std::optional<int>()> claim_instance;
  const platform::Environment* env = nullptr;
  EngineBackend* engine = nullptr;
  Shell* shell = nullptr;
  std::shared_ptr<CommandHandler> commands;
  Background background;
  // The body of the context builder thread (fails only by a fatal error).
  std::function<AppContext()> build_context;
  std::function<void()> install_pdf_panic_filter;
  // The private temporary folder: emptied once the engine is open (an earlier run's leftovers),
  // and at quit all but what was handed to another program. Null: left alone.
  std::shared_ptr<platform::TempFolder> temp;
  std::FILE* err = stderr;
  // Ends the process at once, as a kill would: what a quit still does after `quit_bound` (a job, a
  // close or a folder that does not answer) is left undone. Null: the quit is not bounded.
  std::function<void()> end_now;
  std::chrono::milliseconds quit_bound = kQuitBound;
};

// Ends the process with `code` at once, as a kill would. The standard streams are flushed only when no
// other thread is in the middle of a write to them: a thread blocked on a full pipe holds the stream's
// lock, and waiting for it would keep the process alive past the quit's bound.
[[noreturn]] void end_process_now(int code);

// Runs start-up to the end of the event loop, then the rest of the quit: the jobs are stopped (a
// bounded wait), the engine is closed only once the running job has let go of it (a job that did
// not stop in time leaves it to the process's end, which keeps what was committed), and the
// temporary folder is emptied of all but what was handed out. Returns the exit code. Fatal failures
// are raised as FatalError (run_main turns them into the message and exit code 101).
int run_startup(StartupDeps& deps);

// Steps 2 to 6: the data folder, the index, the store, the signature reset on an empty index.
// What the user is to be told of (a damaged index set aside) is added to `notices` when given.
morvane::common::Result<Engine, AppError> open_engine(const platform::Environment& env, EngineBackend& backend,
                                                      std::vector<StartupNotice>* notices = nullptr);

// The index in `folder`. An index whose files are damaged (an empty or garbled meta.json, a segment
// file missing or garbled) can only be built again, while the settings beside it are intact: rather
// than end every start with the damage, it is moved aside to "<folder>.dañado-<UTC date>-<time>", a
// new empty index takes its place, and `notices` gets the message for the user. Of the copies set
// aside by now, the newest kKeptDamagedIndexes stay and the older ones are removed. The empty index
// then has every signature removed (open_engine), so the start-up's folder and PST jobs index
// everything again. Any other failure (a folder that cannot be reached or written, a damaged index
// that cannot be moved) ends the start as before.
morvane::common::Result<std::unique_ptr<DocumentIndexHandle>, AppError> open_index(
    EngineBackend& backend, const std::string& folder, std::vector<StartupNotice>* notices);

// How many copies of a damaged index are kept beside it (the newest ones); open_index removes the
// older ones once a new index is open.
inline constexpr std::size_t kKeptDamagedIndexes = 2;

// The message of a damaged index moved to `set_aside_to`; of the damage, only how its text begins
// (300 bytes at most). It says that only the newest kKeptDamagedIndexes copies are kept.
std::string damaged_index_notice(const std::string& set_aside_to, const AppError& damage);

}  // namespace yelto::app
