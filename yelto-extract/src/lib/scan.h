// The folder scan: walks root folders and lists the files of supported kinds that pass the user's
// kind list and exclusion list, with their size and modification time.
//
// The walk is depth-first in directory-listing order, unsorted and without a depth limit. Links
// fall under the one rule of morvane-common/link_rule.h: below a root they are neither listed nor
// followed, in any part of the way; a root that is itself a link is followed. Every record carries
// its root, so that the extraction later reaches the file from it the same way. Entries that vanish
// during the walk are skipped. A folder that is there but cannot be read at the moment (EACCES while
// permissions change, EIO, ESTALE on a share), wholly or in part (a listing that ends with an
// error), is walked as far as it was listed and named in the caller's `unread` list: its files that
// were not listed are not known to be gone. Only regular files are listed.
//
// A share that stops answering holds none of the walk: the root is looked at, and each folder
// opened, listed and the metadata of its files read, as one call on its place (morvane-common/
// stalled_places.h), for which the root waits when it does not answer. A folder on a place that does
// not answer (now, or already before) is named in the `unanswered` list of ScanStalls, walked no
// further, and its files are not known to be gone either.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "morvane-common/bounded_call.h"
#include "yelto-extract/src/lib/document.h"

namespace yelto::extract {

// How a walk meets a share that stops answering.
struct ScanStalls {
  // The bound on each of the walk's calls on a folder (its look-up, opening and listing): the most
  // patience its place gives it.
  morvane::common::CallBound io;
  // When given, the raw paths of the folders (the root among them) given up on are appended to it,
  // but for those the exclusions leave out.
  std::vector<std::string>* unanswered = nullptr;
};

// The files under `root` (or `root` itself when it is a file) in walk order. Never fails: a root
// that does not exist gives an empty list, and so does one that cannot be read (named in `unread`).
//   kinds: extensions to keep, compared without regard to ASCII case; empty keeps every kind.
//   exclusions: texts; a path containing one (ASCII case ignored) is left out; empty ones ignored.
//   unread: when given, the raw paths of the folders (the root among them) that exist but could not
//     be read wholly are appended to it, but for those the exclusions leave out (with their files).
std::vector<SourceFile> scan_folder(const std::string& root, const std::vector<std::string>& kinds,
                                    const std::vector<std::string>& exclusions,
                                    std::vector<std::string>* unread = nullptr, const ScanStalls& stalls = {});

// As scan_folder, but only what lies at or below `start`, a path at or below `root` (compared as
// text): `start` is reached from the root without a link in any part, as the walk reaches everything
// below the root, and its files are recorded under the root. Nothing when the root does not hold it.
std::vector<SourceFile> scan_below(const std::string& root, const std::string& start,
                                   const std::vector<std::string>& kinds, const std::vector<std::string>& exclusions,
                                   std::vector<std::string>* unread = nullptr, const ScanStalls& stalls = {});

// scan_folder of each root in order, concatenated.
std::vector<SourceFile> scan_roots(const std::vector<std::string>& roots,
                                   const std::vector<std::string>& kinds,
                                   const std::vector<std::string>& exclusions,
                                   std::vector<std::string>* unread = nullptr, const ScanStalls& stalls = {});

// The one file at `path` (the single-file job's file) when the walk of one of `roots` would list
// it: reached from a root that holds it with no link below the root, a regular file, passing the
// two lists. Empty otherwise, and when no root holds it. Each look at the file is a call on its
// place (`io` bounds its patience): `unanswered`, when given, is set when its place did not answer.
std::vector<SourceFile> scan_file(const std::vector<std::string>& roots, const std::string& path,
                                  const std::vector<std::string>& kinds, const std::vector<std::string>& exclusions,
                                  const morvane::common::CallBound& io = {}, bool* unanswered = nullptr);

// Whether the scan lists a file named `name` under some kind list: its kind is one the extraction
// reads (file_kind_from_path). Which of those kinds the settings keep, and which paths they
// exclude, scan_folder and scan_file decide with the settings of the moment; this needs none, for
// the change handler, which hands every such file to the single-file job that asks them.
bool is_scanned_kind(std::string_view name);

// scan_roots with no kind list and no exclusions.
std::vector<SourceFile> scan_paths(const std::vector<std::string>& paths);

}  // namespace yelto::extract
