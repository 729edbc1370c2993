#include "yelto-extract/src/lib/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "morvane-common/link_rule.h"
#include "morvane-common/stalled_places.h"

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

// One entry of a folder's listing; a regular file that passes the filters carries its metadata,
// read with the listing (none when it could not be read).
struct Entry {
  std::string name;
  unsigned char type;  // DT_*; DT_UNKNOWN resolved through fstatat
  std::optional<struct stat> st;
};

// What reading one folder gave: the folder, open (to reach what lies below it), its entries, and
// whether it was read whole; or why it could not be opened.
struct Listing {
  links::Fd fd;
  int open_error = 0;
  bool whole = true;
  std::vector<Entry> entries;
};

struct Frame {
  int fd = -1;        // open folder, or -1 when what lies below it is opened from the root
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

// Whether a file named `name` at `path` passes the kind list and the exclusions (nothing is read).
bool passes(std::string_view name, const std::string& path, const Filters& filters) {
  if (!is_scanned_kind(name)) return false;
  if (!filters.kinds.empty()) {
    std::string ext;
    if (auto e = path_extension(name)) ext = ascii_lower(utf8_lossy(*e) == *e ? *e : "");
    if (filters.kinds.count(ext) == 0) return false;
  }
  return !excluded(filters, utf8_lossy(path));
}

// Lists the open folder `fd` (raw path `path`) into `entries`, with the metadata of the regular
// files that pass the filters. False when it could not be read whole: a listing that ended with an
// error part way (what came before it is kept), or an entry whose kind could not be told for another
// reason than its going.
bool list(int fd, const std::string& path, const Filters& filters, std::vector<Entry>& entries,
          morvane::common::Progress& progress) {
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
    Entry entry{std::string(name), e->d_type, std::nullopt};
    if (entry.type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!absent(errno)) whole = false;
        continue;  // vanished, or not known
      }
      entry.type = type_of(st.st_mode);
      if (entry.type == DT_REG) entry.st = st;
    } else if (entry.type == DT_REG && passes(name, join(path, name), filters)) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.st = st;
    }
    entries.push_back(std::move(entry));
    // Each entry is an answer: a large folder on a slow share is listed to its end.
    progress.made(entries.size());
  }
  ::closedir(dir);
  return whole;
}

// Opens the folder at `part` below the open folder `base` (never through a link) and lists it:
// everything of one folder that the walk asks of the file system, asked at once.
Listing read_folder(int base, std::string_view part, const std::string& path, const Filters& filters,
                    morvane::common::Progress& progress) {
  Listing got;
  auto fd = links::open_below(base, part, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) {
    got.open_error = fd.error();
    return got;
  }
  progress.made(0);
  got.fd = std::move(fd).value();
  got.whole = list(got.fd.get(), path, filters, got.entries, progress);
  return got;
}

