// Following changes in folders: a recursive change notifier over inotify.
//
// watch(path) watches a folder and every folder below it. Links follow the one rule of
// morvane-common/link_rule.h: a watched path that is a link is followed, no link below it is, in
// any part of the way: every folder below a watched root is opened from the root's own folder, and
// its watch is put on the open folder, not on its path text (a folder swapped for a link after it
// was reported is neither walked nor watched). Folders created or moved in later are watched as
// they appear, and whatever they already hold is reported as created (it may have been written
// before the new watch took hold); a folder renamed or moved within the tree keeps its watches and
// reports what it holds as created under its new name (its old name comes as a modify, the path of
// a folder that is gone). Notifications reach the handler on the notifier's own thread, one path
// each, with the watched roots that hold it:
//   create  an entry was added (inotify's create);
//   modify  content written and closed, attributes changed, and both names of an entry that was
//           renamed or moved (the old name, then the new one: a handler that checks whether the
//           path still exists turns them into a removal and an update);
//   remove  an entry was deleted.
// A folder moved out of the watched tree stops being watched. When the system's limit of watches
// is reached the first time, one warning is logged; the folders that could not be watched just
// report nothing, and everything else goes on. An overflow of the kernel's queue is reported to
// the handler as an error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "morvane-common/result.h"

namespace yelto::platform {

struct WatchEvent {
  enum class Kind { Create, Modify, Remove, Other };
  Kind kind = Kind::Other;
  std::vector<std::string> paths;
  // The watched paths (as given to watch()) the paths lie at or below: a handler reaches an entry
  // from one of them, under the link rule.
  std::vector<std::string> roots;
  bool operator==(const WatchEvent&) const = default;
};

// A notification: an event, or an error text.
using WatchNotification = morvane::common::Result<WatchEvent, std::string>;
using WatchHandler = std::function<void(WatchNotification)>;

class ChangeNotifier {
 public:
  virtual ~ChangeNotifier() = default;
  // Watches `path` and everything below it.
  virtual morvane::common::Status<std::string> watch(const std::string& path) = 0;
  // Stops watching a path given to watch(); an error when it is not watched.
  virtual morvane::common::Status<std::string> unwatch(const std::string& path) = 0;
};

// The system calls the notifier makes; tests swap add_watch to reach the watch limit.
struct InotifySystem {
  std::function<int(int fd, const char* path, unsigned mask)> add_watch;
  static InotifySystem real();
};

morvane::common::Result<std::unique_ptr<ChangeNotifier>, std::string> make_inotify_notifier(
    WatchHandler handler, InotifySystem system = InotifySystem::real());

}  // namespace yelto::platform
