#include "yelto-app/src/main/platform/paths.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "morvane-common/json.h"
#include "morvane-common/utf8.h"

namespace yelto::platform {

namespace mc = morvane::common;

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

namespace {

bool usable_text(const std::optional<std::string>& v) {
  return v.has_value() && mc::utf8::is_valid(*v);
}
bool usable_absolute(const std::optional<std::string>& v) {
  return usable_text(v) && !v->empty() && (*v)[0] == '/';
}

std::string join(std::string base, std::string_view name) {
  if (!base.empty() && base.back() != '/') base.push_back('/');
  base.append(name);
  return base;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Makes `<base>/<name>` private to this user; see paths.h. `base_flags` adds O_NOFOLLOW for a base
// that is a folder of ours itself.
mc::Result<std::string, mc::IoErrorPtr> make_private_child(const std::string& base, const std::string& name,
                                                         int base_flags = 0) {
  Fd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | base_flags));
  if (parent.get() < 0) return mc::err(mc::last_os_error());
  if (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
    return mc::err(mc::last_os_error());
  Fd dir(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return mc::err(mc::last_os_error());
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return mc::err(mc::last_os_error());
  if (st.st_uid != ::geteuid())
    return mc::err(mc::make_io_error(mc::IoErrorKind::PermissionDenied,
                                     join(base, name) + " belongs to another user"));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0)
    return mc::err(mc::last_os_error());
  return join(base, name);
}

// The name of the data folder's own folder inside "Yelto": 16 hexadecimal digits of a hash (64-bit
// FNV-1a) of the data folder's absolute path as written (a relative one joined to the working
// folder; nothing is resolved, so every call of one run gives the same name).
std::string data_folder_key(const Environment& env) {
  std::string data = data_dir(env);
  if (data.empty() || data[0] != '/') {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    data = join(cwd ? std::string(cwd.get()) : std::string("/"), data);
  }
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) key[static_cast<std::size_t>(i)] = kHex[h & 15];
  return key;
}

// `<base>/Yelto/<key>`, both made private to this user.
mc::Result<std::string, mc::IoErrorPtr> make_private_folder(const std::string& base, const Environment& env) {
  const std::string yelto = KEL_TRY(make_private_child(base, "Yelto"));
  return make_private_child(yelto, data_folder_key(env), O_NOFOLLOW);
}

}  // namespace

std::string data_dir(const Environment& env) {
  if (auto local = env.get("LOCALAPPDATA")) {
    if (!mc::utf8::is_valid(*local)) return "yelto-data";
    return join(join(*local, "Yelto"), "data");
  }
  if (auto xdg = env.get("XDG_DATA_HOME"); usable_absolute(xdg))
    return join(*xdg, "Yelto/data");
  if (auto home = env.get("HOME"); usable_text(home) && !home->empty())
    return join(*home, ".local/share/Yelto/data");
  return "yelto-data";
}

namespace {

// Makes `path` and its missing parents; on a failure, the system's error number and the prefix of
// `path` it is about (the entry in the way, or the folder the system would not make).
int make_dirs(const std::string& path, std::string& failed_at) {
  if (path.empty()) return 0;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string prefix = path.substr(0, next);
    pos = next + 1;
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    failed_at = std::move(prefix);
    return e;
  }
  return 0;
}

}  // namespace

mc::Status<mc::IoErrorPtr> create_dir_all(const std::string& path) {
  std::string failed_at;
  if (const int e = make_dirs(path, failed_at); e != 0) return mc::err(mc::io_error_from_errno(e));
  return mc::ok_unit;
}

mc::Status<mc::IoErrorPtr> create_dir_all_naming_folder(const std::string& path) {
  std::string failed_at;
  if (const int e = make_dirs(path, failed_at); e != 0)
    return mc::err(mc::make_io_error(mc::io_error_kind_from_errno(e),
                                     failed_at + ": " + mc::IoError::from_errno(e).display()));
  return mc::ok_unit;
}

mc::Status<mc::IoErrorPtr> move_path_to_new_name(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return mc::ok_unit;
  if (errno != EINVAL && errno != ENOSYS) return mc::err(mc::last_os_error());
  // The file system has no exclusive rename (NFS refuses every flag). The new name is taken first by
  // an entry of our own, made only where there is none: for a folder an empty folder, which a rename
  // of a folder may replace (never a folder that holds anything, nor a file); for anything else a
  // second link, the first then removed.
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return mc::err(mc::last_os_error());
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(to.c_str(), 0700) != 0) return mc::err(mc::last_os_error());
    if (::rename(from.c_str(), to.c_str()) != 0) {
      const int e = errno;
      ::rmdir(to.c_str());
      return mc::err(mc::io_error_from_errno(e));
    }
    return mc::ok_unit;
  }
  if (::link(from.c_str(), to.c_str()) != 0) return mc::err(mc::last_os_error());
  if (::unlink(from.c_str()) != 0) {
    const int e = errno;
    ::unlink(to.c_str());
    return mc::err(mc::io_error_from_errno(e));
  }
  return mc::ok_unit;
}

mc::Result<std::string, mc::IoErrorPtr> private_temp_dir(const Environment& env) {
  mc::IoErrorPtr last =
      mc::make_io_error(mc::IoErrorKind::NotFound, "no runtime or cache folder for this user");
  if (auto runtime = env.get("XDG_RUNTIME_DIR"); usable_absolute(runtime)) {
    auto r = make_private_folder(*runtime, env);
    if (r.ok()) return r;
    last = r.error();
  }
  std::optional<std::string> cache;
  if (auto xdg = env.get("XDG_CACHE_HOME"); usable_absolute(xdg)) {
    cache = *xdg;
  } else if (auto home = env.get("HOME"); usable_absolute(home)) {
    cache = join(*home, ".cache");
  }
  if (cache) {
    if (auto made = create_dir_all(*cache); !made.ok()) return mc::err(made.error());
    return make_private_folder(*cache, env);
  }
  return mc::err(last);
}

std::string_view kept_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxExtensionBytes) return {};
  return name.substr(dot);
}

std::string fit_file_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  std::string_view ext = kept_extension(name);
  if (ext.size() >= max_bytes) ext = {};
  std::size_t keep = max_bytes - ext.size();
  // name[keep] exists (the name is longer than max_bytes); a byte 10xxxxxx continues a character.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  std::string out(name.substr(0, keep));
  out.append(ext);
  return out;
}

std::string percent_encode_path(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '.' || c == '_' || c == '~' || c == '-';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string file_uri(std::string_view absolute_path) {
  return "file://" + percent_encode_path(absolute_path);
}

}  // namespace yelto::platform
