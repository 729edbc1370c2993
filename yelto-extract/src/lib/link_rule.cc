#include "yelto-extract/src/lib/link_rule.h"

#include <fcntl.h>
#include <unistd.h>

namespace yelto::extract {

namespace {

EntryType type_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return EntryType::File;
  if (S_ISDIR(st.st_mode)) return EntryType::Folder;
  if (S_ISLNK(st.st_mode)) return EntryType::Link;
  return EntryType::Other;
}

}  // namespace

EntryType entry_type(const std::string& path, struct stat* st) {
  struct stat own;
  if (st == nullptr) st = &own;
  if (::lstat(path.c_str(), st) != 0) return EntryType::Missing;
  return type_of(*st);
}

EntryType root_type(const std::string& path, struct stat* st) {
  struct stat own;
  if (st == nullptr) st = &own;
  if (::stat(path.c_str(), st) != 0) return EntryType::Missing;
  return type_of(*st);
}

int open_entry_for_reading(const std::string& path, struct stat& st) {
  // Non-blocking open: a FIFO or device under a document's name must not stall the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  // Read as usual from here (the readers of a helper take the descriptor as it is).
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int open_entry_folder(int dir_fd, const std::string& name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  return dir_fd >= 0 ? ::openat(dir_fd, name.c_str(), kFlags) : ::open(name.c_str(), kFlags);
}

}  // namespace yelto::extract
