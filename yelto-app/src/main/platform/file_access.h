// Which local files the page and the commands may reach: the one rule, for every caller (the file
// commands, the PST mail commands, the local-file scheme, and the checks of paths a helper script
// printed into a folder of ours).
//
// Roots: the configured folders, enabled or not (the folder and everything below it), the
// configured PST files (only the file), the private temporary folder (everything below it) and the
// data folder (only the folder itself). What each use admits:
//
//   Reach::Read       the page reads it (read_file_bytes, read_text_raw, the local-file scheme):
//                     below a folder, a PST file, below the temporary folder
//   Reach::Open       another program is handed it (open_in_source, open_containing_folder): as
//                     Read, and the data folder itself (the settings panel opens it)
//   Reach::MailStore  it is opened as a PST mail store (the PST job, the PST mail and attachment
//                     commands): a configured PST file only, and only while it is a regular file
//
// A path is admitted when it is absolute, holds no NUL byte, names a root or lies below a folder
// root (compared after "." components and repeated separators are dropped, with the root's text as
// configured or as resolved) with no ".." component below the root, and exists. Links follow the
// program's one rule (morvane-common/link_rule.h): a root is taken as the user named it (a root
// that is a link, or lies below one, leads where the link leads); below the root nothing is
// followed, so a path that is a link or passes through one is refused, wherever the link points.
//
// The roots' texts are compared first, and only the roots whose text holds the path are looked up
// (where they lead): a listed folder that cannot be reached (a hung network mount) holds up only
// the requests for paths below it. Only a path that no root's text holds is compared with where
// the roots lead. What a lookup found is kept in the roots' RootResolver.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane-common/io_error.h"
#include "morvane-common/result.h"

namespace yelto::platform {

enum class Reach { Read, Open, MailStore };

// Where `root` leads with every link in its path followed (the file system's answer); nothing when
// it cannot be reached.
std::optional<std::string> where_root_leads(const std::string& root);

// Which file a path names: its device and inode.
struct FileId {
  std::uint64_t dev = 0, ino = 0;
  bool operator==(const FileId&) const = default;
};

// Where roots lead, each looked up when a request first needs it and then kept; whoever changes the
// roots makes a new one. What is kept is checked on each use against the file it named (device
// and inode of the root, links followed, and of where it led, reached without a link): a root
// re-pointed, replaced, moved or deleted since is looked up again. A lookup that found nothing is not kept (the folder may be mounted later).
// A root that leads elsewhere than it did when it was listed (an entry swapped for a link, a link
// re-pointed) leads nowhere: reaching it again takes listing it again.
// Any number of threads may use one at once; a root's lookup or check runs on one of them, and the
// others that need the same root wait for it and share its answer (a root that hangs holds one
// thread in its lookup and those that wait for it, and no more lookups pile up behind it).
class RootResolver {
 public:
  using Lookup = std::function<std::optional<std::string>(const std::string& root)>;
  // Where each root led when it was listed, by its text; a root missing here is taken where it leads.
  using Listed = std::map<std::string, std::string, std::less<>>;

  RootResolver();  // the file system's lookup, nothing recorded
  explicit RootResolver(Listed listed);
  explicit RootResolver(Lookup lookup);
  RootResolver(Lookup lookup, Listed listed);

  // Where `root` leads: kept and still so, or looked up now (waiting for a lookup of it under way,
  // whose answer it takes).
  std::optional<std::string> resolve(const std::string& root);
  // As resolve(), but a root whose lookup another request has under way gives nothing at once.
  std::optional<std::string> resolve_unless_busy(const std::string& root);
  // Whether `root` now leads elsewhere than where it led when it was listed (looked up or checked
  // as resolve() does); false for a root that cannot be reached or has nothing recorded.
  bool leads_elsewhere(const std::string& root);

  // Called (for tests) as a request starts to wait for another's lookup or check of a root, with
  // the lock that guards the roots held. Set before the resolver is shared.
  void on_waiting(std::function<void(const std::string& root)> hook) { on_waiting_ = std::move(hook); }

