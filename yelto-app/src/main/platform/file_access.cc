#include "yelto-app/src/main/platform/file_access.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "morvane-common/link_rule.h"

namespace yelto::platform {

namespace mc = morvane::common;
namespace links = morvane::common::links;

std::string AccessError::display() const {
  if (reason == AccessDenial::NotFound) return "no existe: " + path;
  if (reason == AccessDenial::NotRegular) return "no es un fichero normal: " + path;
  if (reason == AccessDenial::Unreadable) return "no se puede leer: " + path;
  return "ruta no permitida: " + path;
}

namespace {

std::optional<std::string> real_path(const std::string& p) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

// The components of an absolute path, "." and empty ones dropped ("..", if any, kept).
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view c = path.substr(pos, next - pos);
    if (!c.empty() && c != ".") out.push_back(c);
    pos = next + 1;
  }
  return out;
}

bool usable(const std::string& root) {
  return !root.empty() && root[0] == '/' && root.find('\0') == std::string::npos;
}

// The components of `path` after those of `root`; nothing when `path` does not lie at or below it.
// The root's own text may climb (the user named it so); what lies below it is checked apart.
std::optional<std::vector<std::string_view>> below(const std::vector<std::string_view>& path,
                                                   std::string_view root) {
  const std::vector<std::string_view> r = components(root);
  if (r.size() > path.size() || !std::equal(r.begin(), r.end(), path.begin())) return std::nullopt;
  return std::vector<std::string_view>(path.begin() + static_cast<std::ptrdiff_t>(r.size()), path.end());
}

bool climbs(const std::vector<std::string_view>& parts) {
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// Reaches `rest` from the resolved folder `root` under the link rule (no link in any part); the
// walked path, or why not.
mc::Result<std::string, AccessDenial> walk_below(const std::string& root, const std::vector<std::string_view>& rest) {
  if (rest.empty()) return root;
  std::string part;
  for (std::string_view c : rest) {
    if (!part.empty()) part += '/';
    part += c;
  }
  // A folder on the way that cannot be read for the moment says nothing of what lies below it.
  const auto not_reached = [](int error) {
    return links::missing_or_unreadable(error) == links::EntryType::Missing ? AccessDenial::NotFound
                                                                            : AccessDenial::Unreadable;
  };
  auto root_fd = links::open_root(root, O_PATH | O_DIRECTORY);
  if (!root_fd.ok()) return mc::err(not_reached(root_fd.error()));
  auto reached = links::open_below(root_fd->get(), part, O_PATH);
  if (!reached.ok()) {
    if (reached.error() == ELOOP || reached.error() == EXDEV) return mc::err(AccessDenial::OutsideRoots);
    return mc::err(not_reached(reached.error()));
  }
  return root == "/" ? "/" + part : root + "/" + part;
}

struct Candidate {
  const std::string* root;
  bool folder;  // everything below it too
};

}  // namespace

std::optional<std::string> where_root_leads(const std::string& root) { return real_path(root); }

