// Following changes in folders: a recursive change notifier over inotify.
//
// watch(path) watches a folder and every folder below it. Links follow the one rule of
// morvane-common/link_rule.h: a watched path that is a link is followed, no link below it is, in
// any part of the way: every folder below a watched root is opened from the root's own folder, and
// its watch is put on the open folder, not on its path text (a folder swapped for a link after it
// was reported is neither walked nor watched). Folders created or moved in later are watched as
// they appear, and whatever they already hold is reported as created (it may have been written
// before the new watch took hold), also below a folder the system will not watch (its limit, its
// rights: watched once its rights change, or on the limit's timer below); a listing that fails
// part way names the roots that hold the folder to be read again (rescan). A folder renamed or
// moved within the tree keeps its watches and reports what it holds as created under its new name
// (its old name comes as a remove: it may name a folder again at once, when two folders exchanged
// their names in one step, and then only what it no longer holds goes). A folder's new place
// decides which watched roots hold it: moved from one watched root into another (or into a
// watched root inside the one it was in, or out of it), it is held by the roots that hold its new
// place, under the link rule, and no longer by those it left (a watched path inside the moved
// folder is followed by its path, as below). A folder reached under several watched paths (a
// watched folder and a watched link to it, or to a folder inside it) gets every change under each:
// each notification is reported under each path that leads to it, each with the roots that hold it
// there, and unwatching one leaves the others as they were.
// Notifications reach the handler on the notifier's own thread, one path each, with the watched
// roots that hold it:
//   create  an entry was added (inotify's create);
//   modify  content written and closed, attributes changed, and both names of a file that was
//           renamed or moved (the old name, then the new one: a handler that checks whether the
//           path still exists turns them into a removal and an update), the new name of a folder;
//   remove  an entry was deleted, or a folder renamed or moved away from this name.
// A folder moved out of the watched tree stops being watched. A watched path is followed by its
// path, not by what was there when it was watched: a root renamed away, deleted (alone or with a
// folder above it), one whose folder above was renamed away or replaced (by a copy, a link, a
// file), a listed link whose folder did so, a drive or share unmounted or mounted on a root or on a
// folder below one, or (a file) saved by renaming a new file over it, loses its old watches at once
// (what happens to the old one where it went is not reported under the root's path). What is done
// then is decided by one rule, listed_path.h, whatever saw the change: what the path shows now
// (nothing, a way that cannot be reached, a folder or a file, and where it leads) against what is
// held for it. In short: it is watched again as soon as something is at its path, and then read
// again (a folder is named by a rescan, whose pass finds what came and what went; a file is reported
// modified); it is reported removed first when nothing is there, when it leads elsewhere than it
// did, or when a file took a folder's place (or the other way round); one that cannot be reached is
// awaited and keeps what was indexed below it; one inside another watched root, whose watch the
// outer one put at its path first, takes that watch as its own and is read again. One whose own
// watch, or the watch of a folder on its way, the system's limit of watches refuses is short of
// watches: told as not all followed (unfollowed, below), read again all the same when it is back,
// and, since nothing tells of its changes then, looked at again every two seconds while any path is
// short of watches (and soon after watches are freed) until all its watches are in place; such a
// look reads it again only when it shows another folder or file than the one last refused. The way
// to a watched path is otherwise watched, not polled (watch_way.h): the folder holding each part of
// it up to the first one that is missing or cannot be reached (or that is no folder where one is
// needed), links in any part of the path followed as the system follows them (the link's folder,
// then the way it leads); a change of that part's name there (made, moved, deleted, its rights)
// looks at the path again. A root that cannot be watched when it is watched (not there, not
// reachable, refused by the system) is followed so from the start (watch() still says it failed).
// Mounts tell of no change in the folders they cover: the mount table (/proc/self/mountinfo, which
// poll() signals at each change) is followed, and so is IN_UNMOUNT; a watched place at or below a
// mount point that changed, which shows another folder than its watch is on, is watched again and
// its roots read again. Two more notifications tell what the others cannot:
//   rescan      the watched paths it names must be read again: the kernel's queue overflowed and
//               changes were lost (then every watch is set again first, folders made meanwhile get
//               theirs, and it names every watched path), or a watched path, or a folder below it,
//               left and came back, or shows what a mount put there;
//   unfollowed  the system's limit of watches was reached: it names every watched path below which
//               some folder has no watch (by the place the folder is in now: one moved to another
//               watched path is named there), and every one short of watches (its own, or one on its
//               way), each time that set changes (none when all are watched again: a path leaves it
//               once its watches, and those of the folders below it, are in place). The folders that
//               could not be watched report nothing later; they are tried again with the paths short
//               of watches, and one watched then has the paths that hold it read again (rescan).
//               A folder whose listing failed while its folders were being watched (at a watch
//               command, a re-watch after an overflow, a change of the mounts, a folder's arrival)
//               is told and tried again the same way: the folders below it it did not reach have no
//               watch; once it lists, they are watched and the paths that hold it read again.
//               Everything else goes on. The log says, once per path, which limit it is and how to
//               raise it.
// The notifier never waits for a share that stops answering. Its own thread only reads the kernel's
// notifications and tells them; every file-system call on a watched path or a folder below one (a
// look at a path, a listing, a watch put on a folder, the way to a path) is made by its walking
// thread, one call at a time and never under the notifier's lock, each given up when its folder
// has not answered within a bound (watch_calls.h): the walk of a folder that arrived, the look at a
// watched path again, the rewatch after lost notifications, the look after a change of the mounts,
// the retries of the timer, and the walk of a watch command (watch() waits for it 10 s at most; a
// walk it stopped waiting for has its path read again once it ends). A place that did
// not answer keeps what is held for it (nothing it holds is taken for gone), is not asked again
// while its call is stuck, is told as not all followed (unfollowed), and is not named to be read
// again while it does not answer (the pass would wait for it); once its call ends, it is walked,
// watched, and the paths that hold it are read again (rescan). A folder's entries found by a walk
// are therefore told after the changes told at once around it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane-common/result.h"

