// A save in a local listed folder until a search finds it, while another listed folder is on a
// share that does not answer (the test share of morvane-common/testing, its listings held or its
// look-ups held), through the real notifier, change handler and worker, for each way the notifier
// comes to look at the share:
//
//   retry     a folder of the share whose listing failed, tried again every 2 s
//   arrival   a folder made on the share, walked as it arrives
//   overflow  the kernel's queue of changes overflowed: every listed folder watched again
//   mounts    the share mounted on the listed folder: the mounts changed
//   command   the share listed (a watch command) while it does not answer
//
// For each: the seconds from a local save until a search finds it (median of KEL_SAVES saves, made
// one after another; "not found" when the first is not found within KEL_SHARE_WAIT seconds while
// the share still does not answer), then, once the share answers (it is held until the notifier
// told it as not all followed: one that answers sooner was only slow), the seconds until a file put
// on it meanwhile is found. Needs /dev/fuse and the right to mount (root).
//
//   KEL_SAVES=3 KEL_SHARE_WAIT=30 bench_watch_share
// Work folders go to $TMPDIR/kel-bench-share-* and are removed at the end.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "morvane-common/channel.h"
#include "morvane-common/testing/hanging_share.h"
#include "morvane-common/thread.h"
#include "yelto-app/src/main/jobs/watch.h"
#include "yelto-app/src/main/jobs/worker.h"
#include "yelto-app/tests/jobs_engine_handles.h"

namespace fs = std::filesystem;
namespace mc = morvane::common;
namespace mt = morvane::common::testing;
using namespace yelto;
using Clock = std::chrono::steady_clock;

namespace {

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

class NoEvents final : public app::EventSink {
 public:
  void emit(const std::string&, const std::string&) override {}
};

// Holds the notifier's thread in the handler while closed, so that what is done meanwhile reaches
// it in one go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool waiting = false;
  void pass() {
    std::unique_lock l(mu);
    if (!closed) return;
    waiting = true;
    cv.notify_all();
    cv.wait(l, [&] { return !closed; });
    waiting = false;
  }
};

// The program as it runs: the engine over `data` listing `folders`, the worker on a thread of its
// own, and the notifier with the change handler the program uses.
class Program {
 public:
  Program(const fs::path& data, const std::vector<std::string>& folders) {
    auto e = state::Engine::open(data.string());
    if (!e.ok()) {
      std::fprintf(stderr, "cannot open the engine: %s\n", e.error().display().c_str());
      std::exit(1);
    }
    engine_ = std::make_shared<state::Engine>(std::move(e).value());
    state::Config config = state::default_config();
    config.indexing.paths = folders;
    if (!engine_->save_config(config).ok()) std::exit(1);
    auto [jtx, jrx] = mc::channel<app::Job>();
    auto [wtx, wrx] = mc::channel<app::WatchCommand>();
    handler_tx_ = jtx;
    auto st = std::make_shared<app::AppState>(
        std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
        app::Engine(std::make_unique<jobs::testing::EngineIndex>(engine_),
                    std::make_unique<jobs::testing::EngineStore>(engine_)),
        std::move(jtx), std::move(wtx));
    handle_ = std::make_shared<app::AppHandle>();
    handle_->manage(st);
    handle_->events = &events_;
    worker_ = mc::spawn("bench-worker", [h = handle_, rx = std::move(jrx)]() mutable {
      const app::AppState& s = h->state();
      jobs::run_worker(h, std::move(rx), s.paused, s.cancel, jobs::JobBodies{}, {}, {});
    });
    const app::Background background = jobs::background(jobs::JobBodies{});
    auto notifier = platform::make_inotify_notifier(
        [on_event = background.on_watch_event, tx = handler_tx_, h = handle_, gate = gate_](
            platform::WatchNotification n) mutable {
          gate->pass();
          on_event(h->state(), tx, std::move(n));
        });
    if (!notifier.ok()) std::exit(1);
    notifier_ = std::move(notifier).value();
  }

