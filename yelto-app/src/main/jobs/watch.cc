#include "yelto-app/src/main/jobs/watch.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "morvane-common/link_rule.h"
#include "morvane-common/log.h"
#include "morvane-common/thread.h"
#include "yelto-app/src/main/platform/watch_way.h"
#include "yelto-extract/extract.h"

namespace yelto::jobs {

namespace mc = morvane::common;
namespace links = morvane::common::links;

namespace {

constexpr const char* kLog = "yelto_app::jobs::watch";

void send(mc::Sender<app::Job>& jobs, app::Job job, const std::string& path) {
  if (!jobs.send(std::move(job)).ok()) {
    KEL_LOG_INFO(kLog, "the worker is gone: the change of {} is not followed", path);
  }
}

void send_removal(mc::Sender<app::Job>& jobs, const std::string& path) {
  send(jobs, app::Job{app::Job::RemoveFile{extract::utf8_lossy(path)}}, path);
}

// One thing the handler does for a notification, in the order told: a job sent as it is, or a path
// looked at first (reached from the watched `roots` that hold it), whose job depends on what it is.
struct Step {
  std::optional<app::Job> job;
  std::string path;
  std::vector<std::string> roots;
};

// The job a look at `path` asks for: the path is an entry below a watched folder, reached from it;
// a link there, in any part of the way, is no file of the folder (link_rule.h), and one that took
// the place of a file or of a folder on its way takes its document away.
void act_on(mc::Sender<app::Job>& jobs, links::EntryType type, const std::string& path) {
  switch (type) {
    case links::EntryType::Missing:
    case links::EntryType::Link:
      send_removal(jobs, path);
      break;
    case links::EntryType::File:
      // Every kind the folder job may index: the single-file job applies the kind list and the
      // exclusions of the settings as they stand when it runs, as the folder job does.
      if (extract::is_scanned_kind(extract::title_from_path(path))) {
        send(jobs, app::Job{app::Job::UpsertFile{path}}, path);
      }
      break;
    case links::EntryType::Unreadable:
      // Not seen gone: its folder cannot be read at the moment. The next change or pass that can
      // read it settles it.
      KEL_LOG_INFO(kLog, "{} cannot be looked at now: its change waits for the next one", path);
      break;
    case links::EntryType::Folder:
    case links::EntryType::Other:
      // A folder that arrives (made, moved in, renamed) has what it holds reported entry by entry
      // by the notifier.
      break;
  }
}

void run_step(mc::Sender<app::Job>& jobs, Step& step) {
  if (step.job) {
    const std::string named = step.path;
    send(jobs, std::move(*step.job), named);
    return;
  }
  act_on(jobs, links::entry_type_in_roots(step.roots, step.path), step.path);
}

// The steps of a notification, decided without a look at the disk.
std::vector<Step> steps_of(platform::WatchEvent& event, app::AppState* state) {
  std::vector<Step> steps;
  const auto job = [&](app::Job j, const std::string& path) { steps.push_back(Step{std::move(j), path, {}}); };
  // The listed PST files among the paths told of, as the settings last stored say (without the
  // engine lock, which a job's step may hold): each is read again by its own job, whatever the
  // notification says of it; the job looks at what its path shows.
  const auto listed_pst = [state](const std::string& path) {
    return state != nullptr && state->admission.lists_pst_file(path);
  };
  if (event.kind == platform::WatchEvent::Kind::Rescan) {
    for (std::string& root : event.roots) {
      if (listed_pst(root)) {
        job(app::Job{app::Job::IndexPst{root}}, root);
      } else {
        job(app::Job{app::Job::IndexFolder{root}}, root);
      }
    }
    return steps;
  }
  // A listed PST file is no folder: the folder rule reaches a path from the listed folders alone
  // (a PST file listed inside a listed folder is also an entry of that folder). Written, replaced,
  // deleted or back, the file is read again by its job, which decides by what its path shows then.
  // The file's own watch names every listed path of it (one file listed under two paths, a hard
  // link, has one watch), a folder's watch the path of an entry.
  std::set<std::string> pst_files;
  for (const std::string& root : event.roots) {
    if (listed_pst(root)) pst_files.insert(root);
  }
  for (const std::string& path : event.paths) {
    if (listed_pst(path)) pst_files.insert(path);
  }
  if (event.kind != platform::WatchEvent::Kind::Other) {
    for (const std::string& pst : pst_files) job(app::Job{app::Job::IndexPst{pst}}, pst);
  }
  const bool any_root = !event.roots.empty();
  std::erase_if(event.roots, [&](const std::string& root) { return pst_files.contains(root); });
  // Told by the watch of listed PST files alone: nothing of a folder.
  if (any_root && event.roots.empty()) return steps;
  for (std::string& path : event.paths) {
    switch (event.kind) {
      case platform::WatchEvent::Kind::Create:
      case platform::WatchEvent::Kind::Modify:
        steps.push_back(Step{std::nullopt, std::move(path), event.roots});
        break;
      case platform::WatchEvent::Kind::Remove:
        job(app::Job{app::Job::RemoveFile{extract::utf8_lossy(path)}}, path);
        break;
      case platform::WatchEvent::Kind::Rescan:
      case platform::WatchEvent::Kind::Unfollowed:
      case platform::WatchEvent::Kind::Other:
        break;
    }
  }
  return steps;
}

}  // namespace

struct ChangeLooks::State {
  std::mutex mu;  // guards the fields up to `thread`
  std::condition_variable changed;
  std::deque<std::pair<mc::Sender<app::Job>, Step>> queue;
  bool stopping = false;
  bool answered = false;  // a folder that did not answer does now
  mc::JoinHandle thread;
  // Used by the looks' thread alone: the calls, and the folders whose looks did not answer, each
  // with the watched folders that held the paths looked at there and the sender to queue their
  // reading on.
  std::unique_ptr<platform::PlaceCalls> calls;
  ChangeLooks::LookAt look_at;
  std::map<std::string, std::pair<std::set<std::string>, mc::Sender<app::Job>>> waiting;

