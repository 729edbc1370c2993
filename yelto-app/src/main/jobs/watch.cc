#include "yelto-app/src/main/jobs/watch.h"

#include <set>
#include <utility>

#include "morvane-common/link_rule.h"
#include "morvane-common/log.h"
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

}  // namespace

void on_watch_event(mc::Sender<app::Job>& jobs, platform::WatchNotification notification, app::AppState* state) {
  if (!notification.ok()) return;
  platform::WatchEvent& event = *notification;
  if (event.kind == platform::WatchEvent::Kind::Rescan) {
    for (std::string& root : event.roots) {
      const std::string named = root;
      send(jobs, app::Job{app::Job::IndexFolder{std::move(root)}}, named);
    }
    return;
  }
  if (event.kind == platform::WatchEvent::Kind::Unfollowed) {
    if (state != nullptr) *state->unfollowed_folders.lock() = std::set<std::string>(event.roots.begin(), event.roots.end());
    return;
  }
  for (std::string& path : event.paths) {
    switch (event.kind) {
      case platform::WatchEvent::Kind::Create:
      case platform::WatchEvent::Kind::Modify:
        // The path is an entry below a watched folder, reached from it: a link there, in any part
        // of the way, is no file of the folder (link_rule.h), and one that took the place of a file
        // or of a folder on its way takes its document away.
        switch (links::entry_type_in_roots(event.roots, path)) {
          case links::EntryType::Missing:
          case links::EntryType::Link:
            send_removal(jobs, path);
            break;
          case links::EntryType::File:
            // Every kind the folder job may index: the single-file job applies the kind list and
            // the exclusions of the settings as they stand when it runs, as the folder job does.
            if (extract::is_scanned_kind(extract::title_from_path(path)))
              send(jobs, app::Job{app::Job::UpsertFile{path}}, path);
            break;
          case links::EntryType::Unreadable:
            // Not seen gone: its folder cannot be read at the moment. The next change or pass that
            // can read it settles it.
            KEL_LOG_INFO(kLog, "{} cannot be looked at now: its change waits for the next one", path);
            break;
          case links::EntryType::Folder:
          case links::EntryType::Other:
            // A folder that arrives (made, moved in, renamed) has what it holds reported entry by
            // entry by the notifier.
            break;
        }
        break;
      case platform::WatchEvent::Kind::Remove:
        send_removal(jobs, path);
        break;
      case platform::WatchEvent::Kind::Rescan:
      case platform::WatchEvent::Kind::Unfollowed:
      case platform::WatchEvent::Kind::Other:
        break;
    }
  }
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
