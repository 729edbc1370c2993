// Turning a folder scan into the folder job's work: which scanned files to index again, which stored
// documents are gone. Plain functions that take no lock; the folder job calls them with what it
// read under the engine lock.
#pragma once

#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "yelto-extract/extract.h"
#include "yelto-state/state.h"

namespace yelto::jobs {

// Copies of the scanned files, in scan order, whose key has no stored signature, a stored
// signature other than the file's own ("{modified ms}:{size}"), or, when `live` is given (the keys
// that have a document), no document. A file whose extraction failed has its signature and no
// document, so it is tried again by every pass that checks documents.
std::vector<extract::SourceFile> collect_changed_files(std::span<const extract::SourceFile> scanned,
                                                       const state::MtimesMap& stored,
                                                       const std::unordered_set<std::string>* live = nullptr);

// The keys that lie under one of the roots and were not scanned: the stored keys (in the map's own
// order), then, when `live` is given, the keys with a document that have no row. A document can
// outlive its row (a stop between the commit that added it and the write of its row); were only
// rows looked at, its file, once gone, would stay found for good. "Under" is the folder boundary:
// the root itself or below it after a separator, so the keys of a sibling folder whose path merely
// begins with the root's characters (/docs and /docs2) are never taken for gone.
std::vector<std::string> collect_removed_keys(const state::MtimesMap& stored, std::span<const std::string> roots,
                                              const std::unordered_set<std::string>& scanned_keys,
                                              const std::unordered_set<std::string>* live = nullptr);

}  // namespace yelto::jobs
