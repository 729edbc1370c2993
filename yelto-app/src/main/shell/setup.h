// The setup routine the shell calls once its event loop is ready, and the background threads it
// starts: the worker, the watch control with its change notifier, the Outlook timer. Then the tray
// and the hotkey.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane-common/channel.h"
#include "morvane-common/sync.h"
#include "yelto-app/src/main/platform/image.h"
#include "yelto-app/src/main/platform/watcher.h"
#include "yelto-app/src/main/shell/app_state.h"

namespace yelto::app {

template <class T>
using ReceiverHolder = std::shared_ptr<morvane::common::Mutex<std::optional<morvane::common::Receiver<T>>>>;

// The title of the message about a damaged state file.
inline constexpr char kStoreNoticeTitle[] = "Kelvoran Search";
// Something start-up met and mended that the user is told of once, in a message box, when the
// window is there.
struct StartupNotice {
  std::string title;
  std::string text;
};
inline constexpr const char* kNoticeTitle = "Kelvoran Search";

// What start-up hands to the setup routine, in this order.
struct SetupCaptures {
  morvane::common::Sender<Job> job_tx;
  Flag paused;
  Flag cancel;
  ReceiverHolder<Job> job_rx;
  ReceiverHolder<WatchCommand> watch_rx;
  // The message about a damaged state file that start-up set aside, shown once the window is up.
  std::optional<std::string> store_notice;
  // What else start-up mended (the index set aside), shown after the state file's message, in this order.
  std::vector<StartupNotice> notices;
};

using NotifierResult = morvane::common::Result<std::unique_ptr<platform::ChangeNotifier>, std::string>;

// The background machinery's bodies. The jobs subsystem supplies the real worker, change handler
// and watch control; default_background() holds stand-ins (the worker receives and drops jobs, the
// change handler drops notifications, the watch control applies watch commands).
struct Background {
  std::function<void(AppHandlePtr, morvane::common::Receiver<Job>, Flag paused, Flag cancel)> run_worker;
  std::function<void(AppState&, morvane::common::Sender<Job>&, platform::WatchNotification)> on_watch_event;
  std::function<NotifierResult(platform::WatchHandler)> make_notifier;
  std::function<void(morvane::common::Receiver<WatchCommand>, NotifierResult)> run_watch_control;
  // Sleeps for the duration; false ends the timer thread (tests only).
  std::function<bool(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds outlook_first{20'000};
  std::chrono::milliseconds outlook_every{300'000};
  // At quit, once the window is gone: stop the running job and wait (bounded) for the worker to let
  // go of its writer; true when it did (or no job ran), false when the wait ran out first.
  std::function<bool(AppState&)> stop_jobs;
};

Background default_background();

// The routine; only the tray step can fail. Hotkey problems go to `err`; the notices are shown last,
// each in a message box (none without the dialog service).
morvane::common::Status<std::string> setup_app(const AppHandlePtr& app, SetupCaptures& captures,
                                               const Background& background,
                                               const platform::RgbaImage& icon, std::FILE* err);

// The Outlook timer's body: first look after outlook_first, then every outlook_every; a sync job
// (not full) when outlookEnabled is set and no synchronisation is queued or running
// (AppState::outlook_syncs). Returns only when `sleep` says stop.
void outlook_autosync_loop(const AppHandlePtr& app, morvane::common::Sender<Job> job_tx,
                           const Background& background);

}  // namespace yelto::app
