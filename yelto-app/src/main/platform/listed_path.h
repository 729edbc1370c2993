// What a listed path shows now, against what the change notifier holds for it: the one rule by which
// the notifier follows a watched path (watcher.cc) whenever it looks at one again: when it is
// watched, when its own folder or file leaves, when a part of its way changes, after a batch of
// notifications, at a change of the mounts, after lost notifications, and on a timer while the
// system's limit of watches leaves it short of watches (nothing else tells of its changes then).
//
// A watched path is followed by its path, not by what was there when it was watched. What it shows
// now is one of: nothing (not there: ENOENT, ENOTDIR), a way that cannot be reached (any other
// error: a link loop, rights taken from a folder above, a share that answers with an error), or a
// folder or a file, with where it leads (links followed, as the user named it). Held for it: the
// watch at its path (what that watch is on, and whether it is the path's own or only another
// watched path's, one inside the other), and what the path showed when it was last there (a folder
// or a file, and where it led).
//
// The rule, which decides what leaves, what is read again and watched, what is awaited and what is
// told:
//   the same folder or file, leading where it led, its watch its own     nothing changes;
//   the same, but its watch only another watched path's (the outer one
//   took it first: a folder made, put back or renamed in at its name)    the watch and those below
//                                                                        it become its own too, and
//                                                                        it is read again;
//   another folder or file, or one that leads elsewhere now, or a file
//   where a folder was (or the other way round)                          its old watches go, it is
//                                                                        watched from what is there
//                                                                        and read again; when it
//                                                                        leads elsewhere or changed
//                                                                        kind, it is first reported
//                                                                        removed (what was held under
//                                                                        it and is not shown now goes);
//   nothing                                                              its old watches go, it is
//                                                                        reported removed once (when
//                                                                        it was there), and awaited;
//   a way that cannot be reached                                         its old watches go (nothing
//                                                                        vouches for them), nothing is
//                                                                        reported removed (what cannot
//                                                                        be seen is not gone), it is
//                                                                        awaited, and the reason is
//                                                                        told (logged).
// The way to a watched path is watched in every case (watch_way.h): a change there looks at the path
// again. "Read again" is a rescan for a folder (a pass finds what came and what went) and a modify
// for a file. A path the system's limit of watches leaves unwatched, or whose way it leaves
// unwatched, is read again all the same when it is back, told as not all followed, and looked at
// again on the timer until its watches are in place (watcher.h); one still refused as it was is not
// read again at each look.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

namespace yelto::platform {

// The file or folder a watch is on.
using FileIdentity = std::pair<dev_t, ino_t>;

// What a listed path shows now.
struct PathSight {
  enum class Shows { Nothing, Unreachable, Folder, File };
  Shows shows = Shows::Nothing;
  int error = 0;                    // Unreachable: the errno
  FileIdentity id{};                // Folder, File: what is there
  std::optional<std::string> lead;  // Folder, File: where it leads; none when that cannot be told
  bool operator==(const PathSight&) const = default;
};

// Looks at `path` as the user named it: links in it followed.
PathSight look_at_path(const std::string& path);

// What is held for a listed path.
struct HeldPath {
  bool watched = false;  // a watch stands at its path
  FileIdentity id{};     // watched: what that watch is on
  bool own = false;      // watched: the watch is the path's own, not only another watched path's
  bool there = false;    // something was at its path when it was last looked at
  // What was at its path when something last was (none: nothing ever was): a folder or a file, and
  // where it led.
  std::optional<bool> folder;
  std::optional<std::string> lead;
};

// What to do about a listed path.
struct PathVerdict {
  bool drop = false;     // its watches, and those below its path, go
  bool adopt = false;    // the watch at its path and those below it become its own too
  bool watch = false;    // it is watched from what its path shows now (and below it, a folder)
  bool leaves = false;   // reported removed: what is held under it and no longer shown goes
  bool reread = false;   // read again: a folder by a pass, a file reported modified
  bool await = false;    // nothing to watch at its path: its way is watched for its return
  int unreachable = 0;   // told: the errno that keeps its way from being reached
  bool operator==(const PathVerdict&) const = default;
  // Nothing to change: what is held is what the path shows (awaited or not).
  bool settled() const { return !drop && !adopt && !watch && !leaves && !reread; }
};

PathVerdict judge_path(const HeldPath& held, const PathSight& now);

}  // namespace yelto::platform
