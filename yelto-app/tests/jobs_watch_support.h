// Following changes as the program does, for the jobs' tests: the real notifier and change handler
// over a Rig's engine, with the test's thread as the worker.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvane-common/channel.h"
#include "yelto-app/src/main/jobs/watch.h"
#include "yelto-app/src/main/jobs/worker.h"
#include "yelto-app/tests/jobs_fixture.h"

namespace yelto::jobs::testing {

// A watched folder as the program runs it: the real notifier and change handler, and this thread
// as the worker, running every job in arrival order.
class WatchedFolder {
 public:
  explicit WatchedFolder(Rig& rig) : rig_(rig) {
    auto [tx, rx] = mc::channel<app::Job>();
    rx_.emplace(std::move(rx));
    auto n = platform::make_inotify_notifier(
        [tx = std::move(tx), gate = gate_, looks = looks_](platform::WatchNotification note) mutable {
          gate->pass();
          on_watch_event(tx, std::move(note), nullptr, looks.get());
        });
    EXPECT_TRUE(n.ok());
    notifier_ = std::move(n).value();
  }
  // Over `system` (a test's stand-in for the system's calls), recording the folders whose changes
  // are not all followed in the rig's state, as the program does.
  WatchedFolder(Rig& rig, platform::InotifySystem system) : rig_(rig) {
    auto [tx, rx] = mc::channel<app::Job>();
    rx_.emplace(std::move(rx));
    auto n = platform::make_inotify_notifier(
        [tx = std::move(tx), state = &rig.app->state(), gate = gate_,
         looks = looks_](platform::WatchNotification note) mutable {
          gate->pass();
          on_watch_event(tx, std::move(note), state, looks.get());
        },
        std::move(system));
    EXPECT_TRUE(n.ok());
    notifier_ = std::move(n).value();
  }
  ~WatchedFolder() {
    release();
    notifier_.reset();
  }

  // Holds the handler, as a busy one would: the notifier's thread stops at the next notification it
  // hands over, and the kernel's queue fills behind it.
  void hold() {
    std::lock_guard<std::mutex> l(gate_->mu);
    gate_->closed = true;
  }
  // Waits until the notifier's thread is held (a change made after hold() reached the handler).
  bool wait_held(std::chrono::seconds within = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> l(gate_->mu);
    return gate_->cv.wait_for(l, within, [&] { return gate_->waiting; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> l(gate_->mu);
      gate_->closed = false;
    }
    gate_->cv.notify_all();
  }

  void watch(const std::string& folder) { ASSERT_TRUE(notifier_->watch(folder).ok()); }
  // The notifier's answer, for a folder that may not be there.
  mc::Status<std::string> try_watch(const std::string& folder) { return notifier_->watch(folder); }
  void unwatch(const std::string& folder) { ASSERT_TRUE(notifier_->unwatch(folder).ok()); }

  // Runs the jobs of every change made so far: a marker file saved in `folder` after them arrives
  // last (the kernel keeps the order), and its own job runs too.
  void settle(const std::string& folder) {
    const std::string marker = folder + "/marca" + std::to_string(markers_++) + ".txt";
    std::ofstream(marker) << "marca";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto job = rx_->recv_timeout(std::chrono::milliseconds(50));
      if (!job.ok()) continue;
      run_job(rig_.ctx(), {}, *job);
      if (*job == app::Job{app::Job::UpsertFile{marker}}) return;
    }
    ADD_FAILURE() << "the marker's job never came: " << marker;
  }

  // Runs the jobs as they come until `reached` holds, then those of every change made so far
  // (settle()), and answers whether it holds still. What the notifier's walks find (the files of a
  // folder that arrived, a folder read again) comes after the changes it tells at once, and after a
  // marker saved later: a test waits for the state those lead to, not for the marker; the marker
  // then shows that no change told at once undoes it.
  bool settle_until(const std::string& folder, const std::function<bool()>& reached,
                    std::chrono::seconds within = std::chrono::seconds(30)) {
    if (!run_until(reached, within)) return false;
    settle(folder);
    return reached();
  }

  // Runs the jobs that come within `span`.
  void run_for(std::chrono::milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) {
      auto job = rx_->recv_timeout(std::chrono::milliseconds(10));
      if (job.ok()) run_job(rig_.ctx(), {}, *job);
    }
  }

  // Runs the jobs as they come until `reached` holds (asked after each job, and whenever none came
  // for 50 ms), for at most `within`. Answers whether it did.
  bool run_until(const std::function<bool()>& reached, std::chrono::seconds within = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!reached()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      auto job = rx_->recv_timeout(std::chrono::milliseconds(50));
      if (job.ok()) run_job(rig_.ctx(), {}, *job);
    }
    return true;
  }

  // Runs the jobs as they come until `reached` holds, or until none has come for `quiet` (the
  // changes made so far are all handled: on a loaded machine the jobs behind a long run of changes
  // take what they take). Answers whether it holds.
  bool run_until_idle(const std::function<bool()>& reached, std::chrono::seconds quiet = std::chrono::seconds(20)) {
    auto last = std::chrono::steady_clock::now();
    while (!reached()) {
      auto job = rx_->recv_timeout(std::chrono::milliseconds(50));
      if (job.ok()) {
        run_job(rig_.ctx(), {}, *job);
        last = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last >= quiet) {
        return reached();
      }
    }
    return true;
  }

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    bool waiting = false;
    void pass() {
      std::unique_lock<std::mutex> l(mu);
      if (!closed) return;
      waiting = true;
      cv.notify_all();
      cv.wait(l, [&] { return !closed; });
      waiting = false;
    }
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  // The handler's looks at the disk, on a thread of their own as in the program.
  std::shared_ptr<ChangeLooks> looks_ = std::make_shared<ChangeLooks>();
  Rig& rig_;
  std::optional<mc::Receiver<app::Job>> rx_;
  std::unique_ptr<platform::ChangeNotifier> notifier_;
  int markers_ = 0;
};

// The stored keys below `folder` (not the markers), in order.
inline std::vector<std::string> keys_below(Rig& rig, const std::string& folder) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : rig.rows()) {
    if (key.starts_with(folder + "/") && key.find("/marca") == std::string::npos) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Keys one per line, for a failure's message.
inline std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& key : keys) out += "\n  " + key;
  return out;
}

// The files below `folders` (not the markers), as the index should hold them, in order.
inline std::vector<std::string> files_on_disk(const std::vector<std::string>& folders) {
  std::set<std::string> keys;
  for (const std::string& folder : folders) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file() && entry.path().filename().string().find("marca") == std::string::npos)
        keys.insert(entry.path().string());
    }
  }
  return {keys.begin(), keys.end()};
}

}  // namespace yelto::jobs::testing
