// Symbolic links: the one rule for every place that finds, follows or reads the files to index.
//
// A link below a root is neither indexed nor followed:
//   - the folder scan neither lists a link nor walks into one (a link to a folder is no folder of
//     the tree), and opens each folder it walks without following a link;
//   - the change handler and the single-file job take no notice of a link (entry_type);
//   - the extractor refuses to open one (open_entry_for_reading);
//   - the change notifier (the platform's watcher, which cannot include this library) watches no
//     linked folder and opens the folders it lists without following a link, as the scan does.
// So only what lies inside an indexed folder is indexed: a link in it that names a file elsewhere,
// or /proc/self/environ, never makes that file searchable or previewable.
//
// A root that is itself a link is followed (root_type): the user named it, and a folder picker
// hands back a linked folder (a home folder kept on another disk) as it is. Everything below the
// root falls under the rule above, and documents keep the root's text as given, not the link's
// target. The same holds for a link above the root: the system resolves the root's path.
#pragma once

#include <sys/stat.h>

#include <string>

namespace yelto::extract {

enum class EntryType { Missing, File, Folder, Link, Other };

// What the entry at `path` is itself: a link is Link, whatever it names. Missing when its
// metadata cannot be read. With `st`, the entry's metadata lands there.
EntryType entry_type(const std::string& path, struct stat* st = nullptr);

// What a root is: a link is followed to what it names (and `st` gets the metadata of that).
EntryType root_type(const std::string& path, struct stat* st = nullptr);

// Opens the regular file at `path` for reading: -1 when it cannot be opened, is a link or is no
// regular file (a FIFO or device under a document's name does not stall the open). On success `st`
// holds the open file's metadata.
int open_entry_for_reading(const std::string& path, struct stat& st);

// Opens the folder `name` inside the open folder `dir_fd` (or the folder at the path `name` when
// `dir_fd` is -1) without following a link: -1 when it cannot be opened or is a link.
int open_entry_folder(int dir_fd, const std::string& name);

}  // namespace yelto::extract
