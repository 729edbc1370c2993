#include "yelto-app/src/main/commands/temp_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "morvane-common/fmt.h"
#include "yelto-app/src/main/mail/outlook/scripts.h"
#include "yelto-app/src/main/platform/paths.h"
#include "yelto-state/state.h"

namespace yelto::commands {

namespace mc = morvane::common;
using mc::format;

namespace {

bool is_reserved_name_char(char c) {
  return c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' || c == '|';
}

std::string replace_reserved(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (is_reserved_name_char(c)) c = '_';
  }
  return out;
}

}  // namespace

std::string mail_view_file_name(std::string_view subject) {
  return replace_reserved(state::first_chars(subject, 80));
}

std::string attachment_file_name(std::string_view name) { return replace_reserved(name); }

std::string temp_file_name(std::string_view sanitised, std::string_view fallback) {
  // A name of blanks, dots and control characters alone names nothing.
  bool named = false;
  for (std::size_t pos = 0; pos < sanitised.size() && !named;) {
    const state::Utf8Char c = state::utf8_char_at(sanitised, pos);
    named = !(c.valid && (c.cp < 0x20 || c.cp == 0x7F || c.cp == '.' || state::is_unicode_whitespace(c.cp)));
    pos += c.len;
  }
  if (!named) return std::string(fallback);
  return outlook::safe_attachment_name(sanitised);
}

namespace {

// The content of a regular file (not a link) equals `bytes`.
bool same_content(int dir, const std::string& name, std::string_view bytes) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == bytes.size();
  std::string buf(1 << 16, '\0');
  std::size_t done = 0;
  while (same && done < bytes.size()) {
    const ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), bytes.size() - done));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      same = false;
      break;
    }
    same = bytes.compare(done, static_cast<std::size_t>(n), buf.data(), static_cast<std::size_t>(n)) == 0;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return same;
}

// "name (k).ext" (the number before the extension, platform::kept_extension), the name cut first
// so that the whole still fits in one folder entry.
std::string numbered(const std::string& name, int k) {
  const std::string mark = format(" ({})", k);
  const std::string fitted = platform::fit_file_name(name, platform::kMaxNameBytes - mark.size());
  const std::string_view ext = platform::kept_extension(fitted);
  return format("{}{}{}", std::string_view(fitted).substr(0, fitted.size() - ext.size()), mark, ext);
}

}  // namespace

namespace {

// Writes every byte of `bytes` to `fd`; false (errno set) when a write fails.
bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The private temporary folder, created when missing and held open for the *at calls.
struct TempDir {
  int fd = -1;
  TempDir() = default;
  explicit TempDir(int f) : fd(f) {}
  TempDir(TempDir&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (fd >= 0) ::close(fd);
  }
};

mc::Result<TempDir, mc::IoErrorPtr> open_temp_dir(const std::string& dir) {
  if (dir.empty()) return mc::err(mc::make_io_error(mc::IoErrorKind::NotFound, "no private temporary folder"));
  KEL_TRY_STATUS(platform::create_dir_all(dir));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return mc::err(mc::last_os_error());
  return TempDir(fd);
}

}  // namespace

mc::Result<std::string, mc::IoErrorPtr> write_temp_copy(const std::string& dir, const std::string& name,
                                                       std::string_view bytes) {
  const TempDir temp = KEL_TRY(open_temp_dir(dir));
  const int dfd = temp.fd;
  for (int k = 1; k <= 1000; ++k) {
    const std::string candidate = k == 1 ? name : numbered(name, k);
    const int fd = ::openat(dfd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) {
        if (same_content(dfd, candidate, bytes)) return dir + "/" + candidate;
        continue;
      }
      return mc::err(mc::last_os_error());
    }
    if (!write_all(fd, bytes)) {
      auto error = mc::last_os_error();
      ::close(fd);
      ::unlinkat(dfd, candidate.c_str(), 0);
      return mc::err(std::move(error));
    }
    if (::close(fd) != 0) {
      auto error = mc::last_os_error();
      ::unlinkat(dfd, candidate.c_str(), 0);
      return mc::err(std::move(error));
    }
    return dir + "/" + candidate;
  }
  return mc::err(mc::make_io_error(mc::IoErrorKind::AlreadyExists, format("{}: every numbered name is taken", name)));
}

mc::Result<std::string, mc::IoErrorPtr> replace_temp_file(const std::string& dir, const std::string& name,
                                                         std::string_view bytes) {
  const TempDir temp = KEL_TRY(open_temp_dir(dir));
  const int dfd = temp.fd;
  // Written in full under a fresh name of its own, then renamed over `name`: whatever entry held
  // the name (a link included) is replaced, never written through.
  std::string tmp = dir + "/.yelto-view-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return mc::err(mc::last_os_error());
  auto fail = [&](bool open) {
    auto error = mc::last_os_error();
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return mc::err(std::move(error));
  };
  if (!write_all(fd, bytes)) return fail(true);
  if (::fchmod(fd, 0600) != 0) return fail(true);
  if (::close(fd) != 0) return fail(false);
  const std::string tmp_name = tmp.substr(dir.size() + 1);
  if (::renameat(dfd, tmp_name.c_str(), dfd, name.c_str()) != 0) return fail(false);
  return dir + "/" + name;
}

}  // namespace yelto::commands
