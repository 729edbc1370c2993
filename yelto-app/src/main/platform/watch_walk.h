// The folders below a watched root, as the change notifier (watcher.cc) reaches and walks them:
// under the link rule (morvane-common/link_rule.h), each opened from the root that holds it, so
// that no link below the root is followed and a folder swapped for a link after it was listed is
// neither walked nor watched.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "morvane-common/link_rule.h"
#include "yelto-app/src/main/platform/watch_way.h"

namespace yelto::platform {

// A folder at or below one of `roots`, reached from the first root that holds it without a link,
// with that root's descriptor for the folders below it.
struct Reached {
  std::string root;
  morvane::common::links::Fd root_fd;
  morvane::common::links::Fd folder;
};
std::optional<Reached> reach(const std::set<std::string>& roots, const std::string& path);

// Every entry below `dir`, depth first: `visit(path, is_dir, parent folder, name)` answers whether
// to walk into a folder. Each folder is opened from the root that reaches `dir` (link_rule.h):
// none is reached through a link, and one swapped for a link after it was listed is not walked.
// Answers whether every folder it went into was listed in full: false when one could not be opened
// or its listing ended with an error (a share that drops, rights taken), so that what it did not
// see is not taken for absent. One gone meanwhile, or a link by now, is no failure. With
// `unlisted`, each folder not listed in full is added to it.
template <class Visit>
bool walk_below(const std::set<std::string>& roots, const std::string& dir, Visit&& visit,
                std::vector<std::string>* unlisted = nullptr) {
  std::optional<Reached> reached = reach(roots, dir);
  if (!reached) return true;
  bool listed = true;
  const auto failed = [&](const std::string& folder) {
    listed = false;
    if (unlisted != nullptr) unlisted->push_back(folder);
  };
  std::vector<std::string> stack{dir};
  while (!stack.empty()) {
    std::string d = std::move(stack.back());
    stack.pop_back();
    const std::optional<std::string_view> part = morvane::common::links::part_below(reached->root, d);
    if (!part) continue;
    auto folder = morvane::common::links::open_below(reached->root_fd.get(), *part, O_RDONLY | O_DIRECTORY);
    if (!folder.ok()) {
      const int e = folder.error();
      if (e != ENOENT && e != ENOTDIR && e != ELOOP) failed(d);
      continue;
    }
    const int fd = folder->get();
    const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) {
      failed(d);
      continue;
    }
    DIR* h = ::fdopendir(listing);
    if (h == nullptr) {
      ::close(listing);
      failed(d);
      continue;
    }
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(h);
      if (e == nullptr) {
        if (errno != 0) failed(d);
        break;
      }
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
  return listed;
}

}  // namespace yelto::platform
