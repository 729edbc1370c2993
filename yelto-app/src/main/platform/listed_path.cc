#include "yelto-app/src/main/platform/listed_path.h"

#include <sys/stat.h>

#include <cerrno>

#include "morvane-common/posix_file.h"

namespace yelto::platform {

namespace mc = morvane::common;

PathSight look_at_path(const std::string& path) {
  PathSight sight;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    const int error = path.empty() ? ENOENT : errno;
    if (error != ENOENT && error != ENOTDIR) {
      sight.shows = PathSight::Shows::Unreachable;
      sight.error = error;
    }
    return sight;
  }
  sight.shows = S_ISDIR(st.st_mode) ? PathSight::Shows::Folder : PathSight::Shows::File;
  sight.id = {st.st_dev, st.st_ino};
  if (auto lead = mc::posix::canonicalize(path); lead.ok()) sight.lead = std::move(lead).value();
  return sight;
}

PathVerdict judge_path(const HeldPath& held, const PathSight& now) {
  PathVerdict v;
  switch (now.shows) {
    case PathSight::Shows::Nothing:
      v.drop = held.watched;
      v.leaves = held.there;
      v.await = true;
      return v;
    case PathSight::Shows::Unreachable:
      // What cannot be seen is not gone: its documents stay until it can be read again. Its watches
      // go all the same: nothing says they are still on what its path leads to.
      v.drop = held.watched;
      v.await = true;
      v.unreachable = now.error;
      return v;
    case PathSight::Shows::Folder:
    case PathSight::Shows::File:
      break;
  }
  const bool folder = now.shows == PathSight::Shows::Folder;
  // Where it leads is compared only when both are known (a path that could not be resolved keeps
  // what it held, as for the same folder).
  const bool elsewhere = held.lead && now.lead && *held.lead != *now.lead;
  const bool other_kind = held.folder && *held.folder != folder;
  if (held.watched && held.id == now.id && !elsewhere && !other_kind) {
    if (!held.own) {
      // Another watched path's watch took it first (the outer one of two, one inside the other):
      // it becomes this one's too, and what this one holds is read again.
      v.adopt = true;
      v.reread = true;
    }
    return v;
  }
  v.drop = held.watched;
  v.watch = true;
  v.reread = true;
  // What it held leaves when what it shows now cannot hold it: a place it did not lead to, or a file
  // where a folder was. Another folder at the same place is read again and keeps what it still has.
  v.leaves = elsewhere || other_kind;
  return v;
}

}  // namespace yelto::platform
