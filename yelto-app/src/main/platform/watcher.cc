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

#include "morvane-common/fmt.h"
#include "morvane-common/link_rule.h"
#include "morvane-common/log.h"
#include "morvane-common/thread.h"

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

bool is_below(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (dir == "/" || path[dir.size()] == '/');
}

std::string child_path(const std::string& dir, const char* name) {
  if (dir == "/") return "/" + std::string(name);
  return dir + "/" + name;
}

class InotifyNotifier final : public ChangeNotifier {
 public:
  InotifyNotifier(WatchHandler handler, InotifySystem system, int fd, int stop)
      : handler_(std::move(handler)), system_(std::move(system)), fd_(fd), stop_(stop) {}

  ~InotifyNotifier() override {
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(stop_);
  }

  void start() {
    thread_ = mc::spawn("yelto-file-watcher", [this] { run(); });
  }

  mc::Status<std::string> watch(const std::string& raw) override {
    std::string path = normalise(raw);
    std::lock_guard<std::mutex> l(mu_);
    const std::set<std::string> before = unfollowed_;
    // Watched again from scratch: a folder that could not be watched before may be now.
    unfollowed_.erase(path);
    auto added = add_root(path, raw);
    if (unfollowed_ != before) report_unfollowed();
    return added;
  }

  mc::Status<std::string> unwatch(const std::string& raw) override {
    std::string path = normalise(raw);
    std::lock_guard<std::mutex> l(mu_);
    if (roots_.erase(path) == 0) return mc::err(mc::format("{} is not watched", raw));
    std::vector<int> drop;
    for (auto& [wd, roots] : wd_roots_) {
      roots.erase(path);
      if (roots.empty()) drop.push_back(wd);
    }
    for (int wd : drop) forget(wd, true);
    stop_awaiting(path);
    root_files_.erase(path);
    if (unfollowed_.erase(path) != 0) report_unfollowed();
    return mc::ok_unit;
  }

 private:
  static std::string normalise(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
  }

  // Watches the root `path` (`raw` as given), with mu_ held: the root itself, and every folder
  // below it when it is a folder.
  mc::Status<std::string> add_root(const std::string& path, const std::string& raw) {
    // A root that is a link is followed: the user named it (the link rule of the extraction
    // library, which the folder scan applies alike); below it no link is.
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
      return mc::err(mc::format("cannot watch {}: {}", raw, std::strerror(errno)));
    const std::set<std::string> own{path};
    if (!S_ISDIR(st.st_mode)) {
      int wd = add_watch(path, kFileMask & ~IN_DONT_FOLLOW, own);
      if (wd < 0) return mc::err(mc::format("cannot watch {}: {}", raw, std::strerror(errno)));
      wd_roots_[wd].insert(path);
      roots_.insert(path);
      root_files_[path] = {st.st_dev, st.st_ino};
      return mc::ok_unit;
    }
    int wd = add_watch(path, kDirMask & ~IN_DONT_FOLLOW, own);
    if (wd < 0) return mc::err(mc::format("cannot watch {}: {}", raw, std::strerror(errno)));
    roots_.insert(path);
    wd_roots_[wd].insert(path);
    add_below(path, own, nullptr);
    return mc::ok_unit;
  }

  // After an overflow, with mu_ held: every watch goes and is set again from the roots, so that
  // folders made while notifications were lost are watched too and no watch is left on a folder
  // whose removal went unreported.
  void rewatch_all() {
    for (const auto& [wd, path] : wd_path_) inotify_rm_watch(fd_, wd);
    wd_path_.clear();
    path_wd_.clear();
    wd_roots_.clear();
    unfollowed_.clear();
    const std::set<std::string> roots = roots_;
    for (const std::string& root : roots) {
      if (auto added = add_root(root, root); !added.ok()) {
        KEL_LOG_INFO(kLog, "{}", added.error());
        await_root(root);
      } else {
        stop_awaiting(root);
      }
    }
    // A root that is gone for now stays one: it is watched again once its name comes back.
    roots_ = roots;
  }

  // --- Roots that went from their path ------------------------------------------------------------
  // A watched root is known by its path, not by the folder or file that was there when it was
  // watched: renamed away and replaced by a copy, deleted and put back, or (a listed file) saved by
  // an editor that writes a new file and renames it over the old one. The watches below the old one
  // go at once, so that what happens to it where it went never reaches the handler under the
  // root's path; the path is watched again as soon as something is there, and what it holds then is
  // reported (created entries for a folder, a modify for a file) so the handler brings the index to
  // it. While nothing is there, the folder that holds the path is watched for the name.

