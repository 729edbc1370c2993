// The private temporary folder over the program's life (its place: paths.h, private_temp_dir).
//
// Everything in it is the program's own: the Outlook scripts and their folder list, the attachment
// copies and mail views the commands write, the synchronisation's attachment folder, the tray's
// icon. None of it is needed by a later run, so:
//   - at start it is emptied: whatever an earlier run left is stale (each data folder has its own
//     temporary folder, and a second program of the same data folder does not get this far while
//     the first holds the database, so nothing of a running program is removed);
//   - at quit it is emptied except the files this run handed to another program (opened in their
//     program or shown in the file manager): the user may still have them open or be working in
//     them, so they stay until the next start.
// Entries are removed as they are: a folder with what it holds, a link as a link (never followed).
// The data folder is never touched, wherever the environment puts the two folders (the same base
// folder for both puts the data folder inside this one).
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "morvane-common/sync.h"

namespace yelto::platform {

class TempFolder {
 public:
  // An empty path: the program has no such folder, and every call does nothing. `data_dir` is the
  // folder that is never removed.
  explicit TempFolder(std::string path, std::string data_dir = {})
      : path_(std::move(path)), data_dir_(std::move(data_dir)) {}

  const std::string& path() const { return path_; }

  // `file` was handed to another program: the entry of the folder that holds it survives the
  // clean at quit. Paths outside the folder are ignored.
  void keep_at_quit(const std::string& file);

  // Removes every entry of the folder; the number of entries that could not be removed (each
  // failure is logged with the entry's name; the rest goes on).
  std::size_t empty();
  // The same, except the entries kept with keep_at_quit.
  std::size_t empty_except_kept();

 private:
  std::size_t remove_entries(std::set<std::string> keep);

  const std::string path_;
  const std::string data_dir_;
  morvane::common::AnnotatedMutex mu_;
  std::set<std::string> kept_ GUARDED_BY(mu_);  // names of entries directly in the folder
};

}  // namespace yelto::platform
