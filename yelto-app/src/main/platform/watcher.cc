#include "yelto-app/src/main/platform/watcher.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "morvane-common/fmt.h"
#include "morvane-common/link_rule.h"
#include "morvane-common/log.h"
#include "morvane-common/posix_file.h"
#include "morvane-common/thread.h"
#include "yelto-app/src/main/platform/listed_path.h"
#include "yelto-app/src/main/platform/mount_table.h"
#include "yelto-app/src/main/platform/watch_way.h"

namespace yelto::platform {

namespace mc = morvane::common;
namespace links = morvane::common::links;

namespace {

constexpr const char* kLog = "yelto_app::platform::watcher";
// A folder's own move is asked for too: a watched folder renamed away (and kept where it went)
// tells of it by nothing else, and its path must then be followed again.
constexpr unsigned kDirMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                              IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                              IN_EXCL_UNLINK;
constexpr unsigned kFileMask = IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                               IN_DONT_FOLLOW;
// A folder on the way to a watched path (watch_way.h): a name made, moved in, deleted or moved out
// there may bring the path back or lead it elsewhere, rights given back to it may make it reachable
// again, and the folder itself may leave. Added to any watch the folder has (IN_MASK_ADD), whose
// own mask holds all of it already.
constexpr unsigned kAwaitMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;
constexpr unsigned kAwaitNameMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB;
// How often a path that keeps changing while its way is watched is looked at again in one go.
constexpr int kAwaitTries = 8;

bool is_below(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (dir == "/" || path[dir.size()] == '/');
}

bool at_or_below(const std::string& path, const std::string& dir) { return path == dir || is_below(path, dir); }

FileIdentity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

class InotifyNotifier final : public ChangeNotifier {
 public:
  InotifyNotifier(WatchHandler handler, InotifySystem system, int fd, int stop, int wake)
      : handler_(std::move(handler)), system_(std::move(system)), fd_(fd), stop_(stop), wake_(wake) {}

  ~InotifyNotifier() override {
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(stop_);
    ::close(wake_);
    if (mounts_fd_ >= 0) ::close(mounts_fd_);
  }

  void start() {
    // The mount table as it stands now; each change of it is then compared with the last one seen.
    if (system_.mount_table.empty()) {
      thread_ = mc::spawn("yelto-file-watcher", [this] { run(); });
      return;
    }
    mounts_fd_ = ::open(system_.mount_table.c_str(), O_RDONLY | O_CLOEXEC);
    std::optional<MountTable> mounts = mounts_fd_ >= 0 ? read_mount_table(mounts_fd_) : std::nullopt;
    if (mounts) {
      mounts_ = std::move(*mounts);
    } else {
      KEL_LOG_WARN(kLog, "the mount table {} cannot be read: a drive or share mounted again in a watched folder is "
                         "followed only from the next watch command or start", system_.mount_table);
      if (mounts_fd_ >= 0) ::close(mounts_fd_);
      mounts_fd_ = -1;
    }
    thread_ = mc::spawn("yelto-file-watcher", [this] { run(); });
  }

  mc::Status<std::string> watch(const std::string& raw) override {
    std::string path = normalise(raw);
    std::lock_guard<std::mutex> l(mu_);
    const std::set<std::string> before = unfollowed_;
    // Watched again from scratch: a folder that could not be watched before may be now.
    unfollowed_.erase(path);
    auto added = add_root(path, raw);
    if (!path.empty()) {
      // Followed by its path from now on, whatever it shows (listed_path.h): one that is not there
      // or cannot be reached now (a drive not plugged in, a share that answers with an error, a link
      // loop or rights taken on the way) is awaited, and read once it is there. What is to be read
      // now is read by the folder job the caller queues.
      roots_.insert(path);
      // Not named to be read again itself: the caller's folder job reads it. What else the look
      // finds (a watched path below it) is told.
      const bool named = reread_.insert(path).second;
      follow_root(path, pending_);
      if (named) reread_.erase(path);
    }
    if (unfollowed_ != before) report_unfollowed();
    hand_over_pending();
    return added;
  }

  mc::Status<std::string> unwatch(const std::string& raw) override {
    std::string path = normalise(raw);
    std::lock_guard<std::mutex> l(mu_);
    if (roots_.erase(path) == 0) return mc::err(mc::format("{} is not watched", raw));
    const std::set<std::string> before = unfollowed_;
    unfollowed_.erase(path);
    std::vector<int> drop;
    // One folder watched under two names (its path and a link to it) has one watch, known by the
    // name watched last: the name that stays takes it back.
    std::vector<int> renamed;
    std::set<std::string> keepers;
    for (auto& [wd, roots] : wd_roots_) {
      roots.erase(path);
      if (roots.empty()) {
        drop.push_back(wd);
        continue;
      }
      const auto named = wd_path_.find(wd);
      if (named == wd_path_.end() || !at_or_below(named->second, path)) continue;
      bool elsewhere = false;
      for (const std::string& root : roots) {
        if (!at_or_below(named->second, root)) {
          keepers.insert(root);
          elsewhere = true;
        }
      }
      if (elsewhere) renamed.push_back(wd);
    }
    for (int wd : drop) forget(wd, true);
    stop_awaiting(path);
    last_seen_.erase(path);
    if (!keepers.empty()) {
      // Each name that stays is watched afresh. The system's watches stay meanwhile, so nothing
      // that happens there is lost; they are set again under the names that stay, and any left
      // unclaimed goes.
      for (const auto& entry : wd_path_) {
        const std::string& named = entry.second;
        if (std::any_of(keepers.begin(), keepers.end(), [&](const std::string& k) { return at_or_below(named, k); }))
          renamed.push_back(entry.first);
      }
      for (int wd : renamed) forget(wd, false);
      follow_roots(keepers, pending_);
      for (int wd : renamed) {
        if (wd_path_.count(wd) == 0 && awaiting_.count(wd) == 0) inotify_rm_watch(fd_, wd);
      }
    }
    if (unfollowed_ != before) report_unfollowed();
    hand_over_pending();
    return mc::ok_unit;
  }

