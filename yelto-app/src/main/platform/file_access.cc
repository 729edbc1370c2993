#include "yelto-app/src/main/platform/file_access.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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
  // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a writer. It is cleared
  // again once the descriptor is known to be a regular file.
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, resolved.c_str(), &how, sizeof how));
  if (fd < 0 && errno == ENOSYS)
    fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

mc::Result<ResolvedFile, mc::IoErrorPtr> ResolvedFile::open(const std::string& resolved) {
  int fd = open_resolved_file(resolved);
  if (fd < 0) return mc::err(mc::last_os_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto e = mc::last_os_error();
    ::close(fd);
    return mc::err(std::move(e));
  }
  return ResolvedFile(fd, static_cast<std::uint64_t>(st.st_size));
}

ResolvedFile::ResolvedFile(ResolvedFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }

ResolvedFile::~ResolvedFile() {
  if (fd_ >= 0) ::close(fd_);
}

mc::Result<std::string, mc::IoErrorPtr> ResolvedFile::read_up_to(std::size_t limit) {
  // The size at open sizes the first allocation (never beyond the limit); when the file turns out
  // longer, the rest arrives through a small buffer, so a file read whole is held once, not twice.
  std::string out;
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size_, limit)));
  std::size_t have = 0;
  char probe[64 * 1024];
  while (have < limit) {
    const bool into_out = have < out.size();
    char* dst = into_out ? out.data() + have : probe;
    std::size_t room = into_out ? out.size() - have : std::min(sizeof probe, limit - have);
    ssize_t n = ::read(fd_, dst, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return mc::err(mc::last_os_error());
    }
    if (n == 0) break;
    if (!into_out) out.append(probe, static_cast<std::size_t>(n));
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

}  // namespace yelto::platform
