#include "yelto-app/src/main/platform/file_access.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <optional>

namespace yelto::platform {

namespace mc = morvane::common;

std::string AccessError::display() const {
  if (reason == AccessDenial::NotFound) return "no existe: " + path;
  return "ruta no permitida: " + path;
}

namespace {

std::optional<std::string> real_path(const std::string& p) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

bool has_dotdot(std::string_view path) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    if (path.substr(pos, next - pos) == "..") return true;
    pos = next + 1;
  }
  return false;
}

}  // namespace

mc::Result<std::string, AccessError> resolve_allowed(std::string_view path,
                                                     const std::vector<std::string>& roots) {
  std::string p(path);
  if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos)
    return mc::err(AccessError{AccessDenial::NotAbsolute, p});
  if (has_dotdot(p)) return mc::err(AccessError{AccessDenial::DotDot, p});
  auto resolved = real_path(p);
  if (!resolved) return mc::err(AccessError{AccessDenial::NotFound, p});
  for (const std::string& root : roots) {
    if (root.empty() || root.find('\0') != std::string::npos || has_dotdot(root)) continue;
    auto r = real_path(root);
    if (!r) continue;
    if (*resolved == *r) return *resolved;
    if (*r == "/") return *resolved;
    if (resolved->size() > r->size() && resolved->compare(0, r->size(), *r) == 0 &&
        (*resolved)[r->size()] == '/') {
      struct stat st {};
      if (::stat(r->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return *resolved;
    }
  }
  return mc::err(AccessError{AccessDenial::OutsideRoots, p});
}

int open_resolved_file(const std::string& resolved) {
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, resolved.c_str(), &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = errno == 0 ? EISDIR : errno;
    ::close(fd);
    errno = S_ISREG(st.st_mode) ? e : EISDIR;
    return -1;
  }
  return fd;
}

}  // namespace yelto::platform
