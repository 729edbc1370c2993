/*
 * Starts the program's background threads and then the tray, hotkey and start-up notices. Watches
 * on the configured places are set before their first index jobs are queued, so a change during
 * that first pass falls under a watch already in place. The watch handler, the setup code and the
 * mail timer all feed one job channel, which the worker drains. The thread bodies come from a
 * Background table, whose plain defaults are here too.
 */
#include "yelto-app/src/main/shell/setup.h"

#include <cstdio>
#include <thread>

#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"
#include "morvane-common/log.h"
#include "morvane-common/thread.h"
#include "yelto-app/src/main/shell/window_handlers.h"

namespace yelto::app {

namespace mc = morvane::common;

namespace {

constexpr const char* kLog = "yelto_app::setup";

// The thread is detached and may outlive the caller, so a body must own what it captures, by copy
// or move. A failed spawn ends the program, so set-up never goes on with a thread missing.
template <class F>
void start_thread(const char* name, F&& body) {
  auto h = mc::try_spawn(name, std::forward<F>(body));
  if (!h.ok())
    mc::fatal("failed to spawn thread: " + mc::io_error_from_errno(h.error().os_error)->debug());
  h->detach();
}

// Moves the receiver out of its shared slot, which works once per channel: a second call finds the
// slot empty and fails the assertion.
template <class T>
mc::Receiver<T> take_receiver(ReceiverHolder<T>& holder) {
  KEL_ASSERT(holder != nullptr);
  auto guard = holder->lock();
  KEL_ASSERT(!guard.poisoned() && guard->has_value());
  mc::Receiver<T> rx = std::move(**guard);
  // A moved-from optional still has a value; without this reset a second take would pass the check
  // above.
  guard->reset();
  return rx;
}

}  // namespace

Background default_background() {
  Background b;
  // Drops each job until recv fails, which ends the thread; both flags are ignored.
  b.run_worker = [](AppHandlePtr, mc::Receiver<Job> rx, Flag, Flag) {
    while (rx.recv().ok()) KEL_LOG_DEBUG(kLog, "a job arrived; no worker runs jobs in this build");
  };
  b.on_watch_event = [](AppState&, mc::Sender<Job>&, platform::WatchNotification) {};
  b.make_notifier = [](platform::WatchHandler h) { return platform::make_inotify_notifier(std::move(h)); };
  b.run_watch_control = [](mc::Receiver<WatchCommand> rx, NotifierResult notifier) {
    for (;;) {
      auto cmd = rx.recv();
      if (!cmd.ok()) break;
      // Without a notifier, commands are still received and dropped, so the channel keeps its
      // receiving end.
      if (!notifier.ok()) continue;
      if (cmd->kind == WatchCommand::Kind::Watch) {
        (void)(*notifier)->watch(cmd->folder);
      } else {
        (void)(*notifier)->unwatch(cmd->folder);
      }
    }
  };
  // A false result would end the mail timer's loop; this one never gives it.
  b.sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    return true;
  };
  b.stop_jobs = [](AppState& s) {
    // This worker runs no job: asking one to stop is all there is.
    s.stopping.store(true);
    // Cancel goes up before the pause is lifted, so a thread that sees the pause lifted here also
    // sees the cancel.
    s.cancel->store(true);
    s.paused->store(false);
    return true;
  };
  return b;
}

// Waits outlook_first once, then outlook_every between turns: with 1 and 15 minutes, turns would
// fall at 1, 16 and 31.
void outlook_autosync_loop(const AppHandlePtr& app, mc::Sender<Job> job_tx, const Background& b) {
  if (!b.sleep(b.outlook_first)) return;
  for (;;) {
    AppState& s = app->state();
    bool enabled = false;
    {
      // Settings are read again each turn, so a change counts from the next one. A poisoned lock
      // or a failed load skips the turn. The lock ends with this block, before the send and the
      // sleep.
      auto guard = s.engine.lock();
      if (!guard.poisoned()) {
        auto cfg = guard->load_config();
        if (cfg.ok()) enabled = cfg->mail.outlook_enabled;
      }
    }
    // A turn that finds a synchronisation queued or running adds none: the one there reads the mail.
    if (enabled && s.outlook_syncs.add_if_none() && !job_tx.send(Job{Job::SyncOutlook{false}}).ok()) {
      // Only a worker that is gone refuses a job (at quit).
      s.outlook_syncs.done();
    }
    if (!b.sleep(b.outlook_every)) return;
  }
}