  void serve() {
    std::unique_lock l(mu);
    for (;;) {
      changed.wait(l, [&] { return stopping || answered || !queue.empty(); });
      if (stopping) return;
      if (std::exchange(answered, false)) {
        l.unlock();
        read_again_what_answers();
        l.lock();
        continue;
      }
      auto [jobs, step] = std::move(queue.front());
      queue.pop_front();
      l.unlock();
      look_or_read_again(jobs, step);
      l.lock();
    }
  }

  // A look or a send that throws (no memory, an error a library throws) ends neither this thread nor
  // the changes told after it: the path was not looked at, so it is not taken for gone, and the
  // listed folders that hold it are read again, which settles it.
  void look_or_read_again(mc::Sender<app::Job>& jobs, Step& step) {
    try {
      look(jobs, step);
      return;
    } catch (const std::exception& e) {
      KEL_LOG_ERROR(kLog, "{} could not be looked at ({}): its listed folders are read again", step.path, e.what());
    } catch (...) {
      KEL_LOG_ERROR(kLog, "{} could not be looked at: its listed folders are read again", step.path);
    }
    try {
      for (const std::string& root : step.roots) send(jobs, app::Job{app::Job::IndexFolder{root}}, root);
    } catch (...) {
      KEL_LOG_ERROR(kLog, "the listed folders of {} could not be named to be read again", step.path);
    }
  }

  void look(mc::Sender<app::Job>& jobs, Step& step) {
    if (step.job) return run_step(jobs, step);
    // The look is made in the folder that holds the path: one that does not answer holds one
    // thread, and costs the changes behind it one wait.
    const std::string folder = platform::parent_of(step.path);
    std::optional<links::EntryType> type;
    if (!calls->silent(folder)) {
      type = calls->run(folder, [roots = step.roots, path = step.path, look_at = look_at] {
        return look_at(roots, path);
      });
    }
    if (!type) {
      if (waiting.count(folder) == 0) {
        KEL_LOG_INFO(kLog, "{} does not answer: the changes told in it are read with its listed folder once it does",
                     folder);
      }
      auto& [roots, sender] = waiting[folder];
      roots.insert(step.roots.begin(), step.roots.end());
      sender = jobs;
      return;
    }
    act_on(jobs, *type, step.path);
  }

  // The watched folders that held a path whose folder did not answer, once it does, are read again:
  // their pass finds what changed there meanwhile.
  void read_again_what_answers() {
    calls->take_answered();
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (calls->silent(it->first)) {
        ++it;
        continue;
      }
      auto& [roots, sender] = it->second;
      for (const std::string& root : roots) send(sender, app::Job{app::Job::IndexFolder{root}}, root);
      it = waiting.erase(it);
    }
  }
};

ChangeLooks::ChangeLooks(std::chrono::milliseconds limit, LookAt look_at) : state_(std::make_shared<State>()) {
  state_->look_at = look_at ? std::move(look_at) : LookAt([](const std::vector<std::string>& roots,
                                                             const std::string& path) {
    return links::entry_type_in_roots(roots, path);
  });
  std::weak_ptr<State> weak = state_;
  state_->calls = std::make_unique<platform::PlaceCalls>(limit, [weak] {
    if (const std::shared_ptr<State> s = weak.lock()) {
      {
        std::lock_guard l(s->mu);
        s->answered = true;
      }
      s->changed.notify_all();
    }
  });
}

ChangeLooks::~ChangeLooks() {
  {
    std::lock_guard l(state_->mu);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->calls->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

void on_watch_event(mc::Sender<app::Job>& jobs, platform::WatchNotification notification, app::AppState* state,
                    ChangeLooks* looks) {
  if (!notification.ok()) return;
  platform::WatchEvent& event = *notification;
  if (event.kind == platform::WatchEvent::Kind::Unfollowed) {
    if (state != nullptr) *state->unfollowed_folders.lock() = std::set<std::string>(event.roots.begin(), event.roots.end());
    return;
  }
  std::vector<Step> steps = steps_of(event, state);
  if (looks == nullptr) {
    for (Step& step : steps) run_step(jobs, step);
    return;
  }
  if (steps.empty()) return;
  ChangeLooks::State& s = *looks->state_;
  {
    std::lock_guard l(s.mu);
    if (s.stopping) return;
    for (Step& step : steps) s.queue.emplace_back(jobs, std::move(step));
    if (!s.thread.joinable()) {
      s.thread = mc::spawn("yelto-change-looks", [&s] { s.serve(); });
    }
  }
  s.changed.notify_all();
}

void run_watch_control(mc::Receiver<app::WatchCommand> commands, app::NotifierResult notifier) {
  for (;;) {
    auto command = commands.recv();
    if (!command.ok()) break;
    if (!notifier.ok()) continue;
    const bool watch = command->kind == app::WatchCommand::Kind::Watch;
    auto applied = watch ? (*notifier)->watch(command->folder) : (*notifier)->unwatch(command->folder);
    if (!applied.ok()) {
      // A folder whose watch failed is still indexed by the folder jobs; only its changes go unseen.
      KEL_LOG_INFO(kLog, "{}", applied.error());
    }
  }
  if (notifier.ok()) (*notifier).reset();
}

}  // namespace yelto::jobs
