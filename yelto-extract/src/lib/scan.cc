#include "yelto-extract/src/lib/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "morvane-common/link_rule.h"

#include "yelto-extract/src/lib/text.h"

namespace yelto::extract {

namespace links = morvane::common::links;

namespace {

// Folders deeper than this are read through their full path instead of a kept descriptor, so a
// very deep tree cannot exhaust the process's descriptors.
constexpr std::size_t kMaxOpenFolders = 128;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Filters {
  std::unordered_set<std::string> kinds;  // lower-cased kind list, empty entries included
  std::vector<std::string> exclusions;    // lower-cased non-empty exclusion entries
};

Filters prepare(const std::vector<std::string>& kinds, const std::vector<std::string>& exclusions) {
  Filters f;
  for (const auto& k : kinds) f.kinds.insert(ascii_lower(k));
  for (const auto& e : exclusions) {
    if (!e.empty()) f.exclusions.push_back(ascii_lower(e));
  }
  return f;
}

// Whether the exclusions leave out the path whose text (invalid sequences replaced) is `text`, and
// with a folder's path everything below it, whose text it begins.
bool excluded(const Filters& filters, const std::string& text) {
  if (filters.exclusions.empty()) return false;
  const std::string lower = ascii_lower(text);
  for (const auto& ex : filters.exclusions) {
    if (lower.find(ex) != std::string::npos) return true;
  }
  return false;
}

// Absent before 1970, and past the last millisecond a signed 64-bit count holds (some file
// systems keep any 64-bit count of seconds).
std::optional<std::int64_t> modified_ms(const struct stat& st) {
  const std::int64_t seconds = st.st_mtim.tv_sec;
  const std::int64_t millis = static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (seconds < 0 || seconds > (kMax - millis) / 1000) return std::nullopt;
  return seconds * 1000 + millis;
}

// Applies the kind and exclusion tests to one file and appends its record. `name` is the entry's
// raw name, `path` its raw path; `stat_file` reads its metadata (links not followed) when needed.
template <class StatFn>
void consider(std::string_view name, const std::string& path, const std::string& root, const Filters& filters,
              StatFn&& stat_file, std::vector<SourceFile>& out) {
  if (!is_scanned_kind(name)) return;
  if (!filters.kinds.empty()) {
    std::string ext;
    if (auto e = path_extension(name)) ext = ascii_lower(utf8_lossy(*e) == *e ? *e : "");
    if (filters.kinds.count(ext) == 0) return;
  }
  std::string text = utf8_lossy(path);
  if (excluded(filters, text)) return;
  SourceFile file;
  struct stat st;
  if (stat_file(st)) {
    file.size = static_cast<std::uint64_t>(st.st_size);
    file.modified_ms = modified_ms(st);
  }
  file.id = text;
  file.path = std::move(text);
  file.root = root;
  file.source = SourceKind::File;
  file.kind = file_kind_from_path(name);
  out.push_back(std::move(file));
}

struct Entry {
  std::string name;
  unsigned char type;  // DT_*; DT_UNKNOWN resolved through fstatat
};

struct Frame {
  int fd = -1;        // open folder, or -1 when it is opened again from the root when needed
  std::string path;   // raw path as the walk reports it
  std::vector<Entry> entries;
  std::size_t next = 0;
};

std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

unsigned char type_of(mode_t mode) {
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISLNK(mode)) return DT_LNK;
  if (S_ISREG(mode)) return DT_REG;
  return DT_UNKNOWN;
}

// Whether an error of the file system says that what was looked for is not there, as opposed to
// not readable at the moment (EACCES while permissions change, EIO, ESTALE on a share...).
bool absent(int error) { return error == ENOENT || error == ENOTDIR; }

// Lists a folder (descriptor `fd`, kept open) into `entries`. False when it could not be read
// whole: not opened, or a listing that ended with an error part way (what came before it is kept),
// or an entry whose kind could not be told for another reason than its going.
bool list(int fd, std::vector<Entry>& entries) {
  const int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return false;
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    ::close(dup_fd);
    return false;
  }
  bool whole = true;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) whole = false;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!absent(errno)) whole = false;
        continue;  // vanished, or not known
      }
      type = type_of(st.st_mode);
    }
    entries.push_back({std::string(name), type});
  }
  ::closedir(dir);
  return whole;
}

}  // namespace

std::vector<SourceFile> scan_folder(const std::string& root, const std::vector<std::string>& kinds,
                                    const std::vector<std::string>& exclusions, std::vector<std::string>* unread) {
  return scan_below(root, root, kinds, exclusions, unread);
}

