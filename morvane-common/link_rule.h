// kel:facade
// Symbolic links below a root: the one rule for every place that finds, follows, watches, admits or
// reads the user's files (the folder scan, the extraction, the change notifier and its handler, the
// single-file job, the local-file admission).
//
// A root is taken as the user named it: the system resolves the root's own path, links included (a
// folder picker hands back a linked folder, a home folder kept on another disk, as it is). Below the
// root no link is followed, in any part of the way: what lies below is reached from the root's open
// folder, one relative path that holds no link and never leaves it (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS; where the kernel lacks that call, one part at a time, each opened with
// O_NOFOLLOW from the folder before it). The path text of a file below a root is therefore never
// opened as it stands: a folder below the root that is swapped for a link between a scan and a read,
// or between a change notification and its job, leads nowhere, and nothing outside every root is
// listed, indexed, previewed or served, whatever path text names it.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane-common/posix_file.h"

namespace morvane::common::links {

using Fd = posix::Fd;
template <class T>
using OsResult = posix::OsResult<T>;

// Missing: not there (ENOENT, ENOTDIR on the way). Unreadable: there may be something, but the
// file system would not say (EACCES, EIO, ESTALE...): what cannot be seen now is not gone.
enum class EntryType { Missing, File, Folder, Link, Other, Unreadable };

// What an entry that could not be reached for `error` (an errno) is: gone only when the file system
// says it is not there (ENOENT, ENOTDIR), else Unreadable.
EntryType missing_or_unreadable(int error);

// The part of `path` below the root `root`, compared as text: the root's text, then "/" (a root
// written with a trailing "/" holds what follows it); "" for the root itself; none when `path` lies
// neither at nor below it.
std::optional<std::string_view> part_below(std::string_view root, std::string_view path);

// Opens the root as named (`flags` as for open(2); close-on-exec always): links in the root's own
// path are followed.
OsResult<Fd> open_root(const std::string& root, int flags);

// Opens `part` (names separated by "/"; "." and empty names skipped) below the open folder `dir`
// without a link in any part: ELOOP when one is a link (the last part too, even with O_PATH), EXDEV
// for a ".." part. An empty part opens `dir` itself again. `flags` as for open(2). A part longer
// than the kernel takes in one call (PATH_MAX) is reached in legs, each below the last, same rule.
OsResult<Fd> open_below(int dir, std::string_view part, int flags);

// What the entry at `part` below the open folder `dir` is itself: Link when it, or a folder on the
// way to it, is a link; Missing when it is not there; Unreadable when it cannot be reached for
// another reason. With `st`, its metadata lands there.
EntryType entry_type_below(int dir, std::string_view part, struct stat* st = nullptr);

// What the entry at `path` is, reached from the root `root` that holds it (a root itself is followed
// to what it names): as entry_type_below. Missing when `root` does not hold `path`.
EntryType entry_type_at_root(const std::string& root, std::string_view path, struct stat* st = nullptr);

// The same over several roots (roots may overlap: a linked folder inside an indexed one, both
// named): the entry as the first root that reaches it without a link sees it; else Unreadable when
// a root could not tell; Link when a root holds its text but every such root meets a link on the
// way; Missing otherwise.
EntryType entry_type_in_roots(const std::vector<std::string>& roots, std::string_view path,
                              struct stat* st = nullptr);

// Opens the regular file at `path` for reading, reached from the root `root` that holds it (the root
// itself may be the file, followed as named). Errors: EXDEV when `root` does not hold `path`, ELOOP
// for a link on the way, EISDIR for a folder, EINVAL for any other kind (a FIFO or device under a
// document's name is refused without waiting on it). On success `st` holds the open file's metadata.
OsResult<Fd> open_file_at_root(const std::string& root, std::string_view path, struct stat& st);

// The system calls of the rule, replaceable by tests: openat2 answering ENOSYS (or EPERM, as a
// sandbox that filters it does) makes every later call walk one part at a time, as on a kernel
// without openat2. Not for concurrent use: a test sets it, runs, and puts the previous one back.
struct LinkRuleCalls {
  long (*openat2)(int dir, const char* path, const void* how, std::size_t size);
};
LinkRuleCalls& link_rule_calls();

}  // namespace morvane::common::links
