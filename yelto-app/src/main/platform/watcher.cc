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
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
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
#include "morvane-common/mount_table.h"
#include "morvane-common/posix_file.h"
#include "morvane-common/thread.h"
#include "yelto-app/src/main/platform/listed_path.h"
#include "yelto-app/src/main/platform/watch_calls.h"
#include "yelto-app/src/main/platform/watch_names.h"
#include "yelto-app/src/main/platform/watch_walk.h"
#include "yelto-app/src/main/platform/watch_way.h"

namespace yelto::platform {

namespace mc = morvane::common;
namespace links = morvane::common::links;
using mc::changed_mount_points;
using mc::MountTable;
using mc::read_mount_table;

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
// A watched path whose own watch or the watch of a folder on its way the system's limit refused is
// told by nothing when it changes: it is looked at again this often while any is, and soon after
// watches are freed (not more often than the second figure).
constexpr std::chrono::milliseconds kShortRetry{2000};
constexpr std::chrono::milliseconds kFreedRetryGap{100};
// How long a watch command waits for its folder to be watched before it lets the watch go on
// alone: far above what a walk of a local folder takes, so that the folder job its caller queues
// next reads a folder whose changes are followed already; a walk that ends later has the folder
// read again.
constexpr std::chrono::seconds kWatchWait{10};

FileIdentity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The system's watch on a folder reached under the link rule, given as its open descriptor `folder`:
// put through the folder's entry in /proc (which the kernel follows to the folder and nowhere
// else), so the watch lands on what was reached, whatever its path text names by now; without
// /proc, by the path text, its last part not followed. -1 with errno when refused.
int watch_opened_folder(const InotifySystem& system, int inotify, int folder, const std::string& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(folder);
  int wd = system.add_watch(inotify, self.c_str(), kDirMask & ~IN_DONT_FOLLOW);
  if (wd < 0 && errno == ENOENT) wd = system.add_watch(inotify, path.c_str(), kDirMask);
  return wd;
}

// The watches one call on a watched place put. A call given up has its answer, and the watches in
// it, thrown away, and may put them after the folder was unwatched: once it has ended (`ended`:
// its body is gone), those nothing holds are taken off, or each would count against the system's
// limit for as long as the program runs.
struct LateWatches {
  std::mutex mu;
  std::vector<int> wds;
  bool ended = false;
};
// The ledger of the call running on this prober thread, if any.
thread_local LateWatches* t_late_watches = nullptr;

// What one look at a folder below watched roots found: whether it was reached, what it is, and the
// watch put on it (or why none).
struct FolderLook {
  bool reached = false;
  bool folder = false;
  FileIdentity id{};
  int wd = -1;
  int error = 0;
};

// What one look at a watched path's own place found as it was watched (add_root).
struct RootLook {
  int error = 0;  // the path could not be looked at (errno)
  bool folder = false;
  FileIdentity id{};
  std::set<std::string> holders;  // the watched roots that hold it, itself among them when it is one
  int wd = -1;
  int watch_error = 0;
  std::optional<std::string> lead;
};

// The way to a watched path as it was watched: each folder of it with the name looked for there,
// and the watch put on the folder (or why none).
struct WayLook {
  Way way;
  std::vector<std::tuple<std::string, std::string, int, int>> places;  // folder, name, wd, errno
};

class InotifyNotifier final : public ChangeNotifier {
 public:
  // `probe_fd` and `answer_wake` are copies of `fd` and `wake` for the calls on watched places.
  InotifyNotifier(WatchHandler handler, InotifySystem system, int fd, int stop, int wake, int probe_fd,
                  int answer_wake)
      : handler_(std::move(handler)),
        system_(std::move(system)),
        fd_(fd),
        stop_(stop),
        wake_(wake),
        probe_fd_(std::make_shared<links::Fd>(probe_fd)),
        calls_(kPlaceAnswerLimit, [wake = std::make_shared<links::Fd>(answer_wake)] {
          // A place that did not answer does: the notifier's thread has it looked at again.
          std::uint64_t one = 1;
          (void)!::write(wake->get(), &one, sizeof one);
        }) {
    // Every watch a call puts is noted in its ledger (probe()).
    system_.add_watch = [add = std::move(system_.add_watch)](int fd, const char* path, unsigned mask) {
      const int wd = add(fd, path, mask);
      if (wd >= 0 && t_late_watches != nullptr) {
        std::lock_guard<std::mutex> g(t_late_watches->mu);
        t_late_watches->wds.push_back(wd);
      }
      return wd;
    };
  }