namespace {

std::optional<FileId> id_of(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The file a root names, links followed.
std::optional<FileId> root_id(const std::string& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return std::nullopt;
  return id_of(st);
}

// The file a lead names, reached without a link in any part (a lead is where links led).
std::optional<FileId> lead_id(const std::string& lead) {
  struct stat st {};
  const links::EntryType type = links::entry_type_at_root("/", lead, &st);
  if (type == links::EntryType::Missing || type == links::EntryType::Link) return std::nullopt;
  return id_of(st);
}

}  // namespace

RootResolver::RootResolver() : RootResolver(Listed{}) {}

RootResolver::RootResolver(Listed listed) : RootResolver(&real_path, std::move(listed)) {}

RootResolver::RootResolver(Lookup lookup) : RootResolver(std::move(lookup), {}) {}

RootResolver::RootResolver(Lookup lookup, Listed listed) : lookup_(std::move(lookup)), listed_(std::move(listed)) {}

std::optional<std::string> RootResolver::resolve(const std::string& root) { return resolve(root, true); }

std::optional<std::string> RootResolver::resolve_unless_busy(const std::string& root) { return resolve(root, false); }

bool RootResolver::leads_elsewhere(const std::string& root) {
  const std::optional<Found> found = find(root, true);
  return found && found->refused;
}

std::optional<std::string> RootResolver::resolve(const std::string& root, bool wait) {
  const std::optional<Found> found = find(root, wait);
  if (!found || found->refused) return std::nullopt;
  return found->lead;
}

std::optional<RootResolver::Found> RootResolver::find(const std::string& root, bool wait) {
  std::optional<Found> kept;
  {
    std::unique_lock lock(mu_);
    Entry& e = roots_[root];
    if (e.busy) {
      if (!wait) return std::nullopt;
      // Another request looks it up or checks it: its answer serves this one too.
      const std::uint64_t seen = e.answers;
      if (on_waiting_) on_waiting_(root);
      done_.wait(lock, [&] { return !e.busy || e.answers != seen; });
      if (e.answers != seen) return e.found;
    }
    e.busy = true;
    kept = e.found;
  }
  // The checks and the lookup run without the lock: requests for other roots go on meanwhile.
  std::optional<Found> found;
  if (kept) {
    // Still the same file, named by the root and where it led: nothing changed that matters.
    const std::optional<FileId> now = root_id(root);
    if (now && *now == kept->id && lead_id(kept->lead) == kept->id) found = kept;
  }
  if (!found) {
    if (std::optional<std::string> lead = lookup_(root)) {
      if (std::optional<FileId> id = lead_id(*lead)) {
        auto listed = listed_.find(root);
        found = Found{*lead, *id, listed != listed_.end() && listed->second != *lead};
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    Entry& e = roots_[root];
    e.busy = false;
    ++e.answers;
    e.found = found;
  }
  done_.notify_all();
  return found;
}

namespace {
mc::Result<std::string, AccessError> admit_to_roots(std::string_view path, const AdmissionRoots& roots, Reach reach);
}  // namespace

mc::Result<std::string, AccessError> admit_path(std::string_view path, const AdmissionRoots& roots, Reach reach) {
  std::string admitted = KEL_TRY(admit_to_roots(path, roots, reach));
  if (reach != Reach::MailStore) return admitted;
  // A mail store's reader takes a regular file only: a pipe under a PST file's name would hold it
  // until a writer came. Seen here first for a clear answer; the reader's open checks it again.
  switch (links::entry_type_at_root("/", admitted)) {
    case links::EntryType::File: return admitted;
    case links::EntryType::Missing: return mc::err(AccessError{AccessDenial::NotFound, std::string(path)});
    case links::EntryType::Link: return mc::err(AccessError{AccessDenial::OutsideRoots, std::string(path)});
    case links::EntryType::Unreadable: return mc::err(AccessError{AccessDenial::Unreadable, std::string(path)});
    case links::EntryType::Folder:
    case links::EntryType::Other: break;
  }
  return mc::err(AccessError{AccessDenial::NotRegular, std::string(path)});
}

namespace {

mc::Result<std::string, AccessError> admit_to_roots(std::string_view path, const AdmissionRoots& roots, Reach reach) {
  const std::string p(path);
  if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos)
    return mc::err(AccessError{AccessDenial::NotAbsolute, p});
  const std::vector<std::string_view> parts = components(p);

  std::vector<Candidate> candidates;
  if (reach != Reach::MailStore) {
    for (const std::string& f : roots.folders) candidates.push_back({&f, true});
    candidates.push_back({&roots.temp_dir, true});
  }
  for (const std::string& f : roots.pst_files) candidates.push_back({&f, false});
  if (reach == Reach::Open) candidates.push_back({&roots.data_dir, false});

  RootResolver own;
  RootResolver& resolver = roots.resolver ? *roots.resolver : own;

  // Roots may overlap (a folder and a linked folder inside it, both configured): the path is
  // admitted when one of them admits it. It is missing only when no root saw a link on the way.
  bool missing = false, unreadable = false, through_link = false, climbing = false;
  const auto try_root = [&](const std::string& lead, const std::vector<std::string_view>& rest) -> std::optional<std::string> {
    if (climbs(rest)) {
      climbing = true;
      return std::nullopt;
    }
    auto walked = walk_below(lead, rest);
    if (walked.ok()) return std::move(walked).value();
    if (walked.error() == AccessDenial::NotFound) {
      missing = true;
    } else if (walked.error() == AccessDenial::Unreadable) {
      unreadable = true;
    } else {
      through_link = true;
    }
    return std::nullopt;
  };
  // The roots whose own text holds the path; only these are looked up.
  bool held_by_text = false;
  for (const Candidate& c : candidates) {
    if (!usable(*c.root)) continue;
    auto rest = below(parts, *c.root);
    if (!rest || (!rest->empty() && !c.folder)) continue;
    held_by_text = true;
    auto lead = resolver.resolve(*c.root);
    if (!lead) continue;
    if (auto admitted = try_root(*lead, *rest)) return std::move(*admitted);
  }
  // A path that no root's text holds may lie where a root leads (a root named through a link). A
  // root that another request is still looking up is passed over rather than waited for.
  if (!held_by_text) {
    for (const Candidate& c : candidates) {
      if (!usable(*c.root)) continue;
      auto lead = resolver.resolve_unless_busy(*c.root);
      if (!lead) continue;
      auto rest = below(parts, *lead);
      if (!rest || (!rest->empty() && !c.folder)) continue;
      if (auto admitted = try_root(*lead, *rest)) return std::move(*admitted);
    }
  }
  if (climbing || climbs(parts)) return mc::err(AccessError{AccessDenial::DotDot, p});
  // A root that could not tell (as the link rule weighs roots): what it holds may still be there.
  if (unreadable) return mc::err(AccessError{AccessDenial::Unreadable, p});
  const bool not_found = missing && !through_link;
  return mc::err(AccessError{not_found ? AccessDenial::NotFound : AccessDenial::OutsideRoots, p});
}

}  // namespace

bool same_place_spelled(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (a.empty() || b.empty() || a.front() != '/' || b.front() != '/') return false;
  return components(a) == components(b);
}

std::optional<std::string> listed_entry(const std::vector<std::string>& entries, std::string_view path) {
  if (std::find(entries.begin(), entries.end(), path) != entries.end()) return std::string(path);
  for (const std::string& entry : entries) {
    if (same_place_spelled(entry, path)) return entry;
  }
  return std::nullopt;
}

std::string root_holding(std::string_view path, const AdmissionRoots& roots) {
  const std::vector<std::string_view> parts = components(path);
  const std::string* best = nullptr;
  std::size_t best_depth = 0;
  const auto consider = [&](const std::string& root) {
    if (!usable(root)) return;
    auto rest = below(parts, root);
    if (!rest) return;
    const std::size_t depth = parts.size() - rest->size();
    if (best == nullptr || depth > best_depth) {
      best = &root;
      best_depth = depth;
    }
  };
  for (const std::string& f : roots.folders) consider(f);
  for (const std::string& f : roots.pst_files) consider(f);
  consider(roots.temp_dir);
  return best != nullptr ? *best : std::string();
}

int open_resolved_file(const std::string& resolved) {
  // The whole path under the link rule, from the file system's root: no part of it may be a link.
  struct stat st {};
  auto fd = links::open_file_at_root("/", resolved, st);
  if (!fd.ok()) {
    errno = fd.error();
    return -1;
  }
  return fd->release();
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