 private:
  // What a watch command found (a watched path below it that left or came back while the command
  // had its watches set again) is told on the notifier's thread, after the batch it may be reading.
  void hand_over_pending() {
    if (pending_.empty()) return;
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  static std::string normalise(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
  }

  // The roots that hold `path` (compared as text) and reach it without a link, `path` itself first
  // when it is a root: a folder watched again below several listed ones is theirs again.
  std::set<std::string> holders_of(const std::string& path) const {
    std::set<std::string> holders;
    for (const std::string& root : roots_) {
      if (root == path) {
        holders.insert(root);
      } else if (is_below(path, root) && reach({root}, path)) {
        holders.insert(root);
      }
    }
    return holders;
  }

  // Watches the root `path` (`raw` as given), with mu_ held: the root itself, and every folder
  // below it when it is a folder. On failure errno tells why.
  mc::Status<std::string> add_root(const std::string& path, const std::string& raw) {
    // A root that is a link is followed: the user named it (the link rule of the extraction
    // library, which the folder scan applies alike); below it no link is.
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
      if (path.empty()) errno = ENOENT;
      const int e = errno;
      auto failed = mc::err(mc::format("cannot watch {}: {}", raw, std::strerror(e)));
      errno = e;
      return failed;
    }
    std::set<std::string> own = holders_of(path);
    own.insert(path);
    const unsigned mask = S_ISDIR(st.st_mode) ? kDirMask : kFileMask;
    int wd = add_watch(path, mask & ~IN_DONT_FOLLOW, own, identity_of(st));
    if (wd < 0) {
      const int e = errno;
      auto failed = mc::err(mc::format("cannot watch {}: {}", raw, std::strerror(e)));
      errno = e;
      return failed;
    }
    wd_roots_[wd].insert(own.begin(), own.end());
    roots_.insert(path);
    LastSeen& seen = last_seen_[path];
    seen.there = true;
    seen.folder = S_ISDIR(st.st_mode);
    if (auto lead = mc::posix::canonicalize(path); lead.ok()) seen.lead = std::move(lead).value();
    if (S_ISDIR(st.st_mode)) add_below(path, own, nullptr);
    return mc::ok_unit;
  }

  // After an overflow, with mu_ held: every watch goes and is set again from the roots, so that
  // folders made while notifications were lost are watched too and no watch is left on a folder
  // whose removal went unreported.
  void rewatch_all(std::vector<WatchNotification>& out) {
    for (const auto& [wd, path] : wd_path_) inotify_rm_watch(fd_, wd);
    wd_path_.clear();
    path_wd_.clear();
    wd_roots_.clear();
    wd_id_.clear();
    unfollowed_.clear();
    // Each is followed as it is now (a root that left meanwhile is reported removed); every one is
    // read again by the rescan that follows, not one by one.
    for (const std::string& root : roots_) reread_.insert(root);
    for (const std::string& root : std::set<std::string>(roots_)) {
      if (roots_.count(root) != 0) follow_root(root, out);
    }
  }

  // --- Watched paths: what each shows now (listed_path.h) -----------------------------------------
  // A watched path is known by its path, not by the folder or file that was there when it was
  // watched: renamed away and replaced by a copy, deleted and put back (alone, or with a folder
  // above it), a folder above it renamed away or replaced, a link on its way pointed elsewhere, a
  // drive or share unmounted and mounted again, a folder made or put back at its name inside another
  // watched folder, or (a listed file) saved by an editor that writes a new file and renames it over
  // the old one. Every place that sees such a change asks judge_path, here, what to do.

  // What is held for the watched path `root`.
  HeldPath held_for(const std::string& root) const {
    HeldPath held;
    if (const auto watched = path_wd_.find(root); watched != path_wd_.end()) {
      held.watched = true;
      if (const auto id = wd_id_.find(watched->second); id != wd_id_.end()) held.id = id->second;
      if (const auto roots = wd_roots_.find(watched->second); roots != wd_roots_.end())
        held.own = roots->second.count(root) != 0;
    }
    if (const auto seen = last_seen_.find(root); seen != last_seen_.end()) {
      held.there = seen->second.there;
      held.folder = seen->second.folder;
      held.lead = seen->second.lead;
    }
    return held;
  }