 private:
  struct Found {
    std::string lead;
    FileId id;
    bool refused = false;  // leads elsewhere than when listed
  };
  std::optional<std::string> resolve(const std::string& root, bool wait);
  // What `root` leads to now: kept and still so, or looked up; nothing when it cannot be reached
  // (or, without `wait`, while another request looks it up).
  std::optional<Found> find(const std::string& root, bool wait);

  struct Entry {
    bool busy = false;
    std::uint64_t answers = 0;  // lookups and checks ended
    std::optional<Found> found;
  };
  Lookup lookup_;
  const Listed listed_;
  std::function<void(const std::string& root)> on_waiting_;
  std::mutex mu_;
  std::condition_variable done_;
  std::map<std::string, Entry, std::less<>> roots_;  // guarded by mu_
};

struct AdmissionRoots {
  std::vector<std::string> folders;    // configured folders, enabled or not
  std::vector<std::string> pst_files;  // configured PST files
  std::string temp_dir;                // the private temporary folder; empty when there is none
  std::string data_dir;                // the data folder; empty when unknown
  // Keeps where the roots lead between requests; none: each request looks up what it needs anew.
  std::shared_ptr<RootResolver> resolver;
};

enum class AccessDenial { NotAbsolute, DotDot, NotFound, OutsideRoots, NotRegular, Unreadable };

struct AccessError {
  AccessDenial reason;
  std::string path;
  // Spanish text for the user: "ruta no permitida: {path}", "no existe: {path}", (a mail store
  // that is a folder, a pipe or a device) "no es un fichero normal: {path}" or (a folder on the way
  // that cannot be read for the moment) "no se puede leer: {path}".
  std::string display() const;
};

// The path where an admitted `path` leads: the root resolved, then the rest as given (it passes
// through no link). Nothing is opened beyond the checks.
morvane::common::Result<std::string, AccessError> admit_path(std::string_view path, const AdmissionRoots& roots,
                                                             Reach reach);

// Whether two paths name one place by their text alone: both absolute and equal once "." components
// and repeated or trailing separators are dropped, as admit_path compares them ("/d/extra",
// "/d/extra/", "/d//extra" and "/d/./extra" are one place); other texts only when they are equal.
// Nothing is looked up: ".." stays a component, and a link is another place than its target.
bool same_place_spelled(std::string_view a, std::string_view b);

// The entry of `entries` (listed folders) that names the place `path` names: the one equal to it,
// else the first that names it under another spelling (same_place_spelled), whose documents, watch
// and row are that entry's; none when no entry does. The entries are taken as they are stored.
std::optional<std::string> listed_entry(const std::vector<std::string>& entries, std::string_view path);

// The root whose own text holds `path` (the longest such, the text alone: nothing is looked up);
// "" when none does. Requests of one root share a lane of the local-file threads.
std::string root_holding(std::string_view path, const AdmissionRoots& roots);

// Opens an already resolved path for reading without following any symbolic link on the way (a
// link swapped in after the check is refused); regular files only (a folder gives EISDIR, any other
// kind EINVAL; a named pipe is refused without waiting for a writer). Returns the descriptor or -1
// with errno set.
int open_resolved_file(const std::string& resolved);

// A regular file opened with open_resolved_file, read from its start; the descriptor is closed
// when the object goes.
class ResolvedFile {
 public:
  static morvane::common::Result<ResolvedFile, morvane::common::IoErrorPtr> open(const std::string& resolved);
  ResolvedFile(ResolvedFile&& other) noexcept;
  ResolvedFile& operator=(ResolvedFile&&) = delete;
  ResolvedFile(const ResolvedFile&) = delete;
  ~ResolvedFile();

  // The file's size when it was opened.
  std::uint64_t size() const { return size_; }
  // Reads on until the end of the file or until `limit` bytes have been read in all (a file that
  // grows meanwhile is cut at the limit). Memory grows with what is read, never beyond `limit`.
  morvane::common::Result<std::string, morvane::common::IoErrorPtr> read_up_to(std::size_t limit);

 private:
  ResolvedFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

}  // namespace yelto::platform
