// Whether a path the user typed names a folder that can be indexed: the check a folder passes
// before it is added to the settings, and the note a listed folder gets when it can no longer be
// read. Links are followed, as for a root of file access (a folder named through a link is the
// folder it leads to).
#pragma once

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

}  // namespace yelto::platform