  // The root `root`'s old folder or file left its path (mu_ held): its watches, and those of every
  // root at or below it, go; each is watched again now or once it is back.
  void root_left(const std::string& root, std::vector<WatchNotification>& out) {
    drop_tree(root);
    std::vector<std::string> affected;
    for (const std::string& r : roots_) {
      if (r == root || is_below(r, root)) affected.push_back(r);
    }
    for (const std::string& r : affected) rewatch_root(r, out);
  }

  // Watches the root `root` again if something is at its path, reporting what it holds; else waits
  // for its name in the folder above it.
  void rewatch_root(const std::string& root, std::vector<WatchNotification>& out) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      await_root(root);
      // Back before the folder above was watched for it: no notification will tell of that.
      if (::stat(root.c_str(), &st) != 0) return;
    }
    if (auto added = add_root(root, root); !added.ok()) {
      KEL_LOG_INFO(kLog, "{}", added.error());
      await_root(root);
      return;
    }
    stop_awaiting(root);
    const std::set<std::string> own{root};
    if (!S_ISDIR(st.st_mode)) {
      out.push_back(event(WatchEvent::Kind::Modify, root, own));
      return;
    }
    walk_below(own, root, [&](const std::string& p, bool, int, const char*) {
      out.push_back(event(WatchEvent::Kind::Create, p, own));
      return true;
    });
  }

  // Whether the listed file `root` was watched on a file that is no longer the one at its path.
  bool replaced_root_file(const std::string& root) const {
    auto it = root_files_.find(root);
    if (it == root_files_.end() || roots_.count(root) == 0) return false;
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    return std::make_pair(st.st_dev, st.st_ino) != it->second;
  }

  // Watches the folder above `root` for its name to come back (the mask added to any watch the
  // folder already has, so the folder's own watch, if it is below another root, is kept).
  void await_root(const std::string& root) {
    const std::size_t slash = root.rfind('/');
    if (slash == std::string::npos) return;
    const std::string parent = slash == 0 ? "/" : root.substr(0, slash);
    const int wd = system_.add_watch(fd_, parent.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_MASK_ADD);
    if (wd < 0) {
      KEL_LOG_INFO(kLog, "{} is gone and the folder above it cannot be watched: it is watched again at the next watch "
                         "command: {}", root, std::strerror(errno));
      return;
    }
    awaiting_[wd].insert(root);
  }

  void stop_awaiting(const std::string& root) {
    for (auto it = awaiting_.begin(); it != awaiting_.end();) {
      it->second.erase(root);
      if (it->second.empty()) {
        // A folder watched for itself keeps its watch.
        if (wd_path_.count(it->first) == 0) inotify_rm_watch(fd_, it->first);
        it = awaiting_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // An entry named `name` came into the folder watched as `wd`: the roots awaited there under that
  // name are watched again.
  void awaited_arrived(int wd, const std::string& name, std::vector<WatchNotification>& out) {
    auto it = awaiting_.find(wd);
    if (it == awaiting_.end()) return;
    std::vector<std::string> back;
    for (const std::string& root : it->second) {
      const std::size_t slash = root.rfind('/');
      if (root.compare(slash + 1, std::string::npos, name) == 0) back.push_back(root);
    }
    for (const std::string& root : back) {
      if (roots_.count(root) != 0) rewatch_root(root, out);
    }
  }

  void report_unfollowed() {
    handler_(WatchEvent{WatchEvent::Kind::Unfollowed, {},
                        std::vector<std::string>(unfollowed_.begin(), unfollowed_.end())});
  }

  int add_watch(const std::string& path, unsigned mask, const std::set<std::string>& roots) {
    return note_watch(system_.add_watch(fd_, path.c_str(), mask), path, roots);
  }

  // Records the watch `wd` (or the failure to add it) of the folder known as `path`, below `roots`.
  // A folder refused by the system's limit leaves its roots not all followed (the caller reports a
  // change of that set); the log says so once per root.
  int note_watch(int wd, const std::string& path, const std::set<std::string>& roots) {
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
    // A folder that also waits for the name of a root that left keeps its watch for that.
    if (remove_from_kernel && awaiting_.count(wd) == 0) inotify_rm_watch(fd_, wd);
  }

  // A watch on a folder reached under the link rule: on the open folder itself (through its entry
  // in /proc, which the kernel follows to the folder and nowhere else), so the watch lands on what
  // was reached, whatever the path text names by now. Without /proc, by its path text, its last
  // part not followed.
  int add_folder_watch(const links::Fd& folder, const std::string& path, const std::set<std::string>& roots) {
    const std::string self = "/proc/self/fd/" + std::to_string(folder.get());
    int wd = system_.add_watch(fd_, self.c_str(), kDirMask & ~IN_DONT_FOLLOW);
    if (wd < 0 && errno == ENOENT) wd = system_.add_watch(fd_, path.c_str(), kDirMask);
    return note_watch(wd, path, roots);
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

  // Renames the watched folders at or below `from` to lie below `to`.
  void rename_tree(const std::string& from, const std::string& to) {
    std::vector<std::pair<int, std::string>> moved;
    for (auto& [wd, p] : wd_path_) {
      if (p == from) moved.emplace_back(wd, to);
      else if (is_below(p, from)) moved.emplace_back(wd, to + p.substr(from.size()));
    }
    for (auto& [wd, p] : moved) {
      auto old = path_wd_.find(wd_path_[wd]);
      if (old != path_wd_.end() && old->second == wd) path_wd_.erase(old);
      wd_path_[wd] = p;
      path_wd_[p] = wd;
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
  };

  static WatchEvent event(WatchEvent::Kind kind, std::string path, const std::set<std::string>& roots) {
    return WatchEvent{kind, {std::move(path)}, std::vector<std::string>(roots.begin(), roots.end())};
  }

  void process(const char* buf, std::size_t len, std::vector<WatchNotification>& out) {
    std::unordered_map<std::uint32_t, Moved> moved_from;  // cookie -> old name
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
      if (ev.mask & IN_IGNORED) {
        awaiting_.erase(ev.wd);
        forget(ev.wd, false);
        continue;
      }
      if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && !nm.empty()) awaited_arrived(ev.wd, nm, out);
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
        emit(WatchEvent::Kind::Modify, path);
        moved_from[ev.cookie] = Moved{path, is_dir};
      } else if (ev.mask & IN_MOVED_TO) {
        emit(WatchEvent::Kind::Modify, path);
        if (is_dir) {
          auto from = moved_from.find(ev.cookie);
          if (from != moved_from.end()) {
            // Renamed or moved within the tree: its watches follow it, and what it holds is
            // reported under its new name (its old name came as a modify of a path now gone).
            rename_tree(from->second.path, path);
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
        if (roots_.count(base) != 0) {
          // The root's own folder or file left its path: its old watches go, the path is followed
          // again. Reported as removed: the removal looks at the path before it takes anything, so
          // what a copy put in its place holds stays, and what it lacks goes.
          emit(WatchEvent::Kind::Remove, base);
          root_left(base, out);
        }
      }
    }
    // Folders moved out of the tree: their watches would report under stale names.
    for (auto& [cookie, m] : moved_from)
      if (m.dir) drop_tree(m.path);
    if (overflowed) {
      KEL_LOG_WARN(kLog, "change notifications were lost (the queue of {} overflowed): the watches are set again and "
                         "the watched folders read again", "fs.inotify.max_queued_events");
      rewatch_all();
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

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t r = ::read(fd_, buf, sizeof buf);
      if (r <= 0) continue;
      std::vector<WatchNotification> out;
      {
        std::lock_guard<std::mutex> l(mu_);
        const std::set<std::string> before = unfollowed_;
        process(buf, static_cast<std::size_t>(r), out);
        if (unfollowed_ != before) report_unfollowed();
      }
      for (auto& note : out) handler_(std::move(note));
    }
  }

  WatchHandler handler_;
  InotifySystem system_;
  int fd_;
  int stop_;
  mc::JoinHandle thread_;
  std::mutex mu_;  // guards everything below; never held while the handler runs
  std::unordered_map<int, std::string> wd_path_;
  std::map<std::string, int> path_wd_;
  std::unordered_map<int, std::set<std::string>> wd_roots_;  // which watched roots hold a folder
  std::set<std::string> roots_;
  // The file each listed file was watched on (device, inode).
  std::map<std::string, std::pair<dev_t, ino_t>> root_files_;
  // Folders watched for the name of roots that left their path (their wd, the roots awaited there).
  std::unordered_map<int, std::set<std::string>> awaiting_;
  // The roots below which some folder has no watch (the system's limit).
  std::set<std::string> unfollowed_;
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
  if (stop < 0) {
    int e = errno;
    ::close(fd);
    return mc::err(mc::format("cannot create the change notifier: {}", std::strerror(e)));
  }
  auto n = std::make_unique<InotifyNotifier>(std::move(handler), std::move(system), fd, stop);
  n->start();
  return std::unique_ptr<ChangeNotifier>(std::move(n));
}

}  // namespace yelto::platform
