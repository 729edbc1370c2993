// The folders below a watched root, as the change notifier (watcher.cc) reaches and walks them:
// under the link rule (morvane-common/link_rule.h), each opened from the root that holds it, so
// that no link below the root is followed and a folder swapped for a link after it was listed is
// neither walked nor watched. A walk lists one folder at a time (list_folder), each listing a call
// of its own that a folder which stops answering cannot make the notifier wait for (watch_calls.h).
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "morvane-common/link_rule.h"
#include "yelto-app/src/main/platform/listed_path.h"
#include "yelto-app/src/main/platform/watch_way.h"

namespace yelto::platform {

// A folder at or below one of `roots`, reached from the first root that holds it without a link,
// with that root's descriptor for the folders below it.
struct Reached {
  std::string root;
  morvane::common::links::Fd root_fd;
  morvane::common::links::Fd folder;
};
std::optional<Reached> reach(const std::set<std::string>& roots, const std::string& path);

// An entry of a listed folder. A folder among them is opened from the listed one (`opened` false:
// gone meanwhile, or a link by now) and, when the listing was asked to, given a watch: `wd`, or -1
// and why not (`error`, an errno).
struct ListedEntry {
  std::string name;
  bool is_dir = false;
  bool opened = false;
  FileIdentity id{};
  int wd = -1;
  int error = 0;
};

struct FolderListing {
  // Listed in full: false when it could not be opened or its listing ended with an error (a share
  // that drops, rights taken), so that what it did not see is not taken for absent. One gone
  // meanwhile, or a link by now, is no failure: it is listed, empty.
  bool complete = true;
  std::vector<ListedEntry> entries;
};

// Lists `dir`, opened from the first of `roots` that holds it, and, with `watch`, puts a watch on
// each folder in it through `watch(descriptor of the folder opened without following a link, its
// path)`, which answers the watch or -1 (errno set).
FolderListing list_folder(const std::set<std::string>& roots, const std::string& dir,
                          const std::function<int(int folder, const std::string& path)>& watch);

}  // namespace yelto::platform
