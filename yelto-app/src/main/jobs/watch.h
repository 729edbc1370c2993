// Following changes inside the indexed folders and of the listed PST files: the change handler
// that turns the notifier's notifications into single-file and PST jobs, and the watch-control
// thread that owns the notifier and applies the watch commands of the command surface.
//
// The handler, for each path of a notification (errors are dropped), reaching it from the watched
// roots that hold it (morvane-common/link_rule.h):
//   create, modify  a file (a link, or a path through one, is no file) of a kind the folder scan
//                   lists (extract::is_scanned_kind): UpsertFile with the path as reported, whose
//                   job indexes it only when the settings' kind list and exclusions keep it, as the
//                   folder job would; a path that cannot be reached any more, or only through a link:
//                   RemoveFile with its text (invalid UTF-8 replaced by U+FFFD); one that cannot
//                   be looked at now (its folder unreadable for a moment): nothing, it is not seen
//                   gone; anything else (a folder, a kind nothing reads): nothing.
//   remove          RemoveFile with the path's text, whatever it named.
// A listed PST file is watched as a file of its own (a root whose path is a file): every
// notification naming it (written, replaced, deleted, back, and a rescan) queues IndexPst for it,
// whose job decides by what its path shows then (pst_job.h). Which watched roots are PST files the
// handler asks the settings as last stored (AppState::admission, without the engine lock); the
// folder rule below reaches a path from the other roots only.
// A rescan (changes were lost, or a watched folder or a part of it left and came back) queues
// IndexFolder for every watched folder it names, whose full pass finds what changed meanwhile. An
// unfollowed notification replaces the shared state's set of folders whose changes are not all
// followed (the settings show it).
// A rename inside the tree reaches the handler as a modify of each name, so it becomes a removal
// of the old key and an upsert of the new one. A folder renamed or moved is reported by its old
// name, whose removal takes the documents that were below it (worker.h), while the notifier
// reports what it holds under its new name, entry by entry, with the roots that hold its new place.
// A folder listed under two names (a listed folder and a listed link to it, or to a folder inside
// it) has each change reported under each name, with that name's roots: each name's documents
// follow it. Nothing is merged or de-duplicated here: the worker's upsert finds an unchanged
// signature and does nothing, and the PST jobs of one file queued one behind another run once
// (worker.h). A job that cannot be sent
// (the worker is gone) is dropped, and so is a watch command the notifier refuses; both are logged.
//
// The handler runs on the notifier's own thread, which must never wait for a share that stopped
// answering: with `looks`, what it has to look at (whether a path is a file, of which kind, or gone)
// is looked at on the looks' own thread instead, each look a call of its own given up when its
// folder does not answer (platform/watch_calls.h), and every job of a notification, looked at or
// not, is sent from there in the order told. A path whose folder did not answer is not seen gone:
// nothing is sent for it, and once the folder answers, the watched folders that held such a path
// are read again (IndexFolder), which settles what changed there meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "morvane-common/channel.h"
#include "morvane-common/link_rule.h"
#include "yelto-app/src/main/platform/watch_calls.h"
#include "yelto-app/src/main/platform/watcher.h"
#include "yelto-app/src/main/shell/messages.h"
#include "yelto-app/src/main/shell/setup.h"

namespace yelto::jobs {

// The thread on which the change handler looks at the paths it is told of, started with the first
// look; one for the notifier it serves. Dropped, it ends at once (a look under way is given up, what
// is left to send is dropped).
class ChangeLooks {
 public:
  // What a path reached from watched folders is; tests swap it to make a look fail.
  using LookAt = std::function<morvane::common::links::EntryType(const std::vector<std::string>& roots,
                                                                 const std::string& path)>;
  explicit ChangeLooks(std::chrono::milliseconds limit = platform::kPlaceAnswerLimit, LookAt look_at = {});
  ~ChangeLooks();
  ChangeLooks(const ChangeLooks&) = delete;
  ChangeLooks& operator=(const ChangeLooks&) = delete;

  struct State;

 private:
  friend void on_watch_event(morvane::common::Sender<app::Job>&, platform::WatchNotification, app::AppState*,
                             ChangeLooks*);
  std::shared_ptr<State> state_;
};

// `state`, when given, records the unfollowed folders (without it they are only logged, by the
// notifier) and tells the listed PST files (without it every root is taken for a folder). Without
// `looks`, the paths are looked at on the calling thread (the handler's rule alone, in tests).
void on_watch_event(morvane::common::Sender<app::Job>& jobs, platform::WatchNotification notification,
                    app::AppState* state = nullptr, ChangeLooks* looks = nullptr);

// Applies watch commands to the notifier in the order received (failures dropped; without a
// notifier they are discarded) until every command sender is gone; then drops the notifier, which
// ends every watch.
void run_watch_control(morvane::common::Receiver<app::WatchCommand> commands, app::NotifierResult notifier);

}  // namespace yelto::jobs