std::vector<SourceFile> scan_below(const std::string& root, const std::string& start,
                                   const std::vector<std::string>& kinds, const std::vector<std::string>& exclusions,
                                   std::vector<std::string>* unread) {
  std::vector<SourceFile> out;
  const Filters filters = prepare(kinds, exclusions);
  // A folder the exclusions leave out holds no file the scan lists: not reading it hides nothing.
  const auto not_read = [&](const std::string& folder) {
    if (unread != nullptr && !excluded(filters, utf8_lossy(folder))) unread->push_back(folder);
  };
  const std::optional<std::string_view> start_part = links::part_below(root, start);
  if (!start_part) return out;
  // A start below the root: a folder walked as the root's own part is, or one file, reached from the
  // root without a link.
  if (!start_part->empty()) {
    auto root_fd = links::open_root(root, O_PATH | O_DIRECTORY);
    if (!root_fd.ok()) {
      if (!absent(root_fd.error())) not_read(start);
      return out;
    }
    auto top = links::open_below(root_fd->get(), *start_part, O_PATH);
    if (!top.ok()) {
      if (!absent(top.error()) && top.error() != ELOOP && top.error() != EXDEV) not_read(start);
      return out;
    }
    struct stat st;
    if (::fstat(top->get(), &st) != 0) {
      not_read(start);
      return out;
    }
    if (S_ISREG(st.st_mode)) {
      consider(title_from_path(start), start, root, filters,
               [&](struct stat& s) {
                 s = st;
                 return true;
               },
               out);
      return out;
    }
    if (!S_ISDIR(st.st_mode)) return out;
  }
  // The root as named (a link followed); below it every folder is opened from the one before it,
  // or, past the depth kept open, from the root, never through a link.
  auto root_fd = links::open_root(root, O_PATH | O_DIRECTORY);
  if (!root_fd.ok()) {
    if (!absent(root_fd.error())) {
      not_read(root);
      return out;
    }
    if (root_fd.error() != ENOTDIR) return out;
    struct stat root_st;
    const links::EntryType type = links::entry_type_at_root(root, root, &root_st);
    if (type == links::EntryType::Unreadable) not_read(root);
    if (type != links::EntryType::File) return out;
    // A root that is a link was followed to its file: the metadata is the file's.
    consider(title_from_path(root), root, root, filters,
             [&](struct stat& st) {
               st = root_st;
               return true;
             },
             out);
    return out;
  }

  std::vector<Frame> stack;
  auto push = [&](int fd, std::string path) {
    Frame frame;
    frame.path = std::move(path);
    if (!list(fd, frame.entries)) {
      // Not read, or not whole: said so, and what was listed of it is still walked.
      not_read(frame.path);
      if (frame.entries.empty()) {
        ::close(fd);
        return;
      }
    }
    if (stack.size() >= kMaxOpenFolders) {
      ::close(fd);
      fd = -1;
    }
    frame.fd = fd;
    stack.push_back(std::move(frame));
  };
  // The folder of a frame that holds no descriptor, opened again from the root.
  // A folder that is there but cannot be opened now is said so.
  auto reopen = [&](const std::string& path) {
    const std::optional<std::string_view> part = links::part_below(root, path);
    if (!part) return links::Fd();
    auto fd = links::open_below(root_fd->get(), *part, O_RDONLY | O_DIRECTORY);
    if (!fd.ok() && !absent(fd.error()) && fd.error() != ELOOP && fd.error() != EXDEV) not_read(path);
    return fd.ok() ? std::move(fd).value() : links::Fd();
  };
  auto top = links::open_below(root_fd->get(), *start_part, O_RDONLY | O_DIRECTORY);
  if (!top.ok()) {
    if (!absent(top.error()) && top.error() != ELOOP) not_read(start);
    return out;
  }
  push(top->release(), start);

  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      if (frame.fd >= 0) ::close(frame.fd);
      stack.pop_back();
      continue;
    }
    const Entry& entry = frame.entries[frame.next++];
    const std::string path = join(frame.path, entry.name);
    if (entry.type != DT_DIR && entry.type != DT_REG) continue;  // links, devices, sockets, FIFOs
    links::Fd reopened;
    int dir_fd = frame.fd;
    if (dir_fd < 0) {
      reopened = reopen(frame.path);
      dir_fd = reopened.get();
      if (dir_fd < 0) {
        frame.next = frame.entries.size();  // gone, a link now, or unreadable: nothing more of it
        continue;
      }
    }
    if (entry.type == DT_DIR) {
      auto fd = links::open_below(dir_fd, entry.name, O_RDONLY | O_DIRECTORY);
      if (fd.ok()) {
        push(fd->release(), path);  // `frame` may dangle from here on
      } else if (!absent(fd.error()) && fd.error() != ELOOP) {
        not_read(path);  // there, but not readable now (a link put in its place is no folder of it)
      }
      continue;
    }
    const std::string name = entry.name;
    consider(name, path, root, filters,
             [&](struct stat& st) { return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0; },
             out);
  }
  return out;
}

std::vector<SourceFile> scan_roots(const std::vector<std::string>& roots,
                                   const std::vector<std::string>& kinds,
                                   const std::vector<std::string>& exclusions, std::vector<std::string>* unread) {
  std::vector<SourceFile> out;
  for (const auto& root : roots) {
    auto part = scan_folder(root, kinds, exclusions, unread);
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return out;
}

std::vector<SourceFile> scan_file(const std::vector<std::string>& roots, const std::string& path,
                                  const std::vector<std::string>& kinds, const std::vector<std::string>& exclusions) {
  std::vector<SourceFile> out;
  for (const std::string& root : roots) {
    struct stat st;
    if (links::entry_type_at_root(root, path, &st) != links::EntryType::File) continue;
    consider(title_from_path(path), path, root, prepare(kinds, exclusions),
             [&](struct stat& s) {
               s = st;
               return true;
             },
             out);
    break;
  }
  return out;
}

bool is_scanned_kind(std::string_view name) { return file_kind_from_path(name) != FileKind::Unsupported; }

std::vector<SourceFile> scan_paths(const std::vector<std::string>& paths) {
  return scan_roots(paths, {}, {});
}

}  // namespace yelto::extract