  void note_sight(const std::string& root, const PathSight& now) {
    LastSeen& seen = last_seen_[root];
    switch (now.shows) {
      case PathSight::Shows::Nothing:
        seen.there = false;
        break;
      case PathSight::Shows::Unreachable:
        break;  // not known whether anything is there
      case PathSight::Shows::Folder:
      case PathSight::Shows::File:
        seen.there = true;
        seen.folder = now.shows == PathSight::Shows::Folder;
        if (now.lead) seen.lead = now.lead;
        break;
    }
  }

  // Brings what is held for the watched path `root` in line with what it shows now (judge_path), and
  // reports what that asks (mu_ held). It is looked at again until it stays as it is while its way
  // is watched: what changes before a watch is in place tells no notification. Every watched path
  // below it whose watches went with its own is followed the same way after it. Answers whether
  // anything changed.
  bool follow_root(const std::string& root, std::vector<WatchNotification>& out) {
    bool changed = false;
    bool removed = false;
    bool read_again = false;
    std::set<std::string> below;  // watched paths below it whose watches went with its own
    PathSight now;
    int attempt = 0;
    for (; attempt < kAwaitTries; ++attempt) {
      now = look_at_path(root);
      const PathVerdict v = judge_path(held_for(root), now);
      note_sight(root, now);
      changed = changed || !v.settled();
      read_again = read_again || v.reread;
      if (v.unreachable != 0) {
        KEL_LOG_INFO(kLog, "{} cannot be reached now ({}): what was indexed below it stays, and it is followed again "
                           "once its way can be reached", root, std::strerror(v.unreachable));
      }
      if (v.drop) {
        drop_tree(root);
        for (const std::string& r : roots_)
          if (is_below(r, root)) below.insert(r);
      }
      if (v.leaves && !removed) {
        out.push_back(event(WatchEvent::Kind::Remove, root, {root}));
        removed = true;
      }
      if (v.adopt) adopt(root);
      // There, but the system will not watch it now (its limit of watches, its rights): read again
      // all the same, its later changes left to the next pass; its way is watched meanwhile.
      bool unwatchable = false;
      if (v.watch) {
        if (auto added = add_root(root, root); !added.ok()) {
          if (errno == ENOENT || errno == ENOTDIR) continue;  // gone again meanwhile
          KEL_LOG_INFO(kLog, "{}", added.error());
          unwatchable = true;
        }
      }
      const Way way = watch_places(root);
      if (way_to(root) != way) continue;  // its way changed while it was being watched
      if (!unwatchable && !judge_path(held_for(root), look_at_path(root)).settled()) continue;
      break;
    }
    if (attempt == kAwaitTries) {
      // The last look may have ended before its way was watched (gone again as it was watched).
      watch_places(root);
      KEL_LOG_INFO(kLog, "{} keeps changing on its way: it is followed from its next change there", root);
    }
    if (read_again) {
      if (now.shows == PathSight::Shows::Folder) {
        reread(root, out);
      } else if (now.shows == PathSight::Shows::File) {
        out.push_back(event(WatchEvent::Kind::Modify, root, {root}));
      }
    }
    for (const std::string& r : below) {
      if (roots_.count(r) != 0) follow_root(r, out);
    }
    return changed;
  }

  // The watched paths `roots`, outer ones first, each followed as it is now.
  void follow_roots(const std::set<std::string>& roots, std::vector<WatchNotification>& out) {
    for (const std::string& root : roots) {
      if (roots_.count(root) != 0) follow_root(root, out);
    }
  }

  // The watches at and below the watched path `root`, put there for another watched path that holds
  // it, become its own too: its changes are reported for it, and it keeps them when the other one is
  // unwatched.
  void adopt(const std::string& root) {
    for (const auto& [wd, path] : wd_path_) {
      if (at_or_below(path, root)) wd_roots_[wd].insert(root);
    }
  }

  // The watched path `root`'s own folder or file left it (mu_ held): its watches, and those of every
  // watched path below it, go at once, so that what happens to it where it went is not reported
  // under the path; each is followed again at once (what took its place is read before the
  // notifications that come after it).
  void root_left(const std::string& root, std::vector<WatchNotification>& out) {
    drop_tree(root);
    for (const std::string& r : std::set<std::string>(roots_)) {
      if (at_or_below(r, root) && roots_.count(r) != 0) follow_root(r, out);
    }
  }

  // Has the watched root `root` read again (a rescan naming it), once per batch of notifications.
  void reread(const std::string& root, std::vector<WatchNotification>& out) {
    if (!reread_.insert(root).second) return;
    out.push_back(WatchEvent{WatchEvent::Kind::Rescan, {}, {root}});
  }

  // Whether the listed file `root` was watched on a file that is no longer the one at its path.
  bool replaced_root_file(const std::string& root) const {
    if (roots_.count(root) == 0) return false;
    const HeldPath held = held_for(root);
    if (!held.watched || held.folder.value_or(true)) return false;
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    return identity_of(st) != held.id;
  }

  // --- The way to each watched path (watch_way.h) ------------------------------------------------