// read_folder as one call on the folder's place (morvane-common/stalled_places.h), for `root`'s
// walk: a folder on a share that stopped answering holds the call's own thread, never the walk, and
// one on a place known not to answer is not asked at all. The call owns what it uses (a copy of
// `base`, the filters); none when it was refused or given up.
std::optional<Listing> read_folder_bounded(int base, std::string part, const std::string& path, const std::string& root,
                                           const std::shared_ptr<const Filters>& filters,
                                           const morvane::common::CallBound& bound) {
  auto own_base = std::make_shared<links::Fd>(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (own_base->get() < 0) return Listing{links::Fd(), errno, false, {}};
  auto got = morvane::common::place_call({path, root, bound},
                                         [own_base, part, path, filters](morvane::common::Progress& progress) {
                                           auto listing = std::make_shared<Listing>(
                                               read_folder(own_base->get(), part, path, *filters, progress));
                                           own_base->reset();
                                           return listing;
                                         });
  if (got.end != morvane::common::PlaceEnd::Answered) return std::nullopt;
  return std::move(**got.value);
}

// What the walk learns of a root before it lists it: the root opened as named (links in its own
// path followed) and, for a start below it, what the start is. A root that is no folder (a file
// named as a root) is told by `root_error` ENOTDIR, and then `type` says what it is.
struct RootLook {
  links::Fd root;
  int root_error = 0;
  links::EntryType type = links::EntryType::Missing;
  struct stat st {};
  int start_error = 0;  // reaching a start below the root
};

RootLook look_at_root(const std::string& root, std::string_view start_part) {
  RootLook look;
  auto root_fd = links::open_root(root, O_PATH | O_DIRECTORY);
  if (!root_fd.ok()) {
    look.root_error = root_fd.error();
    if (look.root_error == ENOTDIR && start_part.empty()) look.type = links::entry_type_at_root(root, root, &look.st);
    return look;
  }
  look.root = std::move(root_fd).value();
  if (start_part.empty()) return look;
  auto top = links::open_below(look.root.get(), start_part, O_PATH);
  if (!top.ok()) {
    look.start_error = top.error();
    return look;
  }
  if (::fstat(top->get(), &look.st) != 0) {
    look.start_error = errno;
    look.type = links::EntryType::Unreadable;
    return look;
  }
  look.type = S_ISREG(look.st.st_mode) ? links::EntryType::File
              : S_ISDIR(look.st.st_mode) ? links::EntryType::Folder
                                         : links::EntryType::Other;
  return look;
}

}  // namespace

std::vector<SourceFile> scan_folder(const std::string& root, const std::vector<std::string>& kinds,
                                    const std::vector<std::string>& exclusions, std::vector<std::string>* unread,
                                    const ScanStalls& stalls) {
  return scan_below(root, root, kinds, exclusions, unread, stalls);
}