  ~InotifyNotifier() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
    }
    tasks_changed_.notify_all();
    calls_.stop();
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    if (follower_.joinable()) follower_.join();
    ::close(fd_);
    ::close(stop_);
    ::close(wake_);
    if (mounts_fd_ >= 0) ::close(mounts_fd_);
  }

  void start() {
    // The mount table as it stands now; each change of it is then compared with the last one seen.
    if (!system_.mount_table.empty()) {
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
    }
    follower_ = mc::spawn("yelto-watch-walks", [this] { follow_tasks(); });
    thread_ = mc::spawn("yelto-file-watcher", [this] { run(); });
  }

  mc::Status<std::string> watch(const std::string& raw) override {
    std::string path = normalise(raw);
    if (path.empty()) return mc::err(mc::format("cannot watch {}: {}", raw, std::strerror(ENOENT)));
    std::unique_lock<std::mutex> l(mu_);
    auto request = std::make_shared<WatchRequest>();
    request->path = path;
    request->raw = raw;
    // Watched from when its walk starts: what comes before it in the walking thread's queue does not
    // see it yet.
    queue(Task{Task::Kind::Watch, path, {}, {}, request});
    // The walk runs on the notifier's walking thread, where a share that does not answer costs a
    // bounded wait: this command, and those behind it, wait for it no longer than that.
    requests_done_.wait_for(l, kWatchWait, [&] { return request->done || stopping_; });
    if (request->done) return *request->result;
    request->caller_gone = true;
    return mc::err(mc::format("cannot watch {} yet: it has not been walked within {} s; it is followed once it is, "
                              "and read again then", raw, kWatchWait.count()));
  }

  mc::Status<std::string> unwatch(const std::string& raw) override {
    std::string path = normalise(raw);
    std::lock_guard<std::mutex> l(mu_);
    // A watch command whose walk has not started yet (its caller stopped waiting for the one before
    // it) is dropped with it.
    bool queued = false;
    std::erase_if(tasks_, [&](Task& task) {
      if (task.kind != Task::Kind::Watch || task.path != path) return false;
      task.request->result = mc::err(mc::format("{} is not watched: it was unwatched before it was walked", raw));
      task.request->done = true;
      queued = true;
      return true;
    });
    if (queued) requests_done_.notify_all();
    if (roots_.erase(path) == 0) {
      if (queued) return mc::ok_unit;
      return mc::err(mc::format("{} is not watched", raw));
    }
    const std::set<std::string> before = unfollowed();
    unwatched_.unhold(path);
    short_way_.erase(path);
    silent_.erase(path);
    reread_later_.erase(path);
    moved(path);
    // Each name of a watch keeps the other roots that hold it there; a name no root holds any more
    // goes, and a watch left without a name goes with it. A folder also watched under another name
    // (a link to it, listed too) keeps that name and reports under it as before.
    for (int wd : names_.drop_root(path)) release(wd);
    stop_awaiting(path);
    last_seen_.erase(path);
    if (unfollowed() != before) report_unfollowed();
    // Watches were freed: a path short of them may fit now.
    hand_over_pending(freed_ && waiting_for_room());
    return mc::ok_unit;
  }

 private:
  // A watch command's walk, done on the walking thread: its caller waits for `done` (requests_done_).
  struct WatchRequest {
    std::string path, raw;
    bool done = false;
    bool caller_gone = false;  // its caller stopped waiting: the path is read again once it is walked
    std::optional<mc::Status<std::string>> result;
  };

  // What the walking thread does, in the order asked.
  struct Task {
    enum class Kind {
      Watch,      // a watch command (request)
      Follow,     // a watched path looked at again (path)
      NewFolder,  // a folder that arrived at `path`, held by `roots`
      CheckPart,  // a folder below watched roots a mount left (path)
      Mounts,     // the mounts changed at `points`
      Rewatch,    // notifications were lost: every watch set again, every path read again
      Retry,      // the paths short of watches and the folders not watched, listed or answering
    };
    Kind kind;
    std::string path;
    std::set<std::string> roots;
    std::vector<std::string> points;
    std::shared_ptr<WatchRequest> request;
  };

  // Notifications the walking thread (or a watch command) found are told on the notifier's thread,
  // after the batch it may be reading; with `wake`, that thread looks at its timer again too (mu_
  // held).
  void hand_over_pending(bool wake = false) {
    if (pending_.empty() && !wake) return;
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  static std::string normalise(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
  }

  // --- The walking thread ---------------------------------------------------------------------------
  // Every file-system call on a watched path or a folder below one (a look, a listing, a watch put
  // on it, the way to it) is made on the walking thread, never on the notifier's own thread (which
  // only reads the kernel's notifications and tells them) nor under mu_: each is a call of calls_,
  // given up when its place does not answer within kPlaceAnswerLimit (watch_calls.h). The walking
  // thread holds mu_ between calls; while a call runs, the notifier's thread goes on, and a watch
  // command or an unwatch too. A place that did not answer is told as not all followed and left as
  // it was (nothing it holds is taken for gone, its paths are not read again while it does not
  // answer: the pass would wait for it), and once it answers it is walked, watched and the paths
  // that hold it read again.

  void queue(Task task) {
    if (task.kind == Task::Kind::Follow && !follow_queued_.insert(task.path).second) return;
    if (task.kind == Task::Kind::Retry) {
      if (retry_queued_) return;
      retry_queued_ = true;
    }
    tasks_.push_back(std::move(task));
    tasks_changed_.notify_all();
  }

  void follow_tasks() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      tasks_changed_.wait(l, [&] { return stopping_ || !tasks_.empty(); });
      if (stopping_) break;
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      if (task.kind == Task::Kind::Follow) follow_queued_.erase(task.path);
      if (task.kind == Task::Kind::Retry) retry_queued_ = false;
      drop_late_watches();
      const std::set<std::string> before = unfollowed();
      reread_.clear();
      std::vector<WatchNotification> out;
      try {
        run_task(l, task, out);
      } catch (const std::exception& e) {
        // Thrown by a call (it may have let mu_ go) or by the walk itself: the thread goes on.
        if (!l.owns_lock()) l.lock();
        walk_failed(task, e.what());
      } catch (...) {
        if (!l.owns_lock()) l.lock();
        walk_failed(task, "unknown error");
      }
      probing_ = false;
      moved_while_probing_.clear();
      if (stopping_) break;
      flush_reread_later(out);
      if (unfollowed() != before) report_unfollowed();
      pending_.insert(pending_.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
      // The notifier's thread sets its timer anew while something waits for room or an answer.
      hand_over_pending(waiting_for_room());
      if (task.request) {
        task.request->done = true;
        requests_done_.notify_all();
      }
    }
    for (Task& task : tasks_) {
      if (task.request) task.request->result = mc::err(mc::format("{} is not watched: the notifier ended", task.path));
    }
    requests_done_.notify_all();
  }

  // A walk ended part way by an exception (mu_ held): what it left of its watched paths cannot be
  // trusted, so each drops its watches and is watched and walked again from scratch on the retry
  // timer, told as not all followed meanwhile; its watch command, if any, is answered with the error.
  void walk_failed(Task& task, const char* what) {
    // What the call that threw put has no answer to hold it.
    drop_late_watches();
    std::set<std::string> hit;
    switch (task.kind) {
      case Task::Kind::Watch:
        hit.insert(task.request->path);
        break;
      case Task::Kind::Follow:
        hit.insert(task.path);
        break;
      case Task::Kind::NewFolder:
        hit = task.roots;
        break;
      default:
        hit = roots_;
        break;
    }
    if (task.request) task.request->result = mc::err(mc::format("cannot watch {}: {}", task.request->raw, what));
    if (stopping_) return;
    for (const std::string& root : hit) {
      if (roots_.count(root) == 0) continue;
      KEL_LOG_ERROR(kLog, "the walk of {} ended by an error ({}): it is watched and walked again shortly", root, what);
      drop_tree(root);
      if (silent_.insert(root).second) tell_short(root, false);
    }
    // Not at once, nor soon after the watches it dropped: an error that comes back every time costs
    // one walk per round of the timer.
    freed_ = false;
    retry_at_ = std::chrono::steady_clock::now() + kShortRetry;
  }

  void run_task(std::unique_lock<std::mutex>& l, Task& task, std::vector<WatchNotification>& out) {
    switch (task.kind) {
      case Task::Kind::Watch:
        watch_root(l, *task.request, out);
        return;
      case Task::Kind::Follow:
        if (roots_.count(task.path) != 0) follow_root(l, task.path, out);
        return;
      case Task::Kind::NewFolder:
        new_folder(l, task.path, task.roots, out);
        return;
      case Task::Kind::CheckPart:
        check_part(l, task.path, out);
        return;
      case Task::Kind::Mounts:
        mounts_changed(l, task.points, out);
        return;
      case Task::Kind::Rewatch:
        rewatch_all(l, out);
        return;
      case Task::Kind::Retry:
        look_again_at_short(l, out);
        return;
    }
  }

  // `call()` for `place` as a call of calls_, with mu_ let go meanwhile: its answer, or none when the
  // place did not answer (or the notifier is ending). Whatever names a folder that moved or left
  // while it ran is noted (moved()), for still_named() to tell afterwards.
  template <class F>
  auto probe(std::unique_lock<std::mutex>& l, const std::string& place, F call)
      -> std::optional<std::invoke_result_t<F&>> {
    if (stopping_) return std::nullopt;
    moved_while_probing_.clear();
    probing_ = true;
    auto late = std::make_shared<LateWatches>();
    // Ends the ledger once the last copy of the call's body is gone: after it ran, or when it never
    // will.
    struct Ender {
      explicit Ender(std::shared_ptr<LateWatches> l) : late(std::move(l)) {}
      Ender(const Ender&) = delete;
      Ender& operator=(const Ender&) = delete;
      ~Ender() {
        std::lock_guard<std::mutex> g(late->mu);
        late->ended = true;
      }
      std::shared_ptr<LateWatches> late;
    };
    auto ender = std::make_shared<Ender>(late);
    l.unlock();
    std::optional<std::invoke_result_t<F&>> answer;
    try {
      answer = calls_.run(place, [call = std::move(call), late, ender]() mutable {
        struct Unset {
          ~Unset() { t_late_watches = nullptr; }
        } unset;
        t_late_watches = late.get();
        return call();
      });
    } catch (...) {
      // The watches it put before it threw are held by nothing.
      ender.reset();
      l.lock();
      keep_late(late);
      throw;
    }
    ender.reset();
    l.lock();
    if (!answer) keep_late(late);
    if (stopping_) return std::nullopt;
    return answer;
  }

  // The ledger of a call whose answer was not taken (mu_ held): its watches are taken off once it
  // has ended (drop_late_watches).
  void keep_late(const std::shared_ptr<LateWatches>& late) {
    {
      std::lock_guard<std::mutex> g(late->mu);
      if (late->ended && late->wds.empty()) return;
    }
    late_.push_back(late);
  }

  // The watches of ended calls whose answers were not taken, that nothing holds, taken off (mu_
  // held, on the walking thread between its calls: a watch its own call just put is held by then).
  void drop_late_watches() {
    std::erase_if(late_, [&](const std::shared_ptr<LateWatches>& late) {
      std::vector<int> wds;
      {
        std::lock_guard<std::mutex> g(late->mu);
        if (!late->ended) return false;
        wds = late->wds;
      }
      for (const int wd : wds) drop_stray(wd);
      return true;
    });
  }

  // A folder at or above `path` moved, left or had its watches dropped (mu_ held): a call under way
  // that reached `path` may have reached something that is no longer there.
  void moved(const std::string& path) {
    if (probing_) moved_while_probing_.push_back(path);
  }

  // Whether nothing at or above `path` moved, left or lost its watches while the last call ran:
  // what that call found at `path` is still what `path` names.
  bool still_named(const std::string& path) const {
    return std::none_of(moved_while_probing_.begin(), moved_while_probing_.end(),
                        [&](const std::string& gone) { return at_or_below(path, gone); });
  }

  // The roots of `roots` still watched.
  std::set<std::string> live(const std::set<std::string>& roots) const {
    std::set<std::string> kept;
    for (const std::string& root : roots) {
      if (roots_.count(root) != 0) kept.insert(root);
    }
    return kept;
  }

  // A watch a call put on a folder that is not taken after all (what it reached moved meanwhile,
  // its roots went): let go, unless it is a watch held already.
  void drop_stray(int wd) {
    if (wd < 0 || names_.named(wd) || awaiting_.count(wd) != 0 || wd_id_.count(wd) != 0) return;
    inotify_rm_watch(fd_, wd);
  }

  // The watched path `root` of a watch command (mu_ held): watched, walked and followed by its path.
  void watch_root(std::unique_lock<std::mutex>& l, WatchRequest& request, std::vector<WatchNotification>& out) {
    const std::string& path = request.path;
    // Watched again from scratch: a folder that could not be watched before may be now.
    unwatched_.unhold(path);
    short_way_.erase(path);
    silent_.erase(path);
    reread_later_.erase(path);
    // Followed by its path from now on, whatever it shows (listed_path.h): one that is not there
    // or cannot be reached now (a drive not plugged in, a share that answers with an error or not
    // at all, a link loop or rights taken on the way) is awaited, and read once it is there.
    roots_.insert(path);
    // Not named to be read again itself: the caller's folder job reads it. What else the look finds
    // (a watched path below it) is told.
    reread_.insert(path);
    const Added added = add_root(l, path, request.raw);
    if (roots_.count(path) != 0) follow_root(l, path, out);
    request.result = added.ok ? mc::Status<std::string>(mc::ok_unit) : mc::err(added.message);
    // Its caller went on without it (the folder job it queued may have read it before its watches
    // were in place): it is read again now.
    if (request.caller_gone && roots_.count(path) != 0) {
      reread_.erase(path);
      reread(path, out);
    }
  }

  // The roots that hold `path` (compared as text) and reach it without a link, `path` itself first
  // when it is a root, of `roots` (a copy of roots_ taken for the call): a folder watched again below
  // several listed ones is theirs again. Makes file-system calls: only inside a call of calls_.
  static std::set<std::string> holders_among(const std::set<std::string>& roots, const std::string& path) {
    std::set<std::string> holders;
    for (const std::string& root : roots) {
      if (root == path) {
        holders.insert(root);
      } else if (is_below(path, root) && reach({root}, path)) {
        holders.insert(root);
      }
    }
    return holders;
  }

  struct Added {
    bool ok = false;
    int error = 0;        // why it could not be watched (errno)
    bool silent = false;  // its place did not answer
    std::string message;
  };

  // Watches the root `path` (`raw` as given), with mu_ held between its calls: the root itself, and
  // every folder below it when it is a folder.
  Added add_root(std::unique_lock<std::mutex>& l, const std::string& path, const std::string& raw) {
    Added out;
    const auto failed = [&](int error) {
      out.error = error;
      out.message = mc::format("cannot watch {}: {}", raw, std::strerror(error));
      return out;
    };
    // A root that is a link is followed: the user named it (the link rule of the extraction
    // library, which the folder scan applies alike); below it no link is.
    auto looked = probe(l, path, [roots = roots_, path, add = system_.add_watch, inotify = probe_fd_] {
      RootLook r;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        r.error = errno;
        return r;
      }
      r.folder = S_ISDIR(st.st_mode);
      r.id = identity_of(st);
      r.holders = holders_among(roots, path);
      r.holders.insert(path);
      r.wd = add(inotify->get(), path.c_str(), (r.folder ? kDirMask : kFileMask) & ~IN_DONT_FOLLOW);
      if (r.wd < 0) r.watch_error = errno;
      if (auto lead = mc::posix::canonicalize(path); lead.ok()) r.lead = std::move(lead).value();
      return r;
    });
    if (!looked) {
      out.silent = true;
      out.message = mc::format("cannot watch {}: it does not answer; it is followed once it does", raw);
      // Unwatched while it was looked at: nothing of it is followed any more.
      if (roots_.count(path) != 0) note_silent_root(path);
      return out;
    }
    if (roots_.count(path) == 0 || !still_named(path)) {
      // Unwatched, or its place changed, while it was looked at: looked at again by its caller.
      drop_stray(looked->wd);
      return failed(ENOENT);
    }
    if (looked->error != 0) return failed(looked->error);
    const std::set<std::string> own = live(looked->holders);
    if (note_watch(looked->wd, looked->watch_error, path, own, looked->id) < 0) return failed(looked->watch_error);
    LastSeen& seen = last_seen_[path];
    seen.there = true;
    seen.folder = looked->folder;
    if (looked->lead) seen.lead = looked->lead;
    // What the walk could not list is read by the pass that follows every watch of a root (the
    // folder job of the watch command, or the rescan follow_root asks for); the folders it could
    // not list are told and tried again (add_below).
    if (looked->folder) add_below(l, path, own, nullptr);
    out.ok = true;
    return out;
  }

  // After an overflow, with mu_ held between calls: every watch goes and is set again from the
  // roots, so that folders made while notifications were lost are watched too and no watch is left
  // on a folder whose removal went unreported; then every watched path is named to be read again
  // (one that does not answer, once it does).
  void rewatch_all(std::unique_lock<std::mutex>& l, std::vector<WatchNotification>& out) {
    for (const auto& [wd, id] : wd_id_) inotify_rm_watch(fd_, wd);
    names_.clear();
    wd_id_.clear();
    unwatched_.clear();
    // Each is followed as it is now (a root that left meanwhile is reported removed); every one is
    // read again by the rescan that follows, not one by one.
    for (const std::string& root : roots_) reread_.insert(root);
    for (const std::string& root : std::set<std::string>(roots_)) {
      if (roots_.count(root) != 0) follow_root(l, root, out);
    }
    std::vector<std::string> now;
    for (const std::string& root : roots_) {
      if (waiting_for_answer(root)) {
        reread_later_.insert(root);
      } else {
        now.push_back(root);
      }
    }
    if (!now.empty()) out.push_back(WatchEvent{WatchEvent::Kind::Rescan, {}, std::move(now)});
  }

  // --- Watched paths: what each shows now (listed_path.h) -----------------------------------------
  // A watched path is known by its path, not by the folder or file that was there when it was
  // watched: renamed away and replaced by a copy, deleted and put back (alone, or with a folder
  // above it), a folder above it renamed away or replaced, a link on its way pointed elsewhere, a
  // drive or share unmounted and mounted again, a folder made or put back at its name inside another
  // watched folder, or (a listed file) saved by an editor that writes a new file and renames it over
  // the old one. Every place that sees such a change has it looked at again (a Follow task), and
  // judge_path decides what to do.

  // What is held for the watched path `root`.
  HeldPath held_for(const std::string& root) const {
    HeldPath held;
    if (const WatchNames::Name* watched = names_.find(root)) {
      held.watched = true;
      if (const auto id = wd_id_.find(watched->wd); id != wd_id_.end()) held.id = id->second;
      held.own = watched->roots.count(root) != 0;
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
  // reports what that asks (mu_ held between calls). It is looked at again until it stays as it is
  // while its way is watched: what changes before a watch is in place tells no notification. Every
  // watched path below it whose watches went with its own is followed the same way after it. A path
  // whose own watch or the watch of a folder on its way the system's limit refuses is short of
  // watches: told as not all followed, and looked at again on the notifier's timer (`on_timer`: such
  // a look, which reads it again only when it shows another folder or file than the one last
  // refused). A path whose place does not answer is left as it is, told, and followed once it
  // answers. Answers whether anything changed.
  bool follow_root(std::unique_lock<std::mutex>& l, const std::string& root, std::vector<WatchNotification>& out,
                   bool on_timer = false) {
    bool changed = false;
    bool removed = false;
    bool read_again = false;
    bool short_of_watches = false;
    std::set<std::string> below;  // watched paths below it whose watches went with its own
    PathSight now;
    int attempt = 0;
    for (; attempt < kAwaitTries; ++attempt) {
      auto sight = probe(l, root, [root] { return look_at_path(root); });
      if (!sight) return silent_root(root, changed);
      if (roots_.count(root) == 0) return changed;  // unwatched meanwhile
      silent_.erase(root);
      now = std::move(*sight);
      const PathVerdict v = judge_path(held_for(root), now);
      LastSeen& seen = last_seen_[root];
      // Refused before as it shows now, and looked at on the timer: nothing tells what changed in it.
      const bool refused_before = on_timer && seen.refused == now;
      note_sight(root, now);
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
      short_of_watches = false;
      if (v.watch) {
        const Added added = add_root(l, root, root);
        if (added.silent) return silent_root(root, changed);
        if (roots_.count(root) == 0) return changed;
        if (!added.ok) {
          if (added.error == ENOENT || added.error == ENOTDIR) continue;  // gone again meanwhile
          unwatchable = true;
          if (added.error == ENOSPC) {
            short_of_watches = true;
            last_seen_[root].refused = now;
          } else {
            KEL_LOG_INFO(kLog, "{}", added.message);
          }
        } else {
          last_seen_[root].refused.reset();
        }
      }
      const bool same_refused = unwatchable && refused_before;
      changed = changed || (!v.settled() && !same_refused);
      read_again = read_again || (v.reread && !same_refused);
      bool way_refused = false;
      const std::optional<Way> way = watch_places(l, root, &way_refused);
      if (!way) return silent_root(root, changed);
      if (roots_.count(root) == 0) return changed;
      short_of_watches = short_of_watches || way_refused;
      auto again = probe(l, root, [root] { return std::pair(way_to(root), look_at_path(root)); });
      if (!again) return silent_root(root, changed);
      if (roots_.count(root) == 0) return changed;
      if (again->first != *way) continue;  // its way changed while it was being watched
      if (!unwatchable && !judge_path(held_for(root), again->second).settled()) continue;
      // What it is read again as is what it shows now (a folder that became a file as it was
      // watched was watched as the file).
      if (!unwatchable) now = std::move(again->second);
      break;
    }
    if (attempt == kAwaitTries) {
      // The last look may have ended before its way was watched (gone again as it was watched).
      bool way_refused = false;
      if (!watch_places(l, root, &way_refused)) return silent_root(root, changed);
      if (roots_.count(root) == 0) return changed;
      short_of_watches = short_of_watches || way_refused;
      KEL_LOG_INFO(kLog, "{} keeps changing on its way: it is followed from its next change there", root);
    }
    if (short_of_watches) {
      note_short_way(root);
    } else {
      short_way_.erase(root);
    }
    if (read_again) {
      if (now.shows == PathSight::Shows::Folder) {
        reread(root, out);
      } else if (now.shows == PathSight::Shows::File) {
        out.push_back(event(WatchEvent::Kind::Modify, root, {root}));
      }
    }
    for (const std::string& r : below) {
      if (roots_.count(r) != 0) follow_root(l, r, out);
    }
    return changed;
  }

  // The watched path `root` did not answer as it was looked at: it keeps what is held for it, is
  // told as not all followed, and is followed once it answers (look_again_at_short). Answers
  // `changed` (what follow_root found before it stopped answering).
  bool silent_root(const std::string& root, bool changed) {
    if (roots_.count(root) != 0) note_silent_root(root);
    return changed;
  }

  void note_silent_root(const std::string& root) {
    if (stopping_ || silent_.count(root) != 0) return;
    KEL_LOG_WARN(kLog, "{} does not answer (a share that stopped answering): its changes are not followed until it "
                       "does; what was indexed of it stays", root);
    tell_short(root, false);
    silent_.insert(root);
  }

  // The watched paths `roots`, outer ones first, each followed as it is now.
  void follow_roots(const std::set<std::string>& roots) {
    for (const std::string& root : roots) {
      if (roots_.count(root) != 0) queue(Task{Task::Kind::Follow, root, {}, {}, nullptr});
    }
  }

  // The watches at and below the watched path `root`, put there for another watched path that holds
  // it, become its own too: its changes are reported for it, and it keeps them when the other one is
  // unwatched.
  void adopt(const std::string& root) {
    for (const std::string& name : names_.at(root)) names_.find(name)->roots.insert(root);
  }

  // The watched path `root`'s own folder or file left it (mu_ held): its watches, and those of every
  // watched path below it, go at once, so that what happens to it where it went is not reported
  // under the path; each is followed again (what took its place is read).
  void root_left(const std::string& root) {
    drop_tree(root);
    std::set<std::string> left;
    for (const std::string& r : roots_) {
      if (at_or_below(r, root)) left.insert(r);
    }
    follow_roots(left);
  }

  // Has the watched root `root` read again (a rescan naming it), once per task; while a place it
  // holds does not answer, once it answers (the pass would wait for it).
  void reread(const std::string& root, std::vector<WatchNotification>& out) {
    if (waiting_for_answer(root)) {
      reread_later_.insert(root);
      return;
    }
    if (!reread_.insert(root).second) return;
    out.push_back(WatchEvent{WatchEvent::Kind::Rescan, {}, {root}});
  }

  // Whether the watched path `root`, or a folder below it, did not answer and is still silent.
  bool waiting_for_answer(const std::string& root) const {
    if (silent_.count(root) != 0) return true;
    for (const auto& [folder, holders] : unwatched_.folders()) {
      if (holders.count(root) != 0 && calls_.silent(folder)) return true;
    }
    return false;
  }

  // The watched paths whose reading waited for a place that answers now are named to be read again.
  void flush_reread_later(std::vector<WatchNotification>& out) {
    for (const std::string& root : std::set<std::string>(reread_later_)) {
      if (roots_.count(root) == 0) {
        reread_later_.erase(root);
      } else if (!waiting_for_answer(root)) {
        reread_later_.erase(root);
        reread(root, out);
      }
    }
  }

  // --- The way to each watched path (watch_way.h) ------------------------------------------------

  // Watches the way to `root` in place of what was watched for it before (mu_ held between calls).
  // The folders are watched by their path text, which holds no link (each one is followed in the
  // text). `refused` tells whether the system's limit refused a folder of it (then the path is looked
  // at on the timer, and the limit is logged once, as it is told). None: the way did not answer.
  std::optional<Way> watch_places(std::unique_lock<std::mutex>& l, const std::string& root, bool* refused) {
    *refused = false;
    auto looked = probe(l, root, [root, add = system_.add_watch, inotify = probe_fd_] {
      WayLook w;
      w.way = way_to(root);
      for (const auto& [folder, name] : w.way.places) {
        const int wd = add(inotify->get(), folder.c_str(), kAwaitMask);
        w.places.emplace_back(folder, name, wd, wd < 0 ? errno : 0);
      }
      return w;
    });
    if (!looked) return std::nullopt;
    if (roots_.count(root) == 0) {
      for (const auto& [folder, name, wd, error] : looked->places) drop_stray(wd);
      return looked->way;
    }
    std::set<std::pair<int, std::string>> watched;
    for (const auto& [folder, name, wd, error] : looked->places) {
      if (wd < 0) {
        if (error == ENOSPC) {
          *refused = true;
        } else {
          KEL_LOG_INFO(kLog, "{} on the way to {} cannot be watched: {}", folder, root, std::strerror(error));
        }
        continue;
      }
      awaiting_[wd].emplace(root, name);
      await_folders_[wd] = folder;
      watched.emplace(wd, name);
    }
    stop_awaiting(root, watched);
    if (watched.empty() && !looked->way.places.empty() && !*refused) {
      KEL_LOG_INFO(kLog, "nothing on the way to {} can be watched: where it leads is looked at again at the next "
                         "change of the mounts or watch command", root);
    }
    return looked->way;
  }

  // Stops watching the way to `root`, but for the places in `keep` (wd, name).
  void stop_awaiting(const std::string& root, const std::set<std::pair<int, std::string>>& keep = {}) {
    for (auto it = awaiting_.begin(); it != awaiting_.end();) {
      std::erase_if(it->second, [&](const auto& place) {
        return place.first == root && keep.count({it->first, place.second}) == 0;
      });
      if (it->second.empty()) {
        // A folder watched for itself keeps its watch.
        if (wd_id_.count(it->first) == 0) {
          inotify_rm_watch(fd_, it->first);
          freed_ = true;
        }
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
  // its watch is on, and the roots that hold it read again; one that is gone is reported removed;
  // one that does not answer keeps nothing of its old watches and is watched once it answers.
  void check_part(std::unique_lock<std::mutex>& l, const std::string& path, std::vector<WatchNotification>& out) {
    std::optional<FileIdentity> known;
    if (const WatchNames::Name* watched = names_.find(path)) {
      if (const auto id = wd_id_.find(watched->wd); id != wd_id_.end()) known = id->second;
    }
    const bool was_watched = names_.find(path) != nullptr;
    auto looked = probe(l, path, [roots = roots_, path, known, system = system_, inotify = probe_fd_] {
      std::pair<std::set<std::string>, FolderLook> r;
      r.first = holders_among(roots, path);
      if (r.first.empty()) return r;
      std::optional<Reached> reached = reach(r.first, path);
      struct stat st {};
      if (!reached || ::fstat(reached->folder.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return r;
      FolderLook& f = r.second;
      f.reached = true;
      f.folder = true;
      f.id = identity_of(st);
      if (known == f.id) return r;
      f.wd = watch_opened_folder(system, inotify->get(), reached->folder.get(), path);
      if (f.wd < 0) f.error = errno;
      return r;
    });
    if (!looked) {
      // Its old watches say nothing of what is there now.
      const std::set<std::string> holders = holders_by_name(path);
      drop_tree(path);
      note_silent(path, holders);
      return;
    }
    const std::set<std::string> holders = live(looked->first);
    const FolderLook& f = looked->second;
    if (holders.empty() || !still_named(path)) {
      drop_stray(f.wd);
      return;
    }
    if (!f.reached) {
      if (!was_watched || names_.find(path) == nullptr) return;
      drop_tree(path);
      out.push_back(event(WatchEvent::Kind::Remove, path, holders));
      return;
    }
    if (known == f.id) return;
    drop_tree(path);
    // What the walk could not list is read by the rescan below, and tried again (add_below).
    if (note_watch(f.wd, f.error, path, holders, f.id) >= 0) add_below(l, path, holders, nullptr);
    // Roots below it had their watches dropped with it.
    for (const std::string& root : std::set<std::string>(roots_)) {
      if (is_below(root, path) && roots_.count(root) != 0) follow_root(l, root, out);
    }
    for (const std::string& root : holders) {
      if (roots_.count(root) != 0) reread(root, out);
    }
  }

  // The watched roots that hold `path` by the names of the watches at or above it, and by the text
  // of the roots (no file-system call: for a place that does not answer).
  std::set<std::string> holders_by_name(const std::string& path) const {
    std::set<std::string> holders;
    for (const std::string& root : roots_) {
      if (at_or_below(path, root)) holders.insert(root);
    }
    return holders;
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
  void mounts_changed(std::unique_lock<std::mutex>& l, const std::vector<std::string>& points,
                      std::vector<WatchNotification>& out) {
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
      if (moved && follow_root(l, root, out)) continue;
      if (!lead) continue;
      for (const std::string& point : points) {
        if (roots_.count(root) != 0 && is_below(point, *lead) && names_.find(root) != nullptr)
          check_part(l, root + point.substr(lead->size()), out);
      }
    }
  }

  // The watched paths not all followed: those below which some folder has no watch (the system's
  // limit, a listing that failed, a folder that did not answer), those short of watches themselves
  // (their own, or their way's), and those that do not answer.
  std::set<std::string> unfollowed() const {
    std::set<std::string> all = unwatched_.roots();
    all.insert(short_way_.begin(), short_way_.end());
    all.insert(silent_.begin(), silent_.end());
    return all;
  }

  void report_unfollowed() {
    const std::set<std::string> all = unfollowed();
    handler_(WatchEvent{WatchEvent::Kind::Unfollowed, {}, std::vector<std::string>(all.begin(), all.end())});
  }

  // Whether something waits to be looked at again: a watched path short of watches or not
  // answering, a folder below one refused its watch, not listed or not answering. The notifier's
  // thread then has it looked at again on its timer, soon after watches are freed, and as soon as a
  // place answers again.
  bool waiting_for_room() const {
    return !short_way_.empty() || !unwatched_.empty() || !silent_.empty() || !reread_later_.empty();
  }

  // The log says once, when `root` becomes not all followed for the system's limit (`limit`), which
  // limit it is and how to raise it; the first wait has the timer look again in full time.
  void tell_short(const std::string& root, bool limit = true) {
    if (!waiting_for_room()) retry_at_ = std::chrono::steady_clock::now() + kShortRetry;
    if (limit && short_way_.count(root) == 0 && !unwatched_.held_by(root)) {
      KEL_LOG_WARN(kLog, "{}", watch_limit_message(root, system_.watch_limit ? system_.watch_limit() : std::nullopt));
    }
  }

  // The watched path `root` is short of watches (its own, or one on its way).
  void note_short_way(const std::string& root) {
    if (short_way_.count(root) != 0) return;
    tell_short(root);
    short_way_.insert(root);
  }

  // The folder `path` below the watched `roots` was refused its watch by the system's limit.
  void note_unwatched(const std::string& path, const std::set<std::string>& roots) {
    std::set<std::string> holders;
    for (const std::string& root : roots) {
      if (root != path) holders.insert(root);
    }
    for (const std::string& root : holders) tell_short(root);
    unwatched_.note(path, holders);
  }

  // The listing of the folder `path`, at or below the watched `roots`, failed in a walk (a share
  // that drops, rights taken): the folders below it it did not reach have no watch. Kept and told
  // as the folders the limit refused (a root whose own listing failed holds itself), and tried
  // again with them, on the same timer.
  void note_unlisted(const std::string& path, const std::set<std::string>& roots) {
    if (roots.empty()) return;
    const auto known = unwatched_.folders().find(path);
    if (known == unwatched_.folders().end() || known->second != roots) {
      KEL_LOG_INFO(kLog, "{} could not be listed in full: changes below it are not all followed until it can be, "
                         "tried again every {} s", path, kShortRetry.count() / 1000);
    }
    for (const std::string& root : roots) tell_short(root, false);
    unwatched_.note(path, roots);
  }

  // The folder `path`, at or below the watched `roots`, did not answer as it was watched or listed:
  // kept and told as one not listed, and walked once it answers.
  void note_silent(const std::string& path, const std::set<std::string>& roots) {
    if (stopping_ || roots.empty()) return;
    const auto known = unwatched_.folders().find(path);
    if (known == unwatched_.folders().end() || known->second != roots) {
      KEL_LOG_INFO(kLog, "{} does not answer: changes below it are not all followed until it does, and it is walked "
                         "then", path);
    }
    for (const std::string& root : roots) tell_short(root, false);
    unwatched_.note(path, roots);
  }

  // Records the watch `wd` (or the failure `error` to add it) of the folder or file `id` known as
  // `path`, held by `roots`. A folder refused by the system's limit leaves the roots above it not
  // all followed (the caller reports a change of that set; a root refused its own watch is short of
  // watches, which follow_root records).
  int note_watch(int wd, int error, const std::string& path, const std::set<std::string>& roots, FileIdentity id) {
    if (wd < 0) {
      if (error == ENOSPC) note_unwatched(path, roots);
      return -1;
    }
    unwatched_.watched(path);
    wd_id_[wd] = id;
    name_watch(wd, path, roots);
    return wd;
  }

  // Names the watch `wd` as `path` (watch_names.h); a watch that named it before and is left without
  // a name goes.
  void name_watch(int wd, const std::string& path, const std::set<std::string>& roots) {
    if (const int lost = names_.name(wd, path, roots); lost >= 0) release(lost);
  }

  // A watch left without a name reports nothing any more: it goes.
  void release(int wd) {
    if (!names_.named(wd)) forget(wd, true);
  }

  void forget(int wd, bool remove_from_kernel) {
    names_.forget(wd);
    const bool known = wd_id_.erase(wd) != 0;
    if (!remove_from_kernel) {
      freed_ = freed_ || known;  // the system let it go
    } else if (awaiting_.count(wd) == 0) {
      // A folder that also waits for the way back of a root that left keeps its watch for that.
      inotify_rm_watch(fd_, wd);
      freed_ = freed_ || known;
    }
  }

  // How a walk below a folder went.
  struct Below {
    bool complete = true;                // every folder it reached listed in full
    std::vector<std::string> unlisted;   // the folders whose listing failed
    std::vector<std::string> silent;     // the folders that did not answer
  };

  // Watches every folder below `dir` (not `dir` itself), each reached from a root of `roots`, one
  // folder's listing at a time (mu_ held between them). With `found`, every entry met is added to it
  // (they are reported as created: they arrived), and a folder whose watch cannot be added is walked
  // all the same; without, it is not (the folder job that follows a watch command or a rescan reads
  // it). Each folder whose listing failed is kept and told (note_unlisted), each that did not
  // answer too (note_silent), and tried again later. A folder that moved or left while it was being
  // listed is not taken: what arrived in its place is walked by its own arrival.
  Below add_below(std::unique_lock<std::mutex>& l, const std::string& dir, const std::set<std::string>& roots,
                  std::vector<std::string>* found) {
    Below below;
    const bool walk_unwatched = found != nullptr;
    std::vector<std::string> stack{dir};
    while (!stack.empty()) {
      std::string d = std::move(stack.back());
      stack.pop_back();
      auto listing = probe(l, d, [roots, d, system = system_, inotify = probe_fd_] {
        return list_folder(roots, d, [&](int folder, const std::string& path) {
          return watch_opened_folder(system, inotify->get(), folder, path);
        });
      });
      if (!listing) {
        if (stopping_) return below;
        below.silent.push_back(d);
        continue;
      }
      const std::set<std::string> held = live(roots);
      if (held.empty() || !still_named(d)) {
        for (const ListedEntry& e : listing->entries) drop_stray(e.wd);
        continue;
      }
      if (!listing->complete) {
        below.complete = false;
        below.unlisted.push_back(d);
      }
      for (const ListedEntry& e : listing->entries) {
        std::string p = child_path(d, e.name.c_str());
        if (found != nullptr) found->push_back(p);
        if (!e.is_dir || !e.opened) continue;
        if (note_watch(e.wd, e.error, p, held, e.id) >= 0 || walk_unwatched) stack.push_back(std::move(p));
      }
    }
    const std::set<std::string> held = live(roots);
    for (const std::string& folder : below.unlisted) note_unlisted(folder, held);
    for (const std::string& folder : below.silent) note_silent(folder, held);
    return below;
  }

  using Tree = WatchNames::Tree;
  // A folder renamed or moved: its old names, and the watched folders at and below them (those
  // an exchange displaced, when it did: displace()).
  struct Moved {
    std::vector<std::string> paths;
    bool dir = false;
    Tree tree;
  };

  // The watched folders at or below `dir` lose their names until they are renamed again: a folder
  // moved onto `dir` in one step with the one there (the two names exchanged) takes its place, and
  // the one there is named again by its own move, which comes next in the batch.
  void displace(const std::string& dir) {
    Tree tree = names_.tree_at(dir);
    if (tree.empty()) return;
    moved(dir);
    for (const std::string& name : names_.at(dir)) names_.unname(name);
    displaced_[dir].insert(tree.begin(), tree.end());
  }

  // A folder renamed or moved (`m`) leaves every name its watches had: by its old place (a listed
  // link that led into it is looked at again, by its own rule). Answers the watches still there.
  std::set<int> unname_moved(const Moved& m) {
    // A folder below it that had no watch is walked, and noted again, where it arrives.
    for (const std::string& path : m.paths) {
      unwatched_.forget_at(path);
      moved(path);
    }
    std::set<int> wds;
    for (const auto& [wd, rest] : m.tree) {
      if (wd_id_.count(wd) == 0) continue;  // gone meanwhile
      wds.insert(wd);
      const std::set<std::string>* named = names_.of(wd);
      if (named == nullptr) continue;
      for (const std::string& name : std::set<std::string>(*named)) {
        if (std::none_of(m.paths.begin(), m.paths.end(), [&](const std::string& p) { return at_or_below(name, p); })) {
          const std::set<std::string>& roots = names_.find(name)->roots;
          to_look_.insert(roots.begin(), roots.end());
          moved(name);
        }
        names_.unname(name);
      }
    }
    // A watched path at or below its old place is followed by its path: it is looked at again
    // once the batch is read.
    for (const std::string& root : roots_) {
      if (std::any_of(m.paths.begin(), m.paths.end(), [&](const std::string& p) { return at_or_below(root, p); }))
        to_look_.insert(root);
    }
    return wds;
  }

  // A folder renamed or moved within the watched tree (`m`) to `to` (its new names, each with the
  // roots that hold it there): its watches and those below it follow it, and take the names of its
  // new place, held by the watched roots that hold that place (under the link rule, as the watch
  // named there is), not by those of the place it left. A folder watched at a new name (the other
  // of two names exchanged) is displaced first. A watched path at or below the new place (one
  // inside another watched one) takes the watches it finds there as its own once the batch is read.
  void move_tree(const Moved& m, const std::vector<std::pair<std::string, std::set<std::string>>>& to) {
    std::set<int> moved_wds;
    for (const auto& [wd, rest] : m.tree) moved_wds.insert(wd);
    for (const auto& [path, roots] : to) {
      const WatchNames::Name* there = names_.find(path);
      if (there != nullptr && moved_wds.count(there->wd) == 0) displace(path);
    }
    const std::set<int> kept = unname_moved(m);
    for (const auto& [wd, rest] : m.tree) {
      if (kept.count(wd) == 0) continue;
      for (const auto& [path, roots] : to) name_watch(wd, path + rest, roots);
    }
    for (int wd : kept) release(wd);
    for (const std::string& root : roots_) {
      if (std::any_of(to.begin(), to.end(), [&](const auto& t) { return at_or_below(root, t.first); }))
        to_look_.insert(root);
    }
  }

  // The names at or below `dir` go, and each watch left without a name.
  void drop_tree(const std::string& dir) {
    unwatched_.forget_at(dir);
    moved(dir);
    std::set<int> wds;
    for (const std::string& name : names_.at(dir)) {
      wds.insert(names_.find(name)->wd);
      names_.unname(name);
    }
    for (int wd : wds) release(wd);
  }

  static WatchEvent event(WatchEvent::Kind kind, std::string path, const std::set<std::string>& roots) {
    return WatchEvent{kind, {std::move(path)}, std::vector<std::string>(roots.begin(), roots.end())};
  }

  // Reads one batch of the kernel's notifications (mu_ held): tells what each says, and keeps the
  // names of the watches in line with the renames and removals they tell of. It makes no call on a
  // watched place: what needs one (a folder that arrived, a path to look at again, a mount that
  // left, lost notifications) is a task of the walking thread.
  void process(const char* buf, std::size_t len, std::vector<WatchNotification>& out) {
    std::unordered_map<std::uint32_t, Moved> moved_from;  // cookie -> its old names
    std::vector<std::string> unmounted;
    // Roots whose way changed, or whose own folder or file left: looked at once the batch is read,
    // when the renames it holds have moved the watches they move and the folders it made are
    // queued to be watched (a root inside another watched one, renamed away, replaced or made
    // again, is then found under the outer one's watch).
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
        if (const std::set<std::string>* named = names_.of(ev.wd))
          unmounted.insert(unmounted.end(), named->begin(), named->end());
        continue;
      }
      if (ev.mask & IN_IGNORED) {
        // The watch is gone (its folder deleted or unmounted): the paths whose way passed there
        // are looked at again, and their way watched as it is now.
        look_at(awaited_at(ev.wd, {}));
        if (awaiting_.erase(ev.wd) != 0) freed_ = true;
        await_folders_.erase(ev.wd);
        if (const std::set<std::string>* named = names_.of(ev.wd)) {
          for (const std::string& path : *named) moved(path);
        }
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
      const std::set<std::string>* named = names_.of(ev.wd);
      if (named == nullptr) {
        // A watch no one holds: one a call put on a folder after its walk gave up on it (a share
        // that answered late), or one let go meanwhile. While a call runs, the walking thread may
        // be about to take the watch it just put: only between calls is it let go.
        if (!probing_ && awaiting_.count(ev.wd) == 0 && wd_id_.count(ev.wd) == 0) inotify_rm_watch(fd_, ev.wd);
        continue;
      }
      // The change is reported under each name of the watch (each path that leads to its folder),
      // with the roots that hold that name; what it starts (a folder watched, moved, left) is done
      // under each too.
      std::vector<std::pair<std::string, std::set<std::string>>> places;
      for (const std::string& base : *named) {
        places.emplace_back(nm.empty() ? base : child_path(base, nm.c_str()), names_.find(base)->roots);
      }
      const bool is_dir = (ev.mask & IN_ISDIR) != 0;
      auto emit = [&](WatchEvent::Kind kind, std::string p, const std::set<std::string>& roots) {
        out.push_back(event(kind, std::move(p), roots));
      };
      const auto walk_new = [&](const std::string& path, const std::set<std::string>& roots) {
        queue(Task{Task::Kind::NewFolder, path, roots, {}, nullptr});
      };

      if (ev.mask & IN_CREATE) {
        for (const auto& [path, roots] : places) {
          emit(WatchEvent::Kind::Create, path, roots);
          if (is_dir) walk_new(path, roots);
        }
      } else if (ev.mask & IN_MOVED_FROM) {
        // A folder's old name may name a folder again at once (two names exchanged, or it renamed
        // back): a removal, which takes what is below it that the disk no longer shows.
        Moved m;
        m.dir = is_dir;
        for (const auto& [path, roots] : places) {
          emit(is_dir ? WatchEvent::Kind::Remove : WatchEvent::Kind::Modify, path, roots);
          if (!is_dir) continue;
          m.paths.push_back(path);
          if (const auto d = displaced_.find(path); d != displaced_.end()) {
            m.tree.insert(d->second.begin(), d->second.end());
            displaced_.erase(d);
          } else {
            const Tree tree = names_.tree_at(path);
            m.tree.insert(tree.begin(), tree.end());
          }
        }
        moved_from[ev.cookie] = std::move(m);
      } else if (ev.mask & IN_MOVED_TO) {
        for (const auto& [path, roots] : places) emit(WatchEvent::Kind::Modify, path, roots);
        if (is_dir) {
          auto from = moved_from.find(ev.cookie);
          if (from != moved_from.end()) {
            // Renamed or moved within the tree: its watches follow it, and what it holds is
            // reported under its new names (its old names came as removals).
            move_tree(from->second, places);
            moved_from.erase(from);
          }
          // What it holds is reported under each new name; a folder in it that had no watch yet
          // (made, or the folder itself, just before the move, when the batch had not been read)
          // is watched then.
          for (const auto& [path, roots] : places) walk_new(path, roots);
        } else {
          moved_from.erase(ev.cookie);
        }
      } else if (ev.mask & IN_DELETE) {
        for (const auto& [path, roots] : places) {
          emit(WatchEvent::Kind::Remove, path, roots);
          if (is_dir) {
            unwatched_.forget_at(path);
            moved(path);
          }
        }
      } else if (ev.mask & (IN_CLOSE_WRITE | IN_ATTRIB)) {
        for (const auto& [path, roots] : places) {
          emit(WatchEvent::Kind::Modify, path, roots);
          if (nm.empty() && listed_file(path)) {
            // A listed file replaced by a rename while the old one is still open somewhere (an
            // editor that keeps it) only loses a link: its path is looked at again, and the new
            // file there watched from then on.
            to_look_.insert(path);
          } else if (is_dir && !nm.empty() && names_.find(path) == nullptr) {
            // A folder without a watch (the system refused it one, by its rights or its limit)
            // whose rights changed may take one now: watched and walked as one that arrived.
            walk_new(path, roots);
          }
        }
      } else if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // The root's own folder or file left its path: its old watches go, the path is followed
        // again (and read again once something is there: what a copy put in its place holds is
        // found, what it lacks goes).
        for (const auto& [path, roots] : places) {
          if (roots_.count(path) != 0) root_left(path);
        }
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
        queue(Task{Task::Kind::CheckPart, path, {}, {}, nullptr});
      }
    }
    // Folders moved out of the tree: their watches would report under stale names.
    for (const auto& [cookie, m] : moved_from) {
      if (!m.dir) continue;
      for (int wd : unname_moved(m)) release(wd);
    }
    // Displaced by a folder renamed onto them and never renamed again: what was at that name is gone.
    for (const auto& [dir, tree] : std::exchange(displaced_, {})) {
      for (const auto& [wd, rest] : tree) release(wd);
    }
    follow_roots(std::exchange(to_look_, {}));
    if (overflowed) {
      KEL_LOG_WARN(kLog, "change notifications were lost (the queue of {} overflowed): the watches are set again and "
                         "the watched folders read again", "fs.inotify.max_queued_events");
      queue(Task{Task::Kind::Rewatch, {}, {}, {}, nullptr});
    }
  }

  // Whether `path` is a watched path that is a file (a listed PST file), as last seen.
  bool listed_file(const std::string& path) const {
    if (roots_.count(path) == 0) return false;
    const auto seen = last_seen_.find(path);
    return seen != last_seen_.end() && seen->second.folder == false;
  }

  // A folder that arrived (made, moved or renamed in) at `path`, held by `roots`: watched with every
  // folder below it, and what it holds reported as created. One the system's limit refuses a watch
  // is walked all the same (nothing else would bring what it holds in), told, and tried again when
  // there may be room. A listing that failed has the roots read again: their pass keeps what it
  // cannot see and says so; the folder not listed is told and tried again, and once it lists, what
  // this walk missed is watched and the roots read again. One that does not answer is told, and
  // once it answers, walked, watched and its roots read again.
  void new_folder(std::unique_lock<std::mutex>& l, const std::string& path, const std::set<std::string>& roots,
                  std::vector<WatchNotification>& out) {
    auto looked = probe(l, path, [roots, path, system = system_, inotify = probe_fd_] {
      FolderLook f;
      std::optional<Reached> reached = reach(roots, path);
      struct stat st {};
      if (!reached || ::fstat(reached->folder.get(), &st) != 0) return f;
      f.reached = true;
      f.id = identity_of(st);
      f.wd = watch_opened_folder(system, inotify->get(), reached->folder.get(), path);
      if (f.wd < 0) f.error = errno;
      return f;
    });
    const std::set<std::string> held = live(roots);
    if (!looked) {
      note_silent(path, held);
      return;
    }
    if (!looked->reached) return;  // gone, or a link by now
    if (held.empty() || !still_named(path)) {
      drop_stray(looked->wd);
      return;
    }
    const bool watched = note_watch(looked->wd, looked->error, path, held, looked->id) >= 0;
    if (!watched && looked->error != ENOSPC) {
      KEL_LOG_INFO(kLog, "{} cannot be watched: {}; its roots are read again", path, std::strerror(looked->error));
      for (const std::string& root : held) reread(root, out);
    }
    std::vector<std::string> found;
    const Below below = add_below(l, path, held, &found);
    const std::set<std::string> now = live(held);
    for (std::string& p : found) out.push_back(event(WatchEvent::Kind::Create, std::move(p), now));
    if (!below.complete) {
      KEL_LOG_INFO(kLog, "{} could not be listed in full as it arrived: its roots are read again", path);
      for (const std::string& root : now) reread(root, out);
    }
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

  // The notifier's own thread: reads the kernel's notifications and tells them, and hands what
  // needs a look at a watched place to the walking thread. It makes no file-system call on a
  // watched place, so that a share that stops answering never keeps a change elsewhere from being
  // told.
  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      // While something waits to be looked at again, the wait ends when it is due.
      int timeout = -1;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (waiting_for_room() && !retry_queued_) {
          auto at = retry_at_;
          if (freed_) at = std::min(at, last_retry_ + kFreedRetryGap);
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - std::chrono::steady_clock::now());
          timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, kShortRetry.count()));
        }
      }
      pollfd fds[4] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}, {wake_, POLLIN, 0}, {mounts_fd_, POLLPRI, 0}};
      int n = ::poll(fds, mounts_fd_ >= 0 ? 4 : 3, timeout);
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
      // A change of the mounts made before the notifications just read is looked at before what
      // they start (a folder just mounted is watched before a folder made in it is walked).
      const bool mounts = (fds[3].revents & (POLLPRI | POLLERR)) != 0 || (r > 0 && mounts_signalled());
      if (r <= 0 && !mounts && !woken && n != 0) continue;
      // Read outside the lock: the kernel builds the table as it is read.
      const std::vector<std::string> points = mounts ? read_mount_changes() : std::vector<std::string>{};
      std::vector<WatchNotification> out;
      {
        std::lock_guard<std::mutex> l(mu_);
        out = std::exchange(pending_, {});
        if (!points.empty()) queue(Task{Task::Kind::Mounts, {}, {}, points, nullptr});
        if (r > 0) process(buf, static_cast<std::size_t>(r), out);
        retry_if_due(!calls_.take_answered().empty());
      }
      for (auto& note : out) handler_(std::move(note));
    }
  }

  // Has the walking thread look again at what waits for room or an answer, when the timer says so,
  // soon after watches were freed, or as soon as a place answers again (`answered`) (mu_ held).
  void retry_if_due(bool answered) {
    // A call given up has ended: the walking thread takes off the watches it put that nothing holds.
    if (answered && !late_.empty()) queue(Task{Task::Kind::Retry, {}, {}, {}, nullptr});
    if (!waiting_for_room()) {
      freed_ = false;
      return;
    }
    if (retry_queued_) return;
    const auto now = std::chrono::steady_clock::now();
    const bool after_freed = freed_ && now >= last_retry_ + kFreedRetryGap;
    if (!answered && !after_freed && now < retry_at_) return;
    queue(Task{Task::Kind::Retry, {}, {}, {}, nullptr});
  }

  // The watched paths short of watches or not answering, and the folders below watched paths refused
  // a watch, not listed or not answering, looked at again (mu_ held between calls): nothing else
  // tells when they change, when there is room, or when they answer. One still stuck in a call is
  // not asked again (watch_calls.h).
  void look_again_at_short(std::unique_lock<std::mutex>& l, std::vector<WatchNotification>& out) {
    if (!waiting_for_room()) {
      freed_ = false;
      return;
    }
    for (const std::string& root : std::set<std::string>(short_way_)) {
      if (roots_.count(root) != 0 && short_way_.count(root) != 0) follow_root(l, root, out, true);
    }
    for (const std::string& root : std::set<std::string>(silent_)) {
      if (roots_.count(root) != 0 && silent_.count(root) != 0 && !calls_.silent(root)) follow_root(l, root, out);
    }
    watch_unwatched(l, out);
    freed_ = false;
    last_retry_ = std::chrono::steady_clock::now();
    retry_at_ = last_retry_ + kShortRetry;
  }

  // The folders below watched paths that the system's limit refused a watch, whose listing failed in
  // a walk, or that did not answer, tried again (mu_ held between calls), outer ones first, until the
  // limit refuses one again (the rest would be refused too). One that is watched now, or listed now,
  // has the folders below it watched, and the roots that hold it read again: what changed in it (or
  // below it) while it was not all watched was told by nothing. One gone meanwhile has them read
  // again too (its removal may not have been seen). One that still cannot be listed, or still does
  // not answer, stays as it is.
  void watch_unwatched(std::unique_lock<std::mutex>& l, std::vector<WatchNotification>& out) {
    const std::vector<std::string> folders = [&] {
      std::vector<std::string> paths;
      for (const auto& [path, roots] : unwatched_.folders()) paths.push_back(path);
      return paths;
    }();
    for (const std::string& path : folders) {
      const auto it = unwatched_.folders().find(path);
      if (it == unwatched_.folders().end()) continue;  // watched, or gone, with a folder above it
      if (calls_.silent(path)) continue;
      const std::set<std::string> roots = it->second;
      // Watched already: its listing failed, or did not answer.
      const bool had_watch = names_.find(path) != nullptr;
      auto looked = probe(l, path, [roots, path, had_watch, system = system_, inotify = probe_fd_] {
        FolderLook f;
        std::optional<Reached> reached = reach(roots, path);
        struct stat st {};
        if (!reached || ::fstat(reached->folder.get(), &st) != 0) return f;
        f.reached = true;
        f.id = identity_of(st);
        if (had_watch) return f;
        f.wd = watch_opened_folder(system, inotify->get(), reached->folder.get(), path);
        if (f.wd < 0) f.error = errno;
        return f;
      });
      if (!looked) continue;  // still does not answer
      const auto now = unwatched_.folders().find(path);
      if (now == unwatched_.folders().end() || !still_named(path)) {
        drop_stray(looked->wd);
        continue;
      }
      const std::set<std::string> held = live(now->second);
      if (!looked->reached) {
        unwatched_.forget_at(path);
        for (const std::string& root : held) reread(root, out);
        continue;
      }
      if (!had_watch && note_watch(looked->wd, looked->error, path, held, looked->id) < 0) {
        if (looked->error == ENOSPC) break;
        // Refused for another reason (its rights): no longer a matter of the limit.
        KEL_LOG_INFO(kLog, "{} cannot be watched: {}", path, std::strerror(looked->error));
        unwatched_.forget_at(path);
        for (const std::string& root : held) reread(root, out);
        continue;
      }
      const Below below = add_below(l, path, held, nullptr);
      const bool listed = std::find(below.unlisted.begin(), below.unlisted.end(), path) == below.unlisted.end() &&
                          std::find(below.silent.begin(), below.silent.end(), path) == below.silent.end();
      if (listed) unwatched_.watched(path);
      if (!had_watch || listed) {
        for (const std::string& root : live(held)) reread(root, out);
      }
    }
  }

  WatchHandler handler_;
  InotifySystem system_;
  int fd_;
  int stop_;
  int wake_;  // notifications left in pending_, watches freed, a place that answers again
  // The inotify descriptor as the calls on watched places use it: a call given up may end after the
  // notifier did, and must not reach a descriptor number used by then for something else.
  std::shared_ptr<links::Fd> probe_fd_;
  mc::JoinHandle thread_;    // the notifier's own thread: reads the notifications and tells them
  mc::JoinHandle follower_;  // the walking thread: every call on a watched place
  // Guards everything below. Held by the notifier's thread while it reads a batch, by the walking
  // thread between its calls (never across one), and by watch commands; never while the handler
  // runs, except for unfollowed notifications. Taken before the lock of calls_.
  std::mutex mu_;
  std::condition_variable tasks_changed_;   // tasks_ or stopping_ changed
  std::condition_variable requests_done_;   // a watch command's walk ended
  bool stopping_ = false;
  std::deque<Task> tasks_;
  std::set<std::string> follow_queued_;  // the paths of the Follow tasks queued
  bool retry_queued_ = false;
  // The calls on watched places; whether one runs now (the walking thread let mu_ go for it), and
  // the folders that moved, left or lost their watches meanwhile.
  PlaceCalls calls_;
  bool probing_ = false;
  std::vector<std::string> moved_while_probing_;
  // Each watch's names (watch_names.h: a folder reached under several watched paths).
  WatchNames names_;
  // What each watch of a folder or file is on: every such watch, named or (displaced) not yet.
  std::unordered_map<int, FileIdentity> wd_id_;
  std::set<std::string> roots_;
  // What each root's path showed when it was last looked at.
  struct LastSeen {
    bool there = false;
    std::optional<bool> folder;       // what was there when something last was
    std::optional<std::string> lead;  // where it led then, links followed
    // What it showed when the system's limit last refused its watch (none: it was not refused).
    std::optional<PathSight> refused;
  };
  std::map<std::string, LastSeen> last_seen_;
  // Folders watched for the way back of roots that left their path (their wd; each root awaited
  // there with the name it waits for), and the path each such folder was watched by.
  std::unordered_map<int, std::set<std::pair<std::string, std::string>>> awaiting_;
  std::unordered_map<int, std::string> await_folders_;
  // The mounts as last read (the file stays open for poll), and the roots already named by a rescan
  // in the task being done.
  int mounts_fd_ = -1;
  MountTable mounts_;
  std::set<std::string> reread_;
  // The roots to follow again once the batch being handled is read.
  std::set<std::string> to_look_;
  // Folders displaced in the batch being handled by one renamed onto their name (displace()).
  std::map<std::string, Tree> displaced_;
  // The system's limit of watches: the folders below watched roots it refused a watch (or whose
  // listing failed, or that did not answer), and the roots short of watches (their own, or one on
  // their way), looked at again at retry_at_; whether a watch was let go since they were last looked
  // at, and when that was.
  UnwatchedFolders unwatched_;
  std::set<std::string> short_way_;
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::steady_clock::time_point last_retry_{};
  bool freed_ = false;
  // The watched paths that do not answer, and those to be read again once what they hold answers.
  std::set<std::string> silent_;
  std::set<std::string> reread_later_;
  // Notifications the walking thread found, for the notifier's thread to tell.
  std::vector<WatchNotification> pending_;
  // The ledgers of calls whose answers were not taken, until they end.
  std::vector<std::shared_ptr<LateWatches>> late_;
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
  // The calls on watched places hold copies of their own: one given up may end after the notifier.
  int probe_fd = wake < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  int answer_wake = probe_fd < 0 ? -1 : ::fcntl(wake, F_DUPFD_CLOEXEC, 0);
  if (answer_wake < 0) {
    int e = errno;
    for (const int made : {fd, stop, wake, probe_fd}) {
      if (made >= 0) ::close(made);
    }
    return mc::err(mc::format("cannot create the change notifier: {}", std::strerror(e)));
  }
  auto n = std::make_unique<InotifyNotifier>(std::move(handler), std::move(system), fd, stop, wake, probe_fd,
                                             answer_wake);
  n->start();
  return std::unique_ptr<ChangeNotifier>(std::move(n));
}

}  // namespace yelto::platform
