/*
 * Checks application start-up and the Outlook timer without a real window, tray or file watcher. A
 * test builds a SetupRun, which moves the Rig's channel ends into the captures and calls setup_app
 * with background bodies that only record. Those bodies write into one Seen under its mutex, and
 * the test waits on its condition variable before it compares. A Rebuild job sent by the
 * destructor ends the worker. Two of the timer tests skip SetupRun and call outlook_autosync_loop
 * directly, with a sleep that counts turns and ends the loop by returning false.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "yelto-app/src/main/shell/setup.h"
#include "yelto-app/tests/shell_fixture.h"

namespace yelto::app {
namespace {

using testing::Rig;
namespace mc = morvane::common;

// What the background bodies saw; shared with their threads, which may outlive a test's locals.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Job> jobs;
  bool worker_done = false;
  std::shared_ptr<platform::FakeNotifier> notifier;
  std::vector<WatchCommand> watch_commands;
  bool watch_control_done = false;
  std::vector<std::string> failing;  // watch() of these fails

  // Runs pred with mu held, so pred may read the fields but must not lock mu itself. Gives false
  // after ten seconds without success, so a missing event fails a test instead of hanging it.
  template <class P>
  bool wait(P pred) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), pred);
  }
};

// A worker that records jobs until it gets Rebuild (the tests' end marker).
Background recording_background(std::shared_ptr<Seen> seen, int timer_turns = 0) {
  // Starting from the defaults keeps every body that is not replaced below.
  Background b = default_background();
  b.run_worker = [seen](AppHandlePtr, mc::Receiver<Job> rx, Flag, Flag) {
    for (;;) {
      auto job = rx.recv();
      // Rebuild ends the loop without being recorded, and so does a failed receive. The lock is
      // taken only after this, so nothing is held while recv blocks.
      if (!job.ok() || std::holds_alternative<Job::Rebuild>(job->v)) break;
      std::lock_guard<std::mutex> l(seen->mu);
      seen->jobs.push_back(std::move(job).value());
      seen->cv.notify_all();
    }
    std::lock_guard<std::mutex> l(seen->mu);
    seen->worker_done = true;
    seen->cv.notify_all();
  };
  b.make_notifier = [seen](platform::WatchHandler h) -> NotifierResult {
    auto n = std::make_unique<platform::FakeNotifier>(std::move(h));
    // The failing paths go in before the notifier is handed over, because setup's first watch()
    // calls must already meet them.
    for (const std::string& p : seen->failing) n->fail_path(p);
    // The deleter does nothing: the returned unique_ptr owns the notifier and Seen only looks at
    // it. The pointer is good as long as the owner keeps the notifier alive.
    seen->notifier = std::shared_ptr<platform::FakeNotifier>(n.get(), [](auto*) {});
    return std::unique_ptr<platform::ChangeNotifier>(std::move(n));
  };
  b.run_watch_control = [seen](mc::Receiver<WatchCommand> rx, NotifierResult) {
    while (auto cmd = rx.recv()) {
      if (!cmd.ok()) break;
      std::lock_guard<std::mutex> l(seen->mu);
      seen->watch_commands.push_back(std::move(cmd).value());
      seen->cv.notify_all();
    }
    std::lock_guard<std::mutex> l(seen->mu);
    seen->watch_control_done = true;
    seen->cv.notify_all();
  };
  // Shared because an atomic cannot be copied while the sleep function can; all copies count down
  // the same number.
  auto turns = std::make_shared<std::atomic<int>>(timer_turns);
  // fetch_sub gives the value before the subtraction. With 3 the calls see 3, 2, 1 and return
  // true, then 0 and return false; with 0 the very first wait already ends the timer.
  b.sleep = [turns](std::chrono::milliseconds) { return turns->fetch_sub(1) > 0; };
  return b;
}

// Does one whole start-up in its constructor; afterwards `result`, `err`, the fakes in `rig` and
// the records in `seen` tell what happened.
struct SetupRun {
  Rig rig;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  SetupCaptures captures;
  std::string err;

  explicit SetupRun(Config config, int timer_turns = 0, bool tray_fails = false,
                    std::vector<std::string> failing = {}, std::optional<std::string> store_notice = std::nullopt)
      : rig(std::move(config)) {
    captures.store_notice = std::move(store_notice);
    seen->failing = std::move(failing);
    {
      // The sender is copied, so AppState keeps its own. The block releases the lock before
      // setup_app runs.
      auto tx = rig.state->job_tx.lock();
      captures.job_tx = *tx;
    }
    captures.paused = rig.state->paused;
    captures.cancel = rig.state->cancel;
    // The rig's receivers are moved from here on; a test sees jobs and watch commands only through
    // Seen.
    captures.job_rx = std::make_shared<mc::Mutex<std::optional<mc::Receiver<Job>>>>(std::move(rig.job_rx));
    captures.watch_rx =
        std::make_shared<mc::Mutex<std::optional<mc::Receiver<WatchCommand>>>>(std::move(rig.watch_rx));
    if (tray_fails) rig.tray.refuse = "no tray here";
    char* buf = nullptr;
    std::size_t len = 0;
    // The stream's buffer and length are settled only once it is flushed or closed, so fclose has
    // to come before the copy into `err`. The buffer is malloc'ed by the library and freed here.
    std::FILE* f = open_memstream(&buf, &len);
    result = setup_app(rig.app, captures, recording_background(seen, timer_turns),
                       platform::RgbaImage{16, 16, std::vector<std::uint8_t>(1024, 1)}, f);
    std::fclose(f);
    err.assign(buf, len);
    std::free(buf);
  }
  ~SetupRun() {
    // End the worker; the watch control ends when AppState (its channel's sender) goes away.
    (void)captures.job_tx.send(Job{Job::Rebuild{}});
    // Keeps the rig alive until the worker has finished; a worker that never reports costs ten
    // seconds, not a hang.
    seen->wait([&] { return seen->worker_done; });
  }
  mc::Status<std::string> result = mc::ok_unit;
};

// Returns a copy taken under the lock. The wait's outcome is dropped on purpose to no harm: after
// a timeout the list is too short and the caller's comparison fails.
std::vector<Job> jobs_after(SetupRun& run, std::size_t n) {
  run.seen->wait([&] { return run.seen->jobs.size() >= n; });
  std::lock_guard<std::mutex> l(run.seen->mu);
  return run.seen->jobs;
}

TEST(SetupApp, WatchesAndQueuesFolderJobsThenPstJobsInOrder) {
  SetupRun run(testing::config_with({"/f1", "/f2", "/f3"}, {}, {"/p1.pst", "/p2.pst"}));
  ASSERT_TRUE(run.result.ok());
  auto jobs = jobs_after(run, 5);
  std::vector<Job> want = {Job{Job::IndexFolder{"/f1"}}, Job{Job::IndexFolder{"/f2"}}, Job{Job::IndexFolder{"/f3"}},
                           Job{Job::IndexPst{"/p1.pst"}}, Job{Job::IndexPst{"/p2.pst"}}};
  EXPECT_EQ(jobs, want);
  // The listed PST files are followed as the folders are, each as a file of its own.
  EXPECT_EQ(run.seen->notifier->calls(), (std::vector<std::string>{"watch /f1", "watch /f2", "watch /f3",
                                                                   "watch /p1.pst", "watch /p2.pst"}));
  EXPECT_EQ(run.rig.hotkeys.calls, (std::vector<std::string>{"register Alt+Space"}));
  ASSERT_TRUE(run.rig.tray.options.has_value());
}

TEST(SetupApp, ADisabledFolderIsNeitherWatchedNorIndexedAndAFailedWatchStillIndexes) {
  // One folder per case: "/a" is plain, "/off" is disabled, and "/missing" has its watch() refused
  // by the notifier. The refused call still shows in calls().
  SetupRun run(testing::config_with({"/a", "/off", "/missing"}, {"/off"}), 0, false, {"/missing"});
  ASSERT_TRUE(run.result.ok());
  auto jobs = jobs_after(run, 2);
  EXPECT_EQ(jobs, (std::vector<Job>{Job{Job::IndexFolder{"/a"}}, Job{Job::IndexFolder{"/missing"}}}));
  EXPECT_EQ(run.seen->notifier->calls(), (std::vector<std::string>{"watch /a", "watch /missing"}));
}

// A damaged state file that start-up set aside is told once: in a warning box over the window and
// on standard error; a start without one shows nothing.
TEST(SetupApp, ADamagedStateFileSetAsideAtStartIsToldOnce) {
  const std::string notice = "El archivo de estado «state.halv» estaba dañado (DB corrupted: x).";
  SetupRun run(testing::config_with({}), 0, false, {}, notice);
  ASSERT_TRUE(run.result.ok());
  EXPECT_EQ(run.rig.dialogs.calls, (std::vector<std::string>{"message warning Kelvoran Search: " + notice}));
  EXPECT_EQ(run.err, notice + "\n");
  // setup_app has to empty the optional itself: moving from a std::optional leaves it holding a
  // value.
  EXPECT_FALSE(run.captures.store_notice.has_value());

  SetupRun plain(testing::config_with({}));
  ASSERT_TRUE(plain.result.ok());
  EXPECT_TRUE(plain.rig.dialogs.calls.empty());
}

TEST(SetupApp, NothingConfiguredQueuesNothing) {
  SetupRun run(testing::config_with({}));
  ASSERT_TRUE(run.result.ok());
  (void)run.captures.job_tx.send(Job{Job::Reindex{}});
  // The Reindex is a marker. The channel keeps order, so a job queued by setup would have arrived
  // ahead of it.
  auto jobs = jobs_after(run, 1);
  EXPECT_EQ(jobs, (std::vector<Job>{Job{Job::Reindex{}}}));  // the first job the worker saw
  EXPECT_TRUE(run.seen->notifier->calls().empty());
}

TEST(SetupApp, ATrayFailureFailsSetupAndSkipsTheHotkey) {
  SetupRun run(testing::config_with({"/a"}), 0, true);
  ASSERT_FALSE(run.result.ok());
  // The tray's own text comes back as setup's error, unchanged.
  EXPECT_EQ(run.result.error(), "no tray here");
  EXPECT_TRUE(run.rig.hotkeys.calls.empty());
}

TEST(SetupApp, WatchCommandsReachTheWatchControl) {
  SetupRun run(testing::config_with({}));
  ASSERT_TRUE(run.result.ok());
  (void)run.rig.state->watch_tx.lock()->send(WatchCommand{WatchCommand::Kind::Watch, "/new"});
  // Asserted, because the next line indexes the list and a timeout would leave it empty.
  ASSERT_TRUE(run.seen->wait([&] { return run.seen->watch_commands.size() == 1; }));
  EXPECT_EQ(run.seen->watch_commands[0].folder, "/new");
}

TEST(OutlookTimer, QueuesASyncPerTurnOnlyWhileEnabled) {
  Config on = testing::config_with({});
  on.mail.outlook_enabled = true;
  SetupRun enabled(on, 3);  // first wait, then three turns; the recording worker runs nothing
  auto jobs = jobs_after(enabled, 1);
  // One job from several turns: the recording worker never marks the sync as done, so the later
  // turns find it still counted.
  EXPECT_EQ(jobs, (std::vector<Job>{Job{Job::SyncOutlook{false}}}));

  SetupRun disabled(testing::config_with({}), 3);
  (void)disabled.captures.job_tx.send(Job{Job::Reindex{}});
  auto none = jobs_after(disabled, 1);
  EXPECT_EQ(none, (std::vector<Job>{Job{Job::Reindex{}}}));
}

TEST(OutlookTimer, QueuesNoSyncWhileOneIsQueuedOrRunning) {
  Config on = testing::config_with({});
  on.mail.outlook_enabled = true;
  Rig rig(on);
  AppState& state = rig.app->state();
  auto [tx, rx] = mc::channel<Job>();
  Background b = default_background();
  int turn = 0;
  std::vector<int> queued;  // jobs waiting at each turn's end
  // Capturing locals by reference works because the loop runs on this thread and returns before
  // they go.
  b.sleep = [&](std::chrono::milliseconds) {
    ++turn;
    queued.push_back(static_cast<int>(state.outlook_syncs.count()));
    if (turn == 4) {
      // The worker has run what was queued (a long job before it let three turns pass).
      while (rx.try_recv().ok()) state.outlook_syncs.done();
    }
    if (turn == 6) state.outlook_syncs.add();  // the page asks for one
    return turn <= 8;
  };
  outlook_autosync_loop(rig.app, tx, b);
  int left = 0;
  while (rx.try_recv().ok()) ++left;
  // The first wait sees 0. The loop then queues one, seen at turns 2 to 4; turn 4 drains it after
  // recording, so the loop queues another, seen at 5 and 6. The add() at turn 6 makes it 2 up to
  // turn 9, which returns false.
  EXPECT_EQ(queued, (std::vector<int>{0, 1, 1, 1, 1, 1, 2, 2, 2}));
  // The page's add() raises the count but sends nothing, so only the loop's own second job is left
  // in the channel.
  EXPECT_EQ(left, 1) << "one more after the worker ran the first; none while the page's was queued";
}

TEST(OutlookTimer, SkipsTurnsWhileTheSettingsCannotBeRead) {
  Config on = testing::config_with({});
  on.mail.outlook_enabled = true;
  Rig rig(on);
  rig.store->fail_load = true;
  auto [tx, rx] = mc::channel<Job>();
  Background b = default_background();
  int turns = 2;
  std::vector<std::chrono::milliseconds> waits;
  b.sleep = [&](std::chrono::milliseconds d) {
    waits.push_back(d);
    return turns-- > 0;
  };
  outlook_autosync_loop(rig.app, tx, b);
  // Empty rather than closed, since the test still holds the sender.
  EXPECT_EQ(rx.try_recv().error(), mc::RecvError::Empty);
  // The first wait is shorter than those between turns. An unreadable turn is skipped without
  // ending the loop: two calls return true, the third false.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(20000),
                                                            std::chrono::milliseconds(300000),
                                                            std::chrono::milliseconds(300000)}));
  rig.store->fail_load = false;
  // One true lets the first wait pass, and the loop takes a single turn. It can queue only because
  // the skipped turns left no sync counted.
  turns = 1;
  outlook_autosync_loop(rig.app, tx, b);
  EXPECT_TRUE(rx.try_recv().ok());
}

}  // namespace
}  // namespace yelto::app
