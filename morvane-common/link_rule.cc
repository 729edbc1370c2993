#include "morvane-common/link_rule.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace morvane::common::links {

namespace {

long system_openat2(int dir, const char* path, const void* how, std::size_t size) {
  return ::syscall(SYS_openat2, dir, path, how, size);
}

EntryType type_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return EntryType::File;
  if (S_ISDIR(st.st_mode)) return EntryType::Folder;
  if (S_ISLNK(st.st_mode)) return EntryType::Link;
  return EntryType::Other;
}

OsResult<Fd> open_at(int dir, const char* name, int flags) {
  for (;;) {
    const int fd = ::openat(dir, name, flags | O_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return err(errno);
  }
}

// The names of a relative path, "." and empty ones dropped.
std::vector<std::string> names_of(std::string_view part) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos <= part.size()) {
    std::size_t next = part.find('/', pos);
    if (next == std::string_view::npos) next = part.size();
    const std::string_view name = part.substr(pos, next - pos);
    if (!name.empty() && name != ".") names.emplace_back(name);
    pos = next + 1;
  }
  return names;
}

// ELOOP when the entry `name` of `dir` is a link, else `error`.
int link_or(int dir, const std::string& name, int error) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return error;
}

// One part at a time from `dir`, every folder on the way opened with O_NOFOLLOW from the one before.
OsResult<Fd> walk_below(int dir, const std::vector<std::string>& names, int flags) {
  if (names.empty()) return open_at(dir, ".", flags);
  Fd here;
  int at = dir;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    auto next = open_at(at, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (!next.ok()) return err(link_or(at, names[i], next.error()));
    here = std::move(next).value();
    at = here.get();
  }
  auto last = open_at(at, names.back().c_str(), flags | O_NOFOLLOW);
  if (!last.ok()) return err(link_or(at, names.back(), last.error()));
  if ((flags & O_PATH) != 0) {
    // With O_PATH, O_NOFOLLOW opens a link as itself.
    struct stat st;
    if (::fstat(last->get(), &st) != 0) return err(errno);
    if (S_ISLNK(st.st_mode)) return err(ELOOP);
  }
  return last;
}

// `relative` (no ".." in it) below `dir` in one call, no link in any part; ENOSYS where the kernel
// lacks openat2 (or a sandbox filters it with EPERM), for the caller to walk the parts instead.
OsResult<Fd> openat2_beneath(int dir, const std::string& relative, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int tries = 0;; ++tries) {
    const long fd = link_rule_calls().openat2(dir, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    // EAGAIN: a rename elsewhere raced the lookup; the kernel asks to try again.
    if (errno == EINTR || (errno == EAGAIN && tries < 16)) continue;
    if (errno == ENOSYS || errno == EPERM) return err(ENOSYS);
    return err(errno);
  }
}

// A descriptor of the root that holds `path` and the part below it: the root opened as named (its
// folder for a part below it, the root itself when it is `path`).
struct RootAndPart {
  Fd root;
  std::string_view part;
};

OsResult<RootAndPart> open_holding_root(const std::string& root, std::string_view path, int root_flags) {
  auto part = part_below(root, path);
  if (!part) return err(EXDEV);
  Fd fd = KEL_TRY(open_root(root, part->empty() ? root_flags : O_PATH | O_DIRECTORY));
  return RootAndPart{std::move(fd), *part};
}

}  // namespace

EntryType missing_or_unreadable(int error) {
  return error == ENOENT || error == ENOTDIR ? EntryType::Missing : EntryType::Unreadable;
}

LinkRuleCalls& link_rule_calls() {
  static LinkRuleCalls calls{&system_openat2};
  return calls;
}

std::optional<std::string_view> part_below(std::string_view root, std::string_view path) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root.empty() || path.substr(0, root.size()) != root) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  if (rest.empty()) return rest;
  if (root != "/") {
    if (rest[0] != '/') return std::nullopt;
    rest.remove_prefix(1);
  }
  return rest;
}

OsResult<Fd> open_root(const std::string& root, int flags) {
  for (;;) {
    const int fd = ::open(root.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return err(errno);
  }
}

OsResult<Fd> open_below(int dir, std::string_view part, int flags) {
  const std::vector<std::string> names = names_of(part);
  for (const std::string& name : names) {
    if (name == "..") return err(EXDEV);
  }
  if (names.empty()) return open_at(dir, ".", flags);
  // The kernel takes at most PATH_MAX bytes of path in one call: a deeper entry is reached in legs
  // of whole names, each opened below the folder the one before reached, under the same rule.
  std::vector<std::string> legs(1);
  for (const std::string& name : names) {
    if (!legs.back().empty() && legs.back().size() + 1 + name.size() >= PATH_MAX) legs.emplace_back();
    if (!legs.back().empty()) legs.back().push_back('/');
    legs.back() += name;
  }
  Fd here;
  int at = dir;
  for (std::size_t i = 0; i < legs.size(); ++i) {
    const bool last = i + 1 == legs.size();
    auto reached = openat2_beneath(at, legs[i], last ? flags : O_PATH | O_DIRECTORY);
    if (!reached.ok()) {
      if (reached.error() == ENOSYS) return walk_below(dir, names, flags);  // no openat2 here
      return reached;
    }
    here = std::move(reached).value();
    at = here.get();
  }
  return here;
}

EntryType entry_type_below(int dir, std::string_view part, struct stat* st) {
  struct stat own;
  if (st == nullptr) st = &own;
  auto fd = open_below(dir, part, O_PATH);
  if (!fd.ok()) return fd.error() == ELOOP || fd.error() == EXDEV ? EntryType::Link : missing_or_unreadable(fd.error());
  if (::fstat(fd->get(), st) != 0) return missing_or_unreadable(errno);
  return type_of(*st);
}

EntryType entry_type_at_root(const std::string& root, std::string_view path, struct stat* st) {
  struct stat own;
  if (st == nullptr) st = &own;
  auto held = open_holding_root(root, path, O_PATH);
  if (!held.ok()) return held.error() == EXDEV ? EntryType::Missing : missing_or_unreadable(held.error());
  if (held->part.empty()) {
    if (::fstat(held->root.get(), st) != 0) return missing_or_unreadable(errno);
    return type_of(*st);
  }
  return entry_type_below(held->root.get(), held->part, st);
}

EntryType entry_type_in_roots(const std::vector<std::string>& roots, std::string_view path, struct stat* st) {
  bool link = false;
  bool unreadable = false;
  for (const std::string& root : roots) {
    const EntryType type = entry_type_at_root(root, path, st);
    if (type == EntryType::Link) link = true;
    if (type == EntryType::Unreadable) unreadable = true;
    if (type != EntryType::Link && type != EntryType::Missing && type != EntryType::Unreadable) return type;
  }
  if (unreadable) return EntryType::Unreadable;
  return link ? EntryType::Link : EntryType::Missing;
}

OsResult<Fd> open_file_at_root(const std::string& root, std::string_view path, struct stat& st) {
  // Non-blocking open: a FIFO or device under a document's name must not stall the reader.
  constexpr int kFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
  RootAndPart held = KEL_TRY(open_holding_root(root, path, kFlags));
  Fd fd = held.part.empty() ? std::move(held.root) : KEL_TRY(open_below(held.root.get(), held.part, kFlags));
  if (::fstat(fd.get(), &st) != 0) return err(errno);
  if (!S_ISREG(st.st_mode)) return err(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  // Read as usual from here (the readers of a helper take the descriptor as it is).
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return err(errno);
  return fd;
}

}  // namespace morvane::common::links
