// kel:facade
// The mount table of this process: which mount stands at which folder. A mount put on a folder, or
// taken from it, shows that folder something else (a drive plugged in, a share connected again) and
// no change notification tells of it; the table does (/proc/self/mountinfo signals each change to
// poll() with POLLPRI). It also tells which mount holds a path without asking the file system
// anything: the place a path lies on, for a share that stops answering (stalled_places.h).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::common {

// (mount point, mount id) of every mount: a mount put again where one stood before has a new id.
using MountTable = std::set<std::pair<std::string, std::uint64_t>>;

// The mounts of a mountinfo text (proc(5)): each line's mount id and mount point, its escapes
// ("\040" for a space, any "\" and three octal digits) decoded. A line that does not read as one is
// left out.
MountTable parse_mount_table(std::string_view text);

// The mount points where something was mounted or unmounted between `before` and `after`, each
// once, in order.
std::vector<std::string> changed_mount_points(const MountTable& before, const MountTable& after);

// The whole mount table open at `fd` (read again from its start); none when it cannot be read.
std::optional<MountTable> read_mount_table(int fd);

// Whether a file system of type `type` (as mountinfo names it) is served by someone else: a server
// across the network (NFS, SMB, 9P…) or a process of this machine (FUSE, but not a disk it serves
// whole: "fuseblk"). A call on it can wait on a machine or process that stopped answering.
bool is_served_file_system(std::string_view type);

// The mount points of a mountinfo text whose file system is served (is_served_file_system).
std::set<std::string> served_mount_points(std::string_view text);

// The whole mount table open at `fd` as text (read again from its start); none when it cannot be read.
std::optional<std::string> read_mount_text(int fd);

// The mount point of `table` that holds the absolute path `path`: the longest one that is `path`
// itself or one of the folders above it, compared as text, name by name (the path is taken as it
// is written: "." and ".." are not resolved, links not followed). "/" when none does.
std::string mount_point_holding(const MountTable& table, std::string_view path);

}  // namespace morvane::common
