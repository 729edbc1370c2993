/*
 * Reaches folders below the watched roots and lists them one at a time, under the link rule.
 * reach() finds a root that leads to the folder; list_folder() opens the folder again from that
 * root's descriptor, reads all its names, then opens each subfolder from the listed one and passes
 * it to the watch callback. Working from descriptors keeps a renamed path from changing what is
 * looked at midway.
 */
#include "yelto-app/src/main/platform/watch_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace yelto::platform {

namespace links = morvane::common::links;

std::optional<Reached> reach(const std::set<std::string>& roots, const std::string& path) {
  for (const std::string& root : roots) {
    const std::optional<std::string_view> part = links::part_below(root, path);
    if (!part) continue;
    auto root_fd = links::open_root(root, O_PATH | O_DIRECTORY);
    if (!root_fd.ok()) continue;
    auto folder = links::open_below(root_fd->get(), *part, O_PATH | O_DIRECTORY);
    // A root that cannot reach the folder does not end the search: the next one in text order is
    // tried.
    if (!folder.ok()) continue;
    return Reached{root, std::move(root_fd).value(), std::move(folder).value()};
  }
  return std::nullopt;
}

FolderListing list_folder(const std::set<std::string>& roots, const std::string& dir,
                          const std::function<int(int folder, const std::string& path)>& watch) {
  FolderListing out;
  std::optional<Reached> reached = reach(roots, dir);
  if (!reached) return out;
  const std::optional<std::string_view> part = links::part_below(reached->root, dir);
  if (!part) return out;
  // Opened a second time because an O_PATH descriptor cannot be read as a directory.
  auto folder = links::open_below(reached->root_fd.get(), *part, O_RDONLY | O_DIRECTORY);
  if (!folder.ok()) {
    const int e = folder.error();
    out.complete = e == ENOENT || e == ENOTDIR || e == ELOOP;
    return out;
  }
  const int fd = folder->get();
  // closedir() closes the descriptor it was given, and `fd` is still needed for opening the
  // subfolders.
  const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) {
    out.complete = false;
    return out;
  }
  DIR* h = ::fdopendir(listing);
  if (h == nullptr) {
    ::close(listing);
    out.complete = false;
    return out;
  }
  for (;;) {
    // readdir() returns null both at the end and on an error; only errno, cleared before each
    // call, tells them apart.
    errno = 0;
    dirent* e = ::readdir(h);
    if (e == nullptr) {
      if (errno != 0) out.complete = false;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    ListedEntry entry;
    entry.name = e->d_name;
    entry.is_dir = e->d_type == DT_DIR;
    // Some file systems do not give the type, so it is asked for without following a link.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      entry.is_dir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.entries.push_back(std::move(entry));
  }
  ::closedir(h);
  for (ListedEntry& entry : out.entries) {
    if (!entry.is_dir) continue;
    auto sub = links::open_below(fd, entry.name, O_PATH | O_DIRECTORY);
    if (!sub.ok()) continue;  // gone, or a link by now
    struct stat st {};
    if (::fstat(sub->get(), &st) != 0) continue;
    entry.opened = true;
    entry.id = {st.st_dev, st.st_ino};
    if (!watch) continue;
    entry.wd = watch(sub->get(), child_path(dir, entry.name.c_str()));
    // Read at once, before another call can overwrite errno.
    if (entry.wd < 0) entry.error = errno;
  }
  return out;
}

}  // namespace yelto::platform
