// The mount table of this process, as the change notifier follows it: which mount stands at which
// folder. A mount put on a folder, or taken from it, shows that folder something else (a drive
// plugged in, a share connected again) and no change notification tells of it; the table does
// (/proc/self/mountinfo signals each change to poll() with POLLPRI).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yelto::platform {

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

}  // namespace yelto::platform