namespace yelto::platform {

struct WatchEvent {
  enum class Kind { Create, Modify, Remove, Rescan, Unfollowed, Other };
  Kind kind = Kind::Other;
  std::vector<std::string> paths;
  // The watched paths (as given to watch()) the paths lie at or below: a handler reaches an entry
  // from one of them, under the link rule. For rescan and unfollowed, the watched paths they name
  // (`paths` is then empty).
  std::vector<std::string> roots;
  bool operator==(const WatchEvent&) const = default;
};

// A notification: an event, or an error text. Notifications come on the notifier's own thread,
// except unfollowed ones, which come from whichever thread changed the set (the walking thread, a
// watch command), under the notifier's lock and so in order: a handler records them and returns (it
// must not call the notifier). A handler that looks at the disk does so off the notifier's thread
// (jobs/watch.h): the notifier's thread must not wait for a share.
using WatchNotification = morvane::common::Result<WatchEvent, std::string>;
using WatchHandler = std::function<void(WatchNotification)>;

class ChangeNotifier {
 public:
  virtual ~ChangeNotifier() = default;
  // Watches `path` and everything below it. A path that cannot be watched now (not there, not
  // reachable, refused, not answering) is an error, and is followed all the same from when it can be
  // (unwatch() stops that). Waits for the walk of `path` a bounded time (a share that does not answer
  // costs a few seconds at most): an error too when the walk goes on beyond, and the path is then read
  // again (rescan) once it ends.
  virtual morvane::common::Status<std::string> watch(const std::string& path) = 0;
  // Stops watching a path given to watch(); an error when it is not watched.
  virtual morvane::common::Status<std::string> unwatch(const std::string& path) = 0;
};

// The system calls the notifier makes; tests swap add_watch to reach the watch limit.
struct InotifySystem {
  std::function<int(int fd, const char* path, unsigned mask)> add_watch;
  // The system's limit of watches per user (fs.inotify.max_user_watches), for the log; none when
  // it cannot be read.
  std::function<std::optional<std::uint64_t>()> watch_limit;
  // The mount table that is followed; empty: none (an unmount is then known by IN_UNMOUNT alone,
  // and a mount not at all).
  std::string mount_table = "/proc/self/mountinfo";
  static InotifySystem real();
};

// The log line for a watch refused by the system's limit: the limit's name and value, the folder
// whose changes are no longer all followed, and how to raise it.
std::string watch_limit_message(const std::string& root, std::optional<std::uint64_t> limit);

morvane::common::Result<std::unique_ptr<ChangeNotifier>, std::string> make_inotify_notifier(
    WatchHandler handler, InotifySystem system = InotifySystem::real());

}  // namespace yelto::platform