  ~Program() {
    notifier_.reset();
    handler_tx_ = mc::Sender<app::Job>();
    *handle_->state().job_tx.lock() = mc::Sender<app::Job>();
    worker_.join();
    handle_->state().engine.lock()->close();
  }

  bool watch(const std::string& folder) { return notifier_->watch(folder).ok(); }

  void hold() {
    std::lock_guard l(gate_->mu);
    gate_->closed = true;
  }
  bool wait_held() {
    std::unique_lock l(gate_->mu);
    return gate_->cv.wait_for(l, std::chrono::seconds(30), [&] { return gate_->waiting; });
  }
  void release() {
    {
      std::lock_guard l(gate_->mu);
      gate_->closed = false;
    }
    gate_->cv.notify_all();
  }

  std::uint64_t hits(const std::string& word) {
    state::SearchRequest r;
    r.text = word;
    r.limit = 0;
    auto g = handle_->state().engine.lock();
    auto page = g->jobs_engine()->search(r);
    return page.ok() ? page->total : 0;
  }

  // Whether `folder` is told as not all followed within `limit` seconds.
  bool told_unfollowed(const std::string& folder, double limit) {
    const auto t0 = Clock::now();
    while (handle_->state().unfollowed_folders.lock()->count(folder) == 0) {
      if (secs_since(t0) > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Seconds until a search finds `word`; none when it did not within `limit` seconds.
  std::optional<double> found_after(const std::string& word, Clock::time_point t0, double limit) {
    while (hits(word) == 0) {
      if (secs_since(t0) > limit) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return secs_since(t0);
  }

 private:
  std::shared_ptr<state::Engine> engine_;
  app::AppHandlePtr handle_;
  NoEvents events_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  mc::Sender<app::Job> handler_tx_;
  mc::JoinHandle worker_;
  std::unique_ptr<platform::ChangeNotifier> notifier_;
};

enum class Way { Retry, Arrival, Overflow, Mounts, Command };
const char* name_of(Way w) {
  switch (w) {
    case Way::Retry: return "retry";
    case Way::Arrival: return "arrival";
    case Way::Overflow: return "overflow";
    case Way::Mounts: return "mounts";
    case Way::Command: return "command";
  }
  return "";
}

struct Outcome {
  std::vector<double> saves;              // seconds each local save took to be found
  std::optional<double> share_found;      // seconds from the answer until the share's file is found
  std::optional<double> command_returned;  // the watch command of the share (command)
  std::string skipped;
  bool told = false;  // the share was told as not all followed before it answered
};

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// One case in a fresh work folder. Printed by the caller once the program is gone: while a job
// runs, the worker silences standard output.
Outcome run_case(const fs::path& base, Way way, bool lookups, int saves, double limit) {
  Outcome out;
  const fs::path local = base / "local", remote = base / "share";
  fs::create_directories(local);
  fs::create_directories(remote);
  write(local / "x.txt", "equis");
  Program program(base / "data", {local.string(), remote.string()});
  std::future<void> command;
  std::optional<mt::HangingShare> share;
  const auto mount = [&] {
    share.emplace(remote.string());
    if (share->mounted()) share->put("sub/a.txt", "primero", 1'700'000'000);
  };
  const auto hang = [&] { lookups ? share->hang_lookups() : share->hang_listings(); };
  const auto park = [&] {
    program.hold();
    write(local / "aparcar.txt", "aparcar");
    return program.wait_held();
  };
  if (way != Way::Mounts) {
    mount();
    if (!share->mounted()) {
      out.skipped = share->why();
      return out;
    }
  }
  program.watch(local.string());
  switch (way) {
    case Way::Retry:
      share->fail_listing("sub", EIO);
      program.watch(remote.string());
      hang();
      break;
    case Way::Arrival:
      program.watch(remote.string());
      if (!park()) std::exit(1);
      ::mkdir((remote / "nueva").c_str(), 0755);
      hang();
      program.release();
      break;
    case Way::Overflow: {
      program.watch(remote.string());
      write(local / "a", "a");
      write(local / "b", "b");
      if (!park()) std::exit(1);
      for (int i = 0; i < 20000; ++i) ::utimensat(AT_FDCWD, (local / (i % 2 == 0 ? "a" : "b")).c_str(), nullptr, 0);
      hang();
      program.release();
      break;
    }
    case Way::Mounts:
      program.watch(remote.string());
      if (!park()) std::exit(1);
      mount();
      if (!share->mounted()) {
        out.skipped = share->why();
        program.release();
        return out;
      }
      hang();
      program.release();
      break;
    case Way::Command: {
      hang();
      const auto t0 = Clock::now();
      command = std::async(std::launch::async, [&program, &out, remote, t0] {
        program.watch(remote.string());
        out.command_returned = secs_since(t0);
      });
      break;
    }
  }
  const bool asked = lookups ? share->wait_for_held_lookups(1, std::chrono::seconds(30))
                             : share->wait_for_held_listings(1, std::chrono::seconds(30));
  if (!asked) {
    out.skipped = "the notifier never asked the share";
  } else {
    share->put("sub/b.txt", "compartido", 1'700'000'000);
    for (int i = 0; i < saves; ++i) {
      const std::string word = "guardado" + std::to_string(i) + "fin";
      const auto t0 = Clock::now();
      write(local / (word + ".txt"), word);
      const std::optional<double> found = program.found_after(word, t0, limit);
      if (!found) break;
      out.saves.push_back(*found);
    }
  }
  // A share that answers before the notifier gave it up was only slow: nothing of it is read again
  // (and what the server put on it meanwhile tells no change). The share is held until it is told.
  if (asked) out.told = program.told_unfollowed(remote.string(), 30);
  if (way == Way::Retry) share->fail_listing("sub", 0);
  const auto answered = Clock::now();
  share->answer_all();
  if (command.valid()) command.wait();
  out.share_found = program.found_after("compartido", answered, 120);
  return out;
}

}  // namespace

int main() {
  const int saves = std::getenv("KEL_SAVES") ? std::atoi(std::getenv("KEL_SAVES")) : 3;
  const double limit = std::getenv("KEL_SHARE_WAIT") ? std::atof(std::getenv("KEL_SHARE_WAIT")) : 30;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = (fs::path(tmp != nullptr ? tmp : "/tmp") / "kel-bench-share-XXXXXX").string();
  if (saves <= 0 || ::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path work = tmpl;
  int round = 0;
  for (const Way way : {Way::Retry, Way::Arrival, Way::Overflow, Way::Mounts, Way::Command}) {
    for (const bool lookups : {false, true}) {
      const Outcome o = run_case(work / std::to_string(round++), way, lookups, saves, limit);
      const std::string what = std::string(name_of(way)) + (lookups ? ", look-ups held" : ", listings held");
      if (!o.skipped.empty()) {
        std::printf("%-26s skipped: %s\n", what.c_str(), o.skipped.c_str());
        continue;
      }
      std::string local;
      if (static_cast<int>(o.saves.size()) < saves) {
        local = "local save not found within " + std::to_string(static_cast<int>(limit)) + " s while the share hung";
        if (!o.saves.empty()) local += " (after " + std::to_string(o.saves.size()) + " found)";
      } else {
        std::vector<double> s = o.saves;
        std::sort(s.begin(), s.end());
        char buf[160];
        std::snprintf(buf, sizeof buf, "local save found after %.3f s (median of %d; max %.3f)", s[s.size() / 2],
                      saves, s.back());
        local = buf;
      }
      char rest[160] = "";
      if (o.share_found) {
        std::snprintf(rest, sizeof rest, "; share's file found %.2f s after it answered", *o.share_found);
      } else {
        std::snprintf(rest, sizeof rest, "; share's file not found within 120 s after it answered");
      }
      std::string command;
      if (o.command_returned) {
        char buf[80];
        std::snprintf(buf, sizeof buf, "; watch command returned after %.2f s", *o.command_returned);
        command = buf;
      }
      if (!o.told) command += "; the share was never told as not all followed";
      std::printf("%-26s %s%s%s\n", what.c_str(), local.c_str(), rest, command.c_str());
      std::fflush(stdout);
    }
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
