// What a command body works with: the application handle, the shared state (when its table entry
// looks it up), and the desktop services the file commands use. Also the answers and the error
// texts every command shares.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "morvane-common/bounded_call.h"
#include "morvane-common/channel.h"
#include "morvane-common/io_error.h"
#include "yelto-app/src/main/platform/env.h"
#include "yelto-app/src/main/platform/file_access.h"
#include "yelto-app/src/main/platform/folder_check.h"
#include "yelto-app/src/main/platform/opener.h"
#include "yelto-app/src/main/platform/process.h"
#include "yelto-app/src/main/platform/temp_folder.h"
#include "yelto-app/src/main/records.h"
#include "yelto-app/src/main/shell/app_state.h"
#include "yelto-app/src/main/shell/bridge.h"

namespace yelto::mail::pst {
class PstOpener;
}

namespace yelto::commands {

struct CommandServices {
  const platform::Environment* env = nullptr;     // for the data folder
  platform::DesktopOpener* opener = nullptr;      // opening files, showing them in their folder
  platform::ProcessLauncher* processes = nullptr;  // programs the mail commands start
  std::string temp_dir;                            // the private temporary folder; empty when none
  // How long an Outlook command waits for PowerShell; the bridge's own bound when unset.
  std::optional<std::chrono::milliseconds> outlook_timeout;
  mail::pst::PstOpener* pst = nullptr;             // PST files; null: the PST library
  // The bound on a PST mail command's file-system calls on its file (the admission's look-ups, the
  // library's open): on a share that stopped answering the command answers that the file does not
  // answer instead of holding its thread. Tests shorten it and make a call hang.
  morvane::common::CallBound pst_stalls;
  // The private temporary folder's keeper: what is handed to another program from it survives
  // the clean at quit. Null: nothing is kept.
  platform::TempFolder* temp_folder = nullptr;
  // What a folder path names (start_index, folder_infos); unset: platform::folder_state.
  std::function<platform::FolderState(std::string_view)> folder_state;
  // The bound on that look-up: a folder that has not answered by then cannot be read. Tests
  // shorten it and make a look-up slow.
  morvane::common::CallBound folder_stalls;
  // Called (by tests) with each path admitted_path let through, before the command uses it.
  std::function<void(const std::string&)> admitted;
};

// The calls of one command, numbered as they arrive; any thread may ask which is the newest.
class CallOrder {
 public:
  std::uint64_t arrive() { return last_.fetch_add(1) + 1; }
  bool newest(std::uint64_t call) const { return last_.load() == call; }

 private:
  std::atomic<std::uint64_t> last_{0};
};

struct CommandContext {
  app::AppHandle& app;
  app::AppState* state;  // null for commands that do not look it up
  const CommandServices& services;
  std::string_view command;
  // For a command whose newest call alone matters: its calls, and this one's number.
  const CallOrder* calls = nullptr;
  std::uint64_t call = 0;

  // A newer call of the same command has arrived since this one did.
  bool replaced() const { return calls != nullptr && !calls->newest(call); }
};

// --- Shared error texts ---------------------------------------------------------------------------

inline constexpr std::string_view kStateLocked = "estado bloqueado";   // engine lock poisoned
inline constexpr std::string_view kQueueLocked = "cola bloqueada";     // job-sender lock poisoned
inline constexpr std::string_view kClosedChannel = "sending on a closed channel";
// A call given up because a newer one replaced it; the page has moved on and drops its answer.
inline constexpr std::string_view kReplaced = "reemplazada por una llamada más reciente";

// The display text of an operating-system failure: "{message} (os error {code})".
std::string io_error_text(const morvane::common::IoErrorPtr& error);

// The text of a job send that failed because the worker has ended; the job that came back with
// the failure is released here.
template <class T>
std::string send_error_text(morvane::common::SendError<T>&& failed) {
  [[maybe_unused]] T released = std::move(failed.value);
  return std::string(kClosedChannel);
}

// --- Answers --------------------------------------------------------------------------------------

inline app::CommandOutput answer_null() { return app::CommandOutput::json("null"); }
inline app::CommandOutput answer_error(std::string_view text) { return app::CommandOutput::error(std::string(text)); }
app::CommandOutput answer_text(std::string_view utf8);
app::CommandOutput answer_unsigned(std::uint64_t n);

// A result record (or list of them) as JSON; a text that is not UTF-8 (which no producer should
// hand over) is answered as the serialisation failure instead of a broken text.
template <class T>
app::CommandOutput answer_json(const T& value) {
  auto text = app::to_json(value);
  if (!text.ok()) return answer_error(state::AppError::serialization(text.error()).display());
  return app::CommandOutput::json(std::move(text).value());
}

// --- Steps shared by the folder and indexing commands -------------------------------------------

// Loads the settings under the engine lock, lets `change` edit them and saves them whole. The
// caller goes on with its other steps (watching, queueing) whatever happens here, and answers the
// failure's text at its end: "estado bloqueado", or the load's or the save's text. A change that
// was not stored must not look done: the page would show a folder or PST file the next start
// forgets.
template <class F>
[[nodiscard]] std::optional<std::string> settings_step(app::AppState& state, F&& change) {
  auto engine = state.engine.lock();
  if (engine.poisoned()) return std::string(kStateLocked);
  auto config = engine->load_config();
  if (!config.ok()) return config.error().display();
  change(*config);
  auto saved = engine->save_config(*config);
  if (!saved.ok()) return saved.error().display();
  return std::nullopt;
}

// Sends a watch command; a poisoned lock or a closed channel is logged (the folder's changes are
// then not followed, or still followed, until the next start) and the command goes on.
void watch_send(app::AppState& state, app::WatchCommand command);

// Queues a job: none on success, else "cola bloqueada" (poisoned lock) or the closed-channel text.
std::optional<std::string> job_send(app::AppState& state, app::Job job);

// Why an earlier removal of a folder or PST file did not complete (the worker removes what it left
// before its next job), for the answer of the removal commands; none when every removal completed.
std::optional<std::string> unfinished_removal(app::AppState& state);

// --- What a path may reach ------------------------------------------------------------------------

// The one admission check (platform::admit_path) over the roots of this program: the configured
// folders and PST files, the private temporary folder and the data folder. Where `path` leads, or
// the refusal's text.
morvane::common::Result<std::string, std::string> admitted_path(const CommandContext& ctx, std::string_view path,
                                                                platform::Reach reach);

// Checks an admitted path again right before it is handed to another program, which opens it by
// its text later: it must still be reached without a link (a link swapped in since the check is
// refused, "ruta no permitida: {path}") and still exist ("no existe: {path}").
morvane::common::Status<std::string> still_unlinked(std::string_view path, const std::string& admitted);

}  // namespace yelto::commands