  // Watches the way to `root` in place of what was watched for it before. The folders are watched
  // by their path text, which holds no link (each one is followed in the text).
  Way watch_places(const std::string& root) {
    const Way way = way_to(root);
    std::set<std::pair<int, std::string>> watched;
    for (const auto& [folder, name] : way.places) {
      const int wd = system_.add_watch(fd_, folder.c_str(), kAwaitMask);
      if (wd < 0) {
        KEL_LOG_INFO(kLog, "{} on the way to {} cannot be watched: {}", folder, root, std::strerror(errno));
        continue;
      }
      awaiting_[wd].emplace(root, name);
      await_folders_[wd] = folder;
      watched.emplace(wd, name);
    }
    stop_awaiting(root, watched);
    if (watched.empty() && !way.places.empty()) {
      KEL_LOG_INFO(kLog, "nothing on the way to {} can be watched: where it leads is looked at again at the next "
                         "change of the mounts or watch command", root);
    }
    return way;
  }

  // Stops watching the way to `root`, but for the places in `keep` (wd, name).
  void stop_awaiting(const std::string& root, const std::set<std::pair<int, std::string>>& keep = {}) {
    for (auto it = awaiting_.begin(); it != awaiting_.end();) {
      std::erase_if(it->second, [&](const auto& place) {
        return place.first == root && keep.count({it->first, place.second}) == 0;
      });
      if (it->second.empty()) {
        // A folder watched for itself keeps its watch.
        if (wd_path_.count(it->first) == 0) inotify_rm_watch(fd_, it->first);
        await_folders_.erase(it->first);
        it = awaiting_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The roots whose way passes through the folder watched as `wd`, by the entry `name` (any entry
  // when empty).
  std::vector<std::string> awaited_at(int wd, const std::string& name) const {
    std::vector<std::string> roots;
    auto it = awaiting_.find(wd);
    if (it == awaiting_.end()) return roots;
    for (const auto& [root, awaited] : it->second) {
      if ((name.empty() || awaited == name) && (roots.empty() || roots.back() != root)) roots.push_back(root);
    }
    return roots;
  }

  // --- Mounts ---------------------------------------------------------------------------------------
  // A drive or share mounted on a watched folder (or above a watched root), or taken from it, makes
  // the folder show other files, and no notification of the folder tells of it (an unmount comes as
  // IN_UNMOUNT on the watches of what left; a mount as nothing). The mount table does: at each of
  // its changes, each watched place at or below a mount point that changed is looked at, and one
  // that shows another folder than its watch is on is watched again and read again (a rescan of the
  // roots that hold it), as is each root that is gone and whose way lies on a mount point that
  // changed.

  // A watched root at a mount point that changed is followed (follow_root). A folder below watched
  // roots (`path`) there is watched again with what is below it when it shows another folder than
  // its watch is on, and the roots that hold it read again; one that is gone is reported removed.
  void check_part(const std::string& path, std::vector<WatchNotification>& out) {
    std::set<std::string> holders = holders_of(path);
    if (holders.empty()) return;
    const auto watched = path_wd_.find(path);
    std::optional<Reached> reached = reach(holders, path);
    struct stat st {};
    if (!reached || ::fstat(reached->folder.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      if (watched == path_wd_.end()) return;
      drop_tree(path);
      out.push_back(event(WatchEvent::Kind::Remove, path, holders));
      return;
    }
    if (watched != path_wd_.end() && wd_id_[watched->second] == identity_of(st)) return;
    drop_tree(path);
    const int wd = add_folder_watch(reached->folder, path, holders);
    if (wd >= 0) {
      wd_roots_[wd].insert(holders.begin(), holders.end());
      add_below(path, holders, nullptr);
    }
    // Roots below it had their watches dropped with it.
    for (const std::string& root : std::set<std::string>(roots_)) {
      if (is_below(root, path) && roots_.count(root) != 0) follow_root(root, out);
    }
    for (const std::string& root : holders) reread(root, out);
  }

  // The paths on the way to `root` that are watched: each folder of it joined with the name looked
  // for there.
  std::vector<std::string> way_of(const std::string& root) const {
    std::vector<std::string> way;
    for (const auto& [wd, places] : awaiting_) {
      const auto folder = await_folders_.find(wd);
      if (folder == await_folders_.end()) continue;
      for (const auto& [awaited, name] : places) {
        if (awaited == root) way.push_back(child_path(folder->second, name.c_str()));
      }
    }
    return way;
  }

  // The watched places a change of the mounts at `points` may have changed, looked at again.
  void mounts_changed(const std::vector<std::string>& points, std::vector<WatchNotification>& out) {
    // Whether a mount at one of the points shows `path` another folder: one at it or above it.
    const auto covered = [&](const std::string& path) {
      return std::any_of(points.begin(), points.end(),
                         [&](const std::string& point) { return at_or_below(path, point); });
    };
    for (const std::string& root : std::set<std::string>(roots_)) {
      if (roots_.count(root) == 0) continue;
      const auto seen = last_seen_.find(root);
      const std::optional<std::string> lead = seen != last_seen_.end() ? seen->second.lead : std::nullopt;
      // Not known where it leads: looked at whatever changed. Else when a mount came or went where
      // it leads or above, or on its way (a folder above it, a link's folder).
      const std::vector<std::string> way = way_of(root);
      const bool moved = !lead || covered(*lead) || std::any_of(way.begin(), way.end(), covered);
      if (moved && follow_root(root, out)) continue;
      if (!lead || path_wd_.count(root) == 0) continue;
      for (const std::string& point : points) {
        if (is_below(point, *lead) && path_wd_.count(root) != 0) check_part(root + point.substr(lead->size()), out);
      }
    }
  }

  void report_unfollowed() {
    handler_(WatchEvent{WatchEvent::Kind::Unfollowed, {},
                        std::vector<std::string>(unfollowed_.begin(), unfollowed_.end())});
  }

  int add_watch(const std::string& path, unsigned mask, const std::set<std::string>& roots, FileIdentity id) {
    return note_watch(system_.add_watch(fd_, path.c_str(), mask), path, roots, id);
  }

  // Records the watch `wd` (or the failure to add it) of the folder or file `id` known as `path`,
  // below `roots`. A folder refused by the system's limit leaves its roots not all followed (the
  // caller reports a change of that set); the log says so once per root.
  int note_watch(int wd, const std::string& path, const std::set<std::string>& roots, FileIdentity id) {
    if (wd < 0) {
      if (errno == ENOSPC) {
        for (const std::string& root : roots) {
          if (unfollowed_.insert(root).second) {
            KEL_LOG_WARN(kLog, "{}", watch_limit_message(root, system_.watch_limit ? system_.watch_limit() : std::nullopt));
          }
        }
        errno = ENOSPC;
      }
      return -1;
    }
    wd_path_[wd] = path;
    path_wd_[path] = wd;
    wd_id_[wd] = id;
    return wd;
  }

  void forget(int wd, bool remove_from_kernel) {
    auto it = wd_path_.find(wd);
    if (it != wd_path_.end()) {
      auto p = path_wd_.find(it->second);
      if (p != path_wd_.end() && p->second == wd) path_wd_.erase(p);
      wd_path_.erase(it);
    }
    wd_roots_.erase(wd);
    wd_id_.erase(wd);
    // A folder that also waits for the way back of a root that left keeps its watch for that.
    if (remove_from_kernel && awaiting_.count(wd) == 0) inotify_rm_watch(fd_, wd);
  }

  // A watch on a folder reached under the link rule: on the open folder itself (through its entry
  // in /proc, which the kernel follows to the folder and nowhere else), so the watch lands on what
  // was reached, whatever the path text names by now. Without /proc, by its path text, its last
  // part not followed.
  int add_folder_watch(const links::Fd& folder, const std::string& path, const std::set<std::string>& roots) {
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return -1;
    const std::string self = "/proc/self/fd/" + std::to_string(folder.get());
    int wd = system_.add_watch(fd_, self.c_str(), kDirMask & ~IN_DONT_FOLLOW);
    if (wd < 0 && errno == ENOENT) wd = system_.add_watch(fd_, path.c_str(), kDirMask);
    return note_watch(wd, path, roots, identity_of(st));
  }

  // A folder at or below one of `roots`, reached from the first root that holds it without a link,
  // with that root's descriptor for the folders below it.
  struct Reached {
    std::string root;
    links::Fd root_fd;
    links::Fd folder;
  };
  static std::optional<Reached> reach(const std::set<std::string>& roots, const std::string& path) {
    for (const std::string& root : roots) {
      const std::optional<std::string_view> part = links::part_below(root, path);
      if (!part) continue;
      auto root_fd = links::open_root(root, O_PATH | O_DIRECTORY);
      if (!root_fd.ok()) continue;
      auto folder = links::open_below(root_fd->get(), *part, O_PATH | O_DIRECTORY);
      if (!folder.ok()) continue;
      return Reached{root, std::move(root_fd).value(), std::move(folder).value()};
    }
    return std::nullopt;
  }

  // Watches every folder below `dir` (not `dir` itself), each reached from a root of `roots`. With
  // `found`, every entry met is added to it (they are reported as created). A folder whose watch
  // cannot be added is not walked.
  void add_below(const std::string& dir, const std::set<std::string>& roots, std::vector<std::string>* found) {
    walk_below(roots, dir, [&](const std::string& p, bool is_dir, int parent, const char* name) {
      if (found != nullptr) found->push_back(p);
      if (!is_dir) return false;
      auto folder = links::open_below(parent, name, O_PATH | O_DIRECTORY);
      if (!folder.ok()) return false;  // gone, or a link by now
      int wd = add_folder_watch(*folder, p, roots);
      if (wd < 0) return false;
      wd_roots_[wd].insert(roots.begin(), roots.end());
      return true;
    });
  }

  // Every entry below `dir`, depth first: `visit(path, is_dir, parent folder, name)` answers whether
  // to walk into a folder. Each folder is opened from the root that reaches `dir` (link_rule.h):
  // none is reached through a link, and one swapped for a link after it was listed is not walked.
  template <class Visit>
  static void walk_below(const std::set<std::string>& roots, const std::string& dir, Visit&& visit) {
    std::optional<Reached> reached = reach(roots, dir);
    if (!reached) return;
    std::vector<std::string> stack{dir};
    while (!stack.empty()) {
      std::string d = std::move(stack.back());
      stack.pop_back();
      const std::optional<std::string_view> part = links::part_below(reached->root, d);
      if (!part) continue;
      auto folder = links::open_below(reached->root_fd.get(), *part, O_RDONLY | O_DIRECTORY);
      if (!folder.ok()) continue;
      const int fd = folder->get();
      const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (listing < 0) continue;
      DIR* h = ::fdopendir(listing);
      if (h == nullptr) {
        ::close(listing);
        continue;
      }
      while (dirent* e = ::readdir(h)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string p = child_path(d, e->d_name);
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (visit(p, is_dir, fd, e->d_name) && is_dir) stack.push_back(std::move(p));
      }
      ::closedir(h);
    }
  }

  // The watched folders at or below `dir` (wd, their path past `dir`).
  std::vector<std::pair<int, std::string>> tree_at(const std::string& dir) const {
    std::vector<std::pair<int, std::string>> tree;
    for (const auto& [wd, p] : wd_path_) {
      if (at_or_below(p, dir)) tree.emplace_back(wd, p.substr(dir.size()));
    }
    return tree;
  }

  // The watched folders at or below `dir` lose their names until they are renamed again: a folder
  // moved onto `dir` in one step with the one there (the two names exchanged) takes its place, and
  // the one there is named again by its own move, which comes next in the batch.
  void displace(const std::string& dir) {
    std::vector<std::pair<int, std::string>> tree = tree_at(dir);
    if (tree.empty()) return;
    for (const auto& [wd, rest] : tree) {
      auto named = path_wd_.find(wd_path_[wd]);
      if (named != path_wd_.end() && named->second == wd) path_wd_.erase(named);
      wd_path_.erase(wd);
    }
    displaced_[dir] = std::move(tree);
  }

  // Renames the watched folders at or below `from` to lie below `to` (`tree`: those taken from
  // `from` by displace(), else those named below it now). A folder watched at `to` (the other of two
  // names exchanged) is displaced first. A watched path at or below `from` (one inside another
  // watched one) does not go with them: the watches moved are no longer its own, and it is followed
  // again once the batch is read, as is one at or below `to`.
  void rename_tree(const std::string& from, const std::string& to,
                   std::optional<std::vector<std::pair<int, std::string>>> tree = std::nullopt) {
    if (!tree) tree = tree_at(from);
    if (const auto there = path_wd_.find(to);
        there != path_wd_.end() &&
        std::none_of(tree->begin(), tree->end(), [&](const auto& m) { return m.first == there->second; })) {
      displace(to);
    }
    std::vector<std::pair<int, std::string>> moved;
    for (const auto& [wd, rest] : *tree) moved.emplace_back(wd, to + rest);
    for (auto& [wd, p] : moved) {
      if (const auto named = wd_path_.find(wd); named != wd_path_.end()) {
        auto old = path_wd_.find(named->second);
        if (old != path_wd_.end() && old->second == wd) path_wd_.erase(old);
      }
      wd_path_[wd] = p;
      path_wd_[p] = wd;
    }
    for (const std::string& root : roots_) {
      if (at_or_below(root, to)) to_look_.insert(root);
      if (!at_or_below(root, from)) continue;
      to_look_.insert(root);
      for (const auto& [wd, p] : moved) wd_roots_[wd].erase(root);
    }
  }

  void drop_tree(const std::string& dir) {
    std::vector<int> drop;
    for (auto& [wd, p] : wd_path_)
      if (p == dir || is_below(p, dir)) drop.push_back(wd);
    for (int wd : drop) forget(wd, true);
  }

  struct Moved {
    std::string path;
    bool dir;
    // The folders that were watched at `path` when an exchange displaced them (displace()).
    std::optional<std::vector<std::pair<int, std::string>>> tree;
  };

  static WatchEvent event(WatchEvent::Kind kind, std::string path, const std::set<std::string>& roots) {
    return WatchEvent{kind, {std::move(path)}, std::vector<std::string>(roots.begin(), roots.end())};
  }

  void process(const char* buf, std::size_t len, std::vector<WatchNotification>& out) {
    std::unordered_map<std::uint32_t, Moved> moved_from;  // cookie -> old name
    std::vector<std::string> unmounted;
    // Roots whose way changed, or whose own folder or file left: looked at once the batch is read,
    // when the renames it holds have moved the watches they move and the folders it made are
    // watched (a root inside another watched one, renamed away, replaced or made again, is then
    // found under the outer one's watch).
    to_look_.clear();
    displaced_.clear();
    const auto look_at = [&](const std::vector<std::string>& roots) { to_look_.insert(roots.begin(), roots.end()); };
    bool overflowed = false;
    std::size_t off = 0;
    while (off + sizeof(inotify_event) <= len) {
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      const char* name = buf + off + sizeof(inotify_event);
      std::size_t next = off + sizeof(inotify_event) + ev.len;
      if (next > len) break;
      std::string nm = ev.len > 0 ? std::string(name, strnlen(name, ev.len)) : std::string();
      off = next;

      if (ev.mask & IN_Q_OVERFLOW) {
        overflowed = true;
        continue;
      }
      if (ev.mask & IN_UNMOUNT) {
        // What the watch was on left with its file system; IN_IGNORED follows. Looked at once the
        // batch is read: the folder at its path now (a mount point shows the folder under it).
        auto at = wd_path_.find(ev.wd);
        if (at != wd_path_.end()) unmounted.push_back(at->second);
        continue;
      }
      if (ev.mask & IN_IGNORED) {
        // The watch is gone (its folder deleted or unmounted): the paths whose way passed there
        // are looked at again, and their way watched as it is now.
        look_at(awaited_at(ev.wd, {}));
        awaiting_.erase(ev.wd);
        await_folders_.erase(ev.wd);
        forget(ev.wd, false);
        continue;
      }
      if (awaiting_.count(ev.wd) != 0) {
        if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
          look_at(awaited_at(ev.wd, {}));
        } else if ((ev.mask & kAwaitNameMask) != 0 && !nm.empty()) {
          look_at(awaited_at(ev.wd, nm));
        }
      }
      auto it = wd_path_.find(ev.wd);
      if (it == wd_path_.end()) continue;
      const std::string base = it->second;
      const std::string path = nm.empty() ? base : child_path(base, nm.c_str());
      const bool is_dir = (ev.mask & IN_ISDIR) != 0;
      const std::set<std::string> roots = wd_roots_[ev.wd];
      auto emit = [&](WatchEvent::Kind kind, std::string p) { out.push_back(event(kind, std::move(p), roots)); };

      if (ev.mask & IN_CREATE) {
        emit(WatchEvent::Kind::Create, path);
        if (is_dir) new_folder(path, roots, out);
      } else if (ev.mask & IN_MOVED_FROM) {
        // A folder's old name may name a folder again at once (two names exchanged, or it renamed
        // back): a removal, which takes what is below it that the disk no longer shows.
        emit(is_dir ? WatchEvent::Kind::Remove : WatchEvent::Kind::Modify, path);
        Moved m{path, is_dir, std::nullopt};
        if (const auto d = displaced_.find(path); is_dir && d != displaced_.end()) {
          m.tree = std::move(d->second);
          displaced_.erase(d);
        }
        moved_from[ev.cookie] = std::move(m);
      } else if (ev.mask & IN_MOVED_TO) {
        emit(WatchEvent::Kind::Modify, path);
        if (is_dir) {
          auto from = moved_from.find(ev.cookie);
          if (from != moved_from.end()) {
            // Renamed or moved within the tree: its watches follow it, and what it holds is
            // reported under its new name (its old name came as a modify of a path now gone).
            rename_tree(from->second.path, path, std::move(from->second.tree));
            moved_from.erase(from);
            walk_below(roots, path, [&](const std::string& p, bool, int, const char*) {
              emit(WatchEvent::Kind::Create, p);
              return true;
            });
          } else {
            new_folder(path, roots, out);
          }
        } else {
          moved_from.erase(ev.cookie);
        }
      } else if (ev.mask & IN_DELETE) {
        emit(WatchEvent::Kind::Remove, path);
      } else if (ev.mask & (IN_CLOSE_WRITE | IN_ATTRIB)) {
        emit(WatchEvent::Kind::Modify, path);
        // A listed file replaced by a rename while the old one is still open somewhere (an editor
        // that keeps it) only loses a link: the new file at its path is watched from now on.
        if (nm.empty() && replaced_root_file(base)) root_left(base, out);
      } else if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // The root's own folder or file left its path: its old watches go, the path is followed
        // again (and read again once something is there: what a copy put in its place holds is
        // found, what it lacks goes).
        if (roots_.count(base) != 0) root_left(base, out);
      }
    }
    // Unmounted: each place at the top of what left is looked at as at a change of the mounts.
    std::sort(unmounted.begin(), unmounted.end());
    std::string top;
    for (const std::string& path : unmounted) {
      if (!top.empty() && at_or_below(path, top)) continue;
      top = path;
      if (roots_.count(path) != 0) {
        to_look_.insert(path);
      } else {
        check_part(path, out);
      }
    }
    // Folders moved out of the tree: their watches would report under stale names.
    for (auto& [cookie, m] : moved_from) {
      if (!m.dir) continue;
      if (m.tree) {
        for (const auto& [wd, rest] : *m.tree) forget(wd, true);
      } else {
        drop_tree(m.path);
      }
    }
    // Displaced by a folder renamed onto them and never renamed again: what was at that name is gone.
    for (const auto& [dir, tree] : std::exchange(displaced_, {})) {
      for (const auto& [wd, rest] : tree) forget(wd, true);
    }
    follow_roots(std::exchange(to_look_, {}), out);
    if (overflowed) {
      KEL_LOG_WARN(kLog, "change notifications were lost (the queue of {} overflowed): the watches are set again and "
                         "the watched folders read again", "fs.inotify.max_queued_events");
      rewatch_all(out);
      out.push_back(WatchEvent{WatchEvent::Kind::Rescan, {}, std::vector<std::string>(roots_.begin(), roots_.end())});
    }
  }

  void new_folder(const std::string& path, const std::set<std::string>& roots,
                  std::vector<WatchNotification>& out) {
    std::optional<Reached> reached = reach(roots, path);
    if (!reached) return;  // gone, or a link by now
    int wd = add_folder_watch(reached->folder, path, roots);
    if (wd < 0) return;
    wd_roots_[wd].insert(roots.begin(), roots.end());
    std::vector<std::string> found;
    add_below(path, roots, &found);
    for (std::string& p : found) out.push_back(event(WatchEvent::Kind::Create, std::move(p), roots));
  }

  // Whether the mount table changed since it was last looked at (without waiting).
  bool mounts_signalled() const {
    if (mounts_fd_ < 0) return false;
    pollfd p{mounts_fd_, POLLPRI, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR)) != 0;
  }

  // The mount points that changed since the table was last read; the table read now becomes the last.
  std::vector<std::string> read_mount_changes() {
    std::optional<MountTable> now = read_mount_table(mounts_fd_);
    if (!now) {
      KEL_LOG_WARN(kLog, "the mount table {} could not be read again: this change of the mounts is not followed",
                   system_.mount_table);
      return {};
    }
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> points = changed_mount_points(mounts_, *now);
    mounts_ = std::move(*now);
    return points;
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[4] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}, {wake_, POLLIN, 0}, {mounts_fd_, POLLPRI, 0}};
      int n = ::poll(fds, mounts_fd_ >= 0 ? 4 : 3, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      bool woken = false;
      if (fds[2].revents & POLLIN) {
        std::uint64_t count = 0;
        woken = ::read(wake_, &count, sizeof count) == sizeof count;
      }
      ssize_t r = 0;
      if (fds[0].revents & POLLIN) r = ::read(fd_, buf, sizeof buf);
      // A change of the mounts made before the notifications just read is handled before them (a
      // file saved in a folder just mounted is reported after its folder is read again).
      const bool mounts = (fds[3].revents & (POLLPRI | POLLERR)) != 0 || (r > 0 && mounts_signalled());
      if (r <= 0 && !mounts && !woken) continue;
      // Read outside the lock: the kernel builds the table as it is read.
      const std::vector<std::string> points = mounts ? read_mount_changes() : std::vector<std::string>{};
      std::vector<WatchNotification> out;
      {
        std::lock_guard<std::mutex> l(mu_);
        const std::set<std::string> before = unfollowed_;
        reread_.clear();
        out = std::exchange(pending_, {});
        if (!points.empty()) mounts_changed(points, out);
        if (r > 0) process(buf, static_cast<std::size_t>(r), out);
        if (unfollowed_ != before) report_unfollowed();
      }
      for (auto& note : out) handler_(std::move(note));
    }
  }

