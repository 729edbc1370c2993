// The command dispatcher: takes a command name and the page's argument object (or a bytes payload)
// and answers JSON text, raw bytes or an error text. The shell's page bridge and the tests call the
// same function. It keeps no state between calls; every command runs to its end on the caller's
// thread (the main thread in the program), but those that wait on another program or may take
// long (searching, previews, reading files and mail), which invoke_async runs on the threads of a
// few bounded pools (see dispatcher.cc).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "yelto-app/src/main/commands/command_table.h"
#include "yelto-app/src/main/commands/context.h"
#include "yelto-app/src/main/platform/env.h"
#include "yelto-app/src/main/platform/request_pool.h"
#include "yelto-app/src/main/shell/bridge.h"

namespace yelto::commands {

class Dispatcher final : public app::CommandHandler {
 public:
  explicit Dispatcher(CommandServices services);

  // Nothing when `command` is not exactly one of the commands with a body; otherwise the answer:
  // the arguments' failure, or what the command answered.
  std::optional<app::CommandOutput> invoke(app::AppHandle& app, std::string_view command,
                                           const app::CommandInput& input) override;
  // As invoke(); a command marked off_main_thread reads its arguments here and its body waits in a
  // pool's queue for a thread, which answers. A call with no room in the queue is refused at once
  // ("no hay hilo libre para la orden {name}"); a newest-only call replaced while it waited goes
  // unrun and answers that it was replaced (kReplaced).
  void invoke_async(app::AppHandle& app, std::string_view command, app::CommandInput input,
                    AnswerFn answer) override;

  const CommandServices& services() const { return services_; }

 private:
  // The context of one call of `entry`; a call of a newest-only command is numbered here, on the
  // thread that received it, before it may go to a thread of its own.
  CommandContext context(app::AppHandle& app, app::AppState* state, const CommandEntry& entry);

  // The pool and lane a call of `entry` waits in.
  struct Lane {
    platform::RequestPool* pool;
    std::string name;
  };
  Lane lane(app::AppHandle& app, const CommandEntry& entry, const CommandArgs& args);

  CommandServices services_;
  // One per entry of the command table, in its order.
  std::unique_ptr<CallOrder[]> calls_;
  // folder_infos calls so far: each waits in a lane of its own.
  std::atomic<std::uint64_t> folder_lists_{0};
  // Declared last: they go first, and the calls still queued in them are answered while the rest
  // of the dispatcher is still there.
  platform::RequestPool places_;    // commands on a file of a listed place, a lane per place
  platform::RequestPool previews_;  // get_preview, one at a time
  platform::RequestPool others_;    // every other command, a lane per command
};

// The program's command handler: the desktop opener (xdg-open, the file manager over the session
// bus) over the process launcher, the data folder from `env`, the private temporary folder `temp`
// (null when it cannot be made; the file commands then admit only the configured folders and files).
std::shared_ptr<app::CommandHandler> make_desktop_commands(const platform::Environment& env,
                                                          std::shared_ptr<platform::TempFolder> temp);

}  // namespace yelto::commands
