// Whether a path the user typed names a folder that can be indexed: the check a folder passes
// before it is added to the settings, and the note a listed folder gets when it can no longer be
// read. Links are followed, as for a root of file access (a folder named through a link is the
// folder it leads to).
#pragma once

#include <functional>
#include <string_view>

#include "morvane-common/bounded_call.h"

namespace yelto::platform {

enum class FolderState {
  Folder,       // an existing folder that can be listed
  NotAbsolute,  // empty, relative ("docs", "~/docs") or holding a NUL byte
  Missing,      // nothing there, or a part of the path is not a folder
  NotFolder,    // a file, a device, a pipe…
  Unreadable,   // there, but it cannot be looked into (permissions, I/O), or it did not answer
};

// Looks the path up; nothing is created or changed. On a folder that is slow to answer (a network
// mount) this waits for it: callers keep it off the window's thread.
FolderState folder_state(std::string_view path);

// Looks `path` up with `look_up` as a bounded call keyed by the path (morvane-common/bounded_call.h):
// one that has not answered within `bound.limit` is given up, and the folder is Unreadable. A
// look-up of the same path already under way for another caller is not started twice: this caller
// waits for it, within its own limit, and takes its answer, so a folder on a slow disk or share
// that answers in time is a folder for every caller at once. While a look-up given up is still
// stuck, the answer is Unreadable at once and no thread is added: a folder on a mount that stopped
// answering holds one thread however often it is asked for (the settings list asks after every
// commit while it is open). A folder on a place known not to answer (morvane-common/
// stalled_places.h) is Unreadable at once.
FolderState folder_state_once(std::string_view path, std::function<FolderState(std::string_view)> look_up,
                              const morvane::common::CallBound& bound);

// Tests: `hook` is called with the path each time a caller of folder_state_once starts to wait for
// a look-up of it under way, with the look-ups' lock held (it must not look a folder up). Empty:
// nothing is called.
void when_waiting_for_look_up(std::function<void(std::string_view path)> hook);

}  // namespace yelto::platform