  WatchHandler handler_;
  InotifySystem system_;
  int fd_;
  int stop_;
  int wake_;  // a watch command left notifications in pending_
  mc::JoinHandle thread_;
  std::mutex mu_;  // guards everything below; never held while the handler runs
  std::unordered_map<int, std::string> wd_path_;
  std::map<std::string, int> path_wd_;
  std::unordered_map<int, std::set<std::string>> wd_roots_;  // which watched roots hold a folder
  std::unordered_map<int, FileIdentity> wd_id_;              // what each watch is on
  std::set<std::string> roots_;
  // What each root's path showed when it was last looked at.
  struct LastSeen {
    bool there = false;
    std::optional<bool> folder;       // what was there when something last was
    std::optional<std::string> lead;  // where it led then, links followed
  };
  std::map<std::string, LastSeen> last_seen_;
  // Folders watched for the way back of roots that left their path (their wd; each root awaited
  // there with the name it waits for), and the path each such folder was watched by.
  std::unordered_map<int, std::set<std::pair<std::string, std::string>>> awaiting_;
  std::unordered_map<int, std::string> await_folders_;
  // The mounts as last read (the file stays open for poll), and the roots already named by a rescan
  // in the batch being handled.
  int mounts_fd_ = -1;
  MountTable mounts_;
  std::set<std::string> reread_;
  // The roots to follow again once the batch being handled is read.
  std::set<std::string> to_look_;
  // Folders displaced in the batch being handled by one renamed onto their name (displace()).
  std::map<std::string, std::vector<std::pair<int, std::string>>> displaced_;
  // The roots below which some folder has no watch (the system's limit).
  std::set<std::string> unfollowed_;
  // Notifications a watch command found, for the notifier's thread to tell.
  std::vector<WatchNotification> pending_;
};

}  // namespace

InotifySystem InotifySystem::real() {
  return InotifySystem{
      [](int fd, const char* path, unsigned mask) { return inotify_add_watch(fd, path, mask); },
      []() -> std::optional<std::uint64_t> {
        std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
        std::uint64_t limit = 0;
        if (in >> limit) return limit;
        return std::nullopt;
      }};
}

std::string watch_limit_message(const std::string& root, std::optional<std::uint64_t> limit) {
  // A limit well above the folders a desktop holds; twice the current one when that is higher.
  const std::uint64_t raised = std::max<std::uint64_t>(524288, limit ? *limit * 2 : 0);
  return mc::format(
      "the system's limit of file watches (fs.inotify.max_user_watches{}) is reached: changes below {} are not all "
      "followed, only found by the next folder job; raise it with \"sysctl fs.inotify.max_user_watches={}\" as root, "
      "and keep it with the line \"fs.inotify.max_user_watches={}\" in a file of /etc/sysctl.d/",
      limit ? mc::format(" = {}", *limit) : std::string(), root, raised, raised);
}

mc::Result<std::unique_ptr<ChangeNotifier>, std::string> make_inotify_notifier(
    WatchHandler handler, InotifySystem system) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return mc::err(mc::format("cannot create the change notifier: {}", std::strerror(errno)));
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int wake = stop < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    if (stop >= 0) ::close(stop);
    return mc::err(mc::format("cannot create the change notifier: {}", std::strerror(e)));
  }
  auto n = std::make_unique<InotifyNotifier>(std::move(handler), std::move(system), fd, stop, wake);
  n->start();
  return std::unique_ptr<ChangeNotifier>(std::move(n));
}

}  // namespace yelto::platform
