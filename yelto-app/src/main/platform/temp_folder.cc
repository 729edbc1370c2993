#include "yelto-app/src/main/platform/temp_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "morvane-common/log.h"

namespace yelto::platform {

namespace mc = morvane::common;

namespace {

constexpr const char* kLog = "yelto_app::platform::temp_folder";

// Folders of ours nest one or two levels; deeper ones are left for the next clean.
constexpr int kMaxDepth = 8;

// The names of the entries of the open folder `fd` (which stays open).
std::vector<std::string> entry_names(int fd) {
  std::vector<std::string> names;
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return names;
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    ::close(dup);
    return names;
  }
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return names;
}

// Removes the entry `name` of the open folder `parent`: a file or link at once, a folder after
// what it holds (opened without following a link). The error number of the first failure, or 0.
int remove_entry(int parent, const std::string& name, int depth) {
  if (::unlinkat(parent, name.c_str(), 0) == 0) return 0;
  if (errno != EISDIR) return errno;
  if (depth >= kMaxDepth) return ELOOP;
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  int failed = 0;
  for (const std::string& child : entry_names(fd)) {
    const int e = remove_entry(fd, child, depth + 1);
    if (failed == 0) failed = e;
  }
  ::close(fd);
  if (failed != 0) return failed;
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// The name of the entry directly in `folder` that holds `file`; empty when none does.
std::string entry_holding(const std::string& folder, const std::string& file) {
  if (folder.empty() || file.size() <= folder.size() + 1 || file.compare(0, folder.size(), folder) != 0 ||
      file[folder.size()] != '/')
    return {};
  const std::string rest = file.substr(folder.size() + 1);
  return rest.substr(0, rest.find('/'));
}

std::string resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

}  // namespace

void TempFolder::keep_at_quit(const std::string& file) {
  // The commands hand over paths as admitted, with the folder's own path resolved.
  std::string entry = entry_holding(path_, file);
  if (entry.empty() && !path_.empty()) entry = entry_holding(resolved(path_), file);
  if (entry.empty() || entry == "." || entry == "..") return;
  mc::MutexLock l(mu_);
  kept_.insert(entry);
}

std::size_t TempFolder::empty() { return remove_entries({}); }

std::size_t TempFolder::empty_except_kept() {
  std::set<std::string> keep;
  {
    mc::MutexLock l(mu_);
    keep = kept_;
  }
  return remove_entries(keep);
}

std::size_t TempFolder::remove_entries(std::set<std::string> keep) {
  if (path_.empty()) return 0;
  if (!data_dir_.empty()) {
    const std::string folder = resolved(path_), data = resolved(data_dir_);
    if (!folder.empty() && !data.empty()) {
      // The data folder is this very folder (through a link): nothing here is only ours.
      if (data == folder) return 0;
      if (std::string holding = entry_holding(folder, data); !holding.empty()) keep.insert(std::move(holding));
    }
  }
  const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT)
      KEL_LOG_WARN(kLog, "the temporary folder {} could not be opened to clean it: {}", path_, std::strerror(errno));
    return 0;
  }
  std::size_t left = 0;
  for (const std::string& name : entry_names(fd)) {
    if (keep.count(name) != 0) continue;
    if (const int e = remove_entry(fd, name, 0); e != 0) {
      ++left;
      KEL_LOG_WARN(kLog, "{}/{} stays in the temporary folder: {}", path_, name, std::strerror(e));
    }
  }
  ::close(fd);
  return left;
}

}  // namespace yelto::platform
