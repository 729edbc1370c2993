// The names of the change notifier's watches (watcher.cc). The system keeps one watch per folder
// (or listed file), whatever path leads to it: a folder listed under two names (its path and a
// listed link to it, or a listed link to a folder inside another listed one) has one watch, which
// has a name for each path it is watched under, each with the watched roots that hold it there.
// Each notification on a watch is reported under each of its names, with that name's roots; each
// name leaves by its own path's rule. A watch may be left without a name for a moment (an exchange
// of two names, displaced until its own rename in the same batch); the notifier lets the system's
// watch go once it has none.
#pragma once

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace yelto::platform {

class WatchNames {
 public:
  struct Name {
    int wd = -1;
    std::set<std::string> roots;  // the watched roots that hold the path
  };
  // Watched folders (wd, their path past a folder).
  using Tree = std::set<std::pair<int, std::string>>;

  // Names the watch `wd` as `path`, held there by `roots` too. Answers the watch that named `path`
  // before and lost that name (a folder that left it, whose watch was not let go yet), or -1.
  int name(int wd, const std::string& path, const std::set<std::string>& roots);
  // Takes the name `path` from its watch.
  void unname(const std::string& path);
  // Takes every name of `wd`.
  void forget(int wd);
  void clear();

  const Name* find(const std::string& path) const;
  Name* find(const std::string& path);
  // The names of `wd` (none: it has none).
  const std::set<std::string>* of(int wd) const;
  bool named(int wd) const { return by_wd_.count(wd) != 0; }
  // The names at or below `dir`.
  std::vector<std::string> at(const std::string& dir) const;
  // The watches named at or below `dir`, with their path past it.
  Tree tree_at(const std::string& dir) const;
  // `root` holds no name any more: the names it alone held go. Answers their watches.
  std::set<int> drop_root(const std::string& root);

 private:
  std::map<std::string, Name> names_;
  std::unordered_map<int, std::set<std::string>> by_wd_;
};

// The folders below watched roots that the system's limit of watches refused a watch, or whose
// listing failed in a walk (the folders below them have no watch), each with the watched roots that
// hold it (the notifier tells those as not all followed, and tries the folders again when there may
// be room, and on its timer). A folder leaves it once it is watched (and, for one not listed, once it
// lists), or when it left its place (deleted, moved: what arrives elsewhere is walked there and noted
// again under its new name).
class UnwatchedFolders {
 public:
  // `path` was refused a watch, or could not be listed; `roots` hold it.
  void note(const std::string& path, const std::set<std::string>& roots);
  // `path` is watched now (or listed).
  void watched(const std::string& path);
  // The folders at or below `dir` left their place.
  void forget_at(const std::string& dir);
  // `root` holds none of them any more (unwatched, or watched again from scratch).
  void unhold(const std::string& root);
  void clear();
  bool empty() const { return folders_.empty(); }
  // Whether `root` holds any of them; the roots that do.
  bool held_by(const std::string& root) const { return held_.count(root) != 0; }
  std::set<std::string> roots() const;
  const std::map<std::string, std::set<std::string>>& folders() const { return folders_; }

 private:
  using Folders = std::map<std::string, std::set<std::string>>;
  Folders::iterator erase(Folders::iterator it);
  void release(const std::string& root);

  Folders folders_;
  std::map<std::string, std::size_t> held_;  // root -> how many of them it holds
};

// Whether `path` lies below the folder `dir` (compared as text), or at it.
bool is_below(const std::string& path, const std::string& dir);
bool at_or_below(const std::string& path, const std::string& dir);

}  // namespace yelto::platform
