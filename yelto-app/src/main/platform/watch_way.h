// The way to a watched path, as the system follows it part by part, links included: the folder
// holding each part of it (each link on the way too, and then the parts its text leads to), up to
// the first part that is missing (or that cannot be reached, or that is no folder where one is
// needed). A name on the way renamed away, deleted, replaced (by a copy, a link, a file) or made
// again changes what the path shows, and nothing tells of it but the folder that holds that name: a
// folder above a watched path renamed away (a backup kept, a fresh clone put in its place) leaves
// the path's own watches on the old one. The change notifier watches each of these folders for its
// name (watcher.cc) and looks at the path again at each change there.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace yelto::platform {

struct Way {
  std::vector<std::pair<std::string, std::string>> places;  // (folder, name in it)
  bool reachable = false;                                   // nothing on it is missing
  bool operator==(const Way&) const = default;
};

// The way to `path`. A path not from the top has the folder above it, as written. At most 40 links
// are followed (the system's own limit): a loop ends the way there.
Way way_to(const std::string& path);

// The folder that holds `path` ("/" for a part of the top, "." for a bare name).
std::string parent_of(const std::string& path);
// `name` in the folder `dir`.
std::string child_path(const std::string& dir, const char* name);

}  // namespace yelto::platform
