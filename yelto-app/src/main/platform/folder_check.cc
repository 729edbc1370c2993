#include "yelto-app/src/main/platform/folder_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>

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

FolderState folder_state_once(std::string_view path, const std::function<FolderState(std::string_view)>& look_up) {
  // For the whole run: a thread may still be stuck in a lookup when the program ends.
  static std::mutex* mu = new std::mutex;
  static std::set<std::string, std::less<>>* busy = new std::set<std::string, std::less<>>;
  {
    std::lock_guard<std::mutex> lock(*mu);
    if (!busy->emplace(path).second) return FolderState::Unreadable;
  }
  struct Done {
    std::string_view path;
    ~Done() {
      std::lock_guard<std::mutex> lock(*mu);
      busy->erase(busy->find(path));
    }
  } done{path};
  return look_up(path);
}

}  // namespace yelto::platform