std::vector<SourceFile> scan_below(const std::string& root, const std::string& start,
                                   const std::vector<std::string>& kinds, const std::vector<std::string>& exclusions,
                                   std::vector<std::string>* unread, const ScanStalls& stalls) {
  std::vector<SourceFile> out;
  const auto filters = std::make_shared<const Filters>(prepare(kinds, exclusions));
  // A folder the exclusions leave out holds no file the scan lists: not reading it hides nothing.
  const auto not_read = [&](const std::string& folder) {
    if (unread != nullptr && !excluded(*filters, utf8_lossy(folder))) unread->push_back(folder);
  };
  const auto not_answered = [&](const std::string& folder) {
    if (stalls.unanswered != nullptr && !excluded(*filters, utf8_lossy(folder))) stalls.unanswered->push_back(folder);
  };
  const std::optional<std::string_view> start_part = links::part_below(root, start);
  if (!start_part) return out;
  const auto with_stat = [](const struct stat& known) {
    return [known](struct stat& st) {
      st = known;
      return true;
    };
  };
  // The root as named (a link followed), and the start when it lies below it: a folder walked as the
  // root's own part is, or one file, reached from the root without a link.
  auto looked = morvane::common::place_call(
      {start, root, stalls.io}, [root, part = std::string(*start_part)](morvane::common::Progress&) {
        return std::make_shared<RootLook>(look_at_root(root, part));
      });
  if (looked.end != morvane::common::PlaceEnd::Answered) {
    not_answered(start);
    return out;
  }
  RootLook& look = **looked.value;
  if (!start_part->empty()) {
    if (look.root_error != 0) {
      if (!absent(look.root_error)) not_read(start);
      return out;
    }
    if (look.start_error != 0) {
      if (!absent(look.start_error) && look.start_error != ELOOP && look.start_error != EXDEV) not_read(start);
      return out;
    }
    if (look.type == links::EntryType::File) {
      consider(title_from_path(start), start, root, *filters, with_stat(look.st), out);
      return out;
    }
    if (look.type != links::EntryType::Folder) return out;
  } else if (look.root_error != 0) {
    if (!absent(look.root_error)) {
      not_read(root);
      return out;
    }
    if (look.root_error != ENOTDIR) return out;
    if (look.type == links::EntryType::Unreadable) not_read(root);
    if (look.type != links::EntryType::File) return out;
    // A root that is a link was followed to its file: the metadata is the file's.
    consider(title_from_path(root), root, root, *filters, with_stat(look.st), out);
    return out;
  }
  const int root_fd = look.root.get();

  // Below the root every folder is opened from the one before it, or, past the depth kept open,
  // from the root, never through a link; each folder's opening, listing and the metadata of its
  // files is one bounded call (read_folder_bounded).
  std::vector<Frame> stack;
  auto push = [&](Listing listing, std::string path) {
    Frame frame;
    frame.path = std::move(path);
    frame.entries = std::move(listing.entries);
    // Not read whole: said so, and what was listed of it is still walked.
    if (!listing.whole) not_read(frame.path);
    if (frame.entries.empty()) return;
    frame.fd = stack.size() >= kMaxOpenFolders ? -1 : listing.fd.release();
    stack.push_back(std::move(frame));
  };
  // Reads the folder `path` at `part` below `base`; false when it is not walked.
  auto enter = [&](int base, std::string part, const std::string& path) {
    std::optional<Listing> listing = read_folder_bounded(base, std::move(part), path, root, filters, stalls.io);
    if (!listing) {
      not_answered(path);
      return;
    }
    if (listing->open_error != 0) {
      // There, but not readable now; a link put in its place is no folder of it, and what went is gone.
      const int e = listing->open_error;
      if (!absent(e) && e != ELOOP && e != EXDEV) not_read(path);
      return;
    }
    push(std::move(*listing), path);
  };
  enter(root_fd, std::string(*start_part), start);

  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      if (frame.fd >= 0) ::close(frame.fd);
      stack.pop_back();
      continue;
    }
    Entry& entry = frame.entries[frame.next++];
    const std::string path = join(frame.path, entry.name);
    if (entry.type == DT_DIR) {
      // A folder past the depth kept open is reached from the root.
      if (frame.fd >= 0) {
        enter(frame.fd, entry.name, path);  // `frame` may dangle from here on
      } else if (const std::optional<std::string_view> part = links::part_below(root, path)) {
        enter(root_fd, std::string(*part), path);
      }
      continue;
    }
    if (entry.type != DT_REG) continue;  // links, devices, sockets, FIFOs
    const std::optional<struct stat> st = std::move(entry.st);
    const std::string name = entry.name;
    consider(name, path, root, *filters,
             [&](struct stat& s) {
               if (st) s = *st;
               return st.has_value();
             },
             out);
  }
  for (Frame& frame : stack) {
    if (frame.fd >= 0) ::close(frame.fd);
  }
  return out;
}

std::vector<SourceFile> scan_roots(const std::vector<std::string>& roots,
                                   const std::vector<std::string>& kinds,
                                   const std::vector<std::string>& exclusions, std::vector<std::string>* unread,
                                   const ScanStalls& stalls) {
  std::vector<SourceFile> out;
  for (const auto& root : roots) {
    auto part = scan_folder(root, kinds, exclusions, unread, stalls);
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return out;
}

std::vector<SourceFile> scan_file(const std::vector<std::string>& roots, const std::string& path,
                                  const std::vector<std::string>& kinds, const std::vector<std::string>& exclusions,
                                  const morvane::common::CallBound& io, bool* unanswered) {
  std::vector<SourceFile> out;
  for (const std::string& root : roots) {
    if (!links::part_below(root, path)) continue;
    struct Look {
      links::EntryType type;
      struct stat st;
    };
    const auto look = morvane::common::place_call({path, root, io}, [root, path](morvane::common::Progress&) {
      Look l{};
      l.type = links::entry_type_at_root(root, path, &l.st);
      return l;
    }).value;
    if (!look) {
      if (unanswered != nullptr) *unanswered = true;
      continue;
    }
    if (look->type != links::EntryType::File) continue;
    consider(title_from_path(path), path, root, prepare(kinds, exclusions),
             [&](struct stat& s) {
               s = look->st;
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
