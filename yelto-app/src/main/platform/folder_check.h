// Whether a path the user typed names a folder that can be indexed: the check a folder passes
// before it is added to the settings, and the note a listed folder gets when it can no longer be
// read. Links are followed, as for a root of file access (a folder named through a link is the
// folder it leads to).
#pragma once

#include <functional>
#include <string_view>

namespace yelto::platform {

enum class FolderState {
  Folder,       // an existing folder that can be listed
  NotAbsolute,  // empty, relative ("docs", "~/docs") or holding a NUL byte
  Missing,      // nothing there, or a part of the path is not a folder
  NotFolder,    // a file, a device, a pipe…
  Unreadable,   // there, but it cannot be looked into (permissions, I/O)
};

// Looks the path up; nothing is created or changed. On a folder that is slow to answer (a network
// mount) this waits for it: callers keep it off the window's thread.
FolderState folder_state(std::string_view path);

// Looks `path` up with `look_up`, unless a lookup of the same path is still under way (for any
// caller): then the answer is Unreadable at once, without a second wait. A folder on a mount that
// stopped answering thus holds one thread however often it is asked for (the settings list asks
// after every commit while they are open), and the callers after the first are told it cannot be
// read instead of each waiting for good.
FolderState folder_state_once(std::string_view path, const std::function<FolderState(std::string_view)>& look_up);

}  // namespace yelto::platform
