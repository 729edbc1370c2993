/*
 * Keeps two tables of paths, each with a reverse index: names_ with by_wd_ (watch to paths), and
 * folders_ with held_ (root to a count of folders). Each change to one side is made on the other
 * in the same call, or lookups by path and by watch would disagree. The path maps are ordered by
 * text, so a subtree is read as one run from lower_bound. Nothing here calls the kernel: letting a
 * nameless watch go is the caller's part.
 */
#include "yelto-app/src/main/platform/watch_names.h"

#include <iterator>

namespace yelto::platform {

bool is_below(const std::string& path, const std::string& dir) {
  // The character after the prefix must be a slash: "/a/bc" is not below "/a/b". "/" already ends
  // in one, so there the prefix is enough.
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (dir == "/" || path[dir.size()] == '/');
}

bool at_or_below(const std::string& path, const std::string& dir) { return path == dir || is_below(path, dir); }

int WatchNames::name(int wd, const std::string& path, const std::set<std::string>& roots) {
  int lost = -1;
  if (const auto there = names_.find(path); there != names_.end() && there->second.wd != wd) {
    lost = there->second.wd;
    // Takes the path out of the old watch's set and drops its roots, so the new watch starts with
    // only the roots given here. The same watch named again adds to its roots instead.
    unname(path);
  }
  Name& n = names_[path];
  n.wd = wd;
  n.roots.insert(roots.begin(), roots.end());
  by_wd_[wd].insert(path);
  return lost;
}

void WatchNames::unname(const std::string& path) {
  const auto it = names_.find(path);
  if (it == names_.end()) return;
  if (const auto w = by_wd_.find(it->second.wd); w != by_wd_.end()) {
    w->second.erase(path);
    // An empty set must not stay: named() only checks that the key exists.
    if (w->second.empty()) by_wd_.erase(w);
  }
  names_.erase(it);
}

void WatchNames::forget(int wd) {
  const auto w = by_wd_.find(wd);
  if (w == by_wd_.end()) return;
  for (const std::string& path : w->second) names_.erase(path);
  by_wd_.erase(w);
}

void WatchNames::clear() {
  names_.clear();
  by_wd_.clear();
}

const WatchNames::Name* WatchNames::find(const std::string& path) const {
  const auto it = names_.find(path);
  return it == names_.end() ? nullptr : &it->second;
}

WatchNames::Name* WatchNames::find(const std::string& path) {
  const auto it = names_.find(path);
  return it == names_.end() ? nullptr : &it->second;
}

const std::set<std::string>* WatchNames::of(int wd) const {
  const auto w = by_wd_.find(wd);
  return w == by_wd_.end() ? nullptr : &w->second;
}

std::vector<std::string> WatchNames::at(const std::string& dir) const {
  std::vector<std::string> found;
  for (auto it = names_.lower_bound(dir); it != names_.end() && it->first.starts_with(dir); ++it) {
    // Siblings can sort inside the run ("/a/b-old" comes between "/a/b" and "/a/b/c"), so they are
    // skipped and do not end the loop.
    if (at_or_below(it->first, dir)) found.push_back(it->first);
  }
  return found;
}

WatchNames::Tree WatchNames::tree_at(const std::string& dir) const {
  Tree tree;
  for (const std::string& path : at(dir)) tree.emplace(names_.at(path).wd, path.substr(dir.size()));
  return tree;
}

std::set<int> WatchNames::drop_root(const std::string& root) {
  std::vector<std::string> unheld;
  for (auto& [path, n] : names_) {
    n.roots.erase(root);
    if (n.roots.empty()) unheld.push_back(path);
  }
  std::set<int> wds;
  for (const std::string& path : unheld) {
    // The watch is read before unname() erases the entry. It may still have other names, so the
    // caller checks before letting it go.
    wds.insert(names_[path].wd);
    unname(path);
  }
  return wds;
}

void UnwatchedFolders::note(const std::string& path, const std::set<std::string>& roots) {
  if (roots.empty()) return;
  std::set<std::string>& holders = folders_[path];
  for (const std::string& root : roots) {
    // Counted only when newly inserted: noting a folder twice for one root must not need two
    // releases.
    if (holders.insert(root).second) ++held_[root];
  }
}

void UnwatchedFolders::release(const std::string& root) {
  const auto it = held_.find(root);
  if (it != held_.end() && --it->second == 0) held_.erase(it);
}

UnwatchedFolders::Folders::iterator UnwatchedFolders::erase(Folders::iterator it) {
  for (const std::string& root : it->second) release(root);
  return folders_.erase(it);
}

void UnwatchedFolders::watched(const std::string& path) {
  if (const auto it = folders_.find(path); it != folders_.end()) erase(it);
}

void UnwatchedFolders::forget_at(const std::string& dir) {
  for (auto it = folders_.lower_bound(dir); it != folders_.end() && it->first.starts_with(dir);) {
    it = at_or_below(it->first, dir) ? erase(it) : std::next(it);
  }
}

void UnwatchedFolders::unhold(const std::string& root) {
  if (!held_by(root)) return;
  for (auto it = folders_.begin(); it != folders_.end();) {
    it->second.erase(root);
    // Erased directly, not through erase(): no holder is left to release, and the root's whole
    // count goes after the loop.
    it = it->second.empty() ? folders_.erase(it) : std::next(it);
  }
  held_.erase(root);
}

void UnwatchedFolders::clear() {
  folders_.clear();
  held_.clear();
}

std::set<std::string> UnwatchedFolders::roots() const {
  std::set<std::string> all;
  for (const auto& [root, count] : held_) all.insert(root);
  return all;
}

}  // namespace yelto::platform
