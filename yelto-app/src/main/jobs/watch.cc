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
  // The listed PST files among the paths told of, as the settings last stored say (without the
  // engine lock, which a job's step may hold): each is read again by its own job, whatever the
  // notification says of it; the job looks at what its path shows.
  const auto listed_pst = [state](const std::string& path) {
    return state != nullptr && state->admission.lists_pst_file(path);
  };
  if (event.kind == platform::WatchEvent::Kind::Rescan) {
    for (std::string& root : event.roots) {
      const std::string named = root;
      if (listed_pst(root)) {
        send(jobs, app::Job{app::Job::IndexPst{std::move(root)}}, named);
      } else {
        send(jobs, app::Job{app::Job::IndexFolder{std::move(root)}}, named);
      }
    }
    return;
  }
  if (event.kind == platform::WatchEvent::Kind::Unfollowed) {
    if (state != nullptr) *state->unfollowed_folders.lock() = std::set<std::string>(event.roots.begin(), event.roots.end());
    return;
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
    for (const std::string& pst : pst_files) send(jobs, app::Job{app::Job::IndexPst{pst}}, pst);
  }
  const bool any_root = !event.roots.empty();
  std::erase_if(event.roots, [&](const std::string& root) { return pst_files.contains(root); });
  // Told by the watch of listed PST files alone: nothing of a folder.
  if (any_root && event.roots.empty()) return;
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
