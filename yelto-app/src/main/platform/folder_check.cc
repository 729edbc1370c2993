#include "yelto-app/src/main/platform/folder_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "morvane-common/stalled_places.h"

namespace yelto::platform {

FolderState folder_state(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return FolderState::NotAbsolute;
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? FolderState::Missing : FolderState::Unreadable;
  }
  if (!S_ISDIR(st.st_mode)) return FolderState::NotFolder;
  // Listing needs read and search rights on the folder itself; opening it tells what the indexer
  // will meet.
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FolderState::Unreadable;
  ::close(fd);
  return FolderState::Folder;
}

namespace {

// One look-up of a path under way, and its answer once it came.
struct LookUp {
  bool done = false;
  FolderState answer = FolderState::Unreadable;
};

struct LookUps {
  std::mutex mu;
  std::condition_variable answered;
  std::map<std::string, std::shared_ptr<LookUp>, std::less<>> under_way;  // guarded by mu
  std::function<void(std::string_view)> waiting;                           // guarded by mu
};

// Never destroyed: a thread may still be stuck in a look-up when the program ends.
LookUps& look_ups() {
  static LookUps* l = new LookUps;
  return *l;
}

}  // namespace

FolderState folder_state_once(std::string_view path, std::function<FolderState(std::string_view)> look_up,
                              const morvane::common::CallBound& bound) {
  // A folder on a place known not to answer (morvane-common/stalled_places.h) is not looked at.
  if (!morvane::common::place_answers(path)) return FolderState::Unreadable;
  LookUps& l = look_ups();
  const auto deadline = std::chrono::steady_clock::now() + bound.limit;
  const std::string key(path);
  auto mine = std::make_shared<LookUp>();
  {
    std::unique_lock lock(l.mu);
    if (const auto found = l.under_way.find(key); found != l.under_way.end()) {
      // The look-up under way started before this call, so it ends (answered or given up) before
      // this call's own limit.
      const std::shared_ptr<LookUp> theirs = found->second;
      if (l.waiting) l.waiting(path);
      if (!l.answered.wait_until(lock, deadline, [&] { return theirs->done; })) return FolderState::Unreadable;
      return theirs->answer;
    }
    l.under_way.emplace(key, mine);
  }
  // However the look-up ends (a fatal error in it reaches this caller), those that wait for it
  // hear its answer, Unreadable unless it came, and the path is free for the next look-up.
  struct Ending {
    LookUps& l;
    const std::string& key;
    LookUp& mine;
    std::optional<FolderState> got;
    ~Ending() {
      {
        std::lock_guard lock(l.mu);
        mine.done = true;
        mine.answer = got.value_or(FolderState::Unreadable);
        l.under_way.erase(key);
      }
      l.answered.notify_all();
    }
  } ending{l, key, *mine, std::nullopt};
  // None when given up, or when its key is still stuck from an earlier call: the folder does not answer.
  ending.got = morvane::common::bounded_call(key, bound, [look_up = std::move(look_up), key] { return look_up(key); });
  return ending.got.value_or(FolderState::Unreadable);
}

void when_waiting_for_look_up(std::function<void(std::string_view path)> hook) {
  LookUps& l = look_ups();
  std::lock_guard lock(l.mu);
  l.waiting = std::move(hook);
}

}  // namespace yelto::platform