// Uses up c (receivers taken, notices cleared), so it can run only once.
mc::Status<std::string> setup_app(const AppHandlePtr& app, SetupCaptures& c, const Background& b,
                                  const platform::RgbaImage& icon, std::FILE* err) {
  AppHandlePtr handle = app;

  mc::Receiver<Job> job_rx = take_receiver(c.job_rx);
  start_thread("yelto-worker", [run = b.run_worker, handle, rx = std::move(job_rx), paused = c.paused,
                                cancel = c.cancel]() mutable {
    run(handle, std::move(rx), paused, cancel);
  });

  // Folders that cannot be read count as none: nothing is watched or queued for them.
  std::vector<std::string> folders = config_enabled_folders(*app).value_or(std::vector<std::string>{});
  std::vector<std::string> pst_files = config_pst_paths(*app);

  NotifierResult notifier = b.make_notifier(
      [on_event = b.on_watch_event, tx = c.job_tx, handle](platform::WatchNotification n) mutable {
        on_event(handle->state(), tx, std::move(n));
      });
  if (notifier.ok()) {
    // Each listed PST file is followed as a file of its own, as the folders are: one that is not
    // there now is followed all the same from when it is (its job, queued below, tells of it).
    for (const auto* list : {&folders, &pst_files}) {
      for (const std::string& place : *list) {
        if (auto watched = (*notifier)->watch(place); !watched.ok())
          KEL_LOG_INFO(kLog, "{} is followed from when it can be watched: {}", place, watched.error());
      }
    }
  }

  mc::Receiver<WatchCommand> watch_rx = take_receiver(c.watch_rx);
  // The control thread owns the notifier from here on, so the watches above must be set before
  // this move.
  auto shared_notifier = std::make_shared<NotifierResult>(std::move(notifier));
  start_thread("yelto-watch-control", [run = b.run_watch_control, rx = std::move(watch_rx),
                                       shared_notifier]() mutable {
    run(std::move(rx), std::move(*shared_notifier));
  });

  // Queued whether or not the watch succeeded. Folders A and B with PST file p give IndexFolder A,
  // IndexFolder B, IndexPst p.
  for (const std::string& f : folders) (void)c.job_tx.send(Job{Job::IndexFolder{f}});
  for (std::string& p : pst_files) (void)c.job_tx.send(Job{Job::IndexPst{std::move(p)}});

  start_thread("yelto-outlook-timer", [handle, tx = c.job_tx, b]() mutable {
    outlook_autosync_loop(handle, std::move(tx), b);
  });

  // A tray failure returns here with the threads already running, and the hotkey and notices are
  // skipped.
  KEL_TRY_STATUS(create_tray(*app, icon));
  register_hotkey_from_settings(*app, err);
  if (c.store_notice) {
    std::fprintf(err, "%s\n", c.store_notice->c_str());
    if (app->dialogs != nullptr) {
      app->dialogs->message(*c.store_notice, kStoreNoticeTitle, platform::MessageKind::Warning, [] {});
    }
    c.store_notice.reset();
  }
  // Unlike the store notice, these are not printed: without dialogs they are dropped by the clear
  // below.
  if (app->dialogs != nullptr) {
    for (const StartupNotice& n : c.notices) app->dialogs->message(n.text, n.title, platform::MessageKind::Warning, [] {});
  }
  c.notices.clear();
  return mc::ok_unit;
}

}  // namespace yelto::app
